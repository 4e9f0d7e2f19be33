// A list of configuration records as a DataFrame, one row per record.
#pragma once

#include <pybind11/pybind11.h>

#include "velmora/spark.hpp"

namespace velmora {
namespace py = pybind11;

// The records (a list of dicts) as one JSON text (velmora/json.hpp), carried as the
// single value of a one-row frame and read with spark.read.json without schema or
// options: one row per record, one column per key
// that occurs in any record (a key that is null everywhere is a string column). An
// empty list gives a frame without rows and without columns.
spark::DataFrame records_frame(py::handle session, py::handle records);

}  // namespace velmora
