// velmora.lakesink2: the earlier DeltaTableLoad, kept beside the current loader
// (velmora.lakesink) and used by no module of the system.
//
// Its table is "<DbName>.<TabelName>" in the session's current catalog, and its data
// must be a Delta table stored at the loader's target path. Unlike the current loader
// it writes the rows as they come (pipeline columns included; schema auto-merge, on
// for the load's own writes only, adds what the table lacks), partitions only the
// full overwrite, and always MERGEs as a plain upsert that leaves only created_time
// and modified_time alone.
//
// As in the current loader, names from configuration (and the MERGE's view) are
// quoted as identifiers in every SQL text, rows that cannot go into the table (a
// value its type cannot take or would change, a key repeated in a MERGE's batch) are
// refused before anything is written, and a missing table is an error that names it.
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

// ---------------------------------------------------------------- construction

void init(py::object self, py::object config, py::object targetpath, py::object gooddf,
          py::object spark) {
  self.attr("targetpath") = targetpath;
  py::object configs = config[py::str("deltalake_configs")];
  self.attr("databasename") = configs[py::str("DbName")];
  velmora::print(self.attr("databasename"));
  self.attr("tablename") = configs[py::str("TabelName")];
  velmora::print(self.attr("tablename"));

  init_rows(self, config, configs, gooddf, spark);
  self.attr("fnt_id") = config[py::str("file_read_configs")][py::str("FNT_Id")];
  init_column_lists(self, configs);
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
  MergeSource source = merge_source(self, &table_ref);
  const py::list& table_names = source.table_names;
  std::string label = table_label(self);
  std::string ref = table_ref(self);
  py::object spark = self.attr("spark");

  std::vector<std::string> kept;
  for (auto name : table_names) {
    std::string n = name.cast<std::string>();
    if (n != kUntouched[0] && n != kUntouched[1]) kept.push_back(n);
  }
  std::string update = update_list(kept);
  velmora::print("update_qry ", update);
  std::string statement = plain_upsert(ref, source.view, source.key, update,
                                       insert_column_list(kept), insert_value_list(kept));

  std::vector<std::string> keys = names_of(self.attr("key"));
  std::vector<std::string> all_table;
  for (auto name : table_names) all_table.push_back(name.cast<std::string>());
  std::vector<std::string> row_columns = source.rows.columns();
  require_in_rows_and_table(keys, row_columns, all_table, label, "key column",
                            "deltalake_configs KeyColumns");
  require_columns(kept, row_columns, label, "table column", nullptr, "the rows to load");
  DataFrame fitted = fit_merge_rows(spark, source, ref, label, {"created_time", "modified_time"});
  refuse_repeated_keys(fitted, keys, label);

  velmora::print("complete qry is", statement);
  on_table(label, [&] { spark::sql(spark, statement); });
  return self.attr("fn_get_stats")();
}

// ---------------------------------------------------------------- dispatch

void fn_delta_load(py::object self) {
  py::object spark = self.attr("spark");
  velmora::print("inside inc load");
  // Schema auto-merge lets a write add the columns of the rows that the table lacks;
  // the setting is made before every load and left on the session.
  spark::sql(spark, "SET spark.databricks.delta.schema.autoMerge.enabled=true");
  py::object handle =
      cached_attr("delta.tables", "DeltaTable").attr("forPath")(spark, self.attr("targetpath"));
  velmora::print(handle);

  run_load_type(self, "calling delta append fuction", "data appended successfully");
}

void table_load(py::object self) {
  load_existing_table(self, py::make_tuple(database_of(self), table_of(self)));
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
           "Opens the table at targetpath and runs the load that DbLoadType selects, with "
           "schema auto-merge on for its own writes (the session's setting is put back "
           "afterwards).")
      .def("table_load", &table_load,
           "Loads the batch into the existing table; a missing table raises "
           "AnalysisException naming it.")
      .def("fn_get_stats", &fn_get_stats,
           "The row counts (numOutputRows, numTargetRows*) of the table's latest commit.");
}
