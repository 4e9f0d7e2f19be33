// velmora._proccall: the procedure-call routine of the metadata readers and
// writers, reachable from Python for diagnosing a metadata database by hand and for
// the test suite. Not part of the public interface.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "proccall.hpp"
#include "velmora/json.hpp"

namespace py = pybind11;
using namespace velmora::metadata;

namespace {

// The names are matched exactly, case included; another name raises ValueError in Python.
Getter getter_of(const std::string& name) {
  if (name == "getString") return Getter::String;
  if (name == "getInt") return Getter::Int;
  if (name == "getBoolean") return Getter::Boolean;
  throw py::value_error("unknown getter '" + name + "' (getString, getInt or getBoolean)");
}

// [(name, value)] or [(name, value, "json")]
std::vector<Param> params_of(const py::list& items) {
  std::vector<Param> out;
  for (auto item : items) {
    auto t = item.cast<py::tuple>();
    if (t.size() < 2 || t.size() > 3) throw py::value_error("a parameter is (name, value[, 'json'])");
    // Only the exact third item "json" selects the JSON form; another text there leaves the value
    // to be bound in its plain text form.
    bool json = t.size() == 3 && t[2].cast<std::string>() == "json";
    out.push_back(Param{t[0].cast<std::string>(), py::reinterpret_borrow<py::object>(t[1]), json});
  }
  return out;
}

// Owns the texts that the raw pointers in `fields` refer to. Moving a Fields keeps them valid,
// since a moved vector hands over its buffer; a copy's `fields` would still point into the
// original's strings.
struct Fields {
  std::vector<std::string> keys, labels;
  std::vector<Field> fields;
};

// [(key, label, getter)]; the strings must outlive the Field views.
Fields fields_of(const py::list& items) {
  Fields f;
  for (auto item : items) {
    auto t = item.cast<py::tuple>();
    f.keys.push_back(t[0].cast<std::string>());
    f.labels.push_back(t[1].cast<std::string>());
  }
  // The pointers are taken in a second pass, once both vectors have stopped growing: a push_back
  // that reallocates moves the strings, and a short string that stores its characters inside
  // itself would leave an earlier c_str() dangling.
  std::size_t i = 0;
  for (auto item : items) {
    auto t = item.cast<py::tuple>();
    f.fields.push_back(Field{f.keys[i].c_str(), f.labels[i].c_str(), getter_of(t[2].cast<std::string>())});
    ++i;
  }
  return f;
}

}  // namespace

PYBIND11_MODULE(_proccall, m) {
  m.doc() = "The metadata procedure-call routine (internal).";
  m.def("to_json", [](py::handle v) { return velmora::to_json(v); }, py::arg("value"));
  m.def("text_form", [](py::handle v) { return text_form(v); }, py::arg("value"));
  m.def("render_call", [](const std::string& proc, const py::list& params) {
    return render_call(proc, params_of(params));
  }, py::arg("proc"), py::arg("params"));
  m.def("list_call", [](py::handle con, const std::string& proc, const py::list& params,
                        const py::list& fields) {
    // A named local, so that the strings behind the Field pointers live until the last record is
    // read.
    Fields f = fields_of(fields);
    return list_call(con, proc, params_of(params), f.fields);
  }, py::arg("con"), py::arg("proc"), py::arg("params"), py::arg("fields"));
  m.def("record_call", [](py::handle con, const std::string& proc, const py::list& params,
                          const py::list& fields) {
    Fields f = fields_of(fields);
    // No `what` is passed, so a result without rows raises ValueError naming the procedure.
    return record_call(con, proc, params_of(params), f.fields);
  }, py::arg("con"), py::arg("proc"), py::arg("params"), py::arg("fields"));
  m.def("scalar_call", [](py::handle con, const std::string& proc, const py::list& params,
                          const std::string& label, const std::string& getter) {
    // `label` outlives the call, so passing its c_str() on is enough.
    return scalar_call(con, proc, params_of(params), label.c_str(), getter_of(getter));
  }, py::arg("con"), py::arg("proc"), py::arg("params"), py::arg("label"), py::arg("getter"));
  m.def("write_call", [](py::handle con, const std::string& proc, const py::list& params) {
    return write_call(con, proc, params_of(params));
  }, py::arg("con"), py::arg("proc"), py::arg("params"));
  m.def("query_records", [](py::handle con, const std::string& sql, const py::list& values,
                            const py::list& fields) {
    Fields f = fields_of(fields);
    std::vector<py::object> vals;
    // Each value is held by its own reference. Call::query binds them to the markers in list
    // order, in plain text form; there is no JSON choice here.
    for (auto v : values) vals.push_back(py::reinterpret_borrow<py::object>(v));
    Call call = Call::query(con, sql, vals);
    call.execute();
    py::list rows = read_records(call.result_set(), f.fields);
    // Closed explicitly, so that a failing close reaches Python; the destructor would swallow it.
    call.close();
    return rows;
  }, py::arg("con"), py::arg("sql"), py::arg("values"), py::arg("fields"));
}
