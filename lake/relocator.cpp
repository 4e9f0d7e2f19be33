// velmora.relocator: Movefiles, the file mover of one template for one batch run, and
// lambda_func, the expected column names of a template's column rules.
//
// The mover moves files on the workspace file system (fn_move_file), appends a run's
// bad rows, every column as text, to the template's bad-row Delta table, which gains
// any column of the rows it lacks, whatever the session's schema auto-merge setting
// (fn_move_baddf_silver; for a run without bad rows, fn_remove_unfinished_baddf clears
// what failed attempts before it stored), moves a rejected landed file into the Bronze
// error area under the current hour's folder and raises its alert
// (fn_move_error_files), and merges per-check frames of failing rows into one frame
// (fn_consolidateErrors).
//
// Constructor names cross on purpose: the argument `dbasecon` (the status writer) is
// kept as `dbcon`, while the attribute `dbasecon` holds the utilityfunction object.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "proccall.hpp"
#include "velmora/errors.hpp"
#include "velmora/platform.hpp"
#include "velmora/pyclass.hpp"
#include "velmora/python.hpp"
#include "velmora/records.hpp"
#include "velmora/spark.hpp"

namespace py = pybind11;
using namespace velmora;
using spark::Col;
using spark::DataFrame;

namespace {

constexpr const char* kBadRowSuffix = "_baddfdata";
constexpr int kBadRowPartitions = 100;

// ---------------------------------------------------------------- lambda_func

py::list lambda_func(py::object schema_df) {
  py::list rows = DataFrame(schema_df)
                      .where(spark::col("operation") == spark::lit("column"))
                      .select({"Expected_Columnname"})
                      .collect();
  py::list names;
  for (auto row : rows) names.append(row[py::int_(0)]);
  return names;
}

// ---------------------------------------------------------------- construction

void init(py::object self, py::object dbasecon, py::object uf, py::object config,
          py::object source_dl_layer, py::object dest_dl_layer, py::object path,
          py::object fileTemplate, py::object spark, py::object FNT_ID, py::object dbwriter,
          py::object SourceSystem) {
  self.attr("dbcon") = dbasecon;
  self.attr("config") = config;
  self.attr("SourceSystem") = SourceSystem;
  self.attr("dbname") = py::str(kSilverSchema);

  py::object table = config[py::str("deltalake_configs")];
  std::string db_name = require_text(table[py::str("DbName")], "deltalake_configs DbName");
  std::string table_name =
      require_text(table[py::str("TabelName")], "deltalake_configs TabelName");
  self.attr("tablename") = py::str(db_name + "_" + table_name);

  self.attr("spark") = spark;
  self.attr("schema") = config[py::str("schema")];
  self.attr("sc") = spark.attr("sparkContext");
  DataFrame schema_df = records_frame(spark, self.attr("schema"));
  self.attr("schema_df") = schema_df.py();
  self.attr("columns") = lambda_func(schema_df.py());

  self.attr("source_dl_layer") = source_dl_layer;
  self.attr("dest_dl_layer") = dest_dl_layer;
  self.attr("path") = path;
  self.attr("FNT_ID") = FNT_ID;
  self.attr("dbasecon") = uf;
  self.attr("FileTemplate") = fileTemplate;
  self.attr("dbw") = dbwriter;
  self.attr("DBFS_PREFIX") = py::str(std::string(kLakeScheme));
}

// ---------------------------------------------------------------- fn_move_file

py::tuple fn_move_file(py::object self, py::object srcpath, py::object destPath) {
  py::object dbutils = self.attr("get_dbutils")();
  velmora::print("src and dest are", srcpath, destPath);
  std::string prefix = py::str(self.attr("DBFS_PREFIX")).cast<std::string>();
  // One rule for source and destination (lake_uri): a path in "dbfs:" form is kept,
  // the local mount "/dbfs/..." becomes "dbfs:/...", anything else gets the prefix.
  std::string src = lake_uri(require_text(srcpath, "srcpath"), prefix);
  std::string dst = lake_uri(require_text(destPath, "destPath"), prefix);
  dbutils.attr("fs").attr("mv")(src, dst);
  return py::make_tuple(srcpath, destPath);
}

// ---------------------------------------------------------------- bad-row table

// The lineage columns of a bad row: its landed file and the run that checked it.
constexpr const char* kLandedFileColumn = "Source_file";
constexpr const char* kRunColumn = "tracking_id";

// `text` as a Spark SQL text literal that no character of it can end: its UTF-8 bytes
// as a binary literal, read back as text.
std::string text_literal(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "CAST(X'";
  for (unsigned char c : text) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out + "' AS STRING)";
}

std::string in_list(const std::string& column, const std::vector<std::string>& values) {
  std::string condition = quote_identifier(column) + " IN (";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) condition += ", ";
    condition += text_literal(values[i]);
  }
  return condition + ")";
}

// The landed files and the runs of the bad rows, as their lineage columns name them.
// Nothing when the rows lack either column or one of them is null on some row.
struct Lineage {
  std::string file_column, run_column;
  std::vector<std::string> files, runs;
};

bool has_lineage_columns(const DataFrame& rows) {
  std::vector<std::string> columns = rows.columns();
  return spark::find_column(columns, kLandedFileColumn).has_value() && spark::find_column(columns, kRunColumn).has_value();
}

std::optional<Lineage> lineage_of(const DataFrame& bad) {
  std::optional<std::string> file = spark::find_column(bad.columns(), kLandedFileColumn);
  std::optional<std::string> run = spark::find_column(bad.columns(), kRunColumn);
  if (!file || !run) return std::nullopt;
  py::list pairs = bad.select({spark::quoted_col(*file).cast("string"), spark::quoted_col(*run).cast("string")})
                       .distinct()
                       .collect();
  if (pairs.empty()) return std::nullopt;
  Lineage lineage{*file, *run, {}, {}};
  for (auto row : pairs) {
    py::object f = row[py::int_(0)], r = row[py::int_(1)];
    if (f.is_none() || r.is_none()) return std::nullopt;
    std::string file_text = f.cast<std::string>(), run_text = r.cast<std::string>();
    if (std::find(lineage.files.begin(), lineage.files.end(), file_text) == lineage.files.end())
      lineage.files.push_back(file_text);
    if (std::find(lineage.runs.begin(), lineage.runs.end(), run_text) == lineage.runs.end())
      lineage.runs.push_back(run_text);
  }
  return lineage;
}

// The metadata connection of the mover's status writer, when it holds one.
std::optional<py::object> metadata_connection(const py::object& self) {
  py::object writer = self.attr("dbcon");
  if (!py::hasattr(writer, "con")) return std::nullopt;
  py::object con = writer.attr("con");
  if (!py::isinstance(con, cached_attr("py4j.java_gateway", "JavaObject"))) return std::nullopt;
  return con;
}

// The runs that the runs `runs` take over: other runs that started on the pending files
// those runs took (as the run log names them) or on those landed at `files`, and never
// logged their group's outcome: attempts that failed part-way. Known from the run log
// and the pending-file records; none when the mover's writer holds no metadata
// connection.
std::vector<std::string> unfinished_attempts(const py::object& self, const std::vector<std::string>& runs,
                                             const std::vector<std::string>& files) {
  std::optional<py::object> con = metadata_connection(self);
  if (!con) return {};
  py::list run_list, file_list;
  for (const auto& r : runs) run_list.append(py::str(r));
  for (const auto& f : files) file_list.append(py::str(f));
  py::list records = metadata::list_call(
      *con, "dbo.sp_get_unfinished_attempts_of_runs",
      {metadata::arg("@fntid", py::str(metadata::text_form(self.attr("FNT_ID")))),
       metadata::json_arg("@runs", run_list), metadata::json_arg("@files", file_list)},
      {{"job_run_id", "job_run_id", metadata::Getter::String}});
  // The procedure names each attempt once, and never one of `runs`.
  std::vector<std::string> attempts;
  for (auto record : records) {
    py::object id = record[py::str("job_run_id")];
    if (!id.is_none()) attempts.push_back(id.cast<std::string>());
  }
  return attempts;
}

// The rows a re-run replaces: every row that an unfinished earlier attempt on the same
// pending files stored (whichever of the files it came from, so also those that reject
// nothing this time), and the rows of this run for the same landed files. A completed
// run's rows are history and are never replaced, even when a later landing of a file
// keeps its path. Nothing (a plain append) when there are no such attempts.
std::optional<std::string> replaced_rows_condition(const py::object& self, const DataFrame& bad) {
  std::optional<Lineage> lineage = lineage_of(bad);
  if (!lineage) return std::nullopt;
  std::vector<std::string> unfinished = unfinished_attempts(self, lineage->runs, lineage->files);
  if (unfinished.empty()) return std::nullopt;
  // This run's own rows belong to the condition too: Delta checks that every written
  // row matches the condition it replaces.
  return "(" + in_list(lineage->run_column, unfinished) + ") OR ((" +
         in_list(lineage->file_column, lineage->files) + ") AND (" +
         in_list(lineage->run_column, lineage->runs) + "))";
}

// Whether the table holds rows that `condition` names (a table that does not exist, or
// lacks a lineage column, holds none).
bool stores_rows_of(const py::object& session, const std::string& table, const std::string& condition) {
  if (!session.attr("catalog").attr("tableExists")(table).cast<bool>()) return false;
  DataFrame stored(session.attr("table")(table));
  return has_lineage_columns(stored) &&
         py::len(stored.py().attr("where")(condition).attr("limit")(1).attr("collect")()) > 0;
}

// Delta takes a column name holding one of these characters only in a table that maps
// its columns by name (csv headers such as "order id" hold them).
bool needs_name_mapping(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (name.find_first_of(" ,;{}()\n\t=") != std::string::npos) return true;
  }
  return false;
}

// Creates the bad-row table as a Delta table whose columns are mapped by name, with
// the columns of `rows`.
void create_with_name_mapping(const py::object& session, const std::string& table,
                              const py::object& location, const DataFrame& rows) {
  cached_attr("delta.tables", "DeltaTable")
      .attr("createIfNotExists")(session)
      .attr("tableName")(table)
      .attr("location")(location)
      .attr("addColumns")(rows.py().attr("schema"))
      .attr("property")("delta.columnMapping.mode", "name")
      .attr("property")("delta.minReaderVersion", "2")
      .attr("property")("delta.minWriterVersion", "5")
      .attr("execute")();
}

// Whether the existing Delta table maps its columns by name or by id.
bool maps_column_names(const py::object& session, const std::string& table) {
  DataFrame detail(cached_attr("delta.tables", "DeltaTable").attr("forName")(session, table).attr("detail")());
  py::list rows = detail.select({"properties"}).collect();
  if (rows.empty()) return false;
  py::object properties = rows[0].attr("__getitem__")(0);
  if (properties.is_none()) return false;
  py::object mode = properties.attr("get")("delta.columnMapping.mode");
  return !mode.is_none() && str_text(mode) != "none";
}

// Makes the bad-row table ready for the columns of `rows`, which the append adds to it
// when it lacks them (a landed column that the template does not name, say). A table
// that does not exist yet is created by the append itself, or here, mapping its
// columns by name, when a column name needs that; an existing table that does not map
// its names has mapping by name turned on when one of the columns it is to gain needs
// it. So the bad rows of a file go into the table whether or not an earlier run
// created it.
void prepare_bad_row_table(const py::object& session, const std::string& table,
                           const py::object& location, const DataFrame& rows) {
  if (!session.attr("catalog").attr("tableExists")(table).cast<bool>()) {
    if (needs_name_mapping(rows.columns())) create_with_name_mapping(session, table, location, rows);
    return;
  }
  std::vector<std::string> stored = DataFrame(session.attr("table")(table)).columns();
  std::vector<std::string> added;
  for (const auto& name : rows.columns()) {
    if (!spark::find_column(stored, name)) added.push_back(name);
  }
  if (!needs_name_mapping(added) || maps_column_names(session, table)) return;
  spark::sql(session, "ALTER TABLE " + table +
                          " SET TBLPROPERTIES ('delta.columnMapping.mode' = 'name', "
                          "'delta.minReaderVersion' = '2', 'delta.minWriterVersion' = '5')");
}

// The template's bad-row table: its Silver table's name with the suffix "_baddfdata".
std::string bad_row_table(const py::object& self) {
  return qualified_table(str_text(self.attr("dbname")), str_text(self.attr("tablename")) + kBadRowSuffix);
}

void fn_move_baddf_silver(py::object self, py::object badrows_df, py::object /*path*/,
                          py::object FileTemplate, py::object /*uf*/) {
  // The mover's own mapping and utilityfunction serve, whatever the caller passes.
  py::object silver_error = self.attr("path")[py::str("Silver-Error")];
  velmora::print(self.attr("dbasecon").attr("fn_put_datepartition")());
  // The file template is one folder of the Silver error area, never a way out of it.
  require_folder_name(FileTemplate, "file template");
  py::object location = silver_error + FileTemplate;

  DataFrame bad(badrows_df);
  std::vector<Col> as_text;
  for (const auto& name : bad.columns()) as_text.push_back(spark::quoted_col(name).cast("string").alias(name));

  std::string table = bad_row_table(self);
  DataFrame rows = bad.select(as_text);
  // Rows with their lineage are read twice, for the landed files they came from and by
  // the write: they are computed once and held until the write is over.
  spark::HeldFrames held;
  if (has_lineage_columns(rows)) held.add(rows.persist());
  prepare_bad_row_table(self.attr("spark"), table, location, rows);
  // The table takes every column of the rows: one it lacks is added to it (earlier rows
  // hold null there), by this write's own schema merge, so the outcome depends neither
  // on the session's schema auto-merge setting nor on whether the table exists yet.
  spark::Writer writer = rows.repartition(kBadRowPartitions)
                             .write()
                             .format("delta")
                             .option("path", location)
                             .option("mergeSchema", "true");
  // A run that failed after its append leaves its files pending, and the next run
  // appends their bad rows once more. The rows that such an unfinished attempt on the
  // same pending files stored are therefore replaced, in the same Delta transaction,
  // by this run's rows: each rejected row is kept once, a row that this run no longer
  // rejects is gone, and the rows of every completed run stay. (Without such rows, the
  // rows are simply appended.)
  std::optional<std::string> replaced = replaced_rows_condition(self, rows);
  if (replaced && stores_rows_of(self.attr("spark"), table, *replaced)) {
    writer.mode("overwrite").option("replaceWhere", *replaced).save_as_table(table);
  } else {
    writer.mode("append").option("overwriteSchema", "true").save_as_table(table);
  }
}

// A run without bad rows of its own still takes over the attempts before it: the rows
// that unfinished attempts on the pending files of the run `job_run_id` stored are
// removed (one Delta transaction), so rows that the run now takes as good are not kept
// as rejected. Prints nothing; a table that holds no such rows is not written.
void fn_remove_unfinished_baddf(py::object self, py::object job_run_id) {
  std::string run = require_text(job_run_id, "job_run_id");
  std::vector<std::string> unfinished = unfinished_attempts(self, {run}, {});
  if (unfinished.empty()) return;
  py::object session = self.attr("spark");
  std::string table = bad_row_table(self);
  std::string condition = in_list(kRunColumn, unfinished);
  if (!stores_rows_of(session, table, condition)) return;
  cached_attr("delta.tables", "DeltaTable").attr("forName")(session, table).attr("delete")(condition);
}

// ---------------------------------------------------------------- rejected file

py::dict fn_move_error_files(py::object self, py::object filepath, py::object ref_tracking_id,
                             py::object file_id) {
  // Checked first: the alert's remarks need it as text, and a failure there would come
  // after the file had already left the landing area.
  require_text(ref_tracking_id, "ref_tracking_id");

  py::object source = filepath[py::int_(1)];
  py::list pieces = source.attr("split")("/");
  velmora::print("x is", pieces);
  py::object filename = pieces[py::int_(-1)];

  py::object partition = self.attr("dbasecon").attr("fn_put_datepartition")();
  py::object bronze_error = self.attr("path")[py::str("Bronze-Error")];
  // Checked before the move: the file template is one folder of the Bronze error area.
  py::object file_template = self.attr("FileTemplate");
  require_folder_name(file_template, "file template");
  py::object dest = bronze_error + file_template + partition + filename;
  velmora::print("src and dest path are", filepath, dest);

  py::object moved = self.attr("fn_move_file")(source, dest);
  py::object destpath = moved[py::int_(1)];
  velmora::print("File moved to error path");

  py::dict record;
  record["filename"] = filename;
  record["destpath"] = destpath;
  record["ref_tracking_id"] = ref_tracking_id;
  record["file_id"] = file_id;

  try {
    self.attr("dbw").attr("fn_add_alerts")(self.attr("FNT_ID"), "DQF_FAILURE_RECORDS",
                                           py::str("The tracking id is ") + ref_tracking_id,
                                           ref_tracking_id, file_id);
  } catch (py::error_already_set& err) {
    // The file's pending record still points at the landing area: the file goes back
    // there, so a later run finds it, and the alert's failure reaches the caller.
    try {
      self.attr("fn_move_file")(destpath, source);
    } catch (py::error_already_set& back) {
      add_note(err, "the file could not be moved back and stays at " + str_text(destpath) + ": " +
                        str_text(back.value()));
    }
    throw;
  }
  velmora::print("Error alerts updated successfully");
  return record;
}

// ---------------------------------------------------------------- consolidation

py::object fn_consolidateErrors(py::object self, py::object baddf) {
  velmora::print("keys are", baddf.attr("keys")());

  py::list keys(baddf.attr("keys")());
  std::vector<std::string> flags;
  for (auto key : keys) flags.push_back(require_text(key, "a check name") + "_success");
  flags.emplace_back("Column_success");

  std::vector<DataFrame> completed;
  for (auto key : keys) {
    velmora::print("key is", key);
    DataFrame frame(baddf[key]);
    py::set present;
    for (const auto& c : frame.columns()) present.add(py::str(c));
    py::set missed;
    for (const auto& f : flags) {
      if (!present.contains(py::str(f))) missed.add(py::str(f));
    }
    velmora::print("missed is", missed);
    for (const auto& f : flags) {
      if (missed.contains(py::str(f))) frame = frame.with_column(f, spark::lit(py::bool_(true)));
    }
    velmora::print("after adding", frame.py().attr("columns"));
    completed.push_back(frame);
  }

  py::list names(self.attr("columns"));
  for (const auto& f : flags) names.append(py::str(f));
  names.append(py::str("Source_file"));
  names.append(py::str("Tracking_Id"));
  names = cached_attr("builtins", "sorted")(names);  // by character code

  std::vector<Col> selection;
  for (auto name : names) selection.push_back(spark::quoted_col(str_text(name)));

  if (completed.empty()) {
    throw py::value_error("fn_consolidateErrors: the mapping holds no frame of failing rows to merge");
  }
  DataFrame merged = completed.front().select(selection);
  for (std::size_t i = 1; i < completed.size(); ++i) {
    merged = merged.union_by_name(completed[i].select(selection));
  }
  return merged.py();
}

}  // namespace

PYBIND11_MODULE(relocator, m) {
  m.doc() = "The file mover: rejected files, the bad-row table and error consolidation.";

  m.def("lambda_func", &lambda_func, py::arg("schema_df"),
        "The Expected_Columnname of every column-rule row whose operation is 'column', "
        "in row order.");

  PyClass(m, "Movefiles", "Moves rejected files and keeps bad rows of one template's batch run.")
      .def("__init__", &init, py::arg("dbasecon"), py::arg("uf"), py::arg("config"),
           py::arg("source_dl_layer"), py::arg("dest_dl_layer"), py::arg("path"),
           py::arg("fileTemplate"), py::arg("spark"), py::arg("FNT_ID"), py::arg("dbwriter"),
           py::arg("SourceSystem"))
      .def("get_dbutils", &session_dbutils,
           "The workspace-utilities handle: DBUtils on the session, else the notebook's dbutils.")
      .def("fn_move_file", &fn_move_file, py::arg("srcpath"), py::arg("destPath"),
           "Moves srcpath to destPath through the workspace file system (both in 'dbfs:' "
           "form) and returns the two arguments.")
      .def("fn_move_baddf_silver", &fn_move_baddf_silver, py::arg("badrows_df"), py::arg("path"),
           py::arg("FileTemplate"), py::arg("uf"),
           "Appends the bad rows, every column as text, to the template's bad-row Delta table "
           "(a column the table lacks is added to it).")
      .def("fn_remove_unfinished_baddf", &fn_remove_unfinished_baddf, py::arg("job_run_id"),
           "Removes from the bad-row table the rows of unfinished attempts on the pending "
           "files that the run job_run_id took (a re-run that rejects none of their rows).")
      .def("fn_move_error_files", &fn_move_error_files, py::arg("filepath"),
           py::arg("ref_tracking_id"), py::arg("file_id"),
           "Moves a rejected file to the Bronze error area, raises its alert and returns "
           "its MovedFileRecord.")
      .def("fn_consolidateErrors", &fn_consolidateErrors, py::arg("baddf"),
           "Merges per-check frames of failing rows into one frame with one column list.");
}
