// Whether what was read from a group's landed files fits the template at all: a file
// read with another separator, row tag or reader than it was written with gives no
// column of the template (one column named after a whole header line, or no row), and
// would otherwise be loaded as a success with nothing in it. Both intakes refuse such a
// group before anything of it is reported or stored, naming its files, what was read
// and what the template expects.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "velmora/spark.hpp"

namespace velmora::intake {
namespace py = pybind11;

// Fails with ValueError when `expected` (the template's expected column names) is not
// empty, `read` (the frame a reader returned from `paths`) has columns, and none of
// them is an expected column (letter case ignored, as Spark matches names). The text
// names the template, the files, the columns read and the expected ones.
void fail_on_foreign_columns(const spark::DataFrame& read, const py::list& expected,
                             const py::object& fnt_id, const py::list& paths,
                             const std::string& file_type);

// `read` (the frame a reader returned from a group's files) with a null text column for
// every name of `expected` (the template's column names) that none of its columns bears
// (letter case ignored, as Spark matches names), after its own columns in the order of
// `expected`: a field that no record of the group holds (an XML element, a JSON key, a
// parquet column, a column of a csv header) is then a column of nulls, as it is when
// only some records lack it, so the rules and the load see the template's columns. For
// readers whose files name their fields; a read by position has no names to match.
spark::DataFrame with_template_columns(const spark::DataFrame& read, const py::list& expected);

// The line an intake prints for a group read into `read_columns` from `files` pending
// files (a pending folder is one) when some of `expected` (the template's column names)
// is none of them, letter case ignored: those template columns, which
// with_template_columns makes columns of nulls, and the columns read that the template
// does not name (a csv header's names, JSON keys, XML elements, parquet columns), so a
// misspelled name is seen in the job's output. Nothing when every template column is
// read. Not for a read by position, whose column names are not the files'.
std::optional<std::string> unheld_columns_line(const std::vector<std::string>& read_columns,
                                               const py::list& expected, const py::object& fnt_id,
                                               std::size_t files);

// For the XML files of `paths` that gave no row: fails with ValueError naming the first
// one whose root element holds an element while no element of the file's start bears
// `row_tag` (the rows are under another tag). A file holding its root alone (or nothing
// but a declaration) is an empty file and passes; so does a compressed file, whose text
// is not looked into. A folder is checked as its files (landed_files), each named under
// the folder's path. `with_rows` names (as the rows' Source_file does) the files that
// gave rows; each other file's first bytes are read on the driver, never parsed by an
// XML parser (no entity of the file is resolved).
void fail_on_xml_without_row_tag(py::handle session, const py::list& paths,
                                 const std::vector<std::string>& with_rows, const py::object& row_tag,
                                 const py::list& expected, const py::object& fnt_id);

// The text columns of the template's Silver table (the table the loader writes, named by
// `deltalake_configs` DbName and TabelName), by their names in the table; none when the
// settings name no table or the table does not exist (nothing is loaded then). A reader
// that types columns from their values reads these as text, so a value lands in them
// with the characters it landed with (a post code 01067 keeps its leading zero).
py::list silver_text_columns(py::handle session, const py::object& deltalake_configs);

// Hands `silver_text_columns` of the template (its `config_dict` `config`) to the readers
// of an intake `self` that type columns from their values (csv_obj, xml_obj), as their
// attribute `text_columns`; and the template's expected columns to its csv/txt reader, as
// its attribute `template_columns`.
void give_readers_text_columns(const py::object& self, const py::object& config);

}  // namespace velmora::intake
