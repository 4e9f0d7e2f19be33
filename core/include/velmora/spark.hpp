// A thin C++ face over PySpark, so module code reads like the Spark it drives.
//
//   using namespace velmora::spark;
//   DataFrame df = session.table("t");
//   df = df.where(col("a").is_null() || col("b") == lit(3)).select({"a", "b"});
//
// Every wrapper holds the Python object and forwards to it; Python and Spark
// exceptions pass through unchanged. `py()` returns the wrapped object.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/imports.hpp"

namespace velmora::spark {
namespace py = pybind11;

// pyspark.sql.functions.<name>(args...)
template <typename... Args>
py::object fn(const char* name, Args&&... args) {
  return cached_module("pyspark.sql.functions").attr(name)(std::forward<Args>(args)...);
}

class Col {
 public:
  Col() = default;
  explicit Col(py::object c) : c_(std::move(c)) {}
  const py::object& py() const { return c_; }

  Col alias(std::string_view name) const { return call("alias", std::string(name)); }
  Col cast(std::string_view type) const { return call("cast", std::string(type)); }
  Col is_null() const { return call("isNull"); }
  Col is_not_null() const { return call("isNotNull"); }
  Col rlike(std::string_view pattern) const { return call("rlike", std::string(pattern)); }
  Col isin(const py::list& values) const { return Col(c_.attr("isin")(*values)); }
  Col when_then(const Col& cond, const py::object& value) const {
    return Col(c_.attr("when")(cond.c_, value));
  }
  Col otherwise(const py::object& value) const { return call("otherwise", value); }

  friend Col operator&&(const Col& a, const Col& b) { return a.op("__and__", b.c_); }
  friend Col operator||(const Col& a, const Col& b) { return a.op("__or__", b.c_); }
  friend Col operator!(const Col& a) { return Col(a.c_.attr("__invert__")()); }
  friend Col operator==(const Col& a, const Col& b) { return a.op("__eq__", b.c_); }
  friend Col operator!=(const Col& a, const Col& b) { return a.op("__ne__", b.c_); }
  friend Col operator<(const Col& a, const Col& b) { return a.op("__lt__", b.c_); }
  friend Col operator<=(const Col& a, const Col& b) { return a.op("__le__", b.c_); }
  friend Col operator>(const Col& a, const Col& b) { return a.op("__gt__", b.c_); }
  friend Col operator>=(const Col& a, const Col& b) { return a.op("__ge__", b.c_); }
  friend Col operator+(const Col& a, const Col& b) { return a.op("__add__", b.c_); }

 private:
  template <typename... Args>
  Col call(const char* method, Args&&... args) const {
    return Col(c_.attr(method)(std::forward<Args>(args)...));
  }
  Col op(const char* dunder, const py::object& other) const { return Col(c_.attr(dunder)(other)); }
  py::object c_;
};

Col col(std::string_view name);
Col lit(py::object value);
inline Col lit(std::string_view text) { return lit(py::str(std::string(text))); }

class DataFrame {
 public:
  DataFrame() = default;
  explicit DataFrame(py::object df) : df_(std::move(df)) {}
  const py::object& py() const { return df_; }
  explicit operator bool() const { return static_cast<bool>(df_); }

  DataFrame select(const std::vector<Col>& cols) const;
  DataFrame select(std::initializer_list<std::string_view> names) const;
  DataFrame where(const Col& cond) const { return DataFrame(df_.attr("where")(cond.py())); }
  DataFrame with_column(std::string_view name, const Col& c) const {
    return DataFrame(df_.attr("withColumn")(std::string(name), c.py()));
  }
  DataFrame drop(std::string_view name) const { return DataFrame(df_.attr("drop")(std::string(name))); }
  DataFrame cache() const { return DataFrame(df_.attr("cache")()); }
  DataFrame persist() const { return DataFrame(df_.attr("persist")()); }
  std::vector<std::string> columns() const;
  long long count() const { return df_.attr("count")().cast<long long>(); }
  py::list collect() const { return df_.attr("collect")(); }

 private:
  py::object df_;
};

// The session's view of the JVM (spark._jvm), and a JVM class by its dotted name.
py::object jvm(py::handle session);
py::object jvm_class(py::handle session, std::string_view dotted);

// spark.sql(text)
DataFrame sql(py::handle session, std::string_view text);

}  // namespace velmora::spark
