// What the format readers of the landed-file intake share: the path lists they take,
// the split of event capture files into envelope texts, and the check that names a
// landed file that does not parse.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "velmora/spark.hpp"

namespace velmora::intake {
namespace py = pybind11;

// The 19 characters that begin an event envelope of a capture file, and the marker
// (CR LF and the prefix) at which a capture file is cut into envelopes.
inline constexpr std::string_view kEnvelopePrefix = "{\"EnqueuedTimeUtc\":";
inline constexpr std::string_view kEnvelopeMarker = "\r\n{\"EnqueuedTimeUtc\":";

// The column Spark's JSON and XML sources add for a record that does not parse.
inline constexpr std::string_view kCorruptRecord = "_corrupt_record";

// The paths a read method was given: one path text, or a list or tuple of path texts,
// as a new list of texts. TypeError naming `what` for anything else.
py::list path_list(py::handle filepath, std::string_view what);

// `path` with every "/dbfs/" replaced by "/": the local-mount form of a lake file
// becomes the path by which Spark reads it.
std::string without_mount(std::string path);
py::list without_mount(const py::list& paths);

// A path list as one readable text for messages: the paths joined with ", ".
std::string paths_text(const py::list& paths);

// Python's truth value of `value` (None, False, 0 and empty texts are false).
bool truthy(py::handle value);

// The envelope texts of the capture files at `paths`, one row per envelope in the
// column "value". Each file is read whole as one text and cut at every envelope
// marker; every piece after the first gets the envelope prefix back and the marker's
// CR LF is dropped. Pieces that hold only white space are left out (the JSON reader
// reads no record from them). The cut runs in Spark's JVM, and each row still comes
// from the file scan, so input_file_name() names the file of every envelope.
spark::DataFrame capture_envelopes(py::handle session, const py::list& paths);

// The envelopes parsed as JSON records: one column per envelope field, the schema
// inferred from all envelopes as the JSON reader infers it. Envelopes that do not
// parse fail the call (see fail_on_malformed).
spark::DataFrame parse_envelopes(py::handle session, const spark::DataFrame& envelopes,
                                 std::string_view what);

// When `df` (a frame read from landed files) has the column for records that do not
// parse, finds the files those records came from and raises ValueError naming them
// and `what`. A frame without that column passes without any Spark job.
void fail_on_malformed(const spark::DataFrame& df, std::string_view what);

// True when `df` has a column named `name`, letter case ignored (as Spark resolves).
bool has_column(const spark::DataFrame& df, std::string_view name);

// The path of the landed file that a row was read from, as the file is named in the
// lake: input_file_name() without "dbfs:" and with the URI escapes undone (Spark
// reports the file as a URI: a blank as %20, "%" as %25, "#" as %23, ...), so that it
// equals the pending path for every file name. A "+" stays a "+".
spark::Col landed_file_path();
// The same path for the rows of `read`: when no file of the read has a URI escape or a
// "+" in its URI, undoing the escapes changes nothing, and the path is taken without
// decoding every row's URI.
spark::Col landed_file_path(const spark::DataFrame& read);

// `path` as a literal path for Spark's readers: the characters that make a path a glob
// pattern ({}[]*?\) are escaped, so the path names only the one file.
std::string literal_path(std::string_view path);

// ---------------------------------------------------------------- the two intakes

// What both intakes bind as attributes of their module `m` (so a notebook or a test
// may put another class in their place): Python's json module and the classes of the
// five format readers (csvtxtdatareader, jsonreader, xmldatareader, parquetreader,
// json2reader).
void bind_format_readers(py::module_& m);

// What both intakes keep of their arguments and of the template's configuration
// `config` (whose file settings are `frc`), as attributes of `self` (which already has
// "spark"): mov, job_run_id (the tracking id), ref_tracking_ids, header, delimiter,
// schema, IOTFlag, sc, schema_df (the schema's records as a DataFrame), xmlroottag,
// xmldetailstag and list_of_files.
void keep_intake_arguments(const py::object& self, const py::object& config, const py::object& frc,
                           py::object tracking_id, py::object ref_tracking_ids,
                           py::object list_of_files, py::object IOTFlag, py::object mvfl);

// The Expected_Columnname of every "column" record of an intake's schema_df, in order.
py::list expected_column_names(const py::object& schema_df);

// Gives an intake `self` its five format readers, made from the reader classes of its
// module `module_name` with the intake's attributes (header, delimiter, spark,
// schema_df, IOTFlag, sc, xmlroottag, xmldetailstag, File_Schema, fnt_id): csv_obj,
// json_obj, json_obj2, xml_obj, parquet_obj, and function_mapper, the record-JSON
// readers by name (jsondata_32, jsondata_55, jsondata_96).
void attach_format_readers(const py::object& self, const char* module_name);

// fn_readFiles of both intakes: prints "None", then runs the intake's fn_masterdata.
py::object read_files(py::object self);

}  // namespace velmora::intake
