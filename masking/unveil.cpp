// velmora.unveil: Data_unmasking, the notebook-facing reverse of the encryption mask.
//
// data_mask reads the template's Fernet key from the secret scope, registers the SQL
// function `decrypt` (one token in, its clear text out; null stays null) with that key
// bound, and returns, also as the temporary view "decryptedtable", every column of the
// template's Silver table followed by the clear text of each encrypted column under
// the column's name. The key is bound into the function: no query text, plan, print
// or failure text holds it.
#include <pybind11/pybind11.h>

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

namespace {

constexpr const char* kModule = "velmora.unveil";
constexpr const char* kDecryptClass = "FernetDecryptColumn";
constexpr const char* kFunction = "decrypt";
constexpr const char* kView = "decryptedtable";

void init(py::object self, py::object config, py::object spark1) {
  set_configuration(self, config, spark1);
  py::object tables = config["deltalake_configs"];
  self.attr("databasename") = tables["DbName"];
  velmora::print(self.attr("databasename"));
  self.attr("tablename") = tables["TabelName"];
  velmora::print(self.attr("tablename"));
}

py::object decrypt_val(py::object cipher_text, py::object MASTER_KEY) {
  return decrypt_value(cipher_text, MASTER_KEY);
}

std::string silver_table(const py::object& self) {
  std::string db = require_text(self.attr("databasename"), "databasename (DbName of deltalake_configs)",
                                " to name the template's table");
  std::string table = require_text(self.attr("tablename"), "tablename (TabelName of deltalake_configs)",
                                   " to name the template's table");
  return velmora::qualified_table(velmora::kSilverSchema, db + "_" + table);
}

py::object data_mask(py::object self) {
  std::vector<MaskRule> rules = maskable_rules(self.attr("schema_df"));
  py::object session = self.attr("spark");
  std::string table = silver_table(self);

  // Every encrypted column in clear text, each after all of the table's columns, in
  // rule order; the stored tokens stay where they are.
  std::string query = "SELECT *";
  for (const auto& rule : rules) {
    if (!mask_is(rule.value, kEncryption)) continue;
    std::string column = velmora::quote_identifier(rule_column(rule));
    std::string secret = key_secret_name(self.attr("FNT_ID"));
    py::object key = read_fernet_key(self.attr("dbutils"), secret);
    session.attr("udf").attr("register")(kFunction,
                                         fernet_udf(kModule, kDecryptClass, key, secret, kFunction, false));
    query += ", " + std::string(kFunction) + "(" + column + ") AS " + column;
  }
  query += " FROM " + table;

  spark::DataFrame result = spark::sql(session, query);
  result.create_or_replace_temp_view(kView);
  return result.py();
}

}  // namespace

PYBIND11_MODULE(unveil, m) {
  m.doc() = "The clear text of the columns that the masking pass encrypted.";
  add_fernet_column_class(m, kDecryptClass, /*encrypt=*/false);

  // A function of the module (it pickles by reference) that the class carries as its
  // static method.
  m.def("decrypt_val", &decrypt_val, py::arg("cipher_text"), py::arg("MASTER_KEY"),
        "The clear text of a Fernet token under the key.");

  PyClass(m, "Data_unmasking", "Decrypts a template's encrypted columns for notebooks.")
      .def("__init__", &init, py::arg("config"), py::arg("spark1"))
      .def("get_dbutils", &velmora::session_dbutils,
           "The workspace-utilities handle: DBUtils on the session, else the notebook's dbutils.")
      .def("data_mask", &data_mask,
           "Every column of the template's table and the clear text of each encrypted column; "
           "also the SQL function decrypt and the view \"decryptedtable\".")
      .attr("decrypt_val", py::staticmethod(m.attr("decrypt_val")));
}
