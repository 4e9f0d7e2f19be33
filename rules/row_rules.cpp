// Rules that judge whole rows: the data-type probe (a row must come back intact
// from a csv copy of the batch) and the unique-row rule.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "rules.hpp"
#include "support.hpp"
#include "velmora/python.hpp"

namespace velmora::rules {

using spark::col;
using spark::lit;

namespace {

constexpr const char* kCorruptRecord = "_corrupt_record";
constexpr const char* kSequenceColumn = "Sequence within Line";

// temp_file_path + "/" + temp_file_name. The folder is overwritten (and, by the
// data-type rule, removed), so the name must be one plain folder name: an empty name
// or one that climbs or descends would put the whole cache area at stake.
std::string probe_location(const py::object& self) {
  py::object path = self.attr("temp_file_path");
  py::object name = self.attr("temp_file_name");
  if (!py::isinstance<py::str>(path) || path.cast<std::string>().empty()) {
    throw py::value_error("temp_file_path must be a non-empty text, got " +
                          py::repr(path).cast<std::string>());
  }
  if (!py::isinstance<py::str>(name)) {
    throw py::value_error("temp_file_name must be a text, got " + py::repr(name).cast<std::string>());
  }
  std::string n = name.cast<std::string>();
  if (n.empty() || n == "." || n == ".." || n.find_first_of("/\\") != std::string::npos) {
    throw py::value_error("temp_file_name must name one folder (no '/', '\\\\', '.' or '..'), got " +
                          py::repr(name).cast<std::string>());
  }
  return path.cast<std::string>() + "/" + n;
}

// Removes the probe folder when the rule is done with it, also when it fails: the
// folder holds an unmasked copy of the batch.
class ProbeFolder {
 public:
  ProbeFolder(py::object session, std::string location)
      : session_(std::move(session)), location_(std::move(location)) {}
  ~ProbeFolder() {
    try {
      remove_folder(session_, location_);
    } catch (py::error_already_set& e) {
      velmora::print("could not remove the probe folder", location_, e.what());
    } catch (...) {
    }
  }
  ProbeFolder(const ProbeFolder&) = delete;
  ProbeFolder& operator=(const ProbeFolder&) = delete;

 private:
  py::object session_;
  std::string location_;
};

// `data` without the column named exactly "Sequence within Line" (case counts).
py::object without_sequence_column(const py::object& data) {
  DataFrame frame(data);
  std::vector<Col> kept;
  bool dropped = false;
  for (const auto& name : frame.columns()) {
    if (name == kSequenceColumn) {
      dropped = true;
      continue;
    }
    kept.push_back(spark::quoted_col(name));
  }
  return dropped ? frame.select(kept).py() : data;
}

}  // namespace

py::object fn_write_to_temp_path(py::object self, py::object data) {
  std::string location = probe_location(self);
  DataFrame(data).write().format("csv").mode("overwrite").option("header", "true").save(location);
  py::object schema = data.attr("schema");
  velmora::print("data schema--------", schema);
  py::handle types = cached_module("pyspark.sql.types");
  py::list fields;  // a new list: the rows' own schema stays as it is
  for (auto field : schema.attr("fields")) fields.append(field);
  fields.append(types.attr("StructField")(kCorruptRecord, types.attr("StringType")(), true));
  py::object readback = types.attr("StructType")(fields);
  velmora::print("schema====", readback);
  return readback;
}

py::dict fn_validate_schema_precision_Scale(py::object self, py::object data, py::object strings) {
  (void)strings;  // the rule judges whole rows
  py::object session = self.attr("spark");
  py::object fnt_id = self.attr("fnt_id");
  bool template_32 = py::isinstance<py::str>(fnt_id) && fnt_id.cast<std::string>() == "32";
  py::object rows = template_32 ? without_sequence_column(data) : data;

  std::string location = probe_location(self);
  ProbeFolder probe(session, location);
  py::object schema = self.attr("fn_write_to_temp_path")(rows);
  velmora::print("temp path is", location);
  py::object plain =
      spark::read(session).schema(schema).option("header", true).format("csv").load(location).py();
  velmora::print("plain data is", plain);
  velmora::print("plain schema is", plain.attr("schema"));
  velmora::print("file name", location);
  // Read back record by record: every record, also one whose quoted value spans
  // lines, keeps its own fields and id. (Read line by line, the pieces of such a
  // record misread their fields, the id among them, and a tail piece can even pass
  // as a whole row under the broken row's id.) A record fails when it does not
  // parse or when a text of it holds a line break, that is when it spans lines.
  DataFrame readback = spark::read(session)
                           .schema(schema)
                           .option("mode", "PERMISSIVE")
                           .option("header", true)
                           .option("multiLine", true)
                           .format("csv")
                           .load(location);
  velmora::print("DATA IN DATTPE");
  velmora::print("FINAL DATA");
  Col whole = col(kCorruptRecord).is_null();
  for (auto field : schema.attr("fields")) {
    std::string name = py::str(field.attr("name")).cast<std::string>();
    if (name == kCorruptRecord || !is_text_type(field.attr("dataType").attr("typeName")().cast<std::string>())) {
      continue;
    }
    whole = whole && !F("coalesce", F("rlike", spark::quoted_col(name), lit("[\\r\\n]")), lit(false));
  }
  DataFrame checked =
      readback.with_column("Datatype_success", spark::when(whole, lit(true)).otherwise(lit(false)));

  // Failing rows are the rows of the batch without a whole record in the copy, so
  // every id reported is the id of a row of the batch.
  DataFrame intact = checked.where(col("Datatype_success")).select({col("id").alias("id")});
  DataFrame batch_ids(DataFrame(data).select({col("id").alias("id")}));
  py::list failing;
  long long total = 0;
  {
    // Every field must be parsed to tell whole records from broken ones; Spark
    // would otherwise parse only the fields a query needs.
    ScopedConf all_fields(session, "spark.sql.csv.parser.columnPruning.enabled", "false");
    LenientTimeParsing lenient(session);
    std::vector<py::list> ids = failing_ids(batch_ids.join(intact, "id", "left_anti"), {lit(true)});
    failing = ids[0];
    total = batch_ids.count();
  }
  // The rows are not masked yet: only their number is shown.
  velmora::print("passing rows", total - static_cast<long long>(py::len(failing)));

  py::dict result;
  if (!failing.empty()) result[kDatatypeKey] = failing;
  return result;
}

py::dict fn_check_unique_column_values(py::object self, py::object data, py::object strings) {
  (void)self;
  (void)strings;  // the rule judges whole rows
  // Rows are compared in every column but the row key, which differs in every row.
  std::vector<Col> compared;
  for (const auto& name : DataFrame(data).columns()) {
    std::string lower = name;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower != "id") compared.push_back(spark::quoted_col(name));
  }
  // The first copy of a row (lowest id) passes; the later copies fail.
  spark::Window window = spark::Window::partition_by(compared).order_by({col("id")});
  Col copy_number = F("row_number").over(window);
  std::vector<py::list> ids = failing_ids(DataFrame(data), {copy_number > lit(py::int_(1))});
  py::dict result;
  if (!ids[0].empty()) result[kUniqueKey] = ids[0];
  return result;
}

}  // namespace velmora::rules
