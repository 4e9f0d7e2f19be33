// A list of configuration records as a DataFrame, one row per record.
#pragma once

#include <pybind11/pybind11.h>

#include "velmora/spark.hpp"

namespace velmora {
namespace py = pybind11;

// The records (a list of dicts) as one JSON text (velmora/json.hpp), as spark.read.json
// reads that text without schema or options: one row per record, one column per key
// that occurs in any record, in name order (a key that is null everywhere is a string
// column). An empty list gives a frame without rows and without columns. The rows are
// held in the query (a local relation); a list of dicts is parsed without a Spark job.
spark::DataFrame records_frame(py::handle session, py::handle records);

}  // namespace velmora
