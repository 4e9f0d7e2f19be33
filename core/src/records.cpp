#include "velmora/records.hpp"

#include "velmora/json.hpp"

namespace velmora {

spark::DataFrame records_frame(py::handle session, py::handle records) {
  // The text travels inside the query as a literal of a one-row frame, so reading it
  // starts no Python worker (a parallelized collection would).
  py::object one_row =
      session.attr("range")(1).attr("select")(spark::lit(py::str(to_json(records))).alias("value").py());
  return spark::DataFrame(session.attr("read").attr("json")(one_row));
}

}  // namespace velmora
