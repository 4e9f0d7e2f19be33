// velmora.docfeed: jsonreader, the rule-driven reader of landed JSON files, for
// notebooks and jobs.
//
// fn_readjson reads one path (a file, folder or pattern) and shapes the rows with the
// template's column rules: rule rows whose operation is "explode" name array columns,
// exploded one after another; every other rule row with an operation gives one output
// column, the Spark SQL expression of its `Query` named by its `Expected_Columnname`.
// With the IoT flag "True" it reads event capture files instead (fn_iot_json): the
// columns are the fields of the first envelope's `Body`, read from its text with a
// parser of plain mapping literals (quoted keys; texts, numbers and lists as values).
//
// No value of a file is dropped: a file of one top-level value is read as before, a
// file of JSON lines (one value per line) line by line, and a file of several values
// otherwise is refused, naming it (intake/jsondocs.hpp); a piece of a capture file
// that holds envelopes one per line is cut into its lines, a piece of several
// envelopes otherwise is refused.
#include <pybind11/pybind11.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "jsondocs.hpp"
#include "landed.hpp"
#include "velmora/errors.hpp"
#include "velmora/pyclass.hpp"
#include "velmora/python.hpp"
#include "velmora/spark.hpp"

namespace py = pybind11;
using namespace velmora;
using spark::Col;
using spark::DataFrame;

namespace {

// ---------------------------------------------------------------- mapping literals

// The keys, in order of first appearance, of a mapping literal: "{" key ":" value, ...
// "}" with keys texts in single or double quotes and values texts, integer or decimal
// numbers, or lists of these. Nothing is evaluated; any other text (true, false, null,
// a nested mapping, a name, a call) is refused with ValueError.
class MappingKeys {
 public:
  explicit MappingKeys(std::string_view text) : s_(text) {}

  std::vector<std::string> parse() {
    std::vector<std::string> keys;
    skip_space();
    expect('{');
    skip_space();
    if (peek() == '}') {
      ++i_;
    } else {
      for (;;) {
        skip_space();
        std::string key = text_literal();
        bool seen = false;
        for (const auto& k : keys) seen = seen || k == key;
        if (!seen) keys.push_back(key);
        skip_space();
        expect(':');
        skip_space();
        value();
        skip_space();
        if (peek() == ',') {
          ++i_;
          skip_space();
          if (peek() == '}') {
            ++i_;
            break;
          }
          continue;
        }
        expect('}');
        break;
      }
    }
    skip_space();
    if (i_ != s_.size()) fail("text after the mapping's closing brace");
    return keys;
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  [[noreturn]] void fail(const std::string& what) const {
    throw py::value_error("the first event's Body is no plain mapping literal: " + what +
                          " at character " + std::to_string(i_));
  }

  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++i_;
  }

  void skip_space() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }

  static void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  unsigned long hex4() {
    if (i_ + 4 > s_.size()) fail("a short \\u escape");
    unsigned long v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned long>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned long>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned long>(c - 'A' + 10);
      else fail("a bad \\u escape");
    }
    return v;
  }

  std::string text_literal() {
    char quote = peek();
    if (quote != '"' && quote != '\'') fail("expected a quoted text");
    ++i_;
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) fail("an unterminated text");
      char c = s_[i_++];
      if (c == quote) return out;
      if (c == '\n') fail("a line break inside a text");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) fail("an unterminated text");
      char e = s_[i_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case '\\': case '\'': case '"': case '/': out += e; break;
        case 'u': {
          unsigned long cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && i_ + 6 <= s_.size() && s_[i_] == '\\' &&
              s_[i_ + 1] == 'u') {
            i_ += 2;
            unsigned long low = hex4();
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              append_utf8(out, cp);
              cp = low;
            }
          }
          append_utf8(out, cp);
          break;
        }
        default: fail("an unknown escape");
      }
    }
  }

  void number() {
    std::size_t start = i_;
    if (peek() == '-' || peek() == '+') ++i_;
    std::size_t digits = 0;
    while (std::isdigit(static_cast<unsigned char>(peek()))) ++i_, ++digits;
    if (peek() == '.') {
      ++i_;
      while (std::isdigit(static_cast<unsigned char>(peek()))) ++i_, ++digits;
    }
    if (digits == 0) {
      i_ = start;
      fail("expected a text, a number or a list");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '-' || peek() == '+') ++i_;
      std::size_t exp = 0;
      while (std::isdigit(static_cast<unsigned char>(peek()))) ++i_, ++exp;
      if (exp == 0) fail("a number without exponent digits");
    }
  }

  void value(int depth = 0) {
    if (depth > 64) fail("lists nested too deeply");
    char c = peek();
    if (c == '"' || c == '\'') {
      text_literal();
    } else if (c == '[') {
      ++i_;
      skip_space();
      if (peek() == ']') {
        ++i_;
        return;
      }
      for (;;) {
        skip_space();
        value(depth + 1);
        skip_space();
        if (peek() == ',') {
          ++i_;
          skip_space();
          if (peek() == ']') {
            ++i_;
            return;
          }
          continue;
        }
        expect(']');
        return;
      }
    } else {
      number();
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// ---------------------------------------------------------------- the reader

void init(py::object self, py::object schema_df, py::object IOTFlag) {
  self.attr("schema_df") = std::move(schema_df);
  self.attr("IOTFlag") = std::move(IOTFlag);
  py::object builder = cached_attr("pyspark.sql", "SparkSession").attr("builder");
  self.attr("spark") = builder.attr("appName")("dqf-validator").attr("getOrCreate")();
}

bool capture_flag(const py::object& flag) {
  return py::isinstance<py::str>(flag) && flag.cast<std::string>() == "True";
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (auto hit = text.find(from); hit != std::string::npos; hit = text.find(from, at)) {
    out.append(text, at, hit - at);
    out += to;
    at = hit + from.size();
  }
  out.append(text, at, std::string::npos);
  return out;
}

py::object fn_iot_json(py::object self, py::object filepath, py::object string) {
  std::string path = require_text(filepath, "filepath");
  std::string parent = require_text(string, "string", " (the payload column)");
  py::object session = self.attr("spark");
  py::list paths;
  paths.append(py::str(path));

  DataFrame envelopes = intake::capture_texts(session, paths);
  DataFrame parsed = intake::parse_envelopes(session, envelopes, "fn_iot_json");
  intake::fail_on_several_values(envelopes, "fn_iot_json");

  py::object first = envelopes.py().attr("first")();
  if (first.is_none()) throw py::value_error("fn_iot_json: no event envelope in " + path);
  std::string text = first[py::int_(0)].cast<std::string>();
  auto body = text.find("Body");
  if (body == std::string::npos) {
    throw py::value_error("fn_iot_json: the first event envelope in " + path + " has no Body");
  }
  std::string rest = text.substr(body + 4);
  rest = replace_all(std::move(rest), "\":{", "{");
  rest = replace_all(std::move(rest), "}}", "}");
  velmora::print("file path is", filepath);

  std::vector<std::string> keys = MappingKeys(rest).parse();
  std::vector<Col> selection;
  for (const auto& key : keys) selection.push_back(spark::col(parent + "." + key));
  return parsed.select(selection).py();
}

std::string rule_text(const py::handle& row, const char* field) {
  py::object value = row[py::str(field)];
  if (!py::isinstance<py::str>(value)) {
    py::object name = row[py::str("Expected_Columnname")];
    throw py::value_error(std::string("the column rule for ") + repr_text(name) + " has no " +
                          field + " text (got " + shown_value(value) + ")");
  }
  return value.cast<std::string>();
}

py::object fn_readjson(py::object self, py::object filepath) {
  std::string path = intake::without_mount(require_text(filepath, "filepath"));
  if (capture_flag(self.attr("IOTFlag"))) {
    return self.attr("fn_iot_json")(py::str(path), py::str("Body"));
  }

  py::list paths;
  paths.append(py::str(path));
  py::object session = self.attr("spark");
  DataFrame frame = intake::read_json_documents(
      session, spark::read(session).option("multiline", "True").format("json"), paths, false, "fn_readjson");
  intake::fail_on_malformed(frame, "fn_readjson");

  DataFrame rules(self.attr("schema_df"));
  DataFrame explode_rules(rules.py().attr("filter")("operation='explode'").attr("select")("Query"));
  explode_rules.py().attr("show")();
  velmora::print("list of cols to explode is");
  if (explode_rules.count() > 0) {
    py::list rows = explode_rules.collect();
    long long position = 0;
    for (auto row : rows) {
      velmora::print("isnide explode col is", py::make_tuple(position++, row));
      py::object query = row[py::int_(0)];
      velmora::print(query);
      if (!py::isinstance<py::str>(query)) {
        throw py::value_error("an explode rule has no Query text naming its array column (got " +
                              shown_value(query) + ")");
      }
      std::string name = query.cast<std::string>();
      frame = frame.with_column(name, spark::F("explode", spark::col(name)));
    }
  }

  py::list selections = rules.py().attr("filter")("operation!='explode'").attr("collect")();
  py::list texts;
  for (auto row : selections) {
    texts.append(py::str(rule_text(row, "Query") + " as " + rule_text(row, "Expected_Columnname")));
  }
  return frame.py().attr("selectExpr")(*texts);
}

}  // namespace

PYBIND11_MODULE(docfeed, m) {
  m.doc() = "The rule-driven reader of landed JSON files and event capture files.";

  PyClass(m, "jsonreader", "Reads landed JSON files shaped by a template's column rules.")
      .def("__init__", &init, py::arg("schema_df"), py::arg("IOTFlag"))
      .def("fn_readjson", &fn_readjson, py::arg("filepath"),
           "Reads one path and applies the template's explode and selection rules (or, with "
           "the IoT flag \"True\", reads capture files through fn_iot_json).")
      .def("fn_iot_json", &fn_iot_json, py::arg("filepath"), py::arg("string"),
           "Reads capture files under one path: the fields of the first envelope's Body, "
           "taken from the column named by string.");
}
