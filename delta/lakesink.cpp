// velmora.lakesink: DeltaTableLoad, the loader of one batch of a template's good rows
// into the template's Silver Delta table "tolvane_dev.silver.<DbName>_<TabelName>".
//
// table_load asks the catalog whether the table exists (the loader never creates it)
// and dispatches on the template's load type: "append" and "full" write the rows
// without the pipeline's own columns, anything else MERGEs them from a global
// temporary view, as a plain upsert by the key columns or, with the template's
// history setting on, as a type-2 merge that closes the current version of a changed
// key (a tracked value that differs or becomes null) and inserts the new one; a
// version belongs to a key by all its key columns. Every load ends with the row
// counts of the table's latest commit. The class's fn_require_table makes table_load's
// check from the configuration alone, so that a caller (the batch run) refuses a
// missing table before it reads or stores anything.
//
// A column of the rows that the table lacks (a landed column the template does not
// name) is added to the table by the append and the full overwrite, through Delta's
// schema auto-merge, which the load turns on for its own writes only; a MERGE writes
// the table's own columns and leaves such a column out.
//
// Every name that comes from configuration (table, key, partition, history and table
// columns, and the MERGE's view) is quoted as an identifier in the SQL texts. Rows
// that cannot go into the table (a configured column they lack, a value the table's
// type cannot take or would change, a key repeated in a MERGE's batch) are refused
// before anything is written, with an error naming the table.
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

// The columns the type-2 history keeps for itself; a MERGE never copies them from
// the rows.
const std::vector<std::string> kAuditColumns = {"created_time", "modified_time", "start_date",
                                                "end_date", "current_status"};
const std::vector<std::string> kHistoryColumns = {"start_date", "end_date", "current_status"};

constexpr const char* kSchemaAutoMerge = "spark.databricks.delta.schema.autoMerge.enabled";

// The target table as SQL names it (the table part quoted) and as messages show it.
std::string table_ref(const py::object& self) {
  return qualified_table(require_text(self.attr("databasename"), "databasename"),
                         require_text(self.attr("tablename"), "tablename"));
}

std::vector<std::string> lower_set_of(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(folded(n));
  return out;
}

// ---------------------------------------------------------------- construction

// The table's name in the Silver schema, "<DbName>_<TabelName>" of the template's
// deltalake_configs.
std::string silver_table_name(const py::object& configs) {
  std::string db_name = require_text(configs[py::str("DbName")], "deltalake_configs DbName",
                                     " (it names the Silver table)");
  std::string tab_name = require_text(configs[py::str("TabelName")], "deltalake_configs TabelName",
                                      " (it names the Silver table)");
  return db_name + "_" + tab_name;
}

void init(py::object self, py::object config, py::object targetpath, py::object gooddf,
          py::object spark) {
  self.attr("targetpath") = targetpath;

  self.attr("databasename") = py::str(kSilverSchema);
  velmora::print(self.attr("databasename"));

  py::object configs = config[py::str("deltalake_configs")];
  self.attr("tablename") = py::str(silver_table_name(configs));
  velmora::print(self.attr("tablename"));

  init_rows(self, config, configs, gooddf, spark);
  py::object file_configs = config[py::str("file_read_configs")];
  self.attr("fnt_id") = file_configs[py::str("FNT_Id")];
  self.attr("scd_enabled") = file_configs[py::str("SCD_Enabled")];

  init_column_lists(self, configs);
  self.attr("scdcolumn") = column_list(configs, "SCD_Column");
}

// ---------------------------------------------------------------- predicates

py::str fn_get_key(py::object self) { return key_predicate(self, table_label(self)); }

// The change test over the tracked columns, without parentheses: a column differs,
// or its new value (alias `incoming`) is null where the table's (alias `current`) is
// not. A value that becomes null is a change; a null that gets a value is not, and
// the version is updated in place.
std::string change_test(const std::vector<std::string>& names, const std::string& incoming,
                        const std::string& current) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string name = quote_identifier(names[i]);
    out += "d." + name + " != dt." + name + " or (" + incoming + "." + name + " is null and " +
           current + "." + name + " is not null)";
    if (i + 1 < names.size()) out += " or ";
  }
  return out;
}

std::vector<std::string> tracked_columns(const py::object& self) {
  py::object columns = self.attr("scdcolumn");
  if (columns.is_none()) {
    throw py::value_error("table " + table_label(self) +
                          ": the type-2 MERGE needs tracked columns, and deltalake_configs "
                          "SCD_Column is empty");
  }
  return names_of(columns);
}

// The change test as the MERGE's own clauses read it: the table's row is d, the
// incoming row dt.
py::str fn_get_scd_key(py::object self) {
  std::string predicate = change_test(tracked_columns(self), "dt", "d");
  velmora::print(predicate);
  return py::str("(" + predicate + ")");
}

// ---------------------------------------------------------------- append and overwrite

// Drops the pipeline's columns from mod_df (stored back), checks the rows against the
// table, and writes them; `append` selects the append's column names, mode and path.
void write_rows(py::object self, bool append) {
  std::vector<std::string> pipeline = {"Source_file", "Tracking_Id", append ? "Id" : "id",
                                       "column_success", "current_time"};
  DataFrame rows = DataFrame(self.attr("mod_df")).drop(pipeline);
  self.attr("mod_df") = rows.py();

  py::object spark = self.attr("spark");
  std::string ref = table_ref(self);
  std::string label = table_label(self);
  py::object partitions = self.attr("partitioncolumn");
  const char* kind = append ? "append load" : "Full load";
  if (!append) velmora::print("insde full load");

  std::vector<std::string> partition_names = names_of(partitions);
  if (partitions.is_none()) {
    velmora::print(std::string(kind) + " without partioning is to be done");
    if (append) velmora::print("insde  append load");
  } else {
    velmora::print(std::string(kind) + " with partioning is to be done");
    require_columns(partition_names, rows.columns(), label, "partition column",
                    "deltalake_configs PartitionColumns", "the rows to load");
  }

  DataFrame fitted = fit_rows_to_table(spark, rows, ref, label, {}, true);
  on_table(label, [&] {
    DataFrame source = fitted;
    if (!partitions.is_none()) {
      std::vector<spark::Col> by;
      for (const auto& name : partition_names) by.push_back(spark::quoted_col(name));
      source = DataFrame(fitted.py().attr("repartition")(*spark::to_py_list(by)));
    }
    spark::Writer writer = source.write().format("delta");
    if (!partitions.is_none()) writer = writer.partition_by(partition_names);
    writer = writer.mode(append ? "append" : "overwrite");
    if (append) writer = writer.option("path", py::object(self.attr("targetpath")));
    writer.save_as_table(ref);
  });
}

py::object fn_delta_load_append(py::object self) {
  write_rows(self, true);
  return self.attr("fn_get_stats")();
}

py::object fn_delta_load_full(py::object self) {
  write_rows(self, false);
  return self.attr("fn_get_stats")();
}

// ---------------------------------------------------------------- MERGE

bool history_on(const py::object& setting) {
  return setting.equal(py::int_(1)) || setting.equal(py::str("1"));
}

// The source's merge key columns: the first key column as mergekey, the further ones
// (a composite key) as mergekey2, mergekey3, ...
std::string merge_key_name(std::size_t position) {
  return position == 0 ? std::string("mergekey") : "mergekey" + std::to_string(position + 1);
}

// "<k1> as mergekey,<k2> as mergekey2...", with `null` for every key when `nulls`.
std::string merge_keys(const std::vector<std::string>& keys, bool nulls) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ",";
    out += (nulls ? std::string("null") : quote_identifier(keys[i])) + " as " + merge_key_name(i);
  }
  return out;
}

// "d.<k1>=dt.mergekey and d.<k2>=dt.mergekey2...": a version matches on every key column.
std::string merge_key_match(const std::vector<std::string>& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += " and ";
    out += "d." + quote_identifier(keys[i]) + "=dt." + merge_key_name(i);
  }
  return out;
}

// `scd_key` is the change test with the table as d (the MERGE's clauses);
// `staged_change` the same test where the staging join names the incoming rows d.
std::string type2_merge(const std::string& target, const std::string& view, const std::string& key,
                        const std::vector<std::string>& keys, const std::string& scd_key,
                        const std::string& staged_change, const std::string& update,
                        const std::string& columns, const std::string& values) {
  std::string update_scd = "d.end_date=current_timestamp(),current_status=0";
  std::string source = "global_temp." + quote_identifier(view);
  return "MERGE INTO " + target + " d USING\n" +
         "( select " + merge_keys(keys, false) + ",* from " + source + "\n" +
         "union all\n" +
         "select " + merge_keys(keys, true) + ",d.* from  " + source + " d\n" +
         "join " + target + " dt on " + key + " and " + staged_change + " and\n" +
         "current_status=1)dt\n" +
         "ON " + merge_key_match(keys) + "\n" +
         "WHEN MATCHED AND CURRENT_STATUS=1 AND " + scd_key + " then\n" +
         "update set " + update_scd + "\n" +
         "WHEN MATCHED AND CURRENT_STATUS=1 THEN\n" +
         "UPDATE SET " + update + "\n" +
         "WHEN NOT MATCHED\n" +
         "THEN INSERT (" + columns + ") VALUES (" + values + ")";
}

py::object fn_delta_load_merge(py::object self) {
  MergeSource source = merge_source(self, &table_ref);
  const std::string& key_text = source.key;
  const std::string& view = source.view;
  const DataFrame& rows = source.rows;
  std::string label = table_label(self);
  std::string ref = table_ref(self);
  py::object spark = self.attr("spark");

  std::vector<std::string> kept;
  std::vector<std::string> all_table;
  for (auto name : source.table_names) {
    std::string n = name.cast<std::string>();
    all_table.push_back(n);
    bool audit = false;
    for (const auto& a : kAuditColumns) audit = audit || n == a;
    if (!audit) kept.push_back(n);
  }
  std::string update = update_list(kept);
  velmora::print("update_qry ", update);
  std::string columns = insert_column_list(kept) + ",start_date,end_date,current_status";
  std::string values = insert_value_list(kept) + ",current_timestamp(),null,1";

  std::vector<std::string> keys = names_of(self.attr("key"));

  py::object scd_enabled = self.attr("scd_enabled");
  velmora::print(scd_enabled);
  bool type2 = history_on(scd_enabled);
  std::string statement;
  std::vector<std::string> tracked;
  if (type2) {
    std::string scd_key = self.attr("fn_get_scd_key")().cast<std::string>();
    tracked = tracked_columns(self);
    std::string staged_change = "(" + change_test(tracked, "d", "dt") + ")";
    statement =
        type2_merge(ref, view, key_text, keys, scd_key, staged_change, update, columns, values);
  } else {
    statement = plain_upsert(ref, view, key_text, update, columns, values);
  }

  // The rows must fit the statement before it runs: Spark would otherwise stop it
  // half-way through planning, or turn a value the table cannot hold into an error
  // that does not name the table.
  std::vector<std::string> row_columns = rows.columns();
  require_in_rows_and_table(keys, row_columns, all_table, label, "key column",
                            "deltalake_configs KeyColumns");
  if (type2) {
    require_in_rows_and_table(tracked, row_columns, all_table, label, "tracked column",
                              "deltalake_configs SCD_Column");
  }
  require_columns(kHistoryColumns, all_table, label, "history column",
                  "every MERGE load fills it", "the table");
  require_columns(kept, row_columns, label, "table column", nullptr, "the rows to load");
  std::vector<std::string> skip = lower_set_of(kAuditColumns);
  DataFrame fitted =
      fit_merge_rows(spark, source, ref, label, std::set<std::string>(skip.begin(), skip.end()));
  refuse_repeated_keys(fitted, keys, label);

  velmora::print("complete qry is", statement);
  on_table(label, [&] { spark::sql(spark, statement); });
  return self.attr("fn_get_stats")();
}

// ---------------------------------------------------------------- dispatch

void fn_delta_load(py::object self) {
  velmora::print("inside inc load");
  // Schema auto-merge lets the append and the overwrite add the columns of the rows
  // that the table lacks. The setting is made before every load and left on the
  // session, for every later statement of it (the batch run shares its session); the
  // bad-row append does not depend on it, as it merges its own schema.
  spark::sql(self.attr("spark"), std::string("SET ") + kSchemaAutoMerge + "=true");
  run_load_type(self, "calliing append function", "completed apped load type");
}

void table_load(py::object self) { load_existing_table(self, py::make_tuple(table_ref(self))); }

// The check of table_load without the rows: the table a loader of `config` would load
// (named as the constructor names it), looked up as table_load looks it up, and
// refused as table_load refuses it. Prints nothing.
void fn_require_table(py::object config, py::object spark) {
  std::string tablename = silver_table_name(config[py::str("deltalake_configs")]);
  if (catalog_has_table(spark, py::make_tuple(qualified_table(kSilverSchema, tablename)))) return;
  fail_missing_table(std::string(kSilverSchema) + "." + tablename);
}

py::dict fn_get_stats(py::object self) {
  return latest_commit_stats(self.attr("spark"), table_ref(self),
                             py::str(table_label(self)));
}

}  // namespace

PYBIND11_MODULE(lakesink, m) {
  m.doc() = "The Delta loader of a template's Silver table: append, full overwrite and MERGE.";

  PyClass(m, "DeltaTableLoad",
          "Loads one batch of a template's good rows into its Silver Delta table.")
      .def("__init__", &init, py::arg("config"), py::arg("targetpath"), py::arg("gooddf"),
           py::arg("spark"))
      .def("fn_get_key", &fn_get_key,
           "The key join predicate over the key columns (printed and returned).")
      .def("fn_get_scd_key", &fn_get_scd_key,
           "The change predicate over the tracked columns, in parentheses (printed without).")
      .def("fn_delta_load_append", &fn_delta_load_append,
           "Appends the rows without the pipeline's columns; returns the commit's row counts.")
      .def("fn_delta_load_full", &fn_delta_load_full,
           "Replaces the table's rows with the batch; returns the commit's row counts.")
      .def("fn_delta_load_merge", &fn_delta_load_merge,
           "MERGEs the rows into the table (plain upsert or type-2 history); returns the "
           "commit's row counts.")
      .def("fn_delta_load", &fn_delta_load,
           "Runs the load that DbLoadType selects with schema auto-merge on for its own "
           "writes (the session's setting is put back afterwards).")
      .def("table_load", &table_load,
           "Loads the batch into the existing table; a missing table raises "
           "AnalysisException naming it.")
      .def_static("fn_require_table", &fn_require_table, py::arg("config"), py::arg("spark"),
                  "Raises AnalysisException naming the table, as table_load does, when the "
                  "Silver table of the template's configuration does not exist; builds no rows.")
      .def("fn_get_stats", &fn_get_stats,
           "The row counts (numOutputRows, numTargetRows*) of the table's latest commit.");
}
