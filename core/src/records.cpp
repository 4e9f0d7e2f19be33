#include "velmora/records.hpp"

#include "velmora/json.hpp"

namespace velmora {

spark::DataFrame records_frame(py::handle session, py::handle records) {
  // The text travels inside the query as a literal of a one-row frame, so reading it
  // starts no Python worker (a parallelized collection would).
  spark::DataFrame one_row = spark::range(session, 1).select({spark::lit(to_json(records)).alias("value")});
  py::object read = spark::read(session).json(one_row).py().attr("_jdf");
  // The rows read are kept in the query itself (a local relation): the frames are
  // small and queried many times, and a query of local rows runs on the driver
  // without a Spark job.
  py::object local = session.attr("_jsparkSession").attr("createDataFrame")(read.attr("collectAsList")(),
                                                                             read.attr("schema")());
  return spark::DataFrame(cached_attr("pyspark.sql.classic.dataframe", "DataFrame")(local, session));
}

}  // namespace velmora
