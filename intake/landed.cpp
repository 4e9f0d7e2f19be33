#include "landed.hpp"

#include <map>
#include <utility>
#include <vector>

#include "velmora/errors.hpp"
#include "velmora/platform.hpp"
#include "velmora/python.hpp"
#include "velmora/records.hpp"

namespace velmora::intake {

using spark::Col;
using spark::DataFrame;
using spark::F;
using spark::col;
using spark::lit;

namespace {

constexpr std::string_view kMount = kLakeMount;

// The marker as a Java regular expression of literal text.
std::string marker_pattern() { return "\\Q" + std::string(kEnvelopeMarker) + "\\E"; }

}  // namespace

py::list path_list(py::handle filepath, std::string_view what) {
  py::list out;
  if (py::isinstance<py::str>(filepath)) {
    out.append(filepath);
    return out;
  }
  if (!py::isinstance<py::list>(filepath) && !py::isinstance<py::tuple>(filepath)) {
    fail_argument_type(what, "a path text or a list of path texts", filepath);
  }
  for (auto item : filepath) {
    if (!py::isinstance<py::str>(item)) {
      fail_argument_type(std::string(what) + " item", "a path text", item);
    }
    out.append(item);
  }
  return out;
}

std::string without_mount(std::string path) {
  std::string out;
  std::size_t from = 0;
  for (auto at = path.find(kMount); at != std::string::npos; at = path.find(kMount, from)) {
    out.append(path, from, at - from);
    out += '/';
    from = at + kMount.size();
  }
  out.append(path, from, std::string::npos);
  return out;
}

py::list without_mount(const py::list& paths) {
  py::list out;
  for (auto p : paths) out.append(py::str(without_mount(p.cast<std::string>())));
  return out;
}

std::string paths_text(const py::list& paths) {
  std::string out;
  for (auto p : paths) {
    if (!out.empty()) out += ", ";
    out += str_text(p);
  }
  return out;
}

bool truthy(py::handle value) { return PyObject_IsTrue(value.ptr()) == 1; }

bool has_column(const DataFrame& df, std::string_view name) {
  return spark::find_column(df.columns(), name).has_value();
}

namespace {
// The file's URI as Spark reports it, without the lake's scheme.
Col lake_uri() { return F("replace", F("input_file_name"), lit(kLakeScheme), lit("")); }
}  // namespace

Col landed_file_path() {
  Col uri = lake_uri();
  // url_decode reads a "+" as a blank; the URI keeps a "+" of the name as it is.
  Col decoded = F("try_url_decode", F("replace", uri, lit("+"), lit("%2B")));
  // A text that is no URI (a "%" without two hex digits) is the path as it stands.
  return F("coalesce", decoded, uri);
}

Col landed_file_path(const DataFrame& read) {
  try {
    // The files as Spark names them to input_file_name(): their URIs.
    py::list files = read.py().attr("inputFiles")();
    bool escaped = files.empty();
    for (auto file : files) {
      if (!py::isinstance<py::str>(file) || file.cast<std::string>().find_first_of("%+") != std::string::npos) {
        escaped = true;
        break;
      }
    }
    if (!escaped) return lake_uri();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return landed_file_path();
}

std::string literal_path(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (std::string_view("{}[]*?\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

DataFrame capture_envelopes(py::handle session, const py::list& paths) {
  DataFrame files = spark::read(session).format("text").option("wholetext", true).load(paths);
  DataFrame pieces = files.select(std::vector<Col>{
      F("posexplode", F("split", col("value"), marker_pattern(), -1))});
  Col envelope = spark::when(col("pos") == lit(0), col("col"))
                     .otherwise(F("concat", lit(kEnvelopePrefix), col("col")));
  return pieces.select(std::vector<Col>{envelope.alias("value")})
      .where(col("value").rlike("\\S"));
}

DataFrame parse_envelopes(py::handle session, const DataFrame& envelopes, std::string_view what) {
  // The schema is inferred from every envelope, as the JSON reader does for a set of
  // texts; the envelopes are then parsed where they were read, keeping their file.
  py::object texts = envelopes.select({"value"}).py();
  py::object schema = spark::read(session).py().attr("json")(texts).attr("schema");
  py::dict options;
  options["columnNameOfCorruptRecord"] = py::str(std::string(kCorruptRecord));
  DataFrame parsed = envelopes.select(std::vector<Col>{
      F("from_json", col("value"), schema, options).alias("envelope")});
  parsed = parsed.select({"envelope.*"});
  fail_on_malformed(parsed, what);
  return parsed;
}

void fail_on_malformed(const DataFrame& df, std::string_view what) {
  bool present = false;
  for (const auto& c : df.columns()) present = present || c == kCorruptRecord;
  if (!present) return;

  // Spark refuses a query of raw JSON or XML files that needs nothing but this
  // column; the rows are therefore held for the one look at them.
  const std::string file_column = "__velmora_source_file";
  py::list rows;
  if (df.columns().size() == 1) {
    // Nothing parsed at all: every record read is one that does not parse.
    rows = df.select(std::vector<Col>{landed_file_path().alias(file_column)})
               .group_by({std::string_view(file_column)})
               .count()
               .collect();
  } else {
    DataFrame probe = df.with_column(file_column, landed_file_path()).persist();
    try {
      rows = probe.where(spark::quoted_col(kCorruptRecord).is_not_null())
                 .group_by({std::string_view(file_column)})
                 .count()
                 .collect();
    } catch (...) {
      probe.unpersist();
      throw;
    }
    probe.unpersist();
  }
  if (rows.empty()) return;

  std::map<std::string, long long> files;
  for (auto row : rows) {
    files[row[py::int_(0)].cast<std::string>()] += row[py::int_(1)].cast<long long>();
  }
  std::string listing;
  for (const auto& [file, n] : files) {
    if (!listing.empty()) listing += "; ";
    listing += file + " (" + std::to_string(n) + (n == 1 ? " record)" : " records)");
  }
  throw py::value_error(std::string(what) + ": text that does not parse in " + listing);
}

// ---------------------------------------------------------------- the two intakes

void bind_format_readers(py::module_& m) {
  m.attr("json") = py::module_::import("json");
  m.attr("csvtxtdatareader") = py::module_::import("velmora.delimfeed").attr("csvtxtdatareader");
  m.attr("jsonreader") = py::module_::import("velmora.docfeed").attr("jsonreader");
  m.attr("xmldatareader") = py::module_::import("velmora.markupfeed").attr("xmldatareader");
  m.attr("parquetreader") = py::module_::import("velmora.columnarfeed").attr("parquetreader");
  m.attr("json2reader") = py::module_::import("velmora.recordfeed").attr("json2reader");
}

void keep_intake_arguments(const py::object& self, const py::object& config, const py::object& frc,
                           py::object tracking_id, py::object ref_tracking_ids,
                           py::object list_of_files, py::object IOTFlag, py::object mvfl) {
  py::object spark = self.attr("spark");
  self.attr("mov") = std::move(mvfl);
  self.attr("job_run_id") = std::move(tracking_id);
  self.attr("ref_tracking_ids") = std::move(ref_tracking_ids);
  self.attr("header") = frc[py::str("is_header_present")];
  self.attr("delimiter") = frc[py::str("delimiter")];
  self.attr("schema") = config[py::str("schema")];
  self.attr("IOTFlag") = std::move(IOTFlag);
  self.attr("sc") = spark.attr("sparkContext");
  self.attr("schema_df") = records_frame(spark, self.attr("schema")).py();
  self.attr("xmlroottag") = frc[py::str("xmlroottag")];
  self.attr("xmldetailstag") = frc[py::str("xmldetailstag")];
  self.attr("list_of_files") = std::move(list_of_files);
}

py::list expected_column_names(const py::object& schema_df) {
  py::list rows = schema_df.attr("filter")("operation='column'")
                      .attr("select")("Expected_Columnname")
                      .attr("collect")();
  py::list names;
  for (auto row : rows) names.append(row[py::int_(0)]);
  return names;
}

void attach_format_readers(const py::object& self, const char* module_name) {
  py::module_ module = py::module_::import(module_name);
  self.attr("csv_obj") = module.attr("csvtxtdatareader")(self.attr("header"), self.attr("delimiter"),
                                                         self.attr("spark"));
  self.attr("json_obj") = module.attr("jsonreader")(self.attr("schema_df"), self.attr("IOTFlag"));
  self.attr("json_obj2") = module.attr("json2reader")(self.attr("spark"), self.attr("sc"));
  self.attr("xml_obj") = module.attr("xmldatareader")(self.attr("xmlroottag"), self.attr("xmldetailstag"),
                                                      self.attr("File_Schema"), self.attr("fnt_id"),
                                                      self.attr("spark"));
  self.attr("parquet_obj") = module.attr("parquetreader")(self.attr("header"), self.attr("spark"));

  py::dict json_readers;
  py::object json_obj2 = self.attr("json_obj2");
  for (const char* name : {"jsondata_32", "jsondata_55", "jsondata_96"}) {
    json_readers[name] = json_obj2.attr(name);
  }
  self.attr("function_mapper") = json_readers;
}

py::object read_files(py::object self) {
  velmora::print("None");
  return self.attr("fn_masterdata")();
}

}  // namespace velmora::intake
