// velmora.topicfeed: datareader, the Kafka stream reader. It returns an unstarted
// streaming DataFrame that reads one Kafka feed and turns the JSON text of each message
// into one row of the feed's record (velmora.topicshape); the caller adds the sink,
// checkpoint and trigger and starts the query.
//
// str_to_dict parses one message on Spark's Python workers. It is a module-level
// function, so the user-defined function pickles as a reference to
// velmora.topicfeed.str_to_dict and the workers import the package to run it.
// A per-row function rather than Spark's from_json on purpose: a message that is not
// JSON, or whose JSON is no object or null, must fail the micro-batch, not become a row
// of nulls. The function the user-defined function runs, message_record, takes the
// message's topic, partition and offset besides its text, so that the failure names the
// message an operator has to get past; it never repeats the text itself, which may be
// huge and holds personal data.
//
// message_record takes the message's bytes, not Spark's cast of them to text: that cast
// puts U+FFFD in place of bytes that are not UTF-8 and would change a value without a
// word. JSON text is UTF-8, so such a message, and one whose strings hold an escaped
// surrogate without its pair (no character, so no UTF-8 either), fails like one that is
// not JSON. A member holding an object or an array becomes that value's compact JSON
// text, as Spark's own JSON reader stores it in a text field (keys in the message's
// order, numbers as the JVM writes a double, characters beyond U+FFFF as escaped
// surrogate pairs); without it Spark would store the map's Java text ({y=1990}), which
// no longer parses.
#include <pybind11/pybind11.h>

#include <Python.h>

#include <cmath>
#include <string>
#include <utility>

#include "velmora/python.hpp"
#include "velmora/errors.hpp"
#include "velmora/pyclass.hpp"
#include "velmora/spark.hpp"

namespace py = pybind11;
using namespace velmora;

namespace {

py::object str_to_dict(py::object string_rep) { return cached_attr("json", "loads")(string_rep); }

// The kind of a JSON value that json.loads gave, in JSON's own words.
std::string json_kind(py::handle value) {
  if (py::isinstance<py::bool_>(value)) {
    return value.cast<bool>() ? "the literal true" : "the literal false";
  }
  if (py::isinstance<py::list>(value)) {
    const auto n = py::len(value);
    return "an array of " + std::to_string(n) + (n == 1 ? " value" : " values");
  }
  if (py::isinstance<py::str>(value)) return "a string";
  if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) return "a number";
  return "a " + type_name(value);
}

// ---------------------------------------------------------------- faults of a message

// A ValueError in this module's words about the message, with its place as the note.
[[noreturn]] void fail_message(const std::string& problem, const std::string& where) {
  PyErr_SetString(PyExc_ValueError, problem.c_str());
  py::error_already_set err;
  add_note(err, where);
  throw err;
}

// A str that holds a surrogate code point: an escaped surrogate without its pair.
struct LoneSurrogate {};

bool holds_surrogate(PyObject* text) {
  const int kind = PyUnicode_KIND(text);
  if (kind == PyUnicode_1BYTE_KIND) return false;
  const void* data = PyUnicode_DATA(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDFFF) return true;
  }
  return false;
}

// The text of the message's bytes, strictly UTF-8. Any other value (the message's text
// as Spark's cast gives it, None for a message without a value) goes to json.loads as
// it is, which takes a str and raises TypeError for the rest.
template <class Where>
py::object message_text(const py::object& value, Where&& where) {
  const char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_Check(value.ptr())) {
    data = PyBytes_AS_STRING(value.ptr());
    size = PyBytes_GET_SIZE(value.ptr());
  } else if (PyByteArray_Check(value.ptr())) {
    data = PyByteArray_AS_STRING(value.ptr());
    size = PyByteArray_GET_SIZE(value.ptr());
  } else {
    return value;
  }
  PyObject* text = PyUnicode_DecodeUTF8(data, size, "strict");
  if (text) return py::reinterpret_steal<py::object>(text);
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
  // The decoder's own text shows the byte; only its position is named here.
  Py_ssize_t start = 0;
  {
    py::error_already_set decode;
    PyUnicodeDecodeError_GetStart(decode.value().ptr(), &start);
    PyErr_Clear();
  }
  fail_message("the message's value is not UTF-8 text (JSON text is UTF-8): byte " +
                   std::to_string(start) + " of " + std::to_string(size) +
                   " begins no UTF-8 character",
               where());
}

// ---------------------------------------------------------------- nested values as text

constexpr char kUpperHex[] = "0123456789ABCDEF";

void append_escape(std::string& out, Py_UCS4 unit) {
  out += "\\u";
  out += kUpperHex[(unit >> 12) & 0xF];
  out += kUpperHex[(unit >> 8) & 0xF];
  out += kUpperHex[(unit >> 4) & 0xF];
  out += kUpperHex[unit & 0xF];
}

// A str quoted as Spark's JSON writer quotes it: `"` and `\` escaped, \b \t \n \f \r
// for those controls, \u00XX for the other controls, a character beyond U+FFFF as its
// escaped surrogate pair, every other character as its UTF-8 bytes.
void append_quoted(std::string& out, PyObject* text) {
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  out += '"';
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20) {
      append_escape(out, c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      throw LoneSurrogate{};
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      const Py_UCS4 v = c - 0x10000;
      append_escape(out, 0xD800 | (v >> 10));
      append_escape(out, 0xDC00 | (v & 0x3FF));
    }
  }
  out += '"';
}

// A double as the JVM writes it (Double.toString): plain decimal with at least one
// fractional digit from 10^-3 up to 10^7, else d.dddE<n>; the digits are the shortest
// that read back as the same double. NaN and the infinities are quoted texts.
void append_double(std::string& out, double d) {
  if (std::isnan(d)) { out += "\"NaN\""; return; }
  if (std::isinf(d)) { out += d > 0 ? "\"Infinity\"" : "\"-Infinity\""; return; }
  char* repr = PyOS_double_to_string(d, 'r', 0, 0, nullptr);
  if (!repr) throw py::error_already_set();
  std::string text(repr);
  PyMem_Free(repr);
  std::string sign;
  if (!text.empty() && text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  long exponent = 0;
  if (auto e = text.find_first_of("eE"); e != std::string::npos) {
    exponent = std::stol(text.substr(e + 1));
    text.erase(e);
  }
  // text is now digits with at most one point: value = 0.<digits> * 10^point
  std::string digits;
  long point = static_cast<long>(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.') {
      point = static_cast<long>(i);
    } else {
      digits += text[i];
    }
  }
  point += exponent;
  std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) {  // zero keeps its sign: 0.0, -0.0
    out += sign + "0.0";
    return;
  }
  digits.erase(0, lead);
  point -= static_cast<long>(lead);
  digits.erase(digits.find_last_not_of('0') + 1);
  const long sci = point - 1;  // value = d.ddd * 10^sci
  out += sign;
  if (sci >= -3 && sci < 7) {
    if (sci >= 0) {
      const std::size_t whole = static_cast<std::size_t>(sci + 1);
      if (digits.size() <= whole) {
        out += digits + std::string(whole - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, whole) + "." + digits.substr(whole);
      }
    } else {
      out += "0." + std::string(static_cast<std::size_t>(-sci - 1), '0') + digits;
    }
  } else {
    out += digits.substr(0, 1) + "." + (digits.size() > 1 ? digits.substr(1) : "0") + "E" +
           std::to_string(sci);
  }
}

// A value of json.loads as compact JSON text, in the form Spark's JSON reader gives a
// text field that holds an object or an array.
void append_json(std::string& out, PyObject* value) {
  if (PyUnicode_Check(value)) {
    append_quoted(out, value);
  } else if (value == Py_None) {
    out += "null";
  } else if (PyBool_Check(value)) {
    out += value == Py_True ? "true" : "false";
  } else if (PyLong_Check(value)) {
    out += py::str(value).cast<std::string>();
  } else if (PyFloat_Check(value)) {
    append_double(out, PyFloat_AS_DOUBLE(value));
  } else if (PyDict_Check(value)) {
    out += '{';
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    bool first = true;
    while (PyDict_Next(value, &pos, &key, &item)) {
      if (!first) out += ',';
      first = false;
      append_quoted(out, key);
      out += ':';
      append_json(out, item);
    }
    out += '}';
  } else if (PyList_Check(value)) {
    out += '[';
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
      if (i) out += ',';
      append_json(out, PyList_GET_ITEM(value, i));
    }
    out += ']';
  } else {
    throw py::type_error("a JSON value was expected, not " + type_name(value));
  }
}

// The message's object made ready for the record: each member that holds an object or
// an array holds its JSON text instead. Raises LoneSurrogate for a name or a text that
// holds an escaped surrogate without its pair.
void settle_members(PyObject* object) {
  PyObject *key, *item;
  Py_ssize_t pos = 0;
  while (PyDict_Next(object, &pos, &key, &item)) {
    if (holds_surrogate(key)) throw LoneSurrogate{};
    if (PyUnicode_Check(item)) {
      if (holds_surrogate(item)) throw LoneSurrogate{};
    } else if (PyDict_Check(item) || PyList_Check(item)) {
      std::string text;
      append_json(text, item);
      py::str value(text);
      // replacing the value of a key met is safe while PyDict_Next goes on
      if (PyDict_SetItem(object, key, value.ptr()) < 0) throw py::error_already_set();
    }
  }
}

// One message's row: the JSON object of its text as a dict (null stays null, a row of
// nulls). Text that is not JSON or not UTF-8, a message without a value and any JSON
// value other than an object or null raise, naming the message by topic, partition and
// offset.
py::object message_record(py::object string_rep, py::object topic, py::object partition,
                          py::object offset) {
  auto where = [&] {
    return "Kafka message: topic " + repr_text(topic) + ", partition " + str_text(partition) +
           ", offset " + str_text(offset);
  };
  py::object text = message_text(string_rep, where);
  py::object value;
  try {
    value = str_to_dict(text);
  } catch (py::error_already_set& err) {
    if (err.matches(PyExc_RecursionError)) {
      fail_message("the message's JSON nests objects and arrays too deeply to be read", where());
    }
    add_note(err, where());
    throw;
  }
  if (value.is_none()) return value;
  if (py::isinstance<py::dict>(value)) {
    try {
      settle_members(value.ptr());
    } catch (const LoneSurrogate&) {
      fail_message("the message's JSON holds an escaped surrogate (\\uD800 to \\uDFFF) "
                   "without its pair, which is no character",
                   where());
    }
    return value;
  }
  fail_message("the message's JSON is " + json_kind(value) + ", not an object", where());
}

void init(py::object self, py::object spark, py::object kafka_meta, py::object FNT_ID) {
  self.attr("spark") = spark;
  self.attr("kafka_meta") = kafka_meta;
  self.attr("sc") = spark.attr("sparkContext");
  self.attr("FNT_ID") = FNT_ID;
  self.attr("kafka_obj") = py::module_::import("velmora.topicshape").attr("kafkaschema")(spark, FNT_ID);
}

py::object streamreader(py::object self) {
  py::object id = self.attr("FNT_ID");
  if (id.equal(py::str("172"))) return self.attr("kafkadatareader_1")();
  if (id.equal(py::str("215"))) return self.attr("kafkadatareader_2")();
  fail_argument_value("FNT_ID", "names no Kafka feed (the feeds are '172' and '215')", id);
}

py::object kafkadatareader_1(py::object self) {
  py::object meta = self.attr("kafka_meta");
  if (meta.is_none()) {
    PyErr_SetString(PyExc_LookupError, "no Kafka feed row: kafka_meta is None");
    throw py::error_already_set();
  }
  // Values reach the source unchanged (a None included); a missing key is a KeyError.
  spark::DataFrame source = spark::read_stream(self.attr("spark"))
                                .format("kafka")
                                .option("kafka.bootstrap.servers", py::object(meta[py::str("bootstrap")]))
                                .option("subscribe", py::object(meta[py::str("subscribe")]))
                                .option("startingOffsets", py::object(meta[py::str("startingOffsets")]))
                                .load();
  // The message value's bytes, read as UTF-8 text by message_record (strictly, where
  // Spark's cast to text would replace what is not UTF-8); the message's place goes
  // along for the failure of a message that makes no row
  spark::DataFrame text = source.select({spark::col("value"), spark::col("topic"),
                                         spark::col("partition"), spark::col("offset")});
  py::object schema = self.attr("kafka_obj").attr("get_kafka_schema")();
  if (schema.is_none()) {
    throw py::type_error("no Kafka record for template id " +
                         repr_text(self.attr("kafka_obj").attr("fnt_id")));
  }
  py::object parse = py::module_::import("velmora.topicfeed").attr("message_record");
  // the plain row-at-a-time function (never Arrow-batched), whatever the session says
  py::object udf_page =
      cached_attr("pyspark.sql.functions", "udf")(parse, schema, py::arg("useArrow") = false);
  py::object data = udf_page(spark::col("value").py(), spark::col("topic").py(),
                             spark::col("partition").py(), spark::col("offset").py());
  return text.with_column("data", spark::Col(data)).select({"data.*"}).py();
}

py::object kafkadatareader_2(py::object self) { return self.attr("kafkadatareader_1")(); }

}  // namespace

PYBIND11_MODULE(topicfeed, m) {
  m.doc() = "Kafka stream reader: one streaming DataFrame per Kafka feed.";
  py::module_::import("velmora.topicshape");
  cached_attr("pyspark.sql.functions", "udf");
  cached_attr("pyspark.sql.functions", "col");
  cached_attr("json", "loads");

  m.def("str_to_dict", &str_to_dict, py::arg("string_rep"),
        "The value of the JSON text string_rep (an object becomes a dict).");
  m.def("message_record", &message_record, py::arg("string_rep"), py::arg("topic"),
        py::arg("partition"), py::arg("offset"),
        "The row of one Kafka message (its value as bytes, or as text): its JSON object "
        "as a dict, a member holding an object or an array as that value's compact JSON "
        "text, or None for the JSON null. Anything else (no JSON, not UTF-8, an escaped "
        "surrogate without its pair, no object) raises, naming the message's topic, "
        "partition and offset.");

  PyClass(m, "datareader", "Kafka stream reader of one feed, chosen by template id.")
      .def("__init__", &init, py::arg("spark"), py::arg("kafka_meta"), py::arg("FNT_ID"))
      .def("streamreader", &streamreader,
           "The feed's unstarted streaming DataFrame for template \"172\" or \"215\"; any "
           "other id raises ValueError.")
      .def("kafkadatareader_1", &kafkadatareader_1,
           "Kafka source (bootstrap, subscribe, startingOffsets of kafka_meta), each "
           "message's JSON value parsed into the feed's record.")
      .def("kafkadatareader_2", &kafkadatareader_2, "The same DataFrame as kafkadatareader_1.");
}
