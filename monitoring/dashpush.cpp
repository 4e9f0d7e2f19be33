// velmora.dashpush: stream_powerbi, the push of one micro-batch of a streaming query to
// the dashboard's push dataset.
//
// The push-rows URL, with the dataset's push key in its query, is the deployment
// setting "push_url". It is a secret: nothing printed ever carries its query, and a
// failure text that would (the HTTP client names the URL it failed on) is printed with
// the query removed.
//
// The body is standard JSON text: date-times go as ISO-8601 text, a missing or
// non-finite number as null, so every micro-batch can be sent and the service always
// gets valid JSON. A response with a status other than 2xx is a failed push, and the
// request gives up after the "push_timeout" setting (seconds, default 30).
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "velmora/module.hpp"
#include "velmora/errors.hpp"
#include "velmora/python.hpp"
#include "velmora/json.hpp"
#include "velmora/pyclass.hpp"
#include "velmora/platform.hpp"

namespace py = pybind11;
using namespace velmora;

namespace {

constexpr int kMaxDepth = 100;

bool is_instance(py::handle value, std::string_view module, std::string_view type) {
  return PyObject_IsInstance(value.ptr(), cached_attr(module, type).ptr()) == 1;
}

// A value of a row object in the form the JSON text takes: None, bool, int, finite
// float, str, list or dict. Values of other kinds are passed on as they are, so the
// encoder names them when it refuses them.
py::object json_ready(py::handle value, int depth) {
  if (depth > kMaxDepth) throw py::value_error("row value nested too deeply to send");
  PyObject* p = value.ptr();
  if (p == Py_None || PyBool_Check(p) || PyLong_Check(p) || PyUnicode_Check(p)) {
    return py::reinterpret_borrow<py::object>(value);
  }
  if (PyFloat_Check(p)) {
    // numpy's float64 is a float whose repr is not a JSON number: sent as a plain float.
    const double d = PyFloat_AS_DOUBLE(p);
    if (!std::isfinite(d)) return py::none();
    return PyFloat_CheckExact(p) ? py::reinterpret_borrow<py::object>(value)
                                 : py::object(py::float_(d));
  }
  // pandas' missing date-time is a datetime too, but has no date to show.
  if (value.is(cached_attr("pandas", "NaT"))) return py::none();
  if (is_instance(value, "datetime", "datetime") || is_instance(value, "datetime", "date") ||
      is_instance(value, "datetime", "time")) {
    return value.attr("isoformat")();
  }
  if (is_instance(value, "numpy", "datetime64")) {
    py::object ts = cached_attr("pandas", "Timestamp")(value);
    return json_ready(ts, depth + 1);
  }
  if (is_instance(value, "numpy", "generic")) {  // numpy integers, booleans, float32
    return json_ready(value.attr("item")(), depth + 1);
  }
  if (is_instance(value, "decimal", "Decimal")) {
    if (!value.attr("is_finite")().cast<bool>()) return py::none();
    return json_ready(py::float_(py::reinterpret_borrow<py::object>(value)), depth + 1);
  }
  if (PyDict_Check(p)) {
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
      out[item.first] = json_ready(item.second, depth + 1);
    }
    return out;
  }
  if (is_instance(value, "pyspark.sql.types", "Row")) {  // a struct column
    return json_ready(value.attr("asDict")(), depth + 1);
  }
  if (PyList_Check(p) || PyTuple_Check(p) || is_instance(value, "numpy", "ndarray")) {
    py::list out;
    for (auto item : value) out.append(json_ready(item, depth + 1));
    return out;
  }
  return py::reinterpret_borrow<py::object>(value);
}

// The request body: the JSON array of the row objects.
std::string body_of(const py::list& rows) {
  py::list ready;
  for (auto row : rows) ready.append(json_ready(row, 0));
  return to_json(ready);
}

// `text` with the URL's query taken out wherever it appears, and any value of the
// query that still shows (as sent or decoded) redacted.
std::string without_query(std::string text, const std::string& url) {
  std::size_t q = url.find('?');
  if (q == std::string::npos) return text;
  std::string query = url.substr(q);
  if (std::size_t hash = query.find('#'); hash != std::string::npos) query.resize(hash);
  // The HTTP client may show the URL re-quoted (characters a URL may not hold
  // percent-encoded), so both spellings are taken out.
  py::handle requote = cached_attr("requests.utils", "requote_uri");
  for (const std::string& form : {query, requote(query).cast<std::string>()}) {
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at)) {
      text.erase(at, form.size());
    }
  }
  std::vector<std::string> hidden{query.substr(1)};
  py::handle unquote = cached_attr("urllib.parse", "unquote_plus");
  for (auto pair : py::str(query.substr(1)).attr("split")("&")) {
    std::string raw = py::str(pair.attr("partition")("=")[py::int_(2)]).cast<std::string>();
    hidden.push_back(raw);
    hidden.push_back(requote(raw).cast<std::string>());
    hidden.push_back(unquote(raw).cast<std::string>());
  }
  std::erase_if(hidden, [](const std::string& v) { return v.empty(); });
  std::sort(hidden.begin(), hidden.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return redacted(std::move(text), hidden);
}

double timeout_seconds() {
  py::object v = setting("push_timeout");
  double seconds;
  try {
    seconds = py::float_(v).cast<double>();
  } catch (py::error_already_set&) {
    throw py::value_error("the deployment setting 'push_timeout' must be a number of seconds");
  }
  if (!(seconds > 0) || !std::isfinite(seconds)) {
    throw py::value_error("the deployment setting 'push_timeout' must be a positive number of "
                          "seconds");
  }
  return seconds;
}

py::object fn_post(py::object /*self*/, py::object ds, py::object /*batch_id*/) {
  // Settings first, so a deployment without them fails before the batch is collected.
  const std::string url = setting_text("push_url");
  const double timeout = timeout_seconds();

  velmora::print("no of rowas is", ds.attr("count")());
  velmora::print(ds.attr("head")(10));
  py::object table = ds.attr("toPandas")();
  py::dict mapping = table.attr("to_dict")(py::arg("orient") = "index");
  velmora::print("dict is", mapping);
  py::list ls_of_dct(mapping.attr("values")());

  try {
    std::string body = body_of(ls_of_dct);
    py::dict headers;
    headers["Content-Type"] = "application/json";
    py::object response = cached_attr("requests", "post")(
        url, py::arg("headers") = headers, py::arg("data") = py::bytes(body),
        py::arg("timeout") = timeout, py::arg("allow_redirects") = false);
    const int status = response.attr("status_code").cast<int>();
    if (status < 200 || status >= 300) {
      std::string reason = py::str(response.attr("reason")).cast<std::string>();
      throw std::runtime_error("the push service answered " + std::to_string(status) +
                               (reason.empty() ? "" : " " + reason) + " for url: " +
                               without_query(url, url));
    }
    velmora::print("succeded", response);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // an interruption ends the call
    // Only the text is kept: the error and its traceback, whose frames hold the URL,
    // are released here.
    velmora::print("error is ", without_query(py::str(e.value()).cast<std::string>(), url));
  } catch (std::exception& e) {
    velmora::print("error is ", without_query(e.what(), url));
  }
  return py::none();
}

}  // namespace

VELMORA_PASSTHROUGH_MODULE(dashpush, "The push of one micro-batch to the dashboard's push dataset.", m) {  // The HTTP client and the JSON encoder are bound when the module loads: a missing
  // client fails the load, not the first push.
  py::module_::import("requests");
  py::module_::import("json");

  PyClass(m, "stream_powerbi",
          "Posts each micro-batch it is given to the dashboard's push dataset.")
      .def("fn_post", &fn_post, py::arg("ds"), py::arg("batch_id"),
           "Posts the micro-batch `ds` as one JSON array of row objects to the push URL; a "
           "failed push is printed and the call returns.");
}
