// velmora.delimfeed: csvtxtdatareader, the reader of a template's landed csv and txt
// files.
//
// Every path of a call is read in one read of Spark's CSV source, with column types
// inferred from the values and quoted values that may hold the separator and line
// breaks. The template's settings decide the separator and the header line:
// - `delimiter`: a one-character text is the separator, the two characters "\t" (a
//   tab escape) mean the tab; anything else (no value, an empty or longer text) means
//   the comma;
// - `header`: a false flag (False, 0, an empty text) means the files have no header
//   line and their columns are named _c0, _c1, ...; a true flag, and a missing one
//   (None), mean the first line of each file names the columns.
//
// Loading the module loads velmora.toolbox (bound as `utilityfunction`), so the reader
// loads only where the lake utilities load.
#include <pybind11/pybind11.h>

#include <string>

#include "landed.hpp"
#include "velmora/pyclass.hpp"
#include "velmora/python.hpp"
#include "velmora/spark.hpp"

namespace py = pybind11;
using namespace velmora;
using spark::DataFrame;

namespace {

void init(py::object self, py::object header, py::object delimiter, py::object spark) {
  self.attr("header") = std::move(header);
  self.attr("delimiter") = std::move(delimiter);
  self.attr("spark") = std::move(spark);
}

// The separator that the template's delimiter setting names.
std::string separator(const py::object& delimiter) {
  if (py::isinstance<py::str>(delimiter)) {
    std::string text = delimiter.cast<std::string>();
    if (py::len(delimiter) == 1) return text;
    if (text == "\\t") return "\t";
  }
  return ",";
}

// Whether the files begin with a header line: a missing flag means they do.
bool has_header(const py::object& header) { return header.is_none() || intake::truthy(header); }

py::object fn_readcsv_txt(py::object self, py::object filepath) {
  py::list paths = intake::path_list(filepath, "filepath");
  bool header = has_header(self.attr("header"));
  velmora::print(header ? "true" : "false");
  velmora::print("filepath", filepath);

  DataFrame frame = spark::read(self.attr("spark"))
                        .format("csv")
                        .option("inferSchema", "true")
                        .option("header", header ? "true" : "false")
                        .option("multiline", "true")
                        .option("sep", separator(self.attr("delimiter")))
                        .load(paths);
  velmora::print("insder csvtxt");
  frame.py().attr("printSchema")();
  return frame.py();
}

}  // namespace

PYBIND11_MODULE(delimfeed, m) {
  m.doc() = "The reader of landed csv and txt files.";

  m.attr("utilityfunction") = py::module_::import("velmora.toolbox").attr("utilityfunction");

  PyClass(m, "csvtxtdatareader", "Reads a template's landed csv and txt files into one DataFrame.")
      .def("__init__", &init, py::arg("header"), py::arg("delimiter"), py::arg("spark"))
      .def("fn_readcsv_txt", &fn_readcsv_txt, py::arg("filepath"),
           "Reads one path or a list of paths in one CSV read (inferred types, quoted values "
           "over several lines, the template's separator and header line).");
}
