#include "velmora/records.hpp"

#include "velmora/json.hpp"

namespace velmora {

spark::DataFrame records_frame(py::handle session, py::handle records) {
  // The text travels inside the query as a literal of a one-row frame, so reading it
  // starts no Python worker (a parallelized collection would).
  spark::DataFrame one_row = spark::range(session, 1).select({spark::lit(to_json(records)).alias("value")});
  py::object read = spark::read(session).json(one_row).py().attr("_jdf");
  // The rows read are kept in the query itself: the frames are small and queried many
  // times, and a query of local rows runs on the driver without a Spark job.
  return spark::local_frame(session, read.attr("collectAsList")(), read.attr("schema")());
}

}  // namespace velmora
