// A thin C++ face over PySpark, so module code reads like the Spark it drives.
//
//   using namespace velmora::spark;
//   DataFrame df = read(session).format("csv").option("header", true).load(path);
//   df = df.where(col("a").is_null() || col("b") == lit(3))
//          .with_column("n", F("coalesce", col("n"), lit(0)))
//          .select({"a", "b", "n"});
//   df.write().format("delta").mode("append").save_as_table("db.t");
//
// Every wrapper holds the Python object and forwards to it; Python and Spark
// exceptions pass through unchanged. `py()` returns the wrapped object.
//
// Arguments of the forwarding calls may be `Col`, `DataFrame`, text (std::string,
// string_view, const char*) or anything pybind11 converts (py::object, numbers, bool);
// `to_py` does the conversion, so a Col never needs `.py()` at a call site.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "velmora/python.hpp"

namespace velmora::spark {
namespace py = pybind11;

class Col;
class DataFrame;

namespace detail {
template <typename T>
concept Wrapper = requires(const T& t) {
  { t.py() } -> std::convertible_to<const py::object&>;
};
template <typename T>
concept Text = std::is_convertible_v<T, std::string_view> && !std::is_base_of_v<py::handle, T>;
}  // namespace detail

// A C++ value as the Python object a PySpark call takes.
template <typename T>
py::object to_py(T&& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::Wrapper<U>) {
    return value.py();
  } else if constexpr (detail::Text<U>) {
    std::string_view text(value);
    return py::str(text.data(), text.size());
  } else if constexpr (std::is_base_of_v<py::handle, U>) {
    return py::reinterpret_borrow<py::object>(value);
  } else {
    return py::cast(std::forward<T>(value));
  }
}

// A Python list of the converted values.
template <typename Seq>
py::list to_py_list(const Seq& values) {
  py::list out;
  for (const auto& v : values) out.append(to_py(v));
  return out;
}

// pyspark.sql.functions.<name>(args...), the raw Python result.
template <typename... Args>
py::object fn(const char* name, Args&&... args) {
  return cached_module("pyspark.sql.functions").attr(name)(to_py(std::forward<Args>(args))...);
}

class Window;

namespace detail {
// A JVM column (py4j object) as a PySpark column.
py::object python_column(py::object jc);
// The JVM column of a PySpark column.
inline py::object jvm_column(const py::object& c) { return c.attr("_jc"); }
}  // namespace detail

// A column expression. The operations used most (names, aliases, casts, field access,
// null tests, operators) go to the JVM column directly: they build the same
// expression as PySpark's methods, without PySpark's per-call bookkeeping (the call
// site of each call is looked up for error contexts), which costs milliseconds a call
// and adds up over the hundreds of calls that building a rule set makes.
class Col {
 public:
  Col() = default;
  explicit Col(py::object c) : c_(std::move(c)) {}
  const py::object& py() const { return c_; }

  Col alias(std::string_view name) const { return jvm("as", name); }
  Col cast(std::string_view type) const { return jvm("cast", name_of(type)); }
  // Casting that gives null instead of raising for a value that does not convert,
  // under any setting of spark.sql.ansi.enabled.
  Col try_cast(std::string_view type) const { return jvm("try_cast", name_of(type)); }
  // The same to a type given as a DataType object, such as a column's type in a
  // schema (a nested type whose field names a type text cannot carry).
  Col try_cast(const py::object& type) const { return call("try_cast", type); }
  Col is_null() const { return jvm("isNull"); }
  Col is_not_null() const { return jvm("isNotNull"); }
  Col rlike(std::string_view pattern) const { return call("rlike", pattern); }
  Col like(std::string_view pattern) const { return call("like", pattern); }
  Col startswith(std::string_view text) const { return call("startswith", text); }
  Col endswith(std::string_view text) const { return call("endswith", text); }
  Col contains(const auto& other) const { return call("contains", other); }
  Col isin(const py::list& values) const { return Col(c_.attr("isin")(*values)); }
  Col eq_null_safe(const auto& other) const { return call("eqNullSafe", other); }
  Col substr(const auto& pos, const auto& len) const { return call("substr", pos, len); }
  Col get_field(std::string_view name) const { return jvm("getField", name); }
  Col get_item(const auto& key) const { return call("getItem", key); }
  Col asc() const { return call("asc"); }
  Col desc() const { return call("desc"); }
  Col over(const Window& window) const;

  // CASE WHEN chains: when(cond, v).when(cond2, v2).otherwise(v3); values may be Col
  // or plain values.
  Col when(const Col& cond, const auto& value) const { return call("when", cond, value); }
  Col otherwise(const auto& value) const { return call("otherwise", value); }
  // Earlier spelling of when().
  Col when_then(const Col& cond, const py::object& value) const { return when(cond, value); }

  friend Col operator&&(const Col& a, const Col& b) { return a.op("and", b); }
  friend Col operator||(const Col& a, const Col& b) { return a.op("or", b); }
  friend Col operator!(const Col& a);
  friend Col operator==(const Col& a, const Col& b) { return a.op("equalTo", b); }
  friend Col operator!=(const Col& a, const Col& b) { return a.op("notEqual", b); }
  friend Col operator<(const Col& a, const Col& b) { return a.op("lt", b); }
  friend Col operator<=(const Col& a, const Col& b) { return a.op("leq", b); }
  friend Col operator>(const Col& a, const Col& b) { return a.op("gt", b); }
  friend Col operator>=(const Col& a, const Col& b) { return a.op("geq", b); }
  friend Col operator+(const Col& a, const Col& b) { return a.op("plus", b); }
  friend Col operator-(const Col& a, const Col& b) { return a.op("minus", b); }
  friend Col operator*(const Col& a, const Col& b) { return a.op("multiply", b); }
  friend Col operator/(const Col& a, const Col& b) { return a.op("divide", b); }
  friend Col operator%(const Col& a, const Col& b) { return a.op("mod", b); }

 private:
  static std::string name_of(std::string_view s) { return std::string(s); }
  template <typename... Args>
  Col call(const char* method, Args&&... args) const {
    return Col(c_.attr(method)(to_py(std::forward<Args>(args))...));
  }
  // The JVM column's own method; text arguments only.
  template <typename... Args>
  Col jvm(const char* method, Args&&... args) const {
    return Col(detail::python_column(detail::jvm_column(c_).attr(method)(to_py(std::forward<Args>(args))...)));
  }
  Col op(const char* method, const Col& other) const {
    return Col(detail::python_column(detail::jvm_column(c_).attr(method)(detail::jvm_column(other.c_))));
  }
  py::object c_;
};

// pyspark.sql.functions.<name>(args...) as a column; arguments as `fn` takes them.
template <typename... Args>
Col F(const char* name, Args&&... args) {
  return Col(fn(name, std::forward<Args>(args)...));
}

Col col(std::string_view name);
// A column by a name that may hold dots, blanks or backticks: the whole name is one
// identifier, never a path into a struct.
Col quoted_col(std::string_view name);
Col lit(py::object value);
inline Col lit(std::string_view text) { return lit(py::str(text.data(), text.size())); }
inline Col lit(const char* text) { return lit(std::string_view(text)); }
inline Col lit(bool value) { return lit(py::object(py::bool_(value))); }
inline Col lit(long long value) { return lit(py::object(py::int_(value))); }
inline Col lit(int value) { return lit(py::object(py::int_(value))); }
inline Col lit(double value) { return lit(py::object(py::float_(value))); }
// A typed null (lit(None).cast(type)).
Col null_lit(std::string_view type);
// when(cond, value) starting a CASE WHEN chain.
inline Col when(const Col& cond, const auto& value) { return F("when", cond, value); }
// expr(text): only for fixed SQL text, never for text from configuration or data.
inline Col expr(std::string_view text) { return F("expr", text); }

// Higher-order functions over an array, the lambda's one argument being the element:
// exists(array, x -> predicate(x)) and transform(array, x -> f(x)), the lambda's
// expression built from the element. Every such lambda names its element x, so one
// built inside another (over a part of the element) hides the outer element: a body
// refers only to its own argument.
Col exists(const Col& array, const std::function<Col(const Col&)>& predicate);
Col transform(const Col& array, const std::function<Col(const Col&)>& f);

// A window specification: Window.partitionBy(...).orderBy(...).
class Window {
 public:
  explicit Window(py::object w) : w_(std::move(w)) {}
  static Window partition_by(const std::vector<Col>& cols);
  static Window order_by_only(const std::vector<Col>& cols);
  Window order_by(const std::vector<Col>& cols) const;
  Window rows_between(long long start, long long end) const;
  const py::object& py() const { return w_; }

 private:
  py::object w_;
};
inline Col Col::over(const Window& window) const { return call("over", window.py()); }

class Writer;
class StreamWriter;
class GroupedData;

class DataFrame {
 public:
  DataFrame() = default;
  explicit DataFrame(py::object df) : df_(std::move(df)) {}
  const py::object& py() const { return df_; }
  explicit operator bool() const { return static_cast<bool>(df_) && !df_.is_none(); }

  // df[name]: the column of this frame (resolved against it, as in join conditions).
  Col operator[](std::string_view name) const { return Col(df_.attr("__getitem__")(to_py(name))); }

  DataFrame select(const std::vector<Col>& cols) const;
  DataFrame select(std::initializer_list<std::string_view> names) const;
  DataFrame select(const std::vector<std::string>& names) const;
  DataFrame where(const Col& cond) const { return call("where", cond); }
  DataFrame with_column(std::string_view name, const Col& c) const {
    return call("withColumn", name, c);
  }
  DataFrame with_column_renamed(std::string_view from, std::string_view to) const {
    return call("withColumnRenamed", from, to);
  }
  DataFrame drop(std::string_view name) const { return call("drop", name); }
  DataFrame drop(const std::vector<std::string>& names) const;
  DataFrame drop(const Col& c) const { return call("drop", c); }
  DataFrame alias(std::string_view name) const { return call("alias", name); }
  DataFrame distinct() const { return call("distinct"); }
  DataFrame drop_duplicates(const std::vector<std::string>& subset) const;
  DataFrame order_by(const std::vector<Col>& cols) const;
  DataFrame limit(long long n) const { return call("limit", n); }
  DataFrame repartition(long long n) const { return call("repartition", n); }
  DataFrame repartition(long long n, const Col& by) const { return call("repartition", n, by); }
  DataFrame repartition(long long n, const std::vector<Col>& by) const;
  DataFrame coalesce(long long n) const { return call("coalesce", n); }

  // join(other, on, how): `on` a condition, one column name or several names.
  DataFrame join(const DataFrame& other, const Col& on, std::string_view how = "inner") const {
    return call("join", other, on, how);
  }
  DataFrame join(const DataFrame& other, std::string_view on, std::string_view how = "inner") const {
    return call("join", other, on, how);
  }
  DataFrame join(const DataFrame& other, const std::vector<std::string>& on,
                 std::string_view how = "inner") const {
    return call("join", other, to_py_list(on), how);
  }
  DataFrame cross_join(const DataFrame& other) const { return call("crossJoin", other); }
  DataFrame union_by_name(const DataFrame& other, bool allow_missing_columns = false) const;
  DataFrame union_all(const DataFrame& other) const { return call("union", other); }
  GroupedData group_by(const std::vector<Col>& cols) const;
  GroupedData group_by(std::initializer_list<std::string_view> names) const;

  DataFrame cache() const { return call("cache"); }
  DataFrame persist() const { return call("persist"); }
  DataFrame unpersist() const { return call("unpersist"); }
  void create_or_replace_temp_view(std::string_view name) const {
    df_.attr("createOrReplaceTempView")(to_py(name));
  }
  void create_or_replace_global_temp_view(std::string_view name) const {
    df_.attr("createOrReplaceGlobalTempView")(to_py(name));
  }

  std::vector<std::string> columns() const;
  // The column's Spark type as a DataType object (df.schema[name].dataType).
  py::object schema() const { return df_.attr("schema"); }
  long long count() const { return df_.attr("count")().cast<long long>(); }
  // The same number as count(), counted over the rows the plan itself produces,
  // with no column read: count() plans an aggregate and its exchange on top, which
  // under adaptive execution costs two more jobs.
  long long count_rows() const;
  // A row count known from the work that made the frame (the rule engine knows how
  // many rows its results hold from the rows it already counted), kept on the frame's
  // Python object: the frame is immutable, and a frame derived from it carries none.
  void remember_rows(long long rows) const;
  std::optional<long long> remembered_rows() const;
  bool is_empty() const { return df_.attr("isEmpty")().cast<bool>(); }
  py::list collect() const { return df_.attr("collect")(); }
  py::object first() const { return df_.attr("first")(); }
  // The files the frame is read from, as Spark names them (URIs: a blank is %20).
  py::list input_files() const { return df_.attr("inputFiles")(); }
  bool is_streaming() const { return df_.attr("isStreaming").cast<bool>(); }
  py::object session() const { return df_.attr("sparkSession"); }

  Writer write() const;
  StreamWriter write_stream() const;

 private:
  template <typename... Args>
  DataFrame call(const char* method, Args&&... args) const {
    return DataFrame(df_.attr(method)(to_py(std::forward<Args>(args))...));
  }
  py::object df_;
};

// df.groupBy(...): agg(...) and count().
class GroupedData {
 public:
  explicit GroupedData(py::object g) : g_(std::move(g)) {}
  DataFrame agg(const std::vector<Col>& cols) const;
  DataFrame count() const { return DataFrame(g_.attr("count")()); }
  const py::object& py() const { return g_; }

 private:
  py::object g_;
};

// Options of readers and writers take text, numbers and booleans (Spark turns them
// into text; booleans as "true"/"false").
py::object option_value(const py::handle& value);

// spark.read (and spark.readStream): format, option(s), schema, load.
class Reader {
 public:
  explicit Reader(py::object r) : r_(std::move(r)) {}
  Reader format(std::string_view name) const { return call("format", name); }
  Reader option(std::string_view key, const auto& value) const {
    return Reader(r_.attr("option")(to_py(key), option_value(to_py(value))));
  }
  Reader options(const py::dict& opts) const;
  // A StructType or a DDL text.
  Reader schema(const auto& schema) const { return call("schema", schema); }
  DataFrame load() const { return DataFrame(r_.attr("load")()); }
  // One path, or a list of paths as a Python list.
  DataFrame load(const auto& path) const { return DataFrame(r_.attr("load")(to_py(path))); }
  DataFrame load(const std::vector<std::string>& paths) const {
    return DataFrame(r_.attr("load")(to_py_list(paths)));
  }
  DataFrame table(std::string_view name) const { return DataFrame(r_.attr("table")(to_py(name))); }
  // read.json(source): a path, a list of paths, or a frame of one text column whose
  // values are JSON texts.
  DataFrame json(const auto& source) const { return DataFrame(r_.attr("json")(to_py(source))); }
  const py::object& py() const { return r_; }

 private:
  template <typename... Args>
  Reader call(const char* method, Args&&... args) const {
    return Reader(r_.attr(method)(to_py(std::forward<Args>(args))...));
  }
  py::object r_;
};

// df.write: format, mode, option(s), partition_by, save_as_table, save.
class Writer {
 public:
  explicit Writer(py::object w) : w_(std::move(w)) {}
  Writer format(std::string_view name) const { return call("format", name); }
  Writer mode(std::string_view mode) const { return call("mode", mode); }
  Writer option(std::string_view key, const auto& value) const {
    return Writer(w_.attr("option")(to_py(key), option_value(to_py(value))));
  }
  Writer options(const py::dict& opts) const;
  Writer partition_by(const std::vector<std::string>& cols) const;
  void save_as_table(std::string_view name) const { w_.attr("saveAsTable")(to_py(name)); }
  void insert_into(std::string_view name, bool overwrite = false) const {
    w_.attr("insertInto")(to_py(name), py::bool_(overwrite));
  }
  void save() const { w_.attr("save")(); }
  void save(std::string_view path) const { w_.attr("save")(to_py(path)); }
  const py::object& py() const { return w_; }

 private:
  template <typename... Args>
  Writer call(const char* method, Args&&... args) const {
    return Writer(w_.attr(method)(to_py(std::forward<Args>(args))...));
  }
  py::object w_;
};

// df.writeStream: format, output_mode, option(s), trigger, foreach_batch, start.
class StreamWriter {
 public:
  explicit StreamWriter(py::object w) : w_(std::move(w)) {}
  StreamWriter format(std::string_view name) const { return call("format", name); }
  StreamWriter output_mode(std::string_view mode) const { return call("outputMode", mode); }
  StreamWriter option(std::string_view key, const auto& value) const {
    return StreamWriter(w_.attr("option")(to_py(key), option_value(to_py(value))));
  }
  StreamWriter options(const py::dict& opts) const;
  StreamWriter query_name(std::string_view name) const { return call("queryName", name); }
  StreamWriter partition_by(const std::vector<std::string>& cols) const;
  // trigger(processingTime=...), trigger(availableNow=True), ... as keyword arguments.
  StreamWriter trigger(const py::kwargs& how) const { return StreamWriter(w_.attr("trigger")(**how)); }
  StreamWriter trigger_processing_time(std::string_view interval) const;
  StreamWriter trigger_available_now() const;
  // The function gets (batch DataFrame, batch id) on the driver once per micro-batch.
  StreamWriter foreach_batch(const py::object& func) const { return call("foreachBatch", func); }
  // Starts the query; returns the StreamingQuery.
  py::object start() const { return w_.attr("start")(); }
  py::object start(std::string_view path) const { return w_.attr("start")(to_py(path)); }
  py::object to_table(std::string_view name) const { return w_.attr("toTable")(to_py(name)); }
  const py::object& py() const { return w_; }

 private:
  template <typename... Args>
  StreamWriter call(const char* method, Args&&... args) const {
    return StreamWriter(w_.attr(method)(to_py(std::forward<Args>(args))...));
  }
  py::object w_;
};

// session.read / session.readStream
Reader read(py::handle session);
Reader read_stream(py::handle session);
// session.table(name)
DataFrame table(py::handle session, std::string_view name);
// session.range(n): one column `id`, 0 to n - 1, made in the JVM alone.
DataFrame range(py::handle session, long long n);
// session.createDataFrame(data, schema): schema a StructType, a DDL text or a list of
// column names.
DataFrame create_data_frame(py::handle session, const py::object& data, const py::object& schema);
// A frame whose rows are held in the query itself (a local relation): `rows` a Java
// list of rows, `schema` a Java StructType. Queries of it run on the driver, without a
// Spark job; making it starts no Python worker.
DataFrame local_frame(py::handle session, const py::object& rows, const py::object& schema);
// A frame of `schema` without rows, made in the JVM alone (no Python worker, no job).
DataFrame empty_frame(py::handle session, const py::object& schema);
// A frame of one text column `column` (nullable) holding `values` in order, made in the
// JVM alone like empty_frame.
DataFrame text_frame(py::handle session, std::string_view column, const std::vector<std::string>& values);

// session.conf.get(key, default) / set(key, value)
py::object conf_get(py::handle session, std::string_view key, const py::object& fallback);
void conf_set(py::handle session, std::string_view key, const py::object& value);

// A session for reads whose rows are only looked at on the driver (collected, counted),
// never handed on: a copy of `session` (its settings, views and functions as they are
// now) that lists the files of a read of many paths in one task per core of the
// application, not in one task per path (the Spark default, meant for a cluster larger
// than the list). The files found, and so every row read, are the same.
py::object listing_session(py::handle session);

// The session's view of the JVM (spark._jvm), and a JVM class by its dotted name.
py::object jvm(py::handle session);
py::object jvm_class(py::handle session, std::string_view dotted);

// Gives the JVM object `object` back to the JVM now: the bridge otherwise lets it go
// only when its one background worker gets to it, and objects made faster than that
// (a parser with its buffers for every file of a large group, made on several threads)
// pile up in the JVM's heap. `object` is none afterwards; anything else is left as is.
void release(py::object& object);

// The JVM objects of a scope, each given back (release) when the scope ends, also by
// an exception.
class JvmObjects {
 public:
  JvmObjects() = default;
  JvmObjects(const JvmObjects&) = delete;
  JvmObjects& operator=(const JvmObjects&) = delete;
  ~JvmObjects();
  // `object`, held until the scope ends.
  py::object hold(py::object object);

 private:
  std::vector<py::object> held_;
};

// spark.sql(text). Only fixed text or text whose identifiers are quoted and whose
// values are bound (`args`), never values pasted in.
DataFrame sql(py::handle session, std::string_view text);
DataFrame sql(py::handle session, std::string_view text, const py::dict& args);

// The type of column `name` of `data` (resolved as Spark resolves it): its type name
// ("string", "long", "decimal", ...) and its SQL form ("decimal(10,2)"), for casts.
struct ColumnType {
  std::string name;
  std::string sql;
};
ColumnType column_type(const DataFrame& data, const std::string& name);
bool is_numeric_type(const std::string& type_name);
bool is_text_type(const std::string& type_name);

// Whether two column names name the same column as Spark resolves names by default:
// letter case (ASCII) ignored.
bool same_column_name(std::string_view a, std::string_view b);

// The first of `columns` (a frame's `columns()`) that names `name`, letter case
// ignored, as it is spelled there; nothing when none does.
std::optional<std::string> find_column(const std::vector<std::string>& columns,
                                       std::string_view name);

// Frames held in Spark's cache for the time of a call or a step: released together by
// release(), or when the holder goes, however it goes (a failure to release one is
// left: the frame stays cached, which changes no result).
class HeldFrames {
 public:
  HeldFrames() = default;
  HeldFrames(const HeldFrames&) = delete;
  HeldFrames& operator=(const HeldFrames&) = delete;
  ~HeldFrames() { release(); }
  void add(const DataFrame& frame) { frames_.push_back(frame); }
  void release() noexcept;
  // Lets go of one frame now, in the same way.
  static void release(const DataFrame& frame) noexcept;

 private:
  std::vector<DataFrame> frames_;
};

// A session setting changed for the life of the object and restored afterwards (an
// unset setting is unset again); restoring never hides an error on its way out.
class ScopedConf {
 public:
  ScopedConf(py::handle session, const char* key, const char* value);
  ~ScopedConf();
  ScopedConf(const ScopedConf&) = delete;
  ScopedConf& operator=(const ScopedConf&) = delete;

 private:
  py::object conf_;
  std::string key_;
  py::object old_;
  bool active_ = false;
};

// Under the "EXCEPTION" time-parser policy (the batch run's), text that only the
// earlier parser accepts raises instead of giving null; for as long as this object
// lives the session parses with the current parser alone, so such text is simply not
// a date. Other policies are left as they are.
class LenientTimeParsing {
 public:
  explicit LenientTimeParsing(py::handle session);

 private:
  std::optional<ScopedConf> conf_;
};

// Removes a folder (recursively) through the Hadoop file system of the session.
void remove_folder(py::handle session, const std::string& location);

// The latest modification time (milliseconds since the epoch, as the file system keeps
// it) of `location` and of every file under it, through the session's Hadoop file
// system; nothing when there is nothing at `location`.
std::optional<long long> newest_change(py::handle session, const std::string& location);

// The names of what the folder `location` holds, through the session's Hadoop file
// system; none when there is no such folder.
std::vector<std::string> folder_names(py::handle session, const std::string& location);

// Renames `from` to `to` through the session's Hadoop file system; false when nothing
// was moved (`from` is gone, or `to` is already taken: never moved into it).
bool rename_path(py::handle session, const std::string& from, const std::string& to);

}  // namespace velmora::spark
