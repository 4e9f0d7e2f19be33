#include "velmora/errors.hpp"

#include <algorithm>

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
  throw py::value_error(std::string(what) + " " + std::string(problem) + ", got " + repr_text(value));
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
