#include "csvoptions.hpp"

#include <algorithm>

#include "landed.hpp"
#include "velmora/python.hpp"

namespace velmora::intake::csv {

namespace {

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

}  // namespace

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

std::vector<std::pair<std::string, std::string>> csv_options(const Layout& layout, Quoting quoting,
                                                             long long longest_value, bool strict,
                                                             const LineSep& line_sep) {
  std::vector<std::pair<std::string, std::string>> options = {
      {"inferSchema", "true"},
      {"header", layout.header ? "true" : "false"},
      {"multiline", "true"},
      {"sep", layout.separator},
      {"maxCharsPerColumn", std::to_string(longest_value)},
      {"quote", "\""},
  };
  switch (quoting) {
    case Quoting::doubled:
      options.insert(options.end(),
                     {{"escape", "\""}, {"unescapedQuoteHandling", strict ? "RAISE_ERROR" : "STOP_AT_DELIMITER"}});
      break;
    case Quoting::backslash:
      options.insert(options.end(),
                     {{"escape", "\\"}, {"unescapedQuoteHandling", strict ? "RAISE_ERROR" : "STOP_AT_DELIMITER"}});
      break;
  }
  if (line_sep) options.emplace_back("lineSep", *line_sep);
  return options;
}

// The reader of landed csv and txt files.
spark::Reader csv_reader(const py::object& session, const Layout& layout, Quoting quoting,
                         long long longest_value, const LineSep& line_sep) {
  spark::Reader reader = spark::read(session).format("csv");
  for (const auto& [key, value] : csv_options(layout, quoting, longest_value, false, line_sep)) {
    reader = reader.option(key, value);
  }
  return reader;
}

}  // namespace velmora::intake::csv
