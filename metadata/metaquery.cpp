// velmora.metaquery: Dbreader, the reader of a template's pending files, its expected
// row and column counts and its XML tag rows.
//
// Every method reports its own failures: it prints the failure's text and returns
// None, so a caller sees a failed read only as a missing result. A count read that
// finds no row is such a failure (None, never 0); a NULL count reads 0.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "proccall.hpp"
#include "velmora/errors.hpp"
#include "velmora/python.hpp"
#include "velmora/pyclass.hpp"

namespace py = pybind11;
using namespace velmora;
using namespace velmora::metadata;

namespace {

// PendingFileRecord
const std::vector<Field> kPendingFile = {
    {"Tracking_Id", "Tracking_Id", Getter::String},
    {"To_DL_Layer", "To_DL_Layer", Getter::String},
    {"FNT_Id", "FNT_Id", Getter::String},
    {"job_run_id", "job_run_id", Getter::String},
    {"File_Id", "FK_File_Id", Getter::String},
};

void init(py::object self, py::object dbcon) { self.attr("con") = std::move(dbcon); }

py::object fn_get_tags_xml(py::object self, py::object fnt_id) {
  return reported([&]() -> py::object {
    Call call(self.attr("con"), "dbo.sp_get_xmltags", {arg("@fntid", fnt_id)});
    call.execute();
    py::object rs = call.result_set();
    py::list tags;
    while (rs.attr("next")().cast<bool>()) tags.append(py::dict());
    call.close();
    return tags;
  });
}

py::object fn_get_files_for_dqf(py::object self, py::object fnt_id) {
  return reported([&]() -> py::object {
    const char* proc = "dbo.sp_get_files_for_dqf";
    std::vector<Param> params{arg("@fntid", fnt_id)};
    velmora::print("Statement is ", render_call(proc, params));
    return list_call(self.attr("con"), proc, params, kPendingFile);
  });
}

py::object fn_get_no_columns_new(py::object self, py::object fntid) {
  return reported([&]() -> py::object {
    return scalar_call(self.attr("con"), "dbo.sp_get_no_columns_new", {arg("@fntid", fntid)},
                       "Total_columns", Getter::Int);
  });
}

py::object fn_get_no_rows(py::object self, py::object Tracking_id, py::object fnt_id) {
  return reported([&]() -> py::object {
    const char* proc = "dbo.sp_get_no_rows";
    std::vector<Param> params{arg("@Tracking_Id", Tracking_id), arg("@fnt_id", fnt_id)};
    std::string rendered = render_call(proc, params);
    velmora::print("fn_get_no_rows query is ", rendered);
    Call call(self.attr("con"), proc, params);
    print_flag(call.execute());
    return last_value(call, "agg_row_cnt", Getter::Int, rendered);
  });
}

}  // namespace

PYBIND11_MODULE(metaquery, m) {
  m.doc() = "The reader of pending files and expected counts.";

  PyClass(m, "Dbreader",
          "Reads pending files and expected counts; every method prints a failure and "
          "returns None instead of raising.")
      .def("__init__", &init, py::arg("dbcon"))
      .def("fn_get_tags_xml", &fn_get_tags_xml, py::arg("fnt_id"),
           "One empty record per XML tag row of the template.")
      .def("fn_get_files_for_dqf", &fn_get_files_for_dqf, py::arg("fnt_id"),
           "The template's pending files, one record per file.")
      .def("fn_get_no_columns_new", &fn_get_no_columns_new, py::arg("fntid"),
           "The template's expected column count (the last row's).")
      .def("fn_get_no_rows", &fn_get_no_rows, py::arg("Tracking_id"), py::arg("fnt_id"),
           "The expected row count of the files of a group (tracking ids joined with '|').");
}
