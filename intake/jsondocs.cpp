#include "jsondocs.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "landed.hpp"
#include "velmora/errors.hpp"
#include "velmora/python.hpp"

namespace velmora::intake {

using spark::Col;
using spark::DataFrame;
using spark::F;
using spark::col;
using spark::lit;

namespace {

// one_json_value wraps a text as the value of a member "v" of an object that ends with
// one more member, this key: Spark's parser reads that member only when the text is one
// whole value, and stops at the first value's end otherwise (missing commas and text
// that closes the wrapping object early make it fail or stop before). The key begins
// with NUL (\u0000 in the JSON text), which no member of a landed document is likely
// to begin with.
const std::string& end_key() {
  static const std::string key = std::string(1, '\0') + "velmora end of one value";
  return key;
}
constexpr std::string_view kWrapStart = "{\"v\":";
constexpr std::string_view kWrapEnd = "\n,\"\\u0000velmora end of one value\":1}";

// The line breaks of Spark's line reader: LF, CR LF and CR.
constexpr std::string_view kLineBreaks = "\r\n|\r|\n";

// The byte-order mark, U+FEFF, as UTF-8: Spark's JSON reader skips it before a file's
// first value.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The marker at which capture files are cut, as a Java regular expression of literal text.
std::string marker_pattern() { return "\\Q" + std::string(kEnvelopeMarker) + "\\E"; }

py::object end_schema() {
  py::handle types = cached_module("pyspark.sql.types");
  py::list fields;
  fields.append(types.attr("StructField")(py::str(end_key()), types.attr("IntegerType")(), true));
  return types.attr("StructType")(fields);
}

Col without_byte_order_mark(const Col& text) {
  return spark::when(text.startswith(kByteOrderMark), text.substr(lit(2), F("length", text))).otherwise(text);
}

// A line that holds nothing but blanks and tabs (a CR of a line break included).
Col blank_line(const Col& line) { return F("btrim", line, lit(" \t\r")) == lit(""); }

// Text whose bytes are UTF-8 and hold no NUL: text that can be looked at as JSON text.
// A JSON text holds NUL only when it is UTF-16 or UTF-32 (or is no JSON at all).
Col utf8_text(const Col& text) {
  return F("is_valid_utf8", text) && !F("contains", text, lit(std::string_view("\0", 1)));
}

py::list as_list(const std::vector<std::string>& items) {
  py::list out;
  for (const auto& item : items) out.append(py::str(item));
  return out;
}

std::string listing(const std::set<std::string>& files) {
  return paths_text(std::vector<std::string>(files.begin(), files.end()));
}

[[noreturn]] void refuse_several(std::string_view what, const std::set<std::string>& files) {
  throw py::value_error(std::string(what) +
                        ": more than one top-level JSON value (or text after the first one), not one value "
                        "per line as JSON lines, in " +
                        listing(files));
}

}  // namespace

Col one_json_value(const Col& text) {
  Col wrapped = F("concat", lit(kWrapStart), without_byte_order_mark(text), lit(kWrapEnd));
  return F("from_json", wrapped, end_schema()).get_field(end_key()).is_not_null();
}

DataFrame read_json_documents(py::handle session, const spark::Reader& multiline, const py::list& paths,
                              bool literal, std::string_view what) {
  py::list given = literal ? literal_paths(paths) : paths;
  auto read_all = [&](const spark::Reader& reader) {
    return literal ? load_literally(session, reader, paths) : reader.load(given);
  };
  auto add_context = [&](py::error_already_set& err) {
    if (err.matches(PyExc_Exception)) {
      add_note(err, std::string(what) + ": while counting the top-level JSON values of " + paths_text(paths));
    }
  };

  // Each file whole, parsed once: is it one value? (An empty file gives no row.)
  std::vector<std::string> documents;  // read as multi-line JSON documents
  std::vector<std::string> unsure;     // not one value
  std::set<std::string> utf8;          // of those, the ones whose text is UTF-8
  // The partition columns of the paths (folders named "day=1/" in a pending folder), as
  // a read of all the paths gives them, and each file's values of them as text.
  std::vector<std::pair<std::string, py::object>> partitions;  // name, type
  std::map<std::string, py::list> partition_values;             // by file
  try {
    DataFrame whole = spark::read(session).format("text").option("wholetext", true).load(given);
    Col value = col("value");
    std::vector<Col> looks{landed_file_path(whole).alias("file"), one_json_value(value).alias("one"),
                           utf8_text(value).alias("utf8")};
    for (auto field : whole.schema().attr("fields")) {
      std::string name = field.attr("name").cast<std::string>();
      if (name == "value") continue;
      partitions.emplace_back(name, py::reinterpret_borrow<py::object>(field.attr("dataType")));
      looks.push_back(spark::quoted_col(name).cast("string"));
    }
    py::list looked = whole.select(looks).collect();
    for (auto row : looked) {
      std::string file = row[py::int_(0)].cast<std::string>();
      if (!partitions.empty()) {
        py::list values;
        for (std::size_t i = 0; i < partitions.size(); ++i) values.append(row[py::int_(3 + i)]);
        partition_values[file] = values;
      }
      if (row[py::int_(1)].cast<bool>()) {
        documents.push_back(file);
      } else {
        unsure.push_back(file);
        if (row[py::int_(2)].cast<bool>()) utf8.insert(file);
      }
    }
  } catch (py::error_already_set& err) {
    add_context(err);
    throw;
  }
  if (unsure.empty()) return read_all(multiline);

  // The files that are no single value, line by line: how many lines hold a value, and
  // how many of those are not exactly one value.
  std::vector<std::string> lines;    // read as JSON lines
  std::set<std::string> several;     // several values that are no JSON lines
  try {
    DataFrame text_lines = spark::read(session).format("text").load(literal_paths(as_list(unsure)));
    Col line = col("value");
    Col blank = blank_line(line);
    Col not_one = spark::when(blank, lit(false)).otherwise(!one_json_value(line));
    py::list counted = text_lines
                           .select(std::vector<Col>{landed_file_path(text_lines).alias("file"),
                                                    (!blank).alias("holds"), not_one.alias("not_one")})
                           .group_by({"file"})
                           .agg(std::vector<Col>{F("count_if", col("holds")).alias("holds"),
                                                 F("count_if", col("not_one")).alias("not_one")})
                           .collect();
    std::map<std::string, std::pair<long long, long long>> per_file;
    for (auto row : counted) {
      per_file[row[py::int_(0)].cast<std::string>()] = {row[py::int_(1)].cast<long long>(),
                                                         row[py::int_(2)].cast<long long>()};
    }
    for (const auto& file : unsure) {
      auto hit = per_file.find(file);
      if (hit != per_file.end() && hit->second.first > 0 && hit->second.second == 0) {
        lines.push_back(file);
        continue;
      }
      // Blank, or not JSON lines: read as a document, as before; a file of several
      // values whose first value parses is refused below.
      documents.push_back(file);
      if (hit != per_file.end() && hit->second.first > 0 && utf8.count(file) != 0) several.insert(file);
    }
  } catch (py::error_already_set& err) {
    add_context(err);
    throw;
  }

  spark::Reader by_line = spark::read(session).format("json");
  DataFrame docs;
  if (lines.empty()) {
    docs = read_all(multiline);
  } else if (documents.empty()) {
    docs = read_all(by_line);
  } else {
    // Both kinds: one schema, inferred from all their records (a document as one text,
    // each line of JSON lines as one) as one read of them all would infer it; then each
    // file read its way with that schema. Files read by their own paths are read as
    // themselves.
    DataFrame texts = spark::read(session)
                          .format("text")
                          .option("wholetext", true)
                          .load(literal_paths(as_list(documents)))
                          .select(std::vector<Col>{without_byte_order_mark(col("value")).alias("value")});
    DataFrame records = spark::read(session).format("text").load(literal_paths(as_list(lines)));
    py::object schema = spark::read(session).json(texts.union_all(records)).schema();
    docs = multiline.schema(schema)
               .load(literal_paths(as_list(documents)))
               .union_all(by_line.schema(schema).load(literal_paths(as_list(lines))));
    // Files read by their own paths have no partition folders: their rows get each
    // file's values as the read of all the paths gives them (after the files' columns,
    // or in the place of a column of the same name, as Spark puts them).
    if (!partitions.empty()) {
      py::list files;
      for (const auto& entry : partition_values) files.append(py::str(entry.first));
      Col file = landed_file_path(docs);
      for (std::size_t i = 0; i < partitions.size(); ++i) {
        py::list values;
        for (const auto& entry : partition_values) values.append(entry.second[i]);
        Col lookup = F("try_element_at", F("map_from_arrays", lit(files), lit(values)), file);
        docs = docs.with_column(partitions[i].first,
                                lookup.cast(str_text(partitions[i].second.attr("simpleString")())));
      }
    }
  }
  if (!several.empty()) {
    // A file whose first value does not parse is named as such, as before.
    fail_on_malformed(docs, what);
    refuse_several(what, several);
  }
  return docs;
}

DataFrame capture_texts(py::handle session, const py::list& paths) {
  DataFrame files = spark::read(session).format("text").option("wholetext", true).load(paths);
  DataFrame pieces = files.select(std::vector<Col>{
      F("posexplode", F("split", col("value"), marker_pattern(), -1))});
  Col envelope = spark::when(col("pos") == lit(0), col("col"))
                     .otherwise(F("concat", lit(kEnvelopePrefix), col("col")));
  DataFrame checked = pieces.select(std::vector<Col>{envelope.alias("piece")})
                          .select(std::vector<Col>{col("piece"), one_json_value(col("piece")).alias("one")});

  // A piece that is no one value: JSON lines when every line that is not blank is one
  // value.
  auto piece_lines = [] { return F("split", col("piece"), std::string(kLineBreaks), -1); };
  Col not_lines = spark::when(col("one"), lit(false))
                      .otherwise(spark::exists(piece_lines(), [](const Col& line) {
                        return !(blank_line(line) || one_json_value(line));
                      }));
  DataFrame judged = checked.select(std::vector<Col>{col("piece"), col("one"), not_lines.alias("not_lines")});

  Col texts = spark::when(col("one") || col("not_lines"), F("array", col("piece"))).otherwise(piece_lines());
  Col several = col("not_lines") && utf8_text(col("piece"));
  return judged
      .select(std::vector<Col>{F("explode", texts).alias("value"), several.alias(kSeveralValues)})
      .where(col("value").rlike("\\S"));
}

void fail_on_several_values(const DataFrame& texts, std::string_view what) {
  py::list rows = texts.where(col(kSeveralValues))
                      .select(std::vector<Col>{landed_file_path(texts).alias("file")})
                      .distinct()
                      .collect();
  if (rows.empty()) return;
  std::set<std::string> files;
  for (auto row : rows) files.insert(row[py::int_(0)].cast<std::string>());
  throw py::value_error(std::string(what) +
                        ": more than one JSON value in the text of an event envelope, not one per line, in " +
                        listing(files));
}

}  // namespace velmora::intake
