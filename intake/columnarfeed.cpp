// velmora.columnarfeed: parquetreader, the reader of a template's landed parquet data
// (folders of part files, or single files).
//
// Nine read methods, named by the template's `data_func`: three plain reads
// (api_1_109, and api_4_113 and api_7_115 forwarding to it), two plain reads that
// also print the header flag (fn_read_parquet, and db_1 forwarding to it), and four
// that reshape one nested layout each by exploding arrays and lifting structure
// fields (`flatten_df`, one level per pass). Every explode keeps a row whose array is
// null or empty, as one row with null in the exploded column. Every step is row-local,
// so input_file_name() still names each row's part file. The read merges the schemas of
// all part files, so a column that only some of them hold keeps its values. Part files
// that give one column two types, and a file that is not parquet, are refused by the
// JVM's failure, its first line naming the files and what is wrong. Date-times that a
// file holds in nanoseconds (pandas' default) are read as Spark reads the same values
// in microseconds; one finer than a microsecond refuses the file, naming the column.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "landed.hpp"
#include "readfailure.hpp"
#include "velmora/errors.hpp"
#include "velmora/pyclass.hpp"
#include "velmora/python.hpp"
#include "velmora/spark.hpp"

namespace py = pybind11;
using namespace velmora;
using spark::Col;
using spark::DataFrame;
using spark::F;
using spark::col;
using spark::lit;

namespace {

constexpr const char* kFilePathMessage = "file path is";

void init(py::object self, py::object header, py::object spark) {
  self.attr("header") = std::move(header);
  self.attr("spark") = std::move(spark);
}

// After a read whose part files' schemas do not merge: the first file (in name
// order) that gives a column another type than an earlier file gave it, and that
// earlier file, each read alone without a job (a file's footer), as a text for the
// failure's note; nothing when no two files differ so.
std::optional<std::string> files_of_other_types(const py::object& session, const py::list& paths) {
  auto read = [&session] { return spark::read(session).format("parquet"); };
  struct Seen {
    std::string type, file;
  };
  std::map<std::string, Seen> seen;  // by column name, letter case ignored
  std::vector<std::string> files;
  for (auto file : read().load(intake::literal_paths(paths)).input_files()) files.push_back(file.cast<std::string>());
  std::sort(files.begin(), files.end());
  for (const auto& name : files) {
    py::list one;
    one.append(py::str(name));
    py::object schema = read().load(one).schema();
    py::list fields = schema.attr("fields");
    for (auto field : fields) {
      std::string column = field.attr("name").cast<std::string>();
      std::string type = str_text(field.attr("dataType").attr("simpleString")());
      std::string key = py::str(column).attr("lower")().cast<std::string>();
      auto [at, added] = seen.try_emplace(key, Seen{type, name});
      if (!added && at->second.type != type) {
        return "the parquet files of this read give column " + column + " other types: " +
               at->second.type + " in " + at->second.file + ", " + type + " in " + name;
      }
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- date-times in nanoseconds
//
// pandas (pyarrow's defaults) writes a date-time column as TIMESTAMP(NANOS), which
// Spark's parquet source refuses outright ([PARQUET_TYPE_ILLEGAL], naming no column).
// Such a read is made again in a copy of the session that gives those columns as their
// count of nanoseconds (spark.sql.legacy.parquet.nanosAsLong: a scan reads the setting
// of the session it was made in, whenever it runs, so the caller's session keeps its
// own); each column that the files' footers give in nanoseconds then becomes what Spark
// gives for the same values written in microseconds: a timestamp without time zone
// where the file's is naive (a timestamp where Spark's inference of such columns,
// spark.sql.parquet.inferTimestampNTZ.enabled, is off), a timestamp where it is zoned.
// The frame is handed back as a frame of the caller's session. A value finer than a
// microsecond cannot be held so: the file is refused, naming it and the column, and
// nothing is cut. A date-time in nanoseconds inside a structure or list is refused
// alike.

constexpr const char* kNanosAsLong = "spark.sql.legacy.parquet.nanosAsLong";
constexpr const char* kInferNtz = "spark.sql.parquet.inferTimestampNTZ.enabled";

// Whether a read failed on a date-time in nanoseconds.
bool illegal_nanos(const py::error_already_set& err) {
  auto says = [](const std::string& text) {
    return text.find("PARQUET_TYPE_ILLEGAL") != std::string::npos &&
           text.find("TIMESTAMP(NANOS") != std::string::npos;
  };
  if (says(str_text(err.value()))) return true;
  for (const auto& cause : intake::jvm_causes(err)) {
    if (says(cause.condition + " " + cause.message)) return true;
  }
  return false;
}

// "template <fnt_id>: " when the intake gave the reader its template (fnt_id), else "".
std::string template_prefix(const py::object& self) {
  if (!py::hasattr(self, "fnt_id")) return "";
  return "template " + repr_text(self.attr("fnt_id")) + ": ";
}

// What the footers of a read's files say of date-times in nanoseconds.
struct NanosFooters {
  std::map<std::string, bool> top;  // top-level column (as a file names it) -> zoned
  std::set<std::string> files;      // the files holding one
  std::vector<std::pair<std::string, std::string>> nested;  // (file, field path) inside a structure or list
};

void walk_nanos(const py::object& group, const std::string& at, const std::string& file, NanosFooters& out) {
  for (auto field : group.attr("getFields")()) {
    std::string name = str_text(field.attr("getName")());
    std::string path = at.empty() ? name : at + "." + name;
    if (!field.attr("isPrimitive")().cast<bool>()) {
      walk_nanos(field.attr("asGroupType")(), path, file, out);
      continue;
    }
    py::object logical = field.attr("getLogicalTypeAnnotation")();
    if (logical.is_none()) continue;
    std::string type = str_text(logical.attr("toString")());
    if (!type.starts_with("TIMESTAMP(NANOS")) continue;
    bool repeated = str_text(field.attr("getRepetition")().attr("name")()) == "REPEATED";
    if (!at.empty() || repeated) {
      out.nested.emplace_back(file, path);
      continue;
    }
    bool zoned = type.find("true") != std::string::npos;
    out.files.insert(file);
    auto [it, added] = out.top.try_emplace(name, zoned);
    // Zoned in any file: the column holds instants.
    if (!added) it->second = it->second || zoned;
  }
}

// The footers of the files Spark reads of `paths`, each read alone (no job). A file
// whose footer does not read is left to the read, which refuses it.
NanosFooters nanos_in_footers(const py::object& session, const py::list& paths) {
  py::object conf = session.attr("sparkContext").attr("_jsc").attr("hadoopConfiguration")();
  py::object path_class = spark::jvm_class(session, "org.apache.hadoop.fs.Path");
  py::object input_file = spark::jvm_class(session, "org.apache.parquet.hadoop.util.HadoopInputFile");
  py::object file_reader = spark::jvm_class(session, "org.apache.parquet.hadoop.ParquetFileReader");
  NanosFooters out;
  for (auto landed : intake::landed_files(session, paths)) {
    std::string file = landed.cast<std::string>();
    py::object schema;
    try {
      // A Path made of a text names that text literally, pattern characters included.
      py::object path = path_class(py::str(intake::without_mount(file)));
      py::object reader = file_reader.attr("open")(input_file.attr("fromPath")(path, conf));
      try {
        schema = reader.attr("getFooter")().attr("getFileMetaData")().attr("getSchema")();
      } catch (...) {
        reader.attr("close")();
        throw;
      }
      reader.attr("close")();
    } catch (py::error_already_set& err) {
      if (!err.matches(PyExc_Exception)) throw;
      continue;
    }
    // One call tells most files apart; only those holding such a column are walked.
    if (str_text(schema.attr("toString")()).find("TIMESTAMP(NANOS") == std::string::npos) continue;
    walk_nanos(schema, "", file, out);
  }
  return out;
}

// A count of nanoseconds since 1970-01-01 00:00:00 as its date and time of day, to the
// nanosecond ("2024-01-01 00:00:00.123456789"), in the proleptic Gregorian calendar.
std::string nanos_text(std::int64_t nanos) {
  using namespace std::chrono;
  const sys_time<nanoseconds> at{nanoseconds{nanos}};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> time{at - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld.%09lld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()), static_cast<long long>(time.subseconds().count()));
  return text;
}

// `frame` (made in another session) as a frame of `session`: the same plan, run under
// `session`'s settings but for what each scan took from its own session.
DataFrame in_session(const py::object& session, const DataFrame& frame) {
  py::object plan = frame.py().attr("_jdf").attr("logicalPlan")();
  py::object jdf = spark::jvm_class(session, "org.apache.spark.sql.classic.Dataset")
                       .attr("ofRows")(session.attr("_jsparkSession"), plan);
  return DataFrame(cached_attr("pyspark.sql", "DataFrame")(jdf, session));
}

// Whether a read failed because the files give a column types that do not merge.
bool schemas_do_not_merge(const py::error_already_set& err) {
  std::string text = str_text(err.value());
  return text.find("CANNOT_MERGE_SCHEMAS") != std::string::npos || text.find("Failed to merge") != std::string::npos;
}

// The refusal of a read's failure that names files and what is wrong (part files of
// other types, a file that is not parquet); returns when it names nothing.
void refuse_read_failure(py::error_already_set& err, const py::object& session, const py::list& paths) {
  if (schemas_do_not_merge(err)) {
    std::optional<std::string> which;
    try {
      which = files_of_other_types(session, paths);
    } catch (py::error_already_set& inner) {
      if (!inner.matches(PyExc_Exception)) throw;
    }
    if (which) intake::refuse_from(err, *which);
    intake::refuse_from(err, "the parquet files of " + intake::paths_text(paths) +
                                 " give their columns types that do not merge into one schema");
  }
  if (auto file = intake::failed_read_file(intake::jvm_causes(err))) {
    intake::refuse_from(err, intake::unreadable_file_text("parquet", *file));
  }
}

DataFrame merged_read(const py::object& session, const py::list& paths) {
  return spark::read(session).format("parquet").option("mergeSchema", "true").load(intake::literal_paths(paths));
}

// The read of `paths` whose files hold date-times in nanoseconds (see above); nothing
// when their footers name none (the failure is then another's).
std::optional<DataFrame> read_nanos(const py::object& self, const py::list& paths) {
  py::object session = self.attr("spark");
  NanosFooters footers = nanos_in_footers(session, paths);
  std::string prefix = template_prefix(self);
  if (!footers.nested.empty()) {
    std::string listing;
    for (const auto& [file, field] : footers.nested) {
      listing += (listing.empty() ? "" : "; ") + file + " (column " + field + ")";
    }
    throw py::value_error(prefix + "date-times in nanoseconds inside a structure or list, which the intake " +
                          "does not read, in the parquet files " + listing +
                          "; write them in microseconds (pandas: to_parquet(..., coerce_timestamps=\"us\"))");
  }
  if (footers.top.empty()) return std::nullopt;

  py::object copy = cached_attr("pyspark.sql", "SparkSession")(session.attr("sparkContext"),
                                                               session.attr("_jsparkSession").attr("cloneSession")());
  copy.attr("conf").attr("set")(kNanosAsLong, "true");
  DataFrame read;
  try {
    read = merged_read(copy, paths);
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_Exception)) throw;
    if (schemas_do_not_merge(err)) {
      // A column in nanoseconds in some files and of another type (microseconds) in
      // others: read so, they would not merge.
      std::string listing = intake::paths_text(std::vector<std::string>(footers.files.begin(), footers.files.end()));
      std::string columns;
      for (const auto& [name, zoned] : footers.top) columns += (columns.empty() ? "" : ", ") + name;
      intake::refuse_from(err, prefix + "date-times in nanoseconds (column " + columns + ") in the parquet " +
                                   (footers.files.size() == 1 ? "file " : "files ") + listing +
                                   ", where the other files of the read hold that column in another type " +
                                   "(microseconds), which the intake does not put together; land the files " +
                                   "alike (pandas: to_parquet(..., coerce_timestamps=\"us\") for all)");
    }
    refuse_read_failure(err, copy, paths);
    throw;
  }

  // The columns as read: a count of nanoseconds (a long) where a footer says so.
  struct Column {
    std::string name;  // as the read names it
    bool zoned;
  };
  std::vector<Column> columns;
  for (auto field : read.schema().attr("fields")) {
    std::string name = field.attr("name").cast<std::string>();
    if (!intake::is_type(field.attr("dataType"), "LongType")) continue;
    for (const auto& [file_name, zoned] : footers.top) {
      if (spark::same_column_name(name, file_name)) {
        columns.push_back({name, zoned});
        break;
      }
    }
  }
  if (columns.empty()) return in_session(session, read);  // none left to convert

  // Values finer than a microsecond, per file and column: one job over those columns.
  const std::string file_column = "__velmora_source_file";
  std::vector<Col> aggregates;
  for (const auto& c : columns) {
    Col value = spark::quoted_col(c.name);
    Col finer = (value % lit(1000)) != lit(0);
    aggregates.push_back(F("count_if", finer));
    aggregates.push_back(F("min", spark::when(finer, value)));
  }
  py::list found = read.select(std::vector<Col>{intake::landed_file_path(read).alias(file_column), col("*")})
                       .group_by({std::string_view(file_column)})
                       .agg(aggregates)
                       .collect();
  std::map<std::string, std::string> refused;  // by file
  for (auto row : found) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      long long n = row[py::int_(1 + 2 * i)].cast<long long>();
      if (n == 0) continue;
      std::string& text = refused[row[py::int_(0)].cast<std::string>()];
      text += (text.empty() ? "" : ", ") + columns[i].name + " (" + std::to_string(n) +
              (n == 1 ? " value" : " values") + ", the first " +
              nanos_text(row[py::int_(2 + 2 * i)].cast<std::int64_t>()) + (columns[i].zoned ? " UTC" : "") + ")";
    }
  }
  if (!refused.empty()) {
    std::string listing;
    for (const auto& [file, what] : refused) listing += (listing.empty() ? "" : "; ") + file + ": column " + what;
    throw py::value_error(prefix + "date-times finer than a microsecond, which a date-time column cannot hold " +
                          "(Spark keeps microseconds), in the parquet file" + (refused.size() == 1 ? " " : "s ") +
                          listing + "; round them to microseconds (pandas: dt.round(\"us\")) and land the file again");
  }

  // Each such column as Spark reads microseconds: exact, every value a whole number of
  // microseconds.
  bool ntz = py::str(session.attr("conf").attr("get")(kInferNtz, "true")).cast<std::string>() == "true";
  for (const auto& c : columns) {
    Col micros = F("call_function", "div", spark::quoted_col(c.name), lit(1000));
    Col value = (c.zoned || !ntz) ? F("timestamp_micros", micros)
                                  : spark::expr("TIMESTAMP_NTZ'1970-01-01 00:00:00'") +
                                        micros * spark::expr("INTERVAL '0.000001' SECOND");
    read = read.with_column(c.name, value);
  }
  return in_session(session, read);
}

// The path line and the read of every path in one parquet read, each path as the one
// folder or file it names (never as a pattern). The schemas of all part files, of every
// folder and file of the read, are merged: a column that only some files hold is read
// from them (null in the rows of the others) instead of being left out with its values.
// Files that give one column two types, and a file that is not parquet (or that Spark
// cannot read), are refused by the read's failure, its first line naming them. Date-times
// in nanoseconds are read as above.
DataFrame plain_read(const py::object& self, const py::object& filepath) {
  py::list paths = intake::path_list(filepath, "filepath");
  velmora::print(self.attr("FILE_PATH_MESSAGE"), filepath);
  py::object session = self.attr("spark");
  try {
    return merged_read(session, paths);
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_Exception)) throw;
    if (illegal_nanos(err)) {
      if (auto read = read_nanos(self, paths)) return *read;
    }
    refuse_read_failure(err, session, paths);
    throw;
  }
}

// The column under its own name, one row per element of its array; a null or empty
// array gives one row with null there.
DataFrame explode_in_place(const DataFrame& df, const char* name) {
  return df.with_column(name, F("explode_outer", col(name)));
}

py::object flatten_df(py::object /*self*/, py::object nested_df) {
  DataFrame nested(nested_df);
  std::vector<Col> flat;
  std::vector<std::string> nested_cols;
  for (auto pair : nested_df.attr("dtypes")) {
    std::string name = pair[py::int_(0)].cast<std::string>();
    std::string type = pair[py::int_(1)].cast<std::string>();
    if (type.starts_with("struct")) {
      nested_cols.push_back(name);
    } else {
      flat.push_back(col(name));
    }
  }
  std::vector<Col> selection = flat;
  for (const auto& name : nested_cols) {
    for (const auto& field : nested.select({name + ".*"}).columns()) {
      selection.push_back(col(name + "." + field).alias(name + "_" + field));
    }
  }
  return nested.select(selection).py();
}

py::object api_1_109(py::object self, py::object filepath) {
  return plain_read(self, filepath).py();
}

py::object api_4_113(py::object self, py::object filepath) {
  return self.attr("api_1_109")(filepath);
}

py::object api_7_115(py::object self, py::object filepath) {
  return self.attr("api_1_109")(filepath);
}

py::object fn_read_parquet(py::object self, py::object filepath) {
  velmora::print("header is", intake::truthy(self.attr("header")) ? "true" : "false");
  return plain_read(self, filepath).py();
}

py::object db_1(py::object self, py::object filepath) {
  return self.attr("fn_read_parquet")(filepath);
}

py::object api_3_112(py::object self, py::object filepath) {
  DataFrame df = explode_in_place(plain_read(self, filepath), "counties");
  return explode_in_place(df, "types").py();
}

py::object api_6_114(py::object self, py::object filepath) {
  return explode_in_place(plain_read(self, filepath), "exp").py();
}

py::object api_9_116(py::object self, py::object filepath) {
  DataFrame df = explode_in_place(plain_read(self, filepath), "images");
  return self.attr("flatten_df")(df.py());
}

py::object api_8_117(py::object self, py::object filepath) {
  DataFrame read = plain_read(self, filepath);
  // A row without holidays stays, its holiday fields null.
  DataFrame df(read.py().attr("selectExpr")("*", "explode_outer(holidays)"));
  df = df.select({"*", "col.*"});
  df = DataFrame(df.py().attr("drop")("holidays", "col"));
  df = explode_in_place(df, "type");
  py::object once = self.attr("flatten_df")(df.py());
  return self.attr("flatten_df")(once);
}

}  // namespace

PYBIND11_MODULE(columnarfeed, m) {
  m.doc() = "The reader of landed parquet data, plain or reshaped per nested layout.";

  PyClass(m, "parquetreader", "Reads a template's landed parquet data into one DataFrame.")
      .attr("FILE_PATH_MESSAGE", py::str(kFilePathMessage))
      .def("__init__", &init, py::arg("header"), py::arg("spark"))
      .def("flatten_df", &flatten_df, py::arg("nested_df"),
           "The frame with its structure columns replaced by their fields (one level), "
           "named parent_field, after the other columns.")
      .def("fn_read_parquet", &fn_read_parquet, py::arg("filepath"),
           "Prints the header flag and the paths, and reads every path in one read.")
      .def("db_1", &db_1, py::arg("filepath"), "The same as fn_read_parquet.")
      .def("api_1_109", &api_1_109, py::arg("filepath"),
           "Prints the paths and reads every path in one read.")
      .def("api_4_113", &api_4_113, py::arg("filepath"), "The same as api_1_109.")
      .def("api_7_115", &api_7_115, py::arg("filepath"), "The same as api_1_109.")
      .def("api_3_112", &api_3_112, py::arg("filepath"),
           "The read with counties and then types exploded in place.")
      .def("api_6_114", &api_6_114, py::arg("filepath"), "The read with exp exploded in place.")
      .def("api_9_116", &api_9_116, py::arg("filepath"),
           "The read with images exploded in place, flattened once.")
      .def("api_8_117", &api_8_117, py::arg("filepath"),
           "The read with holidays expanded, type exploded in place, flattened twice.");
}
