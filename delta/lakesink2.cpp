// velmora.lakesink2: the earlier DeltaTableLoad, kept beside the current loader
// (velmora.lakesink) and used by no module of the system.
//
// Its table is "<DbName>.<TabelName>" in the session's current catalog, and its data
// must be a Delta table stored at the loader's target path. Unlike the current loader
// it writes the rows as they come (pipeline columns included; schema auto-merge adds
// what the table lacks), partitions only the full overwrite, and always MERGEs as a
// plain upsert that leaves only created_time and modified_time alone.
//
// As in the current loader, names from configuration are quoted as identifiers in
// every SQL text, rows that cannot go into the table are refused before anything is
// written, and a missing table is an error that names it.
#include <pybind11/pybind11.h>

#include <set>
#include <string>
#include <vector>

#include "loadparts.hpp"
#include "velmora/errors.hpp"
#include "velmora/platform.hpp"
#include "velmora/pyclass.hpp"
#include "velmora/python.hpp"
#include "velmora/spark.hpp"

namespace py = pybind11;
using namespace velmora;
using namespace velmora::delta;
using spark::DataFrame;

namespace {

const std::vector<std::string> kUntouched = {"created_time", "modified_time"};

std::string database_of(const py::object& self) {
  return require_text(self.attr("databasename"), "databasename (deltalake_configs DbName)",
                      " to name the table");
}

std::string table_of(const py::object& self) {
  return require_text(self.attr("tablename"), "tablename (deltalake_configs TabelName)",
                      " to name the table");
}

// "<database>.<table>" with both parts quoted, and as messages show it.
std::string table_ref(const py::object& self) {
  return quote_identifier(database_of(self)) + "." + quote_identifier(table_of(self));
}

std::string table_label(const py::object& self) {
  return str_text(self.attr("databasename")) + "." + str_text(self.attr("tablename"));
}

// ---------------------------------------------------------------- construction

void init(py::object self, py::object config, py::object targetpath, py::object gooddf,
          py::object spark) {
  self.attr("targetpath") = targetpath;
  py::object configs = config[py::str("deltalake_configs")];
  self.attr("databasename") = configs[py::str("DbName")];
  velmora::print(self.attr("databasename"));
  self.attr("tablename") = configs[py::str("TabelName")];
  velmora::print(self.attr("tablename"));

  self.attr("mod_df") =
      DataFrame(gooddf).with_column("current_time", spark::F("current_timestamp")).py();

  self.attr("DbLoadType") = configs[py::str("DbLoadType")];
  self.attr("Duplicate_Check") = config[py::str("dqf_needed")][py::str("Duplicatecheck_Needed")];
  velmora::print("Duplicate check value ", self.attr("Duplicate_Check"));

  self.attr("spark") = spark;
  self.attr("configs") = configs;
  self.attr("fnt_id") = config[py::str("file_read_configs")][py::str("FNT_Id")];

  self.attr("key") = column_list(configs, "KeyColumns");
  self.attr("partitioncolumn") = column_list(configs, "PartitionColumns");
  if (self.attr("partitioncolumn").is_none()) velmora::print("partitioncolumn is ", py::none());
  self.attr("WaterMarkColumns") = column_list(configs, "WaterMarkColumns");
}

py::str fn_get_key(py::object self) { return key_predicate(self, table_label(self)); }

// ---------------------------------------------------------------- append and overwrite

py::object fn_delta_load_append(py::object self) {
  py::object spark = self.attr("spark");
  std::string ref = table_ref(self);
  std::string label = table_label(self);
  velmora::print("inside delta load append function");
  DataFrame rows = fit_rows_to_table(spark, DataFrame(self.attr("mod_df")), ref, label, {}, true);
  on_table(label, [&] { rows.write().format("delta").mode("append").save_as_table(ref); });
  velmora::print("delta table appended successfully");
  return self.attr("fn_get_stats")();
}

py::object fn_delta_load_full(py::object self) {
  py::object spark = self.attr("spark");
  std::string ref = table_ref(self);
  std::string label = table_label(self);
  py::object partitions = self.attr("partitioncolumn");
  DataFrame rows(self.attr("mod_df"));
  std::vector<std::string> partition_names = names_of(partitions);
  if (partitions.is_none()) {
    velmora::print("Full load without partioning is to be done");
  } else {
    velmora::print("Full load with partioning is to be done");
    require_columns(partition_names, rows.columns(), label, "partition column",
                    "deltalake_configs PartitionColumns", "the rows to load");
  }
  DataFrame fitted = fit_rows_to_table(spark, rows, ref, label, {}, true);
  on_table(label, [&] {
    spark::Writer writer = fitted.write().format("delta");
    if (!partitions.is_none()) writer = writer.partition_by(partition_names);
    writer.mode("overwrite").option("path", py::object(self.attr("targetpath"))).save_as_table(ref);
  });
  return self.attr("fn_get_stats")();
}

// ---------------------------------------------------------------- MERGE

py::object fn_delta_load_merge(py::object self) {
  std::string key_text = self.attr("fn_get_key")().cast<std::string>();
  std::string label = table_label(self);
  std::string ref = table_ref(self);
  py::object spark = self.attr("spark");

  std::string view = "newtesttable" + require_text(self.attr("fnt_id"), "fnt_id",
                                                   " (the template id names the MERGE's view)");
  DataFrame rows(self.attr("mod_df"));
  rows.create_or_replace_global_temp_view(view);

  show_session_and_tables(spark);

  py::list table_names = table_column_names(spark, ref);
  velmora::print("pyLst is ", table_names);
  std::vector<std::string> kept;
  for (auto name : table_names) {
    std::string n = name.cast<std::string>();
    if (n != kUntouched[0] && n != kUntouched[1]) kept.push_back(n);
  }
  std::string update = update_list(kept);
  velmora::print("update_qry ", update);
  std::string statement = plain_upsert(ref, view, key_text, update, insert_column_list(kept),
                                       insert_value_list(kept));

  std::vector<std::string> keys = names_of(self.attr("key"));
  std::vector<std::string> all_table;
  for (auto name : table_names) all_table.push_back(name.cast<std::string>());
  std::vector<std::string> row_columns = rows.columns();
  require_columns(keys, row_columns, label, "key column", "deltalake_configs KeyColumns",
                  "the rows to load");
  require_columns(keys, all_table, label, "key column", "deltalake_configs KeyColumns",
                  "the table");
  require_columns(kept, row_columns, label, "table column", nullptr, "the rows to load");
  fit_rows_to_table(spark, rows, ref, label, {"created_time", "modified_time"}, false);

  velmora::print("complete qry is", statement);
  on_table(label, [&] { spark::sql(spark, statement); });
  return self.attr("fn_get_stats")();
}

// ---------------------------------------------------------------- dispatch

bool is_text(const py::object& value, const char* text) {
  return py::isinstance<py::str>(value) && value.cast<std::string>() == text;
}

void fn_delta_load(py::object self) {
  py::object spark = self.attr("spark");
  velmora::print("inside inc load");
  spark::sql(spark, "SET spark.databricks.delta.schema.autoMerge.enabled=true");
  py::object handle =
      cached_attr("delta.tables", "DeltaTable").attr("forPath")(spark, self.attr("targetpath"));
  velmora::print(handle);

  py::object load_type = self.attr("DbLoadType");
  if (is_text(load_type, "append")) {
    velmora::print("calling delta append fuction");
    self.attr("fn_delta_load_append")();
    velmora::print("data appended successfully");
  } else if (is_text(load_type, "full")) {
    self.attr("fn_delta_load_full")();
  } else {
    py::object stats = self.attr("fn_delta_load_merge")();
    print_stats(stats);
    velmora::print("Delta table incremental load completed");
  }
}

void table_load(py::object self) {
  py::object spark = self.attr("spark");
  py::tuple parts = py::make_tuple(database_of(self), table_of(self));
  velmora::print("does table exist", py::bool_(catalog_has_table(spark, parts)));
  if (catalog_has_table(spark, parts)) {
    self.attr("fn_delta_load")();
    return;
  }
  velmora::print("Delta Table does not exist");
  fail_missing_table(table_label(self));
}

py::dict fn_get_stats(py::object self) {
  return latest_commit_stats(self.attr("spark"), table_ref(self), py::str(table_label(self)));
}

}  // namespace

PYBIND11_MODULE(lakesink2, m) {
  m.doc() = "The earlier Delta loader: append, full overwrite and plain-upsert MERGE.";

  PyClass(m, "DeltaTableLoad",
          "Loads one batch of rows into the existing Delta table <DbName>.<TabelName>.")
      .def("__init__", &init, py::arg("config"), py::arg("targetpath"), py::arg("gooddf"),
           py::arg("spark"))
      .def("fn_get_key", &fn_get_key,
           "The key join predicate over the key columns (printed and returned).")
      .def("fn_delta_load_append", &fn_delta_load_append,
           "Appends the rows as they are; returns the commit's row counts.")
      .def("fn_delta_load_full", &fn_delta_load_full,
           "Replaces the table's rows with the batch; returns the commit's row counts.")
      .def("fn_delta_load_merge", &fn_delta_load_merge,
           "MERGEs the rows into the table as a plain upsert; returns the commit's row counts.")
      .def("fn_delta_load", &fn_delta_load,
           "Turns on schema auto-merge, opens the table at targetpath and runs the load "
           "that DbLoadType selects.")
      .def("table_load", &table_load,
           "Loads the batch into the existing table; a missing table raises "
           "AnalysisException naming it.")
      .def("fn_get_stats", &fn_get_stats,
           "The row counts (numOutputRows, numTargetRows*) of the table's latest commit.");
}
