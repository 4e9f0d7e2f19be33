#include "velmora/records.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_set>

#include "velmora/json.hpp"
#include "velmora/python.hpp"

namespace velmora {

namespace {

// Whether a struct type (a Java StructType), or one nested in it, names two fields
// alike when case is ignored: the JSON reader checks the names it infers, and such a
// list is left to it.
bool names_collide(const py::object& type) {
  std::string kind = type.attr("getClass")().attr("getSimpleName")().cast<std::string>();
  if (kind == "ArrayType") return names_collide(type.attr("elementType")());
  if (kind != "StructType") return false;
  py::object fields = type.attr("fields")();
  std::unordered_set<std::string> seen;
  for (auto field : fields) {
    std::string name = field.attr("name")().cast<std::string>();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!seen.insert(name).second) return true;
    if (names_collide(field.attr("dataType")())) return true;
  }
  return false;
}

// The frame as spark.read.json gives it for the text, its rows then kept in the query.
spark::DataFrame read_by_reader(py::handle session, const std::string& text) {
  // The text travels inside the query as a literal of a one-row frame, so reading it
  // starts no Python worker (a parallelized collection would).
  spark::DataFrame one_row = spark::range(session, 1).select({spark::lit(py::str(text)).alias("value")});
  py::object read = spark::read(session).json(one_row).py().attr("_jdf");
  return spark::local_frame(session, read.attr("collectAsList")(), read.attr("schema")());
}

}  // namespace

spark::DataFrame records_frame(py::handle session, py::handle records) {
  std::string text = to_json(records);
  bool all_objects = py::isinstance<py::list>(records) || py::isinstance<py::tuple>(records);
  if (all_objects) {
    for (auto record : records) all_objects = all_objects && py::isinstance<py::dict>(record);
  }
  if (!all_objects) return read_by_reader(session, text);
  if (py::len(records) == 0) {
    return spark::empty_frame(session, cached_attr("pyspark.sql.types", "StructType")());
  }
  // A list of objects is parsed on the driver, without a Spark job: the schema is
  // inferred from the text as the reader infers it (one field per key, in name order,
  // a key null everywhere as text) and the text parsed with it; the query of a frame of
  // local rows is evaluated while it is planned.
  spark::DataFrame one_text = spark::text_frame(session, "value", {text});
  spark::Col schema = spark::F("schema_of_json", spark::lit(py::str(text)));
  py::object parsed =
      one_text.select({spark::F("from_json", spark::col("value"), schema).alias("records")}).py().attr("_jdf");
  py::object element = parsed.attr("schema")().attr("apply")(0).attr("dataType")().attr("elementType")();
  if (element.attr("getClass")().attr("getSimpleName")().cast<std::string>() != "StructType" ||
      names_collide(element)) {
    return read_by_reader(session, text);
  }
  py::object rows = parsed.attr("collectAsList")().attr("get")(0).attr("getList")(0);
  return spark::local_frame(session, rows, element);
}

}  // namespace velmora
