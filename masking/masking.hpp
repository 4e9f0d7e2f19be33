// What the masking pass (veil) and the notebook-facing unmasking (unveil) share: the
// configuration attributes both classes carry, the template's maskable rules, the
// template's Fernet key and the Fernet functions that Spark runs over whole columns.
//
// The key is read from the secret scope, checked on the driver and then lives only in
// memory: bound into the column function that Spark ships to its workers, never in a
// literal, a query text, a plan, a print or a failure text.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/pyclass.hpp"
#include "velmora/spark.hpp"

namespace velmora::masking {
namespace py = pybind11;

inline constexpr const char* kKeyPrefix = "fernet-key-";

// Mask values, compared as exact text (case counts).
inline constexpr const char* kToken = "Token";
inline constexpr const char* kEncryption = "Encryption";
inline constexpr const char* kShuffling = "Shuffling";

// Sets config, schema, spark, sc, FNT_ID, schema_df and dbutils on `self`, in this
// order (the attributes both masking classes begin with after their own first one).
void set_configuration(py::object self, py::object config, py::object spark1);

// One maskable rule: the column name and the mask value as the rules hold them.
struct MaskRule {
  py::object column;
  py::object value;
};

// The maskable rules of `schema_df` (Is_Maskable is 1) as a mapping in rule order: a
// column named by several rules is entered once, at its first rule, with the mask value
// of its last. Prints the maskable column names (rule order, repeats kept) on one line.
std::vector<MaskRule> maskable_rules(const py::object& schema_df);

// True when the mask value is exactly `kind`.
bool mask_is(const py::handle& value, const char* kind);

// The rule's column name as text; ValueError naming the rule when it has none.
std::string rule_column(const MaskRule& rule);

// "fernet-key-" + the template id; TypeError when the id is not text.
std::string key_secret_name(const py::handle& fnt_id);

// The template's Fernet key: dbutils.preview.secret.get(scope=kSecretScope,
// key=<secret_name>), checked to be a Fernet key. A missing secret fails with the
// platform's error (with a note naming the secret); a value that is no Fernet key with
// ValueError naming the secret. The value never reaches a failure text.
py::object read_fernet_key(const py::object& dbutils, const std::string& secret_name);

// A Fernet cipher of `key`; ValueError "<what> is not a Fernet key ..." otherwise,
// without the key's text.
py::object fernet_cipher(const py::object& key, const std::string& what);

// Fernet of one value, as the static mask functions and decrypt_val give it.
py::object encrypt_value(const py::object& clear_text, const py::object& key);
py::object decrypt_value(const py::object& token, const py::object& key);

// Adds to `m` the class `name` whose instances Spark runs over a column (a pyarrow
// array of text in, one of text out; null stays null): Fernet encryption or decryption
// under one key. Instances pickle by reference to the class with their key, so they
// import and run on Spark's Python workers; their repr names the secret, never the key.
// Fails (ImportError) when cryptography cannot be imported.
void add_fernet_column_class(py::module_& m, const char* name, bool encrypt);

// An Arrow UDF (result text) of an instance of that class of module `module_name`;
// `udf_name` is what plans show. Encryption is marked nondeterministic (a fresh IV and
// time stamp per value).
py::object fernet_udf(const char* module_name, const char* class_name, const py::object& key,
                      const std::string& secret_name, const char* udf_name, bool encrypt);

// Whether a mask function has a value to work on: false for None (the result is None
// too), true for text; anything else is a TypeError naming the function.
bool text_argument(const py::handle& value, const char* function);

}  // namespace velmora::masking
