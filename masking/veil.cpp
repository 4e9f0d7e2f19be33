// velmora.veil: Data_masking, the masking of the configured columns of a batch's good
// rows before they are loaded.
//
// Every maskable rule (Is_Maskable 1) names a column and a mask value: "Token" keeps
// the first two characters and the characters from the ninth on around "xxxxxx",
// "Encryption" gives the Fernet token of the value under the template's key (secret
// "fernet-key-" + template id), "Shuffling" puts the characters in a random order, and
// any other value (or none) replaces every value by that text. A masked column is text
// and follows the columns that no rule names.
//
// All masked columns come out of one projection of the rows: no join, so the result
// has exactly the rows it was given. Token and shuffle masks are Spark expressions;
// encryption is an Arrow UDF whose function carries the key to the workers. A value
// that is not text is masked as its text, and a null stays null.
#include <pybind11/pybind11.h>

#include <climits>
#include <string>
#include <vector>

#include "masking.hpp"
#include "velmora/errors.hpp"
#include "velmora/platform.hpp"
#include "velmora/pyclass.hpp"
#include "velmora/python.hpp"
#include "velmora/spark.hpp"

namespace py = pybind11;
using namespace velmora;
using namespace velmora::masking;
using spark::Col;
using spark::DataFrame;

namespace {

constexpr const char* kModule = "velmora.veil";
constexpr const char* kEncryptClass = "FernetEncryptColumn";

// ---------------------------------------------------------------- mask functions
// One value each, as text; the pass uses the Spark expressions below, which give the
// same results over whole columns.

py::object mask_token_func(py::object colVal) {
  if (!text_argument(colVal, "mask_token_func")) return py::none();
  py::str text(colVal);
  // Characters (code points) 2 to 7 become "xxxxxx", as many of them as exist.
  py::object head = text[py::slice(0, 2, 1)];
  py::object tail = text[py::slice(py::int_(8), py::none(), py::none())];
  return head + py::str("xxxxxx") + tail;
}

py::object mask_scrumbling(py::object colval) {
  if (!text_argument(colval, "mask_scrumbling")) return py::none();
  py::list chars(colval);
  // The process's own generator, which nothing here seeds.
  cached_attr("random", "shuffle")(chars);
  return py::str("").attr("join")(chars);
}

py::object mask_encrypt_func(py::object clear_text, py::object MASTER_KEY) {
  return encrypt_value(clear_text, MASTER_KEY);
}

// ---------------------------------------------------------------- masks as columns

Col token_mask(const Col& text) {
  return spark::F("concat", spark::F("substring", text, 1, 2), spark::lit("xxxxxx"),
                  spark::F("substring", text, 9, INT_MAX));
}

Col shuffle_mask(const Col& text) {
  // split on the empty pattern yields the characters (code points); the empty text
  // stays empty, null stays null.
  return spark::F("array_join", spark::F("shuffle", spark::F("split", text, "")), "");
}

// A Python function of one text value as an Arrow UDF giving text.
py::object arrow_text_udf(py::handle function) {
  return cached_attr("pyspark.sql.functions", "udf")(
      function, cached_attr("pyspark.sql.types", "StringType")(), py::arg("useArrow") = true);
}

// ---------------------------------------------------------------- Data_masking

void init(py::object self, py::object gooddf, py::object config, py::object spark1) {
  self.attr("gooddf") = gooddf;
  set_configuration(self, config, spark1);
  py::handle cls = self.attr("__class__");
  self.attr("mask_func1") = arrow_text_udf(cls.attr("mask_token_func"));
  // Given a key text, the encryption mask with that key bound, as a UDF of one column.
  self.attr("mask_encrypt") = py::cpp_function(
      [](py::object key) {
        return fernet_udf(kModule, kEncryptClass, key, "", "mask_encrypt_func", true);
      },
      py::name("mask_encrypt"), py::arg("MASTER_KEY"));
  self.attr("mask_scrumble") = arrow_text_udf(cls.attr("mask_scrumbling"));
}

// Notes which rules name a column that the rows lack, on the analysis failure that
// says so.
void note_missing_columns(const py::error_already_set& err, const DataFrame& rows,
                          const std::vector<MaskRule>& rules) {
  std::vector<std::string> columns = rows.columns();
  std::string have;
  for (const auto& c : columns) have += (have.empty() ? "" : ", ") + c;
  for (const auto& rule : rules) {
    std::string name = rule.column.cast<std::string>();
    if (!spark::find_column(columns, name)) {
      velmora::add_note(err, "the masking rule " + shown_value(rule.value) + " names the column '" +
                                 name + "', which the rows lack (their columns: " + have + ")");
    }
  }
}

py::object data_mask(py::object self) {
  std::vector<MaskRule> rules = maskable_rules(self.attr("schema_df"));
  DataFrame rows(self.attr("gooddf"));

  std::vector<std::string> names;
  std::vector<Col> masked;
  std::vector<std::string> keys;
  for (const auto& rule : rules) {
    std::string name = rule_column(rule);
    // A value of another type is masked as its text.
    Col text = spark::quoted_col(name).cast("string");
    Col mask;
    if (mask_is(rule.value, kToken)) {
      mask = token_mask(text);
    } else if (mask_is(rule.value, kEncryption)) {
      // Read for each encryption rule when its turn comes, and checked here, so a
      // missing or broken key fails before any row is masked.
      std::string secret = key_secret_name(self.attr("FNT_ID"));
      py::object key = read_fernet_key(self.attr("dbutils"), secret);
      keys.push_back(key.cast<std::string>());
      mask = Col(fernet_udf(kModule, kEncryptClass, key, secret, "mask_encrypt_func", true)(text.py()));
    } else if (mask_is(rule.value, kShuffling)) {
      mask = shuffle_mask(text);
    } else if (rule.value.is_none()) {
      mask = spark::null_lit("string");
    } else {
      mask = spark::lit(rule.value).cast("string");
    }
    names.push_back(name);
    masked.push_back(mask.alias(name));
  }

  DataFrame result = rows;
  if (!rules.empty()) {
    // The columns no rule names keep their order (Spark's own name resolution decides
    // which those are); the masked ones follow in rule order.
    std::vector<Col> projection;
    for (const auto& c : rows.drop(names).columns()) projection.push_back(spark::quoted_col(c));
    projection.insert(projection.end(), masked.begin(), masked.end());
    try {
      result = rows.select(projection);
    } catch (py::error_already_set& err) {
      if (error_is(err, cached_attr("pyspark.errors", "AnalysisException"))) {
        note_missing_columns(err, rows, rules);
      }
      throw;
    }
  }

  std::vector<std::string> secrets = keys;
  velmora::without_secrets(secrets, [&] { return result.py().attr("show")(); });
  return result.py();
}

}  // namespace

PYBIND11_MODULE(veil, m) {
  m.doc() = "Masking of the configured columns of a batch's good rows.";
  add_fernet_column_class(m, kEncryptClass, /*encrypt=*/true);

  // The mask functions are functions of the module, which the class carries as its static
  // methods: a module's function pickles by reference, so Spark can ship the UDFs made
  // of them to its workers.
  m.def("mask_token_func", &mask_token_func, py::arg("colVal"),
        "The text with its third to eighth characters replaced by \"xxxxxx\".");
  m.def("mask_encrypt_func", &mask_encrypt_func, py::arg("clear_text"), py::arg("MASTER_KEY"),
        "The Fernet token of the text's UTF-8 bytes under the key, as text.");
  m.def("mask_scrumbling", &mask_scrumbling, py::arg("colval"), "The text's characters in a random order.");

  PyClass(m, "Data_masking", "Masks the columns that the template's maskable rules name.")
      .def("__init__", &init, py::arg("gooddf"), py::arg("config"), py::arg("spark1"))
      .def("get_dbutils", &velmora::session_dbutils,
           "The workspace-utilities handle: DBUtils on the session, else the notebook's dbutils.")
      .def("data_mask", &data_mask,
           "The good rows with every column a maskable rule names replaced by its masked text.")
      .attr("mask_token_func", py::staticmethod(m.attr("mask_token_func")))
      .attr("mask_encrypt_func", py::staticmethod(m.attr("mask_encrypt_func")))
      .attr("mask_scrumbling", py::staticmethod(m.attr("mask_scrumbling")));
}
