#include "velmora/records.hpp"

#include "velmora/json.hpp"

namespace velmora {

spark::DataFrame records_frame(py::handle session, py::handle records) {
  // The text travels inside the query as a literal of a one-row frame, so reading it
  // starts no Python worker (a parallelized collection would).
  spark::DataFrame one_row = spark::range(session, 1).select({spark::lit(to_json(records)).alias("value")});
  return spark::read(session).json(one_row);
}

}  // namespace velmora
