#include "templatefit.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "landed.hpp"
#include "velmora/errors.hpp"
#include "velmora/platform.hpp"
#include "velmora/python.hpp"

namespace velmora::intake {

namespace {

// The names of a list as one text: 'a', 'b'.
std::string names_text(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + repr_text(py::str(n));
  return out.empty() ? "none" : out;
}

std::vector<std::string> texts_of(const py::list& items) {
  std::vector<std::string> out;
  for (auto item : items) {
    if (py::isinstance<py::str>(item)) out.push_back(item.cast<std::string>());
  }
  return out;
}

// How many bytes of a file's start are looked into: enough for any declaration,
// comment or document type before the root element and its first child.
constexpr long long kXmlScanBytes = 1 << 20;

// The name of a tag that begins at `at` (just after "<"), up to a blank, "/" or ">".
std::string tag_name(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '/' &&
         text[end] != '>') {
    ++end;
  }
  return std::string(text.substr(at, end - at));
}

// The index just after the ">" that ends the tag opened at `at`, quotes of attribute
// values skipped; npos when the text ends first.
std::size_t tag_end(std::string_view text, std::size_t at) {
  char quote = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// What the start of an XML text holds: its root element and the first element inside
// the root (each empty when not found), and whether any start tag of the text bears
// the row tag.
struct XmlStart {
  std::string root, child;
  bool row_tag_seen = false;
};

XmlStart xml_start(std::string_view text, const std::string& row_tag) {
  XmlStart found;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t lt = text.find('<', i);
    if (lt == std::string_view::npos) break;
    std::string_view rest = text.substr(lt);
    std::size_t next;
    if (rest.starts_with("<?")) {
      next = text.find("?>", lt + 2);
      next = next == std::string_view::npos ? next : next + 2;
    } else if (rest.starts_with("<!--")) {
      next = text.find("-->", lt + 4);
      next = next == std::string_view::npos ? next : next + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      next = text.find("]]>", lt + 9);
      next = next == std::string_view::npos ? next : next + 3;
    } else if (rest.starts_with("<!")) {
      // A document type, its internal subset in brackets.
      int depth = 0;
      next = std::string_view::npos;
      for (std::size_t k = lt + 2; k < text.size(); ++k) {
        if (text[k] == '[') ++depth;
        if (text[k] == ']') --depth;
        if (text[k] == '>' && depth <= 0) {
          next = k + 1;
          break;
        }
      }
    } else if (rest.starts_with("</")) {
      next = tag_end(text, lt);
      if (!found.root.empty() && found.child.empty() && tag_name(text, lt + 2) == found.root) {
        return found;  // the root closed without holding an element
      }
    } else {
      std::string name = tag_name(text, lt + 1);
      next = tag_end(text, lt);
      if (name.empty()) {
        next = lt + 1;
      } else {
        if (name == row_tag) found.row_tag_seen = true;
        bool closed = next != std::string_view::npos && next >= 2 && text[next - 2] == '/';
        if (found.root.empty()) {
          found.root = name;
          if (closed) return found;  // <root/>: nothing inside
        } else if (found.child.empty()) {
          found.child = name;
        }
      }
    }
    if (next == std::string_view::npos) break;
    i = next;
  }
  return found;
}

// The text of a file's first bytes for the tag scan: UTF-16 (by its byte-order mark, or
// NUL bytes) with its NULs dropped, so ASCII tag names read alike; other text as it is.
std::string scan_text(std::string bytes) {
  bool utf16 = bytes.size() >= 2 && ((static_cast<unsigned char>(bytes[0]) == 0xFF &&
                                      static_cast<unsigned char>(bytes[1]) == 0xFE) ||
                                     (static_cast<unsigned char>(bytes[0]) == 0xFE &&
                                      static_cast<unsigned char>(bytes[1]) == 0xFF));
  if (utf16 || bytes.find('\0') != std::string::npos) {
    bytes.erase(std::remove(bytes.begin(), bytes.end(), '\0'), bytes.end());
  }
  return bytes;
}

// The first `limit` bytes of the file at `path` (a lake path, taken literally).
std::string first_bytes(py::handle session, const std::string& path, long long limit) {
  py::object conf = session.attr("sparkContext").attr("_jsc").attr("hadoopConfiguration")();
  py::object file = spark::jvm_class(session, "org.apache.hadoop.fs.Path")(path);
  py::object stream = file.attr("getFileSystem")(conf).attr("open")(file);
  py::object bytes;
  try {
    bytes = stream.attr("readNBytes")(py::int_(limit));
  } catch (...) {
    stream.attr("close")();
    throw;
  }
  stream.attr("close")();
  return py::bytes(bytes).cast<std::string>();
}

}  // namespace

void fail_on_foreign_columns(const spark::DataFrame& read, const py::list& expected,
                             const py::object& fnt_id, const py::list& paths,
                             const std::string& file_type) {
  std::vector<std::string> wanted = texts_of(expected);
  std::vector<std::string> columns = read.columns();
  if (wanted.empty() || columns.empty()) return;
  for (const auto& name : wanted) {
    if (spark::find_column(columns, name)) return;
  }
  throw py::value_error(
      "template " + repr_text(fnt_id) + ": the " + file_type + " files " + paths_text(paths) +
      " were read into the columns " + names_text(columns) +
      ", none of which is a column of the template (" + names_text(wanted) +
      "): a file written with another separator, row tag or layout than the template's "
      "reads so; nothing of the group was stored and its files stay pending");
}

spark::DataFrame with_template_columns(const spark::DataFrame& read, const py::list& expected) {
  std::vector<std::string> columns = read.columns();
  py::dict added;
  for (const auto& name : texts_of(expected)) {
    if (spark::find_column(columns, name)) continue;
    columns.push_back(name);  // a name given twice (in any case) is added once
    added[py::str(name)] = spark::null_lit("string").py();
  }
  if (added.empty()) return read;
  return spark::DataFrame(read.py().attr("withColumns")(added));
}

std::optional<std::string> unheld_columns_line(const std::vector<std::string>& read_columns,
                                               const py::list& expected, const py::object& fnt_id,
                                               std::size_t files) {
  std::vector<std::string> wanted = texts_of(expected);
  std::vector<std::string> unheld;
  for (const auto& name : wanted) {
    // A name given twice (in any case) is named once.
    if (!spark::find_column(read_columns, name) && !spark::find_column(unheld, name)) unheld.push_back(name);
  }
  if (unheld.empty()) return std::nullopt;
  std::string line = "template " + repr_text(fnt_id) + ": no file of the group (" + std::to_string(files) +
                     (files == 1 ? " pending file" : " pending files") + ") holds the template columns " + names_text(unheld) +
                     ", read as null in every row";
  std::vector<std::string> others;
  for (const auto& name : read_columns) {
    if (!spark::find_column(wanted, name)) others.push_back(name);
  }
  if (!others.empty()) {
    line += "; the files hold the columns " + names_text(others) + ", which the template does not name";
  }
  return line;
}

void fail_on_xml_without_row_tag(py::handle session, const py::list& paths,
                                 const std::vector<std::string>& with_rows, const py::object& row_tag,
                                 const py::list& expected, const py::object& fnt_id) {
  if (!py::isinstance<py::str>(row_tag)) return;
  std::string tag = row_tag.cast<std::string>();
  // Files by their one name, whatever name a path gives them and the rows name them by.
  FileKeys name_of(session);
  std::set<std::string> gave_rows;
  for (const auto& s : with_rows) gave_rows.insert(name_of(s));
  // A compressed file (by the codec Hadoop chooses by its name, as the reader does).
  py::object codecs = spark::jvm_class(session, "org.apache.hadoop.io.compress.CompressionCodecFactory")(
      session.attr("sparkContext").attr("_jsc").attr("hadoopConfiguration")());
  py::object path_class = spark::jvm_class(session, "org.apache.hadoop.fs.Path");
  for (auto p : paths) {
    if (gave_rows.count(name_of(p.cast<std::string>())) != 0) continue;
    // A folder is checked file by file, each named under the folder's path.
    py::list given;
    given.append(p);
    for (auto f : landed_files(session, given)) {
      std::string path = f.cast<std::string>();
      if (gave_rows.count(name_of(path)) != 0) continue;
      if (!codecs.attr("getCodec")(path_class(path)).is_none()) continue;
      XmlStart start = xml_start(scan_text(first_bytes(session, path, kXmlScanBytes)), tag);
      if (start.child.empty() || start.row_tag_seen) continue;
      throw py::value_error(
          "template " + repr_text(fnt_id) + ": the XML file " + path + " gave no row: its root element <" +
          start.root + "> holds elements (the first is <" + start.child + ">), none of which bears the "
          "row tag " + repr_text(row_tag) + " (xmldetailstag), so no column was read from it; the "
          "template's columns are " + names_text(texts_of(expected)) +
          ". Nothing of the group was stored and its files stay pending");
    }
  }
}

py::list silver_text_columns(py::handle session, const py::object& deltalake_configs) {
  py::list names;
  if (!py::isinstance<py::dict>(deltalake_configs)) return names;
  py::dict configs = py::reinterpret_borrow<py::dict>(deltalake_configs);
  py::object db = configs.attr("get")("DbName");
  py::object table = configs.attr("get")("TabelName");
  if (!py::isinstance<py::str>(db) || !py::isinstance<py::str>(table)) return names;
  std::string name = qualified_table(kSilverSchema, db.cast<std::string>() + "_" + table.cast<std::string>());
  if (!session.attr("catalog").attr("tableExists")(name).cast<bool>()) return names;
  py::object schema = session.attr("table")(name).attr("schema");
  py::list fields = schema.attr("fields");
  for (auto field : fields) {
    if (is_type(field.attr("dataType"), "StringType")) names.append(field.attr("name"));
  }
  return names;
}

void give_readers_text_columns(const py::object& self, const py::object& config) {
  py::object configs = py::none();
  if (py::isinstance<py::dict>(config)) configs = config.attr("get")("deltalake_configs");
  py::list names = silver_text_columns(self.attr("spark"), configs);
  for (const char* reader : {"csv_obj", "xml_obj"}) {
    if (py::hasattr(self, reader)) self.attr(reader).attr("text_columns") = names;
  }
  // The template's columns: a csv/txt header line that names none of them is refused.
  if (py::hasattr(self, "csv_obj") && py::hasattr(self, "schema_df")) {
    self.attr("csv_obj").attr("template_columns") = expected_column_names(self.attr("schema_df"));
  }
}

}  // namespace velmora::intake
