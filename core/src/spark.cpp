#include "velmora/spark.hpp"

namespace velmora::spark {

Col col(std::string_view name) { return Col(fn("col", std::string(name))); }

Col lit(py::object value) { return Col(fn("lit", std::move(value))); }

DataFrame DataFrame::select(const std::vector<Col>& cols) const {
  py::list args;
  for (const auto& c : cols) args.append(c.py());
  return DataFrame(df_.attr("select")(*args));
}

DataFrame DataFrame::select(std::initializer_list<std::string_view> names) const {
  py::list args;
  for (auto n : names) args.append(py::str(std::string(n)));
  return DataFrame(df_.attr("select")(*args));
}

std::vector<std::string> DataFrame::columns() const {
  // Element by element: list-to-vector casting needs pybind11/stl.h, which the modules
  // do not all include.
  std::vector<std::string> names;
  for (auto name : df_.attr("columns")) names.push_back(name.cast<std::string>());
  return names;
}

py::object jvm(py::handle session) {
  py::object view = session.attr("_jvm");
  if (view.is_none()) {
    throw std::runtime_error("the SparkSession has no JVM gateway (Spark Connect is not supported)");
  }
  return view;
}

py::object jvm_class(py::handle session, std::string_view dotted) {
  py::object obj = jvm(session);
  std::string_view rest = dotted;
  while (!rest.empty()) {
    auto dot = rest.find('.');
    std::string part(rest.substr(0, dot));
    obj = obj.attr(part.c_str());
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return obj;
}

DataFrame sql(py::handle session, std::string_view text) {
  return DataFrame(session.attr("sql")(std::string(text)));
}

}  // namespace velmora::spark
