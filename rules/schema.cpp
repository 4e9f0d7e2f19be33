// The Spark schema of a template's expected columns, from its column rules: the
// configured columns in order, then the corrupt-record field and the lineage columns.
#include <pybind11/pybind11.h>

#include <string>

#include "rules.hpp"
#include "support.hpp"
#include "velmora/errors.hpp"
#include "velmora/imports.hpp"

namespace velmora::rules {

using spark::col;
using spark::lit;

namespace {

// Goes through the module cache, so building a field for each configured column does not import
// the Spark types afresh.
py::handle types() { return cached_module("pyspark.sql.types"); }

// Compares exactly and with case, so "int" is found in a list holding it while "INT" or "int " is
// not.
bool one_of(const std::string& s, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (s == n) return true;
  }
  return false;
}

// Python's int() of a configured precision or scale, with an error that names it.
py::object whole(const py::object& name, const char* what, const py::object& value) {
  try {
    // int() takes 10, "10" and " 10 ", and cuts 2.9 down to 2, but it raises on None and on "2.5";
    // both end in the ValueError below, which names the column.
    return cached_attr("builtins", "int")(value);
  } catch (py::error_already_set&) {
    throw py::value_error("column " + py::repr(name).cast<std::string>() + ": " + what + " " +
                          shown_value(value) + " is not a whole number");
  }
}

py::object text_field(const char* name) {
  return types().attr("StructField")(name, types().attr("StringType")(), true);
}

}  // namespace

// Picks the Spark type by the configured type name and wraps it in a StructField. The length is
// printed but plays no part in the type. For example, "decimal" with precision "10" and scale "2"
// gives DecimalType(10, 2).
py::object fn_map_dtype(py::object self, py::object name, py::object dtype, py::object nullable,
                        py::object length, py::object scale, py::object precision) {
  (void)self;
  velmora::print("name,dtype,nullable,length,scale,precision", name, dtype, nullable, length, scale, precision);
  py::object type;
  if (py::isinstance<py::str>(dtype)) {
    std::string d = dtype.cast<std::string>();
    if (one_of(d, {"string", "UUID", "varchar", "nvarchar", "char"})) {
      type = types().attr("StringType")();
    } else if (one_of(d, {"int", "bigint", "short"})) {
      // All three integer names widen to the 64-bit type, so a "short" column also holds values
      // beyond 16 bits.
      type = types().attr("LongType")();
    } else if (one_of(d, {"decimal", "float"})) {
      py::object p = whole(name, "precision", precision);
      py::object s = whole(name, "scale", scale);
      type = types().attr("DecimalType")(p, s);
    } else if (one_of(d, {"timestamp", "datetime", "date"})) {
      // Dates and times stay text, so this schema does not itself parse them or settle their
      // format.
      type = types().attr("StringType")();
    } else if (one_of(d, {"bit", "boolean"})) {
      type = types().attr("BooleanType")();
    }
  }
  // The type is still empty here when the name matched no group or was not a string at all, None
  // included.
  if (!type) {
    throw py::value_error("column " + py::repr(name).cast<std::string>() + ": data type " +
                          shown_value(dtype) +
                          " is not one of string, UUID, varchar, nvarchar, char, int, bigint, short, "
                          "decimal, float, timestamp, datetime, date, bit, boolean");
  }
  // Just the texts "1" and "0" set the flag; other values, the integer 1 among them, leave it
  // None.
  py::object null_flag = py::none();
  if (py::isinstance<py::str>(nullable)) {
    std::string n = nullable.cast<std::string>();
    if (n == "1") null_flag = py::bool_(true);
    if (n == "0") null_flag = py::bool_(false);
  }
  return types().attr("StructField")(name, type, null_flag);
}

py::list fn_consolidateSchema(py::object self, py::object df) {
  py::list rows = df.attr("collect")();
  py::list fields;
  // Looked up on the Python object, so an override of the method there is honoured.
  py::object map_dtype = self.attr("fn_map_dtype");
  for (auto row : rows) {
    auto get = [&](const char* key) { return row.attr("__getitem__")(key); };
    fields.append(map_dtype(get("Expected_Columnname"), get("Expected_Datatype"), get("Is_Nullable"),
                            get("Expected_Length"), get("Expected_Scale"), get("Expected_Precision")));
  }
  // Spark's default name for the field that receives the raw text of a malformed record in
  // permissive mode. It has to be a nullable string. These three fields are added even when no
  // column is configured.
  fields.append(text_field("_corrupt_record"));
  fields.append(text_field("Source_file"));
  fields.append(text_field("Tracking_Id"));
  velmora::print("list of schema is", fields);
  return fields;
}

// Keeps the schema_df rows whose operation is "column"; a null operation compares as null and is
// dropped too.
py::object fn_constructStruct(py::object self) {
  DataFrame schema_df(self.attr("schema_df"));
  py::object columns = schema_df.where(col("operation") == lit("column")).py();
  py::list fields = self.attr("fn_consolidateSchema")(columns);
  velmora::print("filanlist---", fields);
  py::object result = types().attr("StructType")(fields);
  velmora::print("schem in json", result.attr("json")());
  return result;
}

}  // namespace velmora::rules
