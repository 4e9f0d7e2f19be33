// velmora.rulegate: AttributeValidator, the rule engine of one template.
//
// The constructor turns the template's column rules and rule records into the two
// DataFrames the rules read (schema_df, att_df) and names the ten rules and their
// fixed order. fn_getattributesValidation runs the enabled rules over a batch and
// splits it into bad rows, good rows and error-reason rows.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "rules.hpp"
#include "support.hpp"
#include "velmora/python.hpp"
#include "velmora/pyclass.hpp"

namespace py = pybind11;

namespace velmora::rules {

using spark::col;
using spark::lit;

namespace {

// The ten rules in their fixed order, with the methods that serve them.
constexpr std::pair<const char*, const char*> kRules[] = {
    {"CheckNull", "fn_filternulls"},
    {"length", "fn_checklength"},
    {"Datatype", "fn_validate_schema_precision_Scale"},
    {"DateFormatCheck", "fn_check_date_time_format"},
    {"CheckRegex", "fn_checkregex"},
    {"check_value_length", "fn_check_column_value_length"},
    {"Checkuniquerow", "fn_check_unique_column_values"},
    {"Check_required_values", "fn_check_column_values"},
    {"CheckColumnCount", "fn_checkcolumnsum"},
    {"check_value_range", "fn_checkcolumn_value_range"},
};

// The keys of a rule record, the only ones shown when the record is printed.
constexpr const char* kRecordKeys[] = {"File_Attribute_Name", "Validation_Needed", "Validation_Type",
                                       "Value_DataType",      "Columnnames",       "FK_File_Schema_Attribute_Id",
                                       "group_no"};

py::handle types() { return cached_module("pyspark.sql.types"); }

py::object text_struct(std::initializer_list<const char*> names) {
  py::list fields;
  for (const char* n : names) fields.append(types().attr("StructField")(n, types().attr("StringType")(), true));
  return types().attr("StructType")(fields);
}

// A DataFrame without columns or rows, made in the JVM alone.
py::object empty_frame(const py::object& session) { return session.attr("range")(0).attr("select")(); }

// The first record of `attributes` whose File_Attribute_Name is `rule`, or None.
// Not strict: records that are no dicts, or lack the key, are passed over.
py::object first_record(const py::object& attributes, const char* rule, bool strict) {
  py::str name(rule);
  for (auto record : attributes) {
    if (!strict && !py::isinstance<py::dict>(record)) continue;
    py::object value = strict ? record.attr("__getitem__")("File_Attribute_Name")
                              : record.attr("get")("File_Attribute_Name");
    if (value.equal(name)) return py::reinterpret_borrow<py::object>(record);
  }
  return py::none();
}

bool enabled(const py::object& flag) {
  if (py::isinstance<py::bool_>(flag) || py::isinstance<py::int_>(flag)) return py::bool_(flag);
  return false;
}

// The record as printed: its rule keys only, in its own order.
py::object shown(const py::object& record) {
  if (!py::isinstance<py::dict>(record)) return record;
  py::dict out;
  for (auto item : py::reinterpret_borrow<py::dict>(record)) {
    std::string key = py::str(item.first).cast<std::string>();
    for (const char* k : kRecordKeys) {
      if (key == k) out[item.first] = item.second;
    }
  }
  return out;
}

// Columnnames -> the names the rule gets: "," as a blank, split at runs of blanks.
py::list column_list(const char* rule, const py::object& record) {
  py::object names = record.attr("__getitem__")("Columnnames");
  if (!py::isinstance<py::str>(names)) {
    throw py::value_error(std::string("rule ") + rule + ": Columnnames must be a text, got " +
                          py::repr(names).cast<std::string>());
  }
  return names.attr("replace")(",", " ").attr("split")();
}

// The failures of one rule result, checked for the RuleFailureMap shape.
py::dict failure_result(const std::string& rule, const py::object& result) {
  if (!py::isinstance<py::dict>(result)) {
    throw py::type_error("rule " + rule + " returned " + py::repr(py::type::of(result)).cast<std::string>() +
                         ", not a dict of failing ids by column");
  }
  return py::reinterpret_borrow<py::dict>(result);
}

// The error-reason rows of one rule result entry as an Arrow table (id as text).
py::object reason_table(const py::object& ids, const py::object& key, const std::string& rule) {
  py::handle pa = cached_module("pyarrow");
  py::list values(ids);
  py::object id_text;
  try {
    id_text = pa.attr("array")(values, py::arg("type") = pa.attr("int64")()).attr("cast")(pa.attr("string")());
  } catch (py::error_already_set&) {
    py::list texts;
    for (auto v : values) texts.append(v.is_none() ? py::object(py::none()) : py::object(py::str(v)));
    id_text = pa.attr("array")(texts, py::arg("type") = pa.attr("string")());
  }
  py::int_ n(py::len(values));
  py::list arrays;
  arrays.append(id_text);
  arrays.append(pa.attr("repeat")(py::str(key), n));
  arrays.append(pa.attr("repeat")(py::str(rule), n));
  py::list names;
  for (const char* c : {"id", "column", "Validationtype"}) names.append(c);
  return pa.attr("table")(arrays, py::arg("names") = names);
}

// Whether the batch is cached, or computed from cached rows (the intake returns its
// rows persisted; the row key adds a cheap projection on top).
bool reads_cached_data(const py::object& data) {
  py::object level = data.attr("storageLevel");
  if (py::bool_(level.attr("useMemory")) || py::bool_(level.attr("useDisk"))) return true;
  py::object plan = data.attr("_jdf").attr("queryExecution")().attr("withCachedData")();
  return py::str(plan.attr("toString")()).cast<std::string>().find("InMemoryRelation") != std::string::npos;
}

// Caches the batch for the rules when several of them read it, and releases it when
// the validation is over (its results are computed from the batch when they are used).
class BatchCache {
 public:
  BatchCache(py::object data, bool wanted) : data_(std::move(data)) {
    if (!wanted) return;
    if (reads_cached_data(data_)) return;  // the caller's cache serves the rules
    data_.attr("cache")();
    owned_ = true;
  }
  ~BatchCache() {
    if (!owned_) return;
    try {
      data_.attr("unpersist")();
    } catch (...) {
    }
  }
  BatchCache(const BatchCache&) = delete;
  BatchCache& operator=(const BatchCache&) = delete;

 private:
  py::object data_;
  bool owned_ = false;
};

// Up to this many error-reason rows, the tag frame is sent whole to every task of
// the joins that split the batch.
constexpr long long kBroadcastTags = 200000;

}  // namespace

void init(py::object self, py::object config, py::object temp_file_name, py::object temp_file_path,
          py::object spark, py::object job_run_id) {
  auto item = [](const py::object& mapping, const char* key) { return mapping.attr("__getitem__")(key); };
  self.attr("job_run_id") = job_run_id;
  self.attr("config") = config;
  self.attr("schema") = item(config, "schema");
  py::object file_configs = item(config, "file_read_configs");
  self.attr("header") = item(file_configs, "is_header_present");
  self.attr("delimiter") = item(file_configs, "delimiter");
  self.attr("attributes") = item(config, "list_of_attributes");
  self.attr("spark") = spark;
  self.attr("sc") = spark.attr("sparkContext");

  DataFrame schema_df = records_frame(spark, self.attr("schema"));
  self.attr("schema_df") = schema_df.py();
  self.attr("schema1") = text_struct({"id", "column_success"});
  require_columns(schema_df.py(), {"operation", "Expected_Columnname"});
  py::list columns;
  py::str expected("column");
  for (auto row : config_rows(schema_df.py())) {
    if (row.attr("__getitem__")("operation").equal(expected)) {
      columns.append(row.attr("__getitem__")("Expected_Columnname"));
    }
  }
  self.attr("columns") = columns;
  self.attr("fileType") = item(file_configs, "File_Type");
  self.attr("fnt_id") = item(file_configs, "FNT_Id");
  self.attr("temp_file_name") = temp_file_name;
  self.attr("temp_file_path") = temp_file_path;
  self.attr("att_df") = records_frame(spark, self.attr("attributes")).py();
  self.attr("schema3") = text_struct({"id", "column", "Validationtype"});

  py::dict mapper;
  py::dict order;
  int position = 1;
  for (const auto& [rule, method] : kRules) {
    mapper[rule] = self.attr(method);
    order[py::int_(position++)] = py::str(rule);
  }
  self.attr("function_mapper") = mapper;
  self.attr("order_of_validation") = order;
}

py::tuple fn_getattributesValidation(py::object self, py::object data) {
  py::object session = self.attr("spark");
  py::object attributes = self.attr("attributes");
  py::object mapper = self.attr("function_mapper");
  py::object order = self.attr("order_of_validation");
  py::list rule_order;
  for (auto key : cached_attr("builtins", "sorted")(order)) rule_order.append(order[key]);

  // Several rules read the batch: keep it in memory for all of them.
  int to_run = 0;
  for (auto rule : rule_order) {
    py::object record = first_record(attributes, py::str(rule).cast<std::string>().c_str(), false);
    if (!record.is_none() && py::isinstance<py::dict>(record) && enabled(record.attr("get")("Validation_Needed"))) {
      ++to_run;
    }
  }
  BatchCache cache(data, to_run > 1);

  velmora::print("insidevalidation", data.attr("count")());
  std::vector<std::pair<std::string, py::dict>> results;
  for (auto rule_item : rule_order) {
    std::string rule = py::str(rule_item).cast<std::string>();
    velmora::print("a is", rule_item);
    py::object record = first_record(attributes, rule.c_str(), true);
    if (record.is_none()) continue;
    velmora::print("b1 is", shown(record));
    velmora::print("b1 is", py::type::of(record));
    if (!enabled(record.attr("__getitem__")("Validation_Needed"))) continue;
    velmora::print("validation---", rule_item);
    velmora::print(std::string(30, '-'));
    py::list strings = column_list(rule.c_str(), record);
    py::object result = mapper.attr("__getitem__")(rule_item)(data, strings);
    results.emplace_back(rule, failure_result(rule, result));
  }
  velmora::print("uniqueeeeeeeeeeee");

  py::list tables;
  long long reasons = 0;
  for (const auto& [rule, failures] : results) {
    for (auto entry : failures) {
      py::object table = reason_table(py::reinterpret_borrow<py::object>(entry.second),
                                      py::reinterpret_borrow<py::object>(entry.first), rule);
      reasons += table.attr("num_rows").cast<long long>();
      tables.append(table);
    }
  }
  velmora::print("after lops");
  if (tables.empty()) return py::make_tuple(empty_frame(session), data, empty_frame(session));

  py::object combined = cached_attr("pyarrow", "concat_tables")(tables);
  velmora::print("reduced df_series", reasons);
  DataFrame error_df =
      spark::create_data_frame(session, combined, text_struct({"id", "column", "Validationtype"}));

  Col tag = F("concat", col("Validationtype"), lit("_"), col("column"));
  DataFrame tags = error_df.with_column("combined", tag)
                       .drop("Validationtype")
                       .drop("column")
                       .group_by({"id"})
                       .agg({F("collect_list", col("combined")).alias("column_success")})
                       .with_column("column_success", col("column_success").cast("string"))
                       .persist();
  velmora::print("dict for baddf");
  velmora::print("converting tuple to dataframe");
  velmora::print("main dataframe");
  velmora::print("before baddf");
  data.attr("printSchema")();
  DataFrame keyed = tags.with_column("id", col("id").try_cast("long"));
  keyed.py().attr("printSchema")();
  DataFrame joined_tags = reasons <= kBroadcastTags ? DataFrame(spark::fn("broadcast", keyed)) : keyed;

  // The rows without any failure, their columns in their own order.
  DataFrame batch(data);
  DataFrame tag_ids = joined_tags.select({col("id").alias("__tagged_id")});
  Col untagged = batch["id"] == col("__tagged_id");
  DataFrame good_df = batch.join(tag_ids, untagged, "left_anti");
  good_df = good_df.with_column("column_success", lit(py::none()).cast("string"));
  velmora::print("after filtering good_df");
  DataFrame baddf = batch.join(joined_tags, "id");
  good_df = good_df.cache();
  velmora::print("aftering filtering baddf");
  baddf = baddf.with_column("tracking_id", lit(self.attr("job_run_id")));
  velmora::print("baadf with tracking id");
  return py::make_tuple(baddf.py(), good_df.py(), error_df.py());
}

}  // namespace velmora::rules

PYBIND11_MODULE(rulegate, m) {
  using namespace velmora::rules;
  m.doc() = "The rule engine: AttributeValidator.";
  // The rules are Spark expressions; without Spark the module cannot load.
  velmora::cached_module("pyspark.sql.functions");
  velmora::cached_module("pyspark.sql.types");
  // The probe folders that the data-type rule of this process is working on.
  m.attr("_live_probes") = py::set();

  velmora::PyClass(m, "AttributeValidator",
                   "Runs a template's configured rules over a batch and splits it into bad rows, "
                   "good rows and error-reason rows.")
      .def("__init__", &init, py::arg("config"), py::arg("temp_file_name"), py::arg("temp_file_path"),
           py::arg("spark"), py::arg("job_run_id"))
      .def("fn_filternulls", &fn_filternulls, py::arg("flattened_df"), py::arg("strings"),
           "CheckNull: rows whose non-nullable listed columns are null.")
      .def("fn_checklength", &fn_checklength, py::arg("data"), py::arg("strings"),
           "length: rows whose value is longer than the column's Expected_Length.")
      .def("fn_check_date_time_format", &fn_check_date_time_format, py::arg("data"), py::arg("strings"),
           "DateFormatCheck: rows whose value is no timestamp under the column's pattern.")
      .def("fn_validate_schema_precision_Scale", &fn_validate_schema_precision_Scale, py::arg("data"),
           py::arg("strings"), "Datatype: rows that do not come back whole from a csv copy of the batch.")
      .def("fn_checkregex", &fn_checkregex, py::arg("data"), py::arg("strings"),
           "CheckRegex: rows whose value does not match the column's expression.")
      .def("fn_check_column_value_length", &fn_check_column_value_length, py::arg("data"),
           py::arg("strings"), "check_value_length: rows whose value is shorter than 3 or longer than the maximum.")
      .def("fn_check_unique_column_values", &fn_check_unique_column_values, py::arg("data"),
           py::arg("strings"), "Checkuniquerow: the second and later copies of a row.")
      .def("fn_check_column_values", &fn_check_column_values, py::arg("data"), py::arg("strings"),
           "Check_required_values: rows whose value lacks the required start or end.")
      .def("fn_checkcolumnsum", &fn_checkcolumnsum, py::arg("data"), py::arg("strings"),
           "CheckColumnCount: rows whose listed columns do not add up to 10.")
      .def("fn_checkcolumn_value_range", &fn_checkcolumn_value_range, py::arg("data"), py::arg("strings"),
           "check_value_range: rows whose value lies outside the column's range.")
      .def("fn_write_to_temp_path", &fn_write_to_temp_path, py::arg("data"),
           "Writes the rows to the probe folder as csv and returns the schema to read them back.")
      .def("fn_constructStruct", &fn_constructStruct, "The schema of the expected columns.")
      .def("fn_consolidateSchema", &fn_consolidateSchema, py::arg("df"),
           "Fields of the given column rules, then _corrupt_record, Source_file and Tracking_Id.")
      .def("fn_map_dtype", &fn_map_dtype, py::arg("name"), py::arg("dtype"), py::arg("nullable"),
           py::arg("length"), py::arg("scale") = py::none(), py::arg("precision") = py::none(),
           "The field of one configured column.")
      .def("fn_getattributesValidation", &fn_getattributesValidation, py::arg("data"),
           "Runs the enabled rules: returns (bad rows, good rows, error-reason rows).");
}
