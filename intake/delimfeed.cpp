// velmora.delimfeed: csvtxtdatareader, the reader of a template's landed csv and txt
// files.
//
// Every path of a call is read in one read of Spark's CSV source, with column types
// inferred from the values and quoted values that may hold the separator and line
// breaks; each path as the one file it names, never as a pattern. The template's
// settings decide the separator and the header line:
// - `delimiter`: a one-character text is the separator, the two characters "\t" (a
//   tab escape) mean the tab; anything else (no value, an empty or longer text) means
//   the comma;
// - `header`: a false flag (False, 0, an empty text) means the files have no header
//   line and their columns are named _c0, _c1, ...; a true flag, and a missing one
//   (None), mean the first line of each file names the columns.
//
// Quoted values are read as RFC 4180 writes them (Python's csv module, pandas,
// spreadsheets): a quote inside a quoted value is doubled, and a backslash is an
// ordinary character, also as the last one of a value ("C:\dir\"). A file in which
// that reading meets a quote it cannot take (files that escape quotes with a
// backslash, "a \"b\" c") is read with the backslash as the quote's escape instead,
// as Spark's CSV source reads by default. The choice is made per file: when the files
// of one call differ, each is read its own way, the column types are those that hold
// the values of both kinds (see wider_type), and the result is one frame whose rows
// still name their files. All these reads take their options from csv_reader.
//
// A value may be as long as the memory of the reading tasks allows (see value_limit); a
// longer one fails the read with the CSV parser's error instead of exhausting the
// memory.
//
// Loading the module loads velmora.toolbox (bound as `utilityfunction`), so the reader
// loads only where the lake utilities load.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "landed.hpp"
#include "velmora/pyclass.hpp"
#include "velmora/python.hpp"
#include "velmora/spark.hpp"

namespace py = pybind11;
using namespace velmora;
using spark::DataFrame;

namespace {

void init(py::object self, py::object header, py::object delimiter, py::object spark) {
  self.attr("header") = std::move(header);
  self.attr("delimiter") = std::move(delimiter);
  self.attr("spark") = std::move(spark);
}

// The separator that the template's delimiter setting names.
std::string separator(const py::object& delimiter) {
  if (py::isinstance<py::str>(delimiter)) {
    std::string text = delimiter.cast<std::string>();
    if (py::len(delimiter) == 1) return text;
    if (text == "\\t") return "\t";
  }
  return ",";
}

// Whether the files begin with a header line: a missing flag means they do.
bool has_header(const py::object& header) { return header.is_none() || intake::truthy(header); }

// The heap of the JVM that runs the reading tasks and the number of tasks it runs at
// once: in a local session the driver's own heap and task slots; on a cluster an
// executor's memory and its cores.
struct TaskHeap {
  long long heap = 0;
  long long slots = 1;
};

TaskHeap task_heap(const py::object& session) {
  py::object sc = session.attr("sparkContext");
  TaskHeap out;
  if (py::str(sc.attr("master")).cast<std::string>().starts_with("local")) {
    out.heap = spark::jvm_class(session, "java.lang.Runtime")
                   .attr("getRuntime")()
                   .attr("maxMemory")()
                   .cast<long long>();
    out.slots = py::int_(sc.attr("defaultParallelism")).cast<long long>();
  } else {
    py::object conf = sc.attr("getConf")();
    out.heap = spark::jvm_class(session, "org.apache.spark.network.util.JavaUtils")
                   .attr("byteStringAsBytes")(conf.attr("get")("spark.executor.memory", "1g"))
                   .cast<long long>();
    long long cores = py::int_(conf.attr("get")("spark.executor.cores", "1")).cast<long long>();
    long long task_cpus = py::int_(conf.attr("get")("spark.task.cpus", "1")).cast<long long>();
    out.slots = cores / std::max(1LL, task_cpus);
  }
  out.slots = std::max(1LL, out.slots);
  return out;
}

// The first read lets a value be this long. Spark leaves the CSV parser's value buffer
// unbounded, and one huge value (a line of tens of megabytes) grows the buffer, and
// the copies made of it, until the heap runs out; in a local session that ends the
// driver process. A bounded buffer is allocated whole by every parser, one per file,
// so the first bound is small; a group that holds a longer value is read again with
// the bound of value_limit.
constexpr long long kShortValue = 1LL << 20;
constexpr long long kLongestArray = (1LL << 31) - 16;  // the longest array a JVM makes
// What reading a value costs, in bytes a character, on the way into the intake's held
// rows: the parser's buffer, the text made of it, its UTF-8 form, the cached column...
constexpr long long kValueCost = 16;

// The plain files that `paths` name that may hold a value longer than kShortValue
// (those larger than it), and the size in bytes of the largest file. Nothing when a
// path names a folder, a compressed file or nothing at all.
struct PlainFiles {
  long long long_ones = 0;
  long long largest = 0;
};

std::optional<PlainFiles> plain_files(const py::object& session, const py::list& paths) {
  py::object hadoop_conf = session.attr("sparkContext").attr("_jsc").attr("hadoopConfiguration")();
  py::object path_class = spark::jvm_class(session, "org.apache.hadoop.fs.Path");
  py::object codecs =
      spark::jvm_class(session, "org.apache.hadoop.io.compress.CompressionCodecFactory")(hadoop_conf);
  PlainFiles out;
  for (auto text : paths) {
    // The file the path names, also when its name holds a pattern character.
    py::object path = path_class(py::str(intake::literal_path(text.cast<std::string>())));
    py::object found = path.attr("getFileSystem")(hadoop_conf).attr("globStatus")(path);
    if (found.is_none() || py::len(found) == 0) return std::nullopt;
    for (auto status : found) {
      if (!status.attr("isFile")().cast<bool>()) return std::nullopt;
      if (!codecs.attr("getCodec")(status.attr("getPath")()).is_none()) return std::nullopt;
      long long size = status.attr("getLen")().cast<long long>();
      out.largest = std::max(out.largest, size);
      if (size > kShortValue) ++out.long_ones;
    }
  }
  return out;
}

// The longest value, in characters, that the second read of `paths` lets the parser
// read: half the heap shared by the buffers of the files read at once (one in every
// task) and the values of the files that may hold a long one; and no more than the
// largest file, as a value is never longer than its file. A longer value fails the
// read with the parser's error.
long long value_limit(const py::object& session, const py::list& paths) {
  TaskHeap heap = task_heap(session);
  std::optional<PlainFiles> files = plain_files(session, paths);
  long long long_at_once = files ? std::clamp(files->long_ones, 1LL, heap.slots) : heap.slots;
  long long limit = heap.heap / 2 / (2 * heap.slots + kValueCost * long_at_once);
  limit = std::clamp(limit, kShortValue, kLongestArray);
  if (files) limit = std::min(limit, files->largest + 4096);
  return limit;
}

// How quotes inside a quoted value are escaped.
enum class Quoting {
  // Doubled ("a ""b"" c"), the backslash an ordinary character: RFC 4180. A quote that
  // this reading cannot take fails the read (see unescaped_quote).
  doubled,
  // Doubled as above, but a quote it cannot take is kept as text, as Spark does by
  // default; only the check of which files read by doubled quotes uses it.
  doubled_leniently,
  // By a backslash ("a \"b\" c"): Spark's CSV defaults.
  backslash,
};

// The separator and the header line: what the template decides.
struct Layout {
  bool header = true;
  std::string separator = ",";
};

// The reader of landed csv and txt files: every read of them takes its options here.
// The escape of the escape (charToEscapeQuoteEscaping) stays Spark's default: none when
// the quote escapes itself, the backslash when the backslash escapes the quote.
spark::Reader csv_reader(const py::object& session, const Layout& layout, Quoting quoting,
                         long long longest_value) {
  spark::Reader reader = spark::read(session)
                             .format("csv")
                             .option("inferSchema", "true")
                             .option("header", layout.header ? "true" : "false")
                             .option("multiline", "true")
                             .option("sep", layout.separator)
                             .option("maxCharsPerColumn", std::to_string(longest_value))
                             .option("quote", "\"");
  switch (quoting) {
    case Quoting::doubled:
      return reader.option("escape", "\"").option("unescapedQuoteHandling", "RAISE_ERROR");
    case Quoting::doubled_leniently:
      return reader.option("escape", "\"").option("unescapedQuoteHandling", "STOP_AT_DELIMITER");
    case Quoting::backslash:
      break;
  }
  return reader.option("escape", "\\").option("unescapedQuoteHandling", "STOP_AT_DELIMITER");
}

DataFrame read_csv(const py::object& session, const py::list& paths, const Layout& layout,
                   Quoting quoting, long long longest_value) {
  return intake::load_literally(session, csv_reader(session, layout, quoting, longest_value), paths);
}

// The text of a read's failure, or nothing when it is not an ordinary exception.
std::optional<std::string> failure_text(const py::error_already_set& err) {
  if (!err.matches(PyExc_Exception)) return std::nullopt;
  try {
    return str_text(err.value());
  } catch (py::error_already_set&) {
    return std::nullopt;  // a failure without a text is not the parser's
  }
}

// Whether the read failed on a value longer than `limit` characters (the CSV parser's
// own failure text).
bool value_longer_than(const py::error_already_set& err, long long limit) {
  auto text = failure_text(err);
  return text && text->find("exceeds the maximum number of characters defined in your parser settings (" +
                            std::to_string(limit) + ")") != std::string::npos;
}

// Whether a read by doubled quotes failed on a quote inside a quoted value that is
// neither doubled nor the value's end (the CSV parser's own failure text).
bool unescaped_quote(const py::error_already_set& err) {
  auto text = failure_text(err);
  return text && text->find("Unescaped quote character") != std::string::npos;
}

// `read(limit)` with the first bound on a value's length, and once more with the bound
// of value_limit when a value of `paths` is longer.
template <typename Read>
auto bounded(const py::object& session, const py::list& paths, Read read) {
  try {
    return read(kShortValue);
  } catch (py::error_already_set& err) {
    if (!value_longer_than(err, kShortValue)) throw;
  }
  return read(value_limit(session, paths));
}

// The rows of every path of `paths` as Spark's CSV source reads them with `quoting`, per
// path in order, in one Spark job. A file that fails to parse yields the rows before
// the failure (ignoreCorruptFiles) or fails the job.
std::vector<long long> rows_per_path(const py::object& session, const py::list& paths, const Layout& layout,
                                     Quoting quoting, long long longest_value, bool keep_going) {
  spark::Reader reader = csv_reader(session, layout, quoting, longest_value).schema("value string");
  if (keep_going) reader = reader.option("ignoreCorruptFiles", "true");
  const std::string tag = "__velmora_path";
  std::optional<DataFrame> all;
  long long n = 0;
  for (auto path : paths) {
    // A given schema: each path is listed as itself and nothing is inferred.
    DataFrame one = reader.load(intake::literal_path(path.cast<std::string>()))
                        .select(std::vector<spark::Col>{spark::lit(n++).alias(tag), spark::col("value")});
    all = all ? all->union_all(one) : one;
  }
  std::vector<long long> rows(static_cast<std::size_t>(n), 0);
  for (auto row : all->group_by({std::string_view(tag)}).count().collect()) {
    rows[row[py::int_(0)].cast<std::size_t>()] = row[py::int_(1)].cast<long long>();
  }
  return rows;
}

// Which paths of `paths` read by doubled quotes: a path whose files fail that reading
// (see unescaped_quote) gives fewer rows read strictly, each file up to its failure,
// than read leniently, where the record that failed is a row. A file with no row at
// all counts as reading by doubled quotes.
std::vector<bool> read_by_doubled_quotes(const py::object& session, const py::list& paths, const Layout& layout) {
  return bounded(session, paths, [&](long long limit) {
    std::vector<long long> all = rows_per_path(session, paths, layout, Quoting::doubled_leniently, limit, false);
    std::vector<long long> strict = rows_per_path(session, paths, layout, Quoting::doubled, limit, true);
    std::vector<bool> doubled;
    for (std::size_t i = 0; i < all.size(); ++i) doubled.push_back(strict[i] >= all[i]);
    return doubled;
  });
}

// The type of a column whose values the two kinds of files gave the types `a` and `b`:
// the type that holds the values of both, as Spark's inference widens the types of
// the files it reads together (numbers to the wider number, a date to a time stamp);
// text when no other type holds both.
py::object wider_type(const py::object& a, const py::object& b) {
  py::handle types = cached_module("pyspark.sql.types");
  if (a.equal(b)) return a;
  if (intake::is_type(a, "NullType")) return b;
  if (intake::is_type(b, "NullType")) return a;

  // Numbers: their digits before and after the point, a double none.
  struct Digits {
    bool number = false;
    bool integral = false;
    bool floating = false;
    int whole = 0;
    int scale = 0;
  };
  auto digits = [](const py::object& t) {
    Digits d;
    if (intake::is_type(t, "IntegerType")) d = {true, true, false, 10, 0};
    if (intake::is_type(t, "LongType")) d = {true, true, false, 20, 0};
    if (intake::is_type(t, "DoubleType")) d = {true, false, true, 0, 0};
    if (intake::is_type(t, "DecimalType")) {
      int precision = t.attr("precision").cast<int>();
      int scale = t.attr("scale").cast<int>();
      d = {true, false, false, precision - scale, scale};
    }
    return d;
  };
  Digits da = digits(a), db = digits(b);
  if (da.number && db.number) {
    if (da.floating || db.floating) return types.attr("DoubleType")();
    if (da.integral && db.integral) return types.attr("LongType")();
    int scale = std::max(da.scale, db.scale);
    int whole = std::max(da.whole, db.whole);
    if (whole + scale > 38) return types.attr("DoubleType")();
    return types.attr("DecimalType")(whole + scale, scale);
  }

  // Days and moments: a date widens to either time stamp, a local one to one with a zone.
  auto moment = [](const py::object& t) {
    if (intake::is_type(t, "DateType")) return 1;
    if (intake::is_type(t, "TimestampNTZType")) return 2;
    if (intake::is_type(t, "TimestampType")) return 3;
    return 0;
  };
  int ma = moment(a), mb = moment(b);
  if (ma && mb) return ma > mb ? a : b;
  return types.attr("StringType")();
}

// Which of the columns at `positions` of `df` hold no value at all: one Spark job.
std::vector<bool> without_values(const DataFrame& df, const std::vector<std::size_t>& positions) {
  std::vector<bool> empty;
  if (positions.empty()) return empty;
  std::vector<std::string> names = df.columns();
  std::vector<spark::Col> counts;
  for (auto i : positions) counts.push_back(spark::F("count", spark::quoted_col(names[i])));
  py::object row = df.select(counts).collect()[0];
  for (std::size_t k = 0; k < positions.size(); ++k) empty.push_back(row[py::int_(k)].cast<long long>() == 0);
  return empty;
}

// One schema for the files of both kinds: the columns (names and number) of `first`,
// the read of the files that the first path names, each of the type that holds the
// values of both reads. A column that a read holds no value of is text there, as Spark
// infers it, but takes the other read's type, as one read of all files would give it.
py::object common_schema(const DataFrame& first, const DataFrame& second) {
  py::handle types = cached_module("pyspark.sql.types");
  py::list ours = first.schema().attr("fields");
  py::list theirs = second.schema().attr("fields");
  std::size_t shared = std::min(py::len(ours), py::len(theirs));

  // Text on one side only: text because that side holds no value?
  std::vector<py::object> type_a, type_b;
  std::vector<std::size_t> text_in_first, text_in_second;
  for (std::size_t i = 0; i < shared; ++i) {
    type_a.push_back(ours[i].attr("dataType"));
    type_b.push_back(theirs[i].attr("dataType"));
    bool a = intake::is_type(type_a.back(), "StringType");
    bool b = intake::is_type(type_b.back(), "StringType");
    if (a && !b) text_in_first.push_back(i);
    if (b && !a) text_in_second.push_back(i);
  }
  // A text column of `read` at `positions` that holds no value has no type of its own.
  auto untyped_where_empty = [&](const DataFrame& read, const std::vector<std::size_t>& positions,
                                 std::vector<py::object>& types_of) {
    std::vector<bool> empty = without_values(read, positions);
    for (std::size_t k = 0; k < empty.size(); ++k) {
      if (empty[k]) types_of[positions[k]] = types.attr("NullType")();
    }
  };
  untyped_where_empty(first, text_in_first, type_a);
  untyped_where_empty(second, text_in_second, type_b);

  py::list fields;
  for (std::size_t i = 0; i < py::len(ours); ++i) {
    py::object type = ours[i].attr("dataType");
    if (i < shared) type = wider_type(type_a[i], type_b[i]);
    fields.append(types.attr("StructField")(ours[i].attr("name"), type, true));
  }
  return types.attr("StructType")(fields);
}

// The read of `paths` after the read by doubled quotes failed on a quote: each path read
// its own way (see read_by_doubled_quotes), in one frame. A single path, paths of only
// one kind, or doubled-quote files that fail after all are read with backslash escapes.
DataFrame read_each_its_way(const py::object& session, const py::list& paths, const Layout& layout) {
  auto backslash_read = [&] {
    return bounded(session, paths,
                   [&](long long limit) { return read_csv(session, paths, layout, Quoting::backslash, limit); });
  };
  if (py::len(paths) < 2) return backslash_read();
  std::vector<bool> doubled = read_by_doubled_quotes(session, paths, layout);
  py::list by_doubled, by_backslash;
  for (std::size_t i = 0; i < doubled.size(); ++i) (doubled[i] ? by_doubled : by_backslash).append(paths[i]);
  if (by_doubled.empty() || by_backslash.empty()) return backslash_read();

  // Each kind read as it reads, its schema inferred; then every file read with their
  // common schema.
  struct Inferred {
    DataFrame read;
    long long limit = 0;
  };
  auto infer = [&](const py::list& some, Quoting quoting) {
    return bounded(session, some, [&](long long limit) {
      return Inferred{read_csv(session, some, layout, quoting, limit), limit};
    });
  };
  std::optional<Inferred> from_doubled;
  try {
    from_doubled = infer(by_doubled, Quoting::doubled);
  } catch (py::error_already_set& err) {
    if (!unescaped_quote(err)) throw;
  }
  if (!from_doubled) return backslash_read();
  Inferred from_backslash = infer(by_backslash, Quoting::backslash);
  py::object schema = doubled[0] ? common_schema(from_doubled->read, from_backslash.read)
                                 : common_schema(from_backslash.read, from_doubled->read);
  auto read_as = [&](const py::list& some, Quoting quoting, long long limit) {
    return intake::load_literally(session, csv_reader(session, layout, quoting, limit).schema(schema), some);
  };
  return read_as(by_doubled, Quoting::doubled, from_doubled->limit)
      .union_all(read_as(by_backslash, Quoting::backslash, from_backslash.limit));
}

py::object fn_readcsv_txt(py::object self, py::object filepath) {
  py::list paths = intake::path_list(filepath, "filepath");
  bool header = has_header(self.attr("header"));
  velmora::print(header ? "true" : "false");
  velmora::print("filepath", filepath);

  py::object session = self.attr("spark");
  Layout layout{header, separator(self.attr("delimiter"))};
  // The schema is inferred from every row, so the load meets every value (and every
  // quote) of every file.
  std::optional<DataFrame> frame;
  try {
    frame = bounded(session, paths, [&](long long limit) {
      return read_csv(session, paths, layout, Quoting::doubled, limit);
    });
  } catch (py::error_already_set& err) {
    if (!unescaped_quote(err)) throw;
  }
  if (!frame) frame = read_each_its_way(session, paths, layout);
  velmora::print("insder csvtxt");
  frame->py().attr("printSchema")();
  return frame->py();
}

}  // namespace

PYBIND11_MODULE(delimfeed, m) {
  m.doc() = "The reader of landed csv and txt files.";

  m.attr("utilityfunction") = py::module_::import("velmora.toolbox").attr("utilityfunction");

  PyClass(m, "csvtxtdatareader", "Reads a template's landed csv and txt files into one DataFrame.")
      .def("__init__", &init, py::arg("header"), py::arg("delimiter"), py::arg("spark"))
      .def("fn_readcsv_txt", &fn_readcsv_txt, py::arg("filepath"),
           "Reads one path or a list of paths in one CSV read (inferred types, quoted values "
           "over several lines with doubled quotes, or backslash-escaped ones in the files that "
           "use them, the template's separator and header line).");
}
