#include "masking.hpp"

#include <Python.h>

#include "velmora/errors.hpp"
#include "velmora/platform.hpp"
#include "velmora/python.hpp"
#include "velmora/records.hpp"

namespace velmora::masking {

using spark::Col;
using spark::DataFrame;

void set_configuration(py::object self, py::object config, py::object spark1) {
  self.attr("config") = config;
  self.attr("schema") = config["schema"];
  self.attr("spark") = spark1;
  self.attr("sc") = spark1.attr("sparkContext");
  self.attr("FNT_ID") = config["file_read_configs"]["FNT_Id"];
  // The rules as one JSON text read by Spark's JSON reader: one row per rule, one
  // column per key (a small job for the schema inference).
  self.attr("schema_df") = velmora::records_frame(spark1, self.attr("schema")).py();
  self.attr("dbutils") = velmora::get_dbutils(spark1);
}

namespace {

// How a failure text names a secret of the scope (never its value).
std::string secret_label(const std::string& secret_name) {
  return "the secret '" + secret_name + "' of scope '" + kSecretScope + "'";
}

}  // namespace

std::vector<MaskRule> maskable_rules(const py::object& schema_df) {
  DataFrame rules(schema_df);
  std::vector<MaskRule> mapping;
  py::list names;
  // A template without any column rule has no rule columns at all: nothing is maskable.
  if (spark::find_column(rules.columns(), "Is_Maskable")) {
    // "Is_Maskable = 1" as a configuration text compares: the text 1 qualifies, 0, null
    // and text that is no number do not (and never fail the read under ANSI mode).
    DataFrame maskable = rules.where(spark::quoted_col("Is_Maskable").try_cast("int") == spark::lit(1));
    py::list rows = maskable.select({spark::quoted_col("Expected_Columnname"), spark::quoted_col("Mask_value")})
                        .collect();
    py::dict seen;  // column -> index in mapping
    for (py::handle row : rows) {
      py::object column = row[py::int_(0)];
      py::object value = row[py::int_(1)];
      names.append(column);
      if (seen.contains(column)) {
        mapping[seen[column].cast<size_t>()].value = value;
      } else {
        seen[column] = py::int_(mapping.size());
        mapping.push_back({column, value});
      }
    }
  }
  velmora::print(names);
  return mapping;
}

bool mask_is(const py::handle& value, const char* kind) {
  return py::isinstance<py::str>(value) && value.cast<std::string>() == kind;
}

std::string rule_column(const MaskRule& rule) {
  if (rule.column.is_none()) {
    throw py::value_error("a maskable rule (Mask_Value " + shown_value(rule.value) +
                          ") names no column: its Expected_Columnname is null");
  }
  return require_text(rule.column, "the column name (Expected_Columnname) of a maskable rule");
}

std::string key_secret_name(const py::handle& fnt_id) {
  return kKeyPrefix + require_text(fnt_id, "the template id (FNT_Id)", " to name its Fernet key secret");
}

py::object fernet_cipher(const py::object& key, const std::string& what) {
  py::handle fernet = cached_attr("cryptography.fernet", "Fernet");
  try {
    return velmora::without_secrets(velmora::secret_texts({key}), [&] { return fernet(key); });
  } catch (py::error_already_set& err) {
    // Fernet refuses anything but the URL-safe Base64 text of 32 bytes (ValueError,
    // binascii.Error) or a value that is not text (TypeError): the caller learns which
    // secret is wrong, never what it holds. Fernet's own failure is dropped, not
    // chained: its traceback's frames hold the key as a local variable.
    if (!err.matches(PyExc_ValueError) && !err.matches(PyExc_TypeError)) throw;
  }
  throw py::value_error(what + " is not a Fernet key (the URL-safe Base64 text of 32 bytes)");
}

py::object read_fernet_key(const py::object& dbutils, const std::string& secret_name) {
  py::object key;
  try {
    key = dbutils.attr("preview").attr("secret").attr("get")(py::arg("scope") = kSecretScope,
                                                             py::arg("key") = secret_name);
  } catch (py::error_already_set& err) {
    velmora::add_note(err, "reading the template's Fernet key from " + secret_label(secret_name));
    throw;
  }
  fernet_cipher(key, secret_label(secret_name));
  return key;
}

bool text_argument(const py::handle& value, const char* function) {
  if (value.is_none()) return false;
  if (!py::isinstance<py::str>(value)) {
    throw py::type_error(std::string(function) + " masks text, not " + type_name(value) +
                         " (cast the column to text first)");
  }
  return true;
}

py::object encrypt_value(const py::object& clear_text, const py::object& key) {
  if (!text_argument(clear_text, "mask_encrypt_func")) return py::none();
  py::object cipher = fernet_cipher(key, "MASTER_KEY");
  py::object token = cipher.attr("encrypt")(clear_text.attr("encode")("utf-8"));
  return token.attr("decode")("ascii");
}

py::object decrypt_value(const py::object& token, const py::object& key) {
  if (token.is_none()) return py::none();
  require_text(token, "cipher_text", " (a Fernet token)");
  py::object cipher = fernet_cipher(key, "MASTER_KEY");
  try {
    return velmora::without_secrets(velmora::secret_texts({key}), [&] {
      return cipher.attr("decrypt")(token.attr("encode")("utf-8")).attr("decode")("utf-8");
    });
  } catch (py::error_already_set& err) {
    // The frames of the library's traceback keep the cipher, and with it the key, among
    // their locals: they leave cleared (files and lines stay).
    velmora::clear_traceback_locals(err, Tracebacks::own);
    throw;
  }
}

namespace {

// ---------------------------------------------------------------- column functions
//
// Instance attributes: _key (the key text), _secret (the secret's name, or None for a
// key handed in by a caller), _encrypt (the direction), _cipher (the Fernet cipher,
// built once per instance, so once per task on a worker) and __name__ (what plans
// show). The key is kept out of repr and of every failure text.

void column_init(py::object self, py::object key, py::object secret, py::object name, bool encrypt) {
  std::string what =
      secret.is_none() ? std::string("the key given") : secret_label(secret.cast<std::string>());
  py::object cipher = fernet_cipher(key, what);
  py::dict state = self.attr("__dict__");
  state["_key"] = key;
  state["_secret"] = secret;
  state["_encrypt"] = py::bool_(encrypt);
  state["_cipher"] = cipher;
  state["__name__"] = name;
}

std::string key_source(const py::object& self) {
  py::object secret = self.attr("_secret");
  if (secret.is_none()) return "the key given";
  return "the key of secret '" + secret.cast<std::string>() + "'";
}

// One column batch (a pyarrow Array or ChunkedArray of text) through the cipher.
py::object column_call(py::object self, py::object values) {
  const bool encrypt = self.attr("_encrypt").cast<bool>();
  py::object key = self.attr("_key");
  py::object cipher = self.attr("_cipher");
  py::object step = cipher.attr(encrypt ? "encrypt" : "decrypt");
  const char* function = encrypt ? "mask_encrypt_func" : "decrypt";

  return velmora::without_secrets(velmora::secret_texts({key}), [&]() -> py::object {
    py::list items = values.attr("to_pylist")();
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    py::list out(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(items.ptr(), i);  // borrowed
      if (item == Py_None) {
        Py_INCREF(Py_None);
        PyList_SET_ITEM(out.ptr(), i, Py_None);
        continue;
      }
      if (!PyUnicode_Check(item)) {
        throw py::type_error(std::string(function) + " takes text, not " +
                             type_name(py::handle(item)));
      }
      py::object raw = py::reinterpret_steal<py::object>(PyUnicode_AsUTF8String(item));
      if (!raw) throw py::error_already_set();
      py::object result;
      try {
        result = step(raw);
      } catch (py::error_already_set& err) {
        if (!encrypt) {
          velmora::add_note(err, "a value does not decrypt under " + key_source(self) +
                                     ": it is no Fernet token of that key, or it was altered");
        }
        throw;
      }
      // A token is ASCII; a clear text is the value's UTF-8 bytes.
      const char* bytes = PyBytes_AS_STRING(result.ptr());
      const Py_ssize_t size = PyBytes_GET_SIZE(result.ptr());
      PyObject* text = encrypt ? PyUnicode_DecodeASCII(bytes, size, "strict")
                               : PyUnicode_DecodeUTF8(bytes, size, "strict");
      if (!text) throw py::error_already_set();
      PyList_SET_ITEM(out.ptr(), i, text);  // steals
    }
    return cached_attr("pyarrow", "array")(out, py::arg("type") = cached_attr("pyarrow", "string")());
  });
}

py::object column_repr(py::object self) {
  const bool encrypt = self.attr("_encrypt").cast<bool>();
  return py::str(std::string("<Fernet ") + (encrypt ? "encryption" : "decryption") + " with " +
                 key_source(self) + ">");
}

py::object column_reduce(py::object self) {
  return py::make_tuple(py::type::of(self),
                        py::make_tuple(self.attr("_key"), self.attr("_secret"), self.attr("__name__")));
}

}  // namespace

void add_fernet_column_class(py::module_& m, const char* name, bool encrypt) {
  // A masking module cannot be used without the cipher: it fails to load without it.
  cached_module("cryptography.fernet");
  PyClass cls(m, name,
              encrypt ? "Fernet encryption of a column of text under one key (null stays null)."
                      : "Fernet decryption of a column of tokens under one key (null stays null).");
  cls.def(
         "__init__",
         [encrypt](py::object self, py::object key, py::object secret, py::object udf_name) {
           column_init(std::move(self), std::move(key), std::move(secret), std::move(udf_name), encrypt);
         },
         py::arg("key"), py::arg("secret"), py::arg("name"))
      .def("__call__", &column_call, py::arg("values"))
      .def("__repr__", &column_repr)
      .def("__reduce__", &column_reduce);
  // Spark reads the function's arity from its signature: one column.
  py::object inspect = py::module_::import("inspect");
  py::object parameter = inspect.attr("Parameter");
  cls.attr("__signature__",
           inspect.attr("Signature")(py::make_tuple(
               parameter("values", parameter.attr("POSITIONAL_OR_KEYWORD")))));
}

py::object fernet_udf(const char* module_name, const char* class_name, const py::object& key,
                      const std::string& secret_name, const char* udf_name, bool encrypt) {
  py::object cls = py::module_::import(module_name).attr(class_name);
  py::object secret = secret_name.empty() ? py::object(py::none()) : py::object(py::str(secret_name));
  py::object function = cls(key, secret, py::str(udf_name));
  py::object udf = spark::fn("arrow_udf", function, cached_attr("pyspark.sql.types", "StringType")());
  if (encrypt) udf = udf.attr("asNondeterministic")();
  return udf;
}

}  // namespace velmora::masking
