#include "velmora/errors.hpp"

#include <algorithm>
#include <cctype>

#include "velmora/python.hpp"

namespace velmora {

std::string require_text(py::handle value, std::string_view what, std::string_view purpose) {
  if (!py::isinstance<py::str>(value)) {
    throw py::type_error(std::string(what) + " must be text" + std::string(purpose) + ", not " +
                         type_name(value));
  }
  return value.cast<std::string>();
}

void fail_argument_type(std::string_view what, std::string_view expected, py::handle value) {
  throw py::type_error(std::string(what) + " must be " + std::string(expected) + ", not " +
                       type_name(value));
}

void fail_argument_value(std::string_view what, std::string_view problem, py::handle value) {
  throw py::value_error(std::string(what) + " " + std::string(problem) + ", got " +
                        shown_value(value));
}

std::string require_folder_name(py::handle value, std::string_view what) {
  std::string text = require_text(value, what, " to go into a lake path");
  if (text.empty() || text == "." || text.find_first_of("/\\") != std::string::npos ||
      text.find("..") != std::string::npos) {
    fail_argument_value(what,
                        "cannot go into a lake path: it must be one folder name (not empty, "
                        "not '.', no '/', '\\' or '..')",
                        value);
  }
  return text;
}

void add_note(const py::error_already_set& err, std::string_view note) {
  err.value().attr("add_note")(py::str(note.data(), note.size()));
}

namespace {

// The characters at which Python's str.splitlines breaks a line.
constexpr const char* kLineBreaks[] = {"\n",     "\r",     "\v",     "\f",     "\x1c",
                                       "\x1d",   "\x1e",   "\u0085", "\u2028", "\u2029"};

bool holds_line_break(py::handle text) {
  for (const char* brk : kLineBreaks) {
    int found = PySequence_Contains(text.ptr(), py::str(brk).ptr());
    if (found < 0) throw py::error_already_set();
    if (found) return true;
  }
  return false;
}

// `n` with its thousands grouped: 1048577 as "1,048,577".
std::string grouped(Py_ssize_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string length_text(Py_ssize_t n, const char* unit) {
  return " (" + grouped(n) + " " + unit + (n == 1 ? ")" : "s)");
}

// repr(head) with "…" before its closing quote: the start of a longer value (a value
// no longer than its start is shown whole, with its length).
std::string open_ended(const py::object& head) {
  std::string shown = repr_text(head);
  std::size_t quote = shown.find_last_of("'\"");
  if (quote == std::string::npos) return shown + "\u2026";
  return shown.insert(quote, "\u2026");
}

}  // namespace

std::string shown_value(py::handle value) {
  const py::slice start(0, kShownStart, 1);
  if (PyUnicode_Check(value.ptr())) {
    Py_ssize_t n = py::len(value);
    if (n <= kLineLength && !holds_line_break(value)) return repr_text(value);
    std::string head = n > kShownStart ? open_ended(value[start]) : repr_text(value);
    return head + length_text(n, "character");
  }
  if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) {
    Py_ssize_t n = py::len(value);
    bool breaks = PySequence_Contains(value.ptr(), py::bytes("\n").ptr()) == 1 ||
                  PySequence_Contains(value.ptr(), py::bytes("\r").ptr()) == 1;
    if (n <= kLineLength && !breaks) return repr_text(value);
    std::string head = n > kShownStart ? open_ended(value[start]) : repr_text(value);
    return head + length_text(n, "byte");
  }
  py::str text = py::repr(value);
  Py_ssize_t n = py::len(text);
  if (n <= kLineLength && !holds_line_break(text)) return text.cast<std::string>();
  // A repr is not itself quoted: its start only has its line breaks escaped.
  py::object head = text[start];
  for (const char* brk : kLineBreaks) {
    py::str one(brk);
    std::string escaped = repr_text(one);
    head = head.attr("replace")(one, py::str(escaped.substr(1, escaped.size() - 2)));
  }
  return head.cast<std::string>() + (n > kShownStart ? "\u2026" : "") +
         length_text(n, "character");
}

void print_failure(const py::error_already_set& err) { velmora::print(err.value()); }

void print_failure(const std::exception& err) { velmora::print(err.what()); }

namespace {

// str(exc), or nothing when that fails (Python then shows "<exception str() failed>",
// which holds nothing either).
std::string text_of(py::handle exc) {
  try {
    return py::str(exc).cast<std::string>();
  } catch (py::error_already_set&) {
    return {};
  }
}

bool holds_secret(const std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

// Rewrites the text of one failure; false when it still holds a secret afterwards
// (a failure whose text does not come from its arguments).
bool scrub(py::handle exc, const std::vector<std::string>& secrets) {
  std::string text = text_of(exc);
  if (!holds_secret(text, secrets)) return true;
  try {
    exc.attr("args") = py::make_tuple(redacted(text, secrets));
  } catch (py::error_already_set&) {
    return false;
  }
  return !holds_secret(text_of(exc), secrets);
}

void detach(py::handle exc, const char* link) {
  exc.attr(link) = py::none();
  if (std::string_view(link) == "__context__") exc.attr("__suppress_context__") = true;
}

bool scrub_chain(py::handle exc, const std::vector<std::string>& secrets, py::set& seen) {
  if (seen.contains(exc)) return true;
  seen.add(exc);
  if (!scrub(exc, secrets)) return false;
  for (const char* link : {"__cause__", "__context__"}) {
    py::object earlier = exc.attr(link);
    if (!earlier.is_none() && !scrub_chain(earlier, secrets, seen)) detach(exc, link);
  }
  return true;
}

}  // namespace

std::vector<std::string> secret_texts(std::initializer_list<py::handle> values) {
  std::vector<std::string> out;
  for (py::handle v : values) {
    if (!PyUnicode_Check(v.ptr())) continue;
    std::string text = v.cast<std::string>();
    if (!text.empty()) out.push_back(std::move(text));
  }
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string redacted(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at)) {
      text.replace(at, s.size(), kRedacted);
      at += std::char_traits<char>::length(kRedacted);
    }
  }
  return text;
}

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

// `text` without any occurrence of `part`, also one that a removal brings together.
void erase_all(std::string& text, const std::string& part) {
  if (part.empty()) return;
  for (auto at = text.find(part); at != std::string::npos;
       at = text.find(part, at >= part.size() ? at - part.size() + 1 : 0)) {
    text.erase(at, part.size());
  }
}

// The query and fragment of every URL in `text` cut. A URL is a word (a run without
// blanks or quotes) with a "/" before its first "?" or "#": "scheme://host/path" or
// the path alone, as an HTTP client names the request. A client's own spelling of a
// URL is percent-encoded and holds no blank, so the query runs to the end of the word;
// for a URL between quotes, to the word's last such quote. A "?" or "#" with nothing
// after it is kept: it is the text's own punctuation, or an empty query.
std::string without_url_tails(const std::string& text) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t from = 0, mark; (mark = text.find_first_of("?#", from)) != std::string::npos;) {
    from = mark + 1;
    std::size_t start = mark;
    while (start > kept && !is_blank(text[start - 1]) && !is_quote(text[start - 1])) --start;
    if (text.find('/', start) >= mark) continue;  // no URL
    std::size_t end = mark;
    while (end < text.size() && !is_blank(text[end])) ++end;
    if (start > 0 && is_quote(text[start - 1])) {
      std::size_t close = text.find_last_of(text[start - 1], end - 1);
      if (close != std::string::npos && close > mark) end = close;
    }
    if (end == mark + 1) continue;  // nothing after the mark
    out.append(text, kept, mark - kept);
    kept = from = end;
  }
  out.append(text, kept);
  return out;
}

// `text` with every percent escape in upper case ("%2b" as "%2B").
std::string upper_escapes(std::string text) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t at = text.find('%'); at != std::string::npos && at + 2 < text.size();
       at = text.find('%', at + 1)) {
    if (hex(text[at + 1]) && hex(text[at + 2])) {
      text[at + 1] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[at + 1])));
      text[at + 2] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[at + 2])));
    }
  }
  return text;
}

// Every value of the query and fragment `tail` (without its "?"), as given, decoded
// and as HTTP clients re-encode it; longest first.
std::vector<std::string> tail_values(const std::string& tail) {
  py::handle quote = cached_attr("urllib.parse", "quote");
  py::handle unquote = cached_attr("urllib.parse", "unquote");
  py::handle unquote_plus = cached_attr("urllib.parse", "unquote_plus");
  std::vector<std::string> values{tail};
  const std::size_t hash = tail.find('#');
  std::vector<std::string> pieces;
  if (hash != std::string::npos) pieces.push_back(tail.substr(hash + 1));
  for (py::handle pair : py::str(tail.substr(0, hash)).attr("split")("&")) {
    std::string piece = pair.cast<std::string>();
    const std::size_t eq = piece.find('=');
    pieces.push_back(eq == std::string::npos ? piece : piece.substr(eq + 1));
  }
  if (hash != std::string::npos) pieces.push_back(tail.substr(0, hash));
  for (const std::string& v : pieces) {
    values.push_back(v);
    values.push_back(upper_escapes(v));
    values.push_back(unquote(v).cast<std::string>());
    values.push_back(unquote_plus(v).cast<std::string>());
    // as a client sends it: what a query may not hold percent-encoded, escapes kept
    values.push_back(upper_escapes(
        quote(v, py::arg("safe") = "%!$&'()*+,;=:@/?~").cast<std::string>()));
    values.push_back(quote(unquote(v), py::arg("safe") = "").cast<std::string>());
  }
  std::erase_if(values, [](const std::string& v) { return v.empty(); });
  std::sort(values.begin(), values.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

}  // namespace

std::string without_url_query(std::string text, const std::string& url) {
  const std::size_t mark = url.find_first_of("?#");
  if (mark == std::string::npos) return without_url_tails(text);
  // The URL as given and as Python shows it: there the query may hold blanks and
  // quotes, so it is cut exactly. Escapes never make a "?" or "#", so the first one
  // shown starts the query.
  std::vector<std::string> tails{url.substr(mark)};
  const py::str given(url);
  const py::object shown_forms[] = {py::repr(given), cached_attr("builtins", "ascii")(given)};
  for (const py::object& shown : shown_forms) {
    std::string form = shown.cast<std::string>();
    form = form.substr(1, form.size() - 2);  // without its quotes
    if (std::size_t at = form.find_first_of("?#"); at != std::string::npos) {
      tails.push_back(form.substr(at));
    }
  }
  std::sort(tails.begin(), tails.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& tail : tails) erase_all(text, tail);
  return redacted(without_url_tails(text), tail_values(url.substr(mark + 1)));
}

bool scrub_failure(py::handle exc, const std::vector<std::string>& secrets) {
  py::set seen;
  return scrub_chain(exc, secrets, seen);
}

void throw_redacted(const py::error_already_set& err, const std::vector<std::string>& secrets) {
  std::string type = py::str(err.type().attr("__name__")).cast<std::string>();
  throw std::runtime_error(type + ": " + redacted(text_of(err.value()), secrets));
}

namespace {

void clear_chain_locals(py::handle exc, py::set& seen) {
  if (exc.is_none() || seen.contains(exc)) return;
  seen.add(exc);
  py::object tb = exc.attr("__traceback__");
  if (!tb.is_none()) cached_attr("traceback", "clear_frames")(tb);
  clear_chain_locals(exc.attr("__cause__"), seen);
  clear_chain_locals(exc.attr("__context__"), seen);
}

}  // namespace

void clear_traceback_locals(const py::error_already_set& err, Tracebacks which) {
  if (err.trace()) cached_attr("traceback", "clear_frames")(err.trace());
  if (which == Tracebacks::with_earlier) {
    py::set seen;
    clear_chain_locals(err.value(), seen);
  }
}

}  // namespace velmora
