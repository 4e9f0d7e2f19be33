// The methods of AttributeValidator, the rule engine of one template.
//
// Every rule takes the batch and the column list of its rule record and returns a
// RuleFailureMap: a dict from a column name (or a fixed key for a rule that judges
// whole rows) to the list of the `id` values of the rows that fail there, holding
// only keys with at least one id.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora::rules {
namespace py = pybind11;

// Key of the data-type rule's failures and of the unique-row rule's failures.
inline constexpr const char* kDatatypeKey = "datatypefailed";
inline constexpr const char* kUniqueKey = "check_unique_column_values";

// Set-up and orchestration (rulegate.cpp).
void init(py::object self, py::object config, py::object temp_file_name, py::object temp_file_path,
          py::object spark, py::object job_run_id);
py::tuple fn_getattributesValidation(py::object self, py::object data);

// Rules on single columns (column_rules.cpp).
py::dict fn_filternulls(py::object self, py::object flattened_df, py::object strings);
py::dict fn_checklength(py::object self, py::object data, py::object strings);
py::dict fn_check_date_time_format(py::object self, py::object data, py::object strings);
py::dict fn_checkregex(py::object self, py::object data, py::object strings);
py::dict fn_check_column_value_length(py::object self, py::object data, py::object strings);
py::dict fn_check_column_values(py::object self, py::object data, py::object strings);
py::dict fn_checkcolumnsum(py::object self, py::object data, py::object strings);
py::dict fn_checkcolumn_value_range(py::object self, py::object data, py::object strings);

// Rules on whole rows (row_rules.cpp).
py::dict fn_validate_schema_precision_Scale(py::object self, py::object data, py::object strings);
py::dict fn_check_unique_column_values(py::object self, py::object data, py::object strings);
py::object fn_write_to_temp_path(py::object self, py::object data);

// The Spark schema of the expected columns (schema.cpp).
py::object fn_map_dtype(py::object self, py::object name, py::object dtype, py::object nullable,
                        py::object length, py::object scale, py::object precision);
py::list fn_consolidateSchema(py::object self, py::object df);
py::object fn_constructStruct(py::object self);

}  // namespace velmora::rules
