#include "velmora/records.hpp"

#include "velmora/json.hpp"

namespace velmora {

spark::DataFrame records_frame(py::handle session, py::handle records) {
  py::list one;
  one.append(py::str(to_json(records)));
  py::object rdd = session.attr("sparkContext").attr("parallelize")(one);
  return spark::DataFrame(session.attr("read").attr("json")(rdd));
}

}  // namespace velmora
