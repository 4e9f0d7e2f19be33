// Rules that judge whole rows: the data-type probe (a row must come back intact
// from a csv copy of the batch) and the unique-row rule.
#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

#include "plans.hpp"
#include "rules.hpp"
#include "support.hpp"
#include "velmora/errors.hpp"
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
    throw py::value_error("temp_file_path must be a non-empty text, got " + shown_value(path));
  }
  if (!py::isinstance<py::str>(name)) {
    throw py::value_error("temp_file_name must be a text, got " + shown_value(name));
  }
  std::string n = name.cast<std::string>();
  if (n.empty() || n == "." || n == ".." || n.find_first_of("/\\") != std::string::npos) {
    throw py::value_error("temp_file_name must name one folder (no '/', '\\\\', '.' or '..'), got " +
                          shown_value(name));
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

// ---------------------------------------------------------------- probes of dead runs
//
// A run whose driver is killed during the data-type rule leaves its probe folder, an
// unmasked copy of the batch, behind. Each probe therefore has an owner record beside
// it in the cache area ("_velmora_probe_owner.<probe folder>": the Spark application
// and the template), written before the probe and removed after it. The next
// data-type rule of the same template removes the probes whose run is no longer
// live: those of another application (on the workspace a cluster runs one Spark
// application, so a killed driver's application never comes back), and those of this
// application that no rule of this process is working on. A folder without an owner
// record is left alone.

constexpr const char* kOwnerPrefix = "_velmora_probe_owner.";

// The probe locations that a data-type rule of this process is working on.
py::handle live_probes() { return cached_attr("velmora.rulegate", "_live_probes"); }

struct LakeFile {
  py::object fs;
  py::object path;
};

LakeFile lake_file(const py::object& session, const std::string& location) {
  py::object path = spark::jvm_class(session, "org.apache.hadoop.fs.Path")(location);
  py::object conf = session.attr("sparkContext").attr("_jsc").attr("hadoopConfiguration")();
  return LakeFile{path.attr("getFileSystem")(conf), path};
}

bool plain_folder_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

std::string text_of(const py::object& value) { return py::str(value).cast<std::string>(); }

// Removes the probe folders (and owner records) of dead runs of `template_id` in the
// cache area `cache`, except the probe `own`. A failure to remove one is printed and
// leaves it for a later run: it never ends this one.
void remove_dead_probes(const py::object& session, const std::string& cache, const std::string& own,
                        const std::string& template_id) {
  LakeFile dir = lake_file(session, cache);
  if (!dir.fs.attr("exists")(dir.path).cast<bool>()) return;
  std::string application = text_of(session.attr("sparkContext").attr("applicationId"));
  for (auto status : dir.fs.attr("listStatus")(dir.path)) {
    std::string name = text_of(status.attr("getPath")().attr("getName")());
    if (name.rfind(kOwnerPrefix, 0) != 0) continue;
    std::string probe = name.substr(std::char_traits<char>::length(kOwnerPrefix));
    if (probe == own || !plain_folder_name(probe)) continue;
    std::string location = cache + "/" + probe;
    try {
      py::object record_path = status.attr("getPath")();
      py::object stream = dir.fs.attr("open")(record_path);
      py::object text = spark::jvm_class(session, "org.apache.commons.io.IOUtils").attr("toByteArray")(stream);
      stream.attr("close")();
      py::object owner = cached_attr("json", "loads")(text);
      if (!py::isinstance<py::dict>(owner) || text_of(owner.attr("get")("template")) != template_id) continue;
      bool same_application = text_of(owner.attr("get")("application")) == application;
      if (same_application && live_probes().attr("__contains__")(location).cast<bool>()) continue;
      remove_folder(session, location);
      dir.fs.attr("delete")(record_path, false);
    } catch (py::error_already_set& e) {
      velmora::print("could not remove the probe folder", location, e.what());
    }
  }
}

// The owner record of this rule's probe, for as long as the object lives; it first
// removes the probes of dead runs of the same template.
class ProbeOwner {
 public:
  ProbeOwner(const py::object& self, py::object session, std::string location)
      : session_(std::move(session)), location_(std::move(location)) {
    std::string cache = text_of(self.attr("temp_file_path"));
    std::string name = text_of(self.attr("temp_file_name"));
    std::string template_id = text_of(self.attr("fnt_id"));
    remove_dead_probes(session_, cache, name, template_id);
    py::dict owner;
    owner["application"] = session_.attr("sparkContext").attr("applicationId");
    owner["template"] = py::str(template_id);
    live_probes().attr("add")(location_);
    try {
      LakeFile record = lake_file(session_, cache + "/" + kOwnerPrefix + name);
      py::object out = record.fs.attr("create")(record.path, true);
      out.attr("write")(py::bytearray(cached_attr("json", "dumps")(owner).cast<std::string>()));
      out.attr("close")();
      record_ = record;
    } catch (...) {
      live_probes().attr("discard")(location_);
      throw;
    }
  }
  ~ProbeOwner() {
    try {
      if (record_.fs) record_.fs.attr("delete")(record_.path, false);
    } catch (py::error_already_set& e) {
      velmora::print("could not remove the probe owner record of", location_, e.what());
    } catch (...) {
    }
    try {
      live_probes().attr("discard")(location_);
    } catch (...) {
    }
  }
  ProbeOwner(const ProbeOwner&) = delete;
  ProbeOwner& operator=(const ProbeOwner&) = delete;

 private:
  py::object session_;
  std::string location_;
  LakeFile record_;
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

// The rows the data-type rule copies: the batch, without the sequence column for
// template "32".
py::object copied_rows(const py::object& self, const py::object& data) {
  py::object fnt_id = self.attr("fnt_id");
  bool template_32 = py::isinstance<py::str>(fnt_id) && fnt_id.cast<std::string>() == "32";
  return template_32 ? without_sequence_column(data) : data;
}

}  // namespace

// The schema with which a csv copy of `data` is read back: `data`'s own fields, in
// order, then the corrupt-record field.
py::object readback_schema(const py::object& data) {
  py::handle types = cached_module("pyspark.sql.types");
  py::list fields;  // a new list: the rows' own schema stays as it is
  for (auto field : data.attr("schema").attr("fields")) fields.append(field);
  fields.append(types.attr("StructField")(kCorruptRecord, types.attr("StringType")(), true));
  return types.attr("StructType")(fields);
}

py::object fn_write_to_temp_path(py::object self, py::object data) {
  std::string location = probe_location(self);
  DataFrame(data).write().format("csv").mode("overwrite").option("header", "true").save(location);
  velmora::print("data schema--------", data.attr("schema"));
  py::object readback = readback_schema(data);
  velmora::print("schema====", readback);
  return readback;
}

namespace {

// Whether the rows' copy can be judged row by row, each row's csv text parsed back
// on its own: every column of a type that Spark's csv writer and reader both hold as
// one value, no column name with a line break, a quote or a backslash (the header
// line of a copy is one record), and every field of the read-back schema found by its
// name alone (no two names alike but for letter case, none named as the corrupt-record
// field).
bool judged_row_by_row(const py::object& rows) {
  static const char* const kFlat[] = {"string", "varchar", "char", "boolean", "byte", "short",
                                      "integer", "long", "float", "double", "decimal", "date",
                                      "timestamp", "timestamp_ntz"};
  std::vector<std::string> seen{kCorruptRecord};
  for (auto field : rows.attr("schema").attr("fields")) {
    std::string name = py::str(field.attr("name")).cast<std::string>();
    if (name.find_first_of("\r\n\"\\") != std::string::npos) return false;
    if (spark::find_column(seen, name)) return false;
    seen.push_back(name);
    std::string type = field.attr("dataType").attr("typeName")().cast<std::string>();
    bool flat = false;
    for (const char* t : kFlat) flat = flat || type == t;
    if (!flat) return false;
  }
  return true;
}

// The read-back schema's fields, all nullable, as a file reader gives them.
py::object nullable_schema(const py::object& schema) {
  py::handle types = cached_module("pyspark.sql.types");
  py::list fields;
  for (auto field : schema.attr("fields")) {
    fields.append(types.attr("StructField")(field.attr("name"), field.attr("dataType"), true,
                                            field.attr("metadata")));
  }
  return types.attr("StructType")(fields);
}

// Whether one of `texts` holds a match of `pattern` (false when none does or all are
// null): the texts are joined, nulls left out, and searched once.
Col any_text_matches(const py::list& texts, const char* pattern) {
  Col joined(cached_module("pyspark.sql.functions").attr("concat_ws")("", *texts));
  return F("coalesce", F("rlike", joined, lit(pattern)), lit(false));
}

// A record is whole when it parsed and no text of it holds a line break, that is when
// it did not span lines in the copy.
Col whole_record(const py::object& schema, const std::function<Col(const std::string&)>& field) {
  py::list texts;
  for (auto f : schema.attr("fields")) {
    std::string name = py::str(f.attr("name")).cast<std::string>();
    if (name == kCorruptRecord || !is_text_type(f.attr("dataType").attr("typeName")().cast<std::string>())) {
      continue;
    }
    texts.append(field(name).py());
  }
  Col whole = field(kCorruptRecord).is_null();
  if (texts.empty()) return whole;
  return whole && !any_text_matches(texts, "[\\r\\n]");
}

// The ids of the batch's rows without a whole record among `intact` (read-back ids),
// and the number of passing rows; printed as the rule prints them.
py::list ids_without_whole_record(const py::object& session, const py::object& data, const DataFrame& intact) {
  DataFrame batch_ids(DataFrame(data).select({col("id").alias("id")}));
  py::list failing;
  long long total = 0;
  {
    // Every field must be parsed to tell whole records from broken ones; Spark
    // would otherwise parse only the fields a query needs.
    ScopedConf all_fields(session, "spark.sql.csv.parser.columnPruning.enabled", "false");
    ScopedConf all_expression_fields(session, "spark.sql.optimizer.enableCsvExpressionOptimization", "false");
    LenientTimeParsing lenient(session);
    std::vector<py::list> ids = failing_ids(batch_ids.join(intact, "id", "left_anti"), {lit(true)});
    failing = ids[0];
    total = batch_ids.count();
  }
  // The rows are not masked yet: only their number is shown.
  velmora::print("passing rows", total - static_cast<long long>(py::len(failing)));
  return failing;
}

// The file copy: the rows written to the probe folder and read back record by record.
py::list probe_by_file(const py::object& self, const py::object& session, const py::object& data,
                       const py::object& rows, const std::string& location) {
  ProbeOwner owner(self, session, location);  // removed after the probe folder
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
  // as a whole row under the broken row's id.)
  DataFrame readback = spark::read(session)
                           .schema(schema)
                           .option("mode", "PERMISSIVE")
                           .option("header", true)
                           .option("multiLine", true)
                           .format("csv")
                           .load(location);
  velmora::print("DATA IN DATTPE");
  velmora::print("FINAL DATA");
  Col whole = whole_record(schema, [](const std::string& name) {
    return name == kCorruptRecord ? col(kCorruptRecord) : spark::quoted_col(name);
  });
  DataFrame checked =
      readback.with_column("Datatype_success", spark::when(whole, lit(true)).otherwise(lit(false)));
  DataFrame intact = checked.where(col("Datatype_success")).select({col("id").alias("id")});
  return ids_without_whole_record(session, data, intact);
}

// The same verdicts without a copy: each row's csv text, as the writer writes it, is
// parsed back by the same reader on its own. A record of the copy is exactly its
// row's text (the writer quotes every value holding a line break, a quote or the
// delimiter and escapes quotes and escapes), so it parses alike in the file and alone.
py::list probe_by_row_text(const py::object& session, const py::object& data, const RowTextPlan& plan) {
  plan.prepare();
  play(plan.before);
  // The parsed record is a generated column, so each row is parsed once.
  // A row passes when a whole record carries its id: mostly its own record, which
  // parsed back whole and with the row's id; a row without that can still pass by
  // another row's record carrying its id (ids that repeat or change in the copy), which
  // is looked up for those few rows only.
  Col record = col("__record");
  Col whole = plan.whole(record);
  Col carries_own_id = plan.carries_own_id(record);
  const py::object& rows = plan.rows;
  py::list failing;
  long long total = 0;
  {
    ScopedConf all_expression_fields(session, "spark.sql.optimizer.enableCsvExpressionOptimization", "false");
    LenientTimeParsing lenient(session);
    // One pass: the rows without their own whole record, with what their record says.
    // A plain row carries its own id in a whole record: only the others are parsed.
    DataFrame judged = plan.plain ? DataFrame(rows).where(!*plan.plain) : DataFrame(rows);
    py::object table = judged
                           .select({col("id").alias("id"), generated(plan.parsed).alias("__record")})
                           .where(!carries_own_id)
                           .select({col("id").alias("id"), record.get_field("id").alias("__record_id"),
                                    F("coalesce", whole, lit(false)).alias("__whole")})
                           .py()
                           .attr("toArrow")();
    py::list ids = table.attr("column")("id").attr("to_pylist")();
    py::list record_ids = table.attr("column")("__record_id").attr("to_pylist")();
    py::list wholes = table.attr("column")("__whole").attr("to_pylist")();
    // Ids that a whole record of one of those rows carries (a record whose id changed)...
    py::set carried;
    for (std::size_t i = 0; i < py::len(ids); ++i) {
      if (wholes[i].cast<bool>() && !record_ids[i].is_none()) carried.add(record_ids[i]);
    }
    // ...and the ids that other rows carry in their own whole records (ids that repeat):
    // only the rows of the wanted ids are parsed again.
    py::list wanted;
    for (auto id : ids) {
      if (!id.is_none() && !carried.contains(id)) wanted.append(id);
    }
    if (!wanted.empty()) {
      py::list id_field;
      id_field.append(DataFrame(rows).select({col("id")}).schema().attr("fields")[py::int_(0)]);
      py::dict columns;
      columns["id"] = cached_attr("pyarrow", "array")(wanted);
      DataFrame wanted_ids = spark::create_data_frame(session, cached_attr("pyarrow", "table")(columns),
                                                      cached_module("pyspark.sql.types").attr("StructType")(id_field));
      DataFrame found = DataFrame(rows)
                            .join(DataFrame(spark::fn("broadcast", wanted_ids)), "id", "left_semi")
                            .select({col("id").alias("id"), generated(plan.parsed).alias("__record")})
                            .where(carries_own_id)
                            .select({col("id").alias("id")})
                            .distinct();
      for (auto row : found.collect()) carried.add(row.attr("__getitem__")(0));
    }
    for (auto id : ids) {
      if (id.is_none() || !carried.contains(id)) failing.append(id);
    }
    total = DataFrame(data).count();
  }
  // The rows are not masked yet: only their number is shown.
  velmora::print("passing rows", total - static_cast<long long>(py::len(failing)));
  return failing;
}

// Whether a column of this type is written by the csv writer as plain digits or
// true/false, which the reader parses back to the same value.
bool whole_number_or_flag(const std::string& type) {
  return type == "byte" || type == "short" || type == "integer" || type == "long" || type == "boolean";
}

// The rows whose csv text certainly parses back whole and with the row's own id, told
// from their values: every column is text, a whole number or a flag, the id is a
// whole number and not null, and no text value holds a character that the writer
// quotes or escapes or the reader treats otherwise (control characters, line breaks
// among them, the quote, the escape, the delimiter, '#', and a few line separators of
// other systems). Such a row's text is its values joined by commas, and its record
// gives them back field by field. Unset for other batches.
std::optional<Col> plain_rows(const py::object& rows) {
  constexpr std::size_t kMostColumns = 500;  // far below the reader's column limit
  py::list texts;
  bool integral_id = false;
  std::size_t columns = 0;
  for (auto field : rows.attr("schema").attr("fields")) {
    ++columns;
    std::string name = py::str(field.attr("name")).cast<std::string>();
    std::string type = field.attr("dataType").attr("typeName")().cast<std::string>();
    if (name == "id") {
      if (!whole_number_or_flag(type) || type == "boolean") return std::nullopt;
      integral_id = true;
    } else if (is_text_type(type)) {
      texts.append(spark::quoted_col(name).py());
    } else if (!whole_number_or_flag(type)) {
      return std::nullopt;
    }
  }
  if (!integral_id || columns > kMostColumns) return std::nullopt;
  Col plain = col("id").is_not_null();
  if (texts.empty()) return plain;
  return plain && !any_text_matches(texts, R"([\x00-\x1f\x7f\u0085\u2028\u2029",\\#])");
}

}  // namespace

Col RowTextPlan::text_unless_plain() const { return plain ? spark::when(!*plain, text) : text; }

std::optional<RowTextPlan> plan_row_text(const py::object& self, const py::object& data) {
  py::object session = self.attr("spark");
  py::object rows = copied_rows(self, data);
  std::string location = probe_location(self);
  if (!judged_row_by_row(rows)) return std::nullopt;

  RowTextPlan plan;
  plan.rows = rows;
  plan.prepare = [self, session, data] {
    // The probes that dead runs of this template left behind still go.
    remove_dead_probes(session, text_of(self.attr("temp_file_path")), text_of(self.attr("temp_file_name")),
                       text_of(self.attr("fnt_id")));
    DataFrame(data).select({col("id")});  // a batch without `id` fails here, with Spark's error
  };
  py::object rows_schema = rows.attr("schema");
  plan.before.push_back([rows_schema] { velmora::print("data schema--------", rows_schema); });
  py::object schema = readback_schema(rows);
  plan.before.push_back([schema] { velmora::print("schema====", schema); });
  plan.before.push_back([location] { velmora::print("temp path is", location); });
  py::object plain_schema = nullable_schema(schema);
  plan.before.push_back([session, plain_schema] {
    py::object plain = spark::empty_frame(session, plain_schema).py();
    velmora::print("plain data is", plain);
    velmora::print("plain schema is", plain.attr("schema"));
  });
  plan.before.push_back([location] { velmora::print("file name", location); });
  plan.before.push_back([] { velmora::print("DATA IN DATTPE"); });
  plan.before.push_back([] { velmora::print("FINAL DATA"); });

  std::vector<Col> values;
  for (const auto& name : DataFrame(rows).columns()) values.push_back(spark::quoted_col(name));
  py::dict options;
  options["mode"] = "PERMISSIVE";
  options["columnNameOfCorruptRecord"] = kCorruptRecord;
  plan.text = F("to_csv", F("struct", spark::to_py_list(values)));
  py::str schema_json = schema.attr("json")();
  plan.parse = [schema_json, options](const Col& text) { return F("from_csv", text, schema_json, options); };
  plan.parsed = plan.parse(plan.text);
  plan.whole = [schema](const Col& record) {
    return whole_record(schema, [&](const std::string& name) { return record.get_field(name); });
  };
  auto whole = plan.whole;
  plan.whole_from_text = [whole](const Col& record, const Col& text) {
    // A field can only hold a line break that its record's text holds.
    Col unbroken = !F("contains", text, lit("\n")) && !F("contains", text, lit("\r"));
    return record.get_field(kCorruptRecord).is_null() && (unbroken || whole(record));
  };
  plan.carries_own_id = [whole](const Col& record) {
    return F("coalesce", whole(record) && (record.get_field("id") == col("id")), lit(false));
  };
  plan.plain = plain_rows(rows);
  return plan;
}

py::dict fn_validate_schema_precision_Scale(py::object self, py::object data, py::object strings) {
  (void)strings;  // the rule judges whole rows
  py::object session = self.attr("spark");
  std::optional<RowTextPlan> plan = plan_row_text(self, data);
  py::list failing = plan ? probe_by_row_text(session, data, *plan)
                          : probe_by_file(self, session, data, copied_rows(self, data), probe_location(self));
  py::dict result;
  if (!failing.empty()) result[kDatatypeKey] = failing;
  return result;
}

namespace {

constexpr const char* kRowHash = "__velmora_row_hash";

// Whether equal values of this type always hash alike, so that the rows of a group of
// equal rows share one hash: plain values, but no nested ones, no collated texts.
bool hashes_as_it_compares(const py::handle& type) {
  static const char* const kPlain[] = {"string", "boolean", "tinyint", "smallint", "int", "bigint",
                                       "float", "double", "date", "timestamp", "timestamp_ntz", "binary"};
  std::string text = type.attr("simpleString")().cast<std::string>();
  if (text.rfind("decimal(", 0) == 0) return true;
  for (const char* t : kPlain) {
    if (text == t) return true;
  }
  return false;
}

}  // namespace

LaterCopies::LaterCopies(const DataFrame& frame) : frame_(frame) {
  // Rows are compared in every column but the row key, which differs in every row.
  py::list hashed;  // the compared values, -0.0 as 0.0 (they compare equal)
  bool by_hash = true;
  for (auto field : frame.schema().attr("fields")) {
    std::string name = py::str(field.attr("name")).cast<std::string>();
    if (spark::same_column_name(name, kRowHash)) by_hash = false;
    if (spark::same_column_name(name, "id")) continue;
    compared_.push_back(spark::quoted_col(name));
    py::object type = field.attr("dataType");
    by_hash = by_hash && hashes_as_it_compares(type);
    std::string type_name = type.attr("simpleString")().cast<std::string>();
    hashed.append(type_name == "float" || type_name == "double" ? (compared_.back() + lit(0.0)).py()
                                                                 : compared_.back().py());
  }
  if (by_hash && !compared_.empty()) {
    // Only rows whose 64-bit hash repeats can repeat: the exact comparison runs on them.
    // The hashes are shuffled into as many partitions as the session runs tasks at once
    // and grouped after the shuffle (rows seldom share one, so grouping before it saves
    // nothing).
    Col hash(cached_module("pyspark.sql.functions").attr("xxhash64")(*hashed));
    with_hash_ = frame.with_column(kRowHash, hash);
    repeated_ = with_hash_->select({col(kRowHash)})
                    .repartition(parallelism(frame.session()), col(kRowHash))
                    .group_by({col(kRowHash)})
                    .count()
                    .where(col("count") > lit(py::int_(1)))
                    .select({col(kRowHash)});
  }
  // Analysed here, so that a batch the rule cannot compare fails before any job runs.
  planned().schema();
}

DataFrame LaterCopies::copies_of(const DataFrame& candidates) const {
  // The first copy of a row (lowest id) passes; the later copies fail. The few
  // candidates need no more partitions than the session runs tasks at once.
  DataFrame rows = with_hash_ ? candidates.repartition(parallelism(frame_.session()), compared_) : candidates;
  spark::Window window = spark::Window::partition_by(compared_).order_by({col("id")});
  Col later_copy = F("row_number").over(window) > lit(py::int_(1));
  return rows.select({col("id"), later_copy.alias("__later_copy")}).where(col("__later_copy")).select({col("id")});
}

DataFrame LaterCopies::planned() const {
  return copies_of(with_hash_ ? with_hash_->join(*repeated_, kRowHash, "left_semi") : frame_);
}

DataFrame LaterCopies::staged(HeldFrames& held) const {
  if (!with_hash_) return planned();
  DataFrame repeated = repeated_->persist();
  held.add(repeated);
  long long count = repeated.count_rows();
  if (count == 0) return frame_.select({col("id")}).where(lit(false));
  return copies_of(with_hash_->join(broadcast_when_few(repeated, count), kRowHash, "left_semi"));
}

py::dict fn_check_unique_column_values(py::object self, py::object data, py::object strings) {
  (void)self;
  (void)strings;  // the rule judges whole rows
  // One query: the rule persists nothing, not even for the time of the call.
  std::vector<py::list> ids = failing_ids(later_copies(DataFrame(data)), {lit(true)});
  py::dict result;
  if (!ids[0].empty()) result[kUniqueKey] = ids[0];
  return result;
}

}  // namespace velmora::rules
