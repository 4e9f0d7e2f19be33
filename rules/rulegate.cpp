// velmora.rulegate: AttributeValidator, the rule engine of one template.
//
// The constructor turns the template's column rules and rule records into the two
// DataFrames the rules read (schema_df, att_df) and names the ten rules and their
// fixed order. fn_getattributesValidation runs the enabled rules over a batch and
// splits it into bad rows, good rows and error-reason rows.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plans.hpp"
#include "rules.hpp"
#include "support.hpp"
#include "velmora/errors.hpp"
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
                          shown_value(names));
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

// The column of an error-reason row that orders a row's reasons (rule, then key).
constexpr const char* kOrder = "__velmora_order";

py::object reasons_schema() {
  py::object schema = text_struct({"id", "column", "Validationtype"});
  return schema.attr("add")(kOrder, types().attr("IntegerType")(), true);
}

// The error-reason rows of one rule result entry as an Arrow table (id as text).
py::object reason_table(const py::object& ids, const py::object& key, const std::string& rule, int order) {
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
  arrays.append(pa.attr("array")(pa.attr("repeat")(py::int_(order), n).attr("to_pylist")(), py::arg("type") = pa.attr("int32")()));
  py::list names;
  for (const char* c : {"id", "column", "Validationtype", kOrder}) names.append(c);
  return pa.attr("table")(arrays, py::arg("names") = names);
}

// The tables as one table of one chunk: Spark reads an Arrow table batch by batch and
// stops at an empty batch, so the rows of the batches after it would be lost.
py::object one_chunk(const py::list& tables) {
  return cached_attr("pyarrow", "concat_tables")(tables).attr("combine_chunks")();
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

// Whether the batch reads cached rows that are not in memory yet.
bool cache_to_fill(const py::object& data) {
  try {
    py::object plan = data.attr("select")().attr("_jdf").attr("queryExecution")().attr("withCachedData")();
    py::object leaves = plan.attr("collectLeaves")();
    int size = leaves.attr("size")().cast<int>();
    for (int i = 0; i < size; ++i) {
      py::object leaf = leaves.attr("apply")(i);
      if (leaf.attr("getClass")().attr("getSimpleName")().cast<std::string>() != "InMemoryRelation") continue;
      if (!leaf.attr("cacheBuilder")().attr("isCachedColumnBuffersLoaded")().cast<bool>()) return true;
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return false;
}

// Work that only fills caches, run in a thread of its own while the driver goes on
// planning (the executors are idle meanwhile). A failure is left to whoever reads the
// frames next: it meets it again and reports it. The thread is always waited for:
// nothing of it outlives the validation.
class Background {
 public:
  Background() = default;
  // Counts `frame`'s rows, which fills its cache when it is persisted. The count is
  // in the result once the work is waited for (nothing when it failed).
  std::shared_ptr<std::optional<long long>> start(const py::object& frame) {
    py::object rows = frame;
    auto counted = std::make_shared<std::optional<long long>>();
    run(frame.attr("sparkSession"), [rows, counted] { *counted = DataFrame(rows).count_rows(); });
    return counted;
  }
  void run(const py::object& session, std::function<void()> work) {
    wait();
    py::cpp_function body([work = std::move(work)]() {
      try {
        work();
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
      } catch (const std::exception&) {
      }
    });
    thread_ = cached_attr("pyspark.util", "InheritableThread")(body, py::arg("session") = session);
    thread_.attr("start")();
  }
  void wait() {
    if (!thread_) return;
    py::object thread = std::move(thread_);
    thread_ = py::object();
    thread.attr("join")();
  }
  ~Background() {
    try {
      wait();
    } catch (...) {
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  py::object thread_;
};

// The later copies of rows (the unique-row rule), computed in the background, hash
// step first (LaterCopies::staged), and persisted. Copies never taken are released.
class BackgroundCopies {
 public:
  BackgroundCopies() = default;
  BackgroundCopies(const BackgroundCopies&) = delete;
  BackgroundCopies& operator=(const BackgroundCopies&) = delete;
  ~BackgroundCopies() {
    try {
      read_.wait();
      if (*result_) (*result_)->unpersist();
    } catch (...) {
    }
  }
  // Plans the copies of `batch`, which raises the errors of its analysis, and starts
  // computing them.
  void start(const py::object& session, const DataFrame& batch) {
    plan_.emplace(batch);
    read_.run(session, [plan = *plan_, result = result_] {
      HeldFrames hashes;  // released once the copies are in memory
      DataFrame rows = plan.staged(hashes).persist();
      try {
        rows.count_rows();
      } catch (...) {
        rows.unpersist();
        throw;
      }
      *result = rows;
    });
  }
  bool started() const { return plan_.has_value(); }
  // The copies, handed over to `held`. Copies that could not be computed in the
  // background are planned again: whoever counts them meets the failure and reports it.
  DataFrame take(HeldFrames& held) {
    read_.wait();
    if (!*result_) return plan_->planned();
    DataFrame found = **result_;
    result_->reset();
    held.add(found);
    return found;
  }

 private:
  std::optional<LaterCopies> plan_;
  std::shared_ptr<std::optional<DataFrame>> result_ = std::make_shared<std::optional<DataFrame>>();
  Background read_;
};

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

namespace {

// One rule of the fixed order as the orchestrator walks it.
struct Step {
  std::string rule;
  py::object rule_item;  // the rule's name as the order holds it (printed)
  int position = 0;      // 1 for the first rule of the order
  py::object record;     // the rule's first record; None without one
  bool enabled = false;
  py::list strings;      // the column list it gets
  enum class Kind { Called, Columns, Datatype, Unique } kind = Kind::Called;
  RulePlan plan;
  std::optional<RowTextPlan> row_text;
};

py::list ordered_rules(const py::object& order) {
  py::list rules;
  for (auto key : cached_attr("builtins", "sorted")(order)) rules.append(order[key]);
  return rules;
}

// Each rule of the order with its record and column list, read as the rule loop reads
// them (and failing where it fails).
std::vector<Step> walk(const py::object& attributes, const py::list& rule_order) {
  std::vector<Step> steps;
  int position = 0;
  for (auto item : rule_order) {
    Step step;
    step.rule_item = py::reinterpret_borrow<py::object>(item);
    step.rule = py::str(item).cast<std::string>();
    step.position = ++position;
    step.record = first_record(attributes, step.rule.c_str(), true);
    if (!step.record.is_none()) {
      step.enabled = enabled(step.record.attr("__getitem__")("Validation_Needed"));
      if (step.enabled) step.strings = column_list(step.rule.c_str(), step.record);
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

// The orchestrator's own lines for a rule; whether the rule runs.
bool announce(const Step& step) {
  velmora::print("a is", step.rule_item);
  if (step.record.is_none()) return false;
  velmora::print("b1 is", shown(step.record));
  velmora::print("b1 is", py::type::of(step.record));
  if (!step.enabled) return false;
  velmora::print("validation---", step.rule_item);
  velmora::print(std::string(30, '-'));
  return true;
}

// Whether the mapper still holds the validator's own method for the rule (so the
// rule may be evaluated together with the others instead of being called).
bool own_method(const py::object& self, const py::object& entry, const std::string& rule) {
  const char* method = nullptr;
  for (const auto& [name, m] : kRules) {
    if (rule == name) method = m;
  }
  if (method == nullptr) return false;
  py::object bound_to = py::getattr(entry, "__self__", py::none());
  py::object function = py::getattr(entry, "__func__", py::none());
  py::object own = py::getattr(py::type::of(self), method, py::none());
  return bound_to.is(self) && !own.is_none() && function.is(own);
}

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// The order value of a rule's tag: rules in their order, a rule's keys in theirs.
int tag_order(int position, std::size_t key_index) {
  return position * 100000 + static_cast<int>(key_index);
}

constexpr const char* kRecordColumn = "__velmora_record";

// The rows of the batch, split by the error-reason rows `reasons` (id as text, column,
// Validationtype, order; placed by id in as many partitions as the session runs tasks
// at once): the printed lines after the rules and the three results. The results carry
// their row counts where these follow from counts already made: the error-reason rows
// are the `count` reasons; with `batch_rows`, the number of rows of a batch of held
// rows whose ids are distinct and whose every reason names one of its rows, a bad row
// is a tagged id and the good rows are the others.
py::tuple split(const py::object& self, const py::object& data, const DataFrame& reasons, long long count,
                std::optional<long long> batch_rows = std::nullopt) {
  velmora::print("reduced df_series", count);
  DataFrame error_df = reasons.select({col("id"), col("column"), col("Validationtype")});

  // Each tagged row's reasons as one text, "<rule>_<column>" in the rules' order.
  Col tag = F("concat", col("Validationtype"), lit("_"), col("column"));
  Col entry = F("struct", col(kOrder).alias("o"), tag.alias("t"));
  DataFrame tags = reasons.group_by({"id"})
                       .agg({F("sort_array", F("collect_list", entry)).alias("__entries")})
                       .select({col("id"), spark::expr("transform(__entries, e -> e.t)").cast("string").alias("column_success")})
                       .persist();
  // The tags are computed while the rest of the split is planned.
  Background tags_read;
  std::shared_ptr<std::optional<long long>> tagged = tags_read.start(tags.py());
  velmora::print("dict for baddf");
  velmora::print("converting tuple to dataframe");
  velmora::print("main dataframe");
  velmora::print("before baddf");
  data.attr("printSchema")();
  DataFrame keyed = tags.with_column("id", col("id").try_cast("long"));
  keyed.py().attr("printSchema")();
  DataFrame joined_tags = broadcast_when_few(keyed, count);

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
  tags_read.wait();
  error_df.remember_rows(count);
  if (batch_rows && *tagged) {
    baddf.remember_rows(**tagged);
    good_df.remember_rows(*batch_rows - **tagged);
  }
  return py::make_tuple(baddf.py(), good_df.py(), error_df.py());
}

// Appends the error-reason rows of a rule's result, an Arrow table per entry, to
// `tables`.
void add_reason_tables(py::list& tables, const std::string& rule, int position, const py::dict& failures) {
  std::size_t index = 0;
  for (auto entry : failures) {
    tables.append(reason_table(py::reinterpret_borrow<py::object>(entry.second),
                               py::reinterpret_borrow<py::object>(entry.first), rule, tag_order(position, index++)));
  }
}

py::tuple nothing_failed(const py::object& self, const py::object& data,
                         std::optional<long long> batch_rows = std::nullopt) {
  py::object session = self.attr("spark");
  DataFrame bad(no_columns_frame(session)), reasons(no_columns_frame(session));
  bad.remember_rows(0);
  reasons.remember_rows(0);
  if (batch_rows) DataFrame(data).remember_rows(*batch_rows);
  return py::make_tuple(bad.py(), data, reasons.py());
}

// The rules called one after another, each returning its failing ids.
py::tuple rule_by_rule(const py::object& self, const py::object& data, const py::list& rule_order) {
  py::object attributes = self.attr("attributes");
  py::object mapper = self.attr("function_mapper");
  velmora::print("insidevalidation", data.attr("count")());
  py::list tables;
  int position = 0;
  for (auto rule_item : rule_order) {
    ++position;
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
    add_reason_tables(tables, rule, position, failure_result(rule, result));
  }
  velmora::print("uniqueeeeeeeeeeee");
  long long reasons = 0;
  for (auto table : tables) reasons += table.attr("num_rows").cast<long long>();
  velmora::print("after lops");
  if (tables.empty()) return nothing_failed(self, data);
  DataFrame reason_rows = spark::create_data_frame(self.attr("spark"), one_chunk(tables),
                                                   reasons_schema())
                              .repartition(parallelism(self.attr("spark")), col("id"));
  return split(self, data, reason_rows, reasons);
}

// The verdicts of the planned rules in one pass over the batch: the rows with at least
// one failure, each with the failure array of its column rules (one entry per tag), and
// for the data-type rule whether the row fails on its own record, the id that record
// carries and whether it parsed back whole. Persisted and counted.
struct Tag {
  std::string key;
  std::string rule;
  int order = 0;
};

struct Pass {
  DataFrame failures;     // persisted: id, __velmora_fails, dtf, rid, whole
  std::vector<Tag> tags;  // the column rules' tags, in the order of the failure array
  std::optional<RowTextPlan> row_text;
  int datatype_order = 0;
  Col carries_own_id;  // over the generated text and record columns
};

constexpr const char* kTextColumn = "__velmora_text";
constexpr const char* kVerdict = "__velmora_verdict";
constexpr const char* kFails = "__velmora_fails";

// The rows of the pass that fail a column rule, one row per failure: id (as text),
// column, Validationtype, order. A failure's tag is looked up by its position in the
// failure array, in array literals.
DataFrame column_failures(const Pass& pass) {
  if (pass.tags.empty()) return DataFrame();
  py::list keys, rules, orders;
  for (const Tag& tag : pass.tags) {
    keys.append(py::str(tag.key));
    rules.append(py::str(tag.rule));
    orders.append(py::int_(tag.order));
  }
  Col position = col("pos") + lit(1);
  return pass.failures.select({col("id"), F("posexplode", col(kFails))})
      .where(col("col"))
      .select({col("id").cast("string").alias("id"), F("element_at", lit(keys), position).alias("column"),
               F("element_at", lit(rules), position).alias("Validationtype"),
               F("element_at", lit(orders), position).cast("int").alias(kOrder)});
}

// `frame` with each row's csv text and its record as generated columns, so that each
// row is written and parsed once whatever reads them.
DataFrame with_record(const DataFrame& frame, const RowTextPlan& plan, const Col& text) {
  return frame.select({col("*"), generated(text).alias(kTextColumn)})
      .select({col("*"), generated(plan.parse(col(kTextColumn))).alias(kRecordColumn)});
}

Pass evaluate_or_fail(const py::object& self, const py::object& data, std::vector<Step>& steps, Background& read) {
  py::object session = self.attr("spark");
  DataFrame batch(data);
  std::string id_type = column_type(batch, "id").sql;
  Pass pass;
  std::vector<Col> fails;
  bool lenient = false;
  for (auto& step : steps) {
    if (step.kind == Step::Kind::Columns) {
      std::vector<std::string> seen;
      for (std::size_t i = 0; i < step.plan.keys.size(); ++i) {
        const std::string& key = step.plan.keys[i];
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;  // the first of a key counts
        seen.push_back(key);
        pass.tags.push_back({key, step.rule, tag_order(step.position, seen.size() - 1)});
        fails.push_back(step.plan.fails[i]);
      }
      lenient = lenient || (step.plan.lenient_time && !step.plan.fails.empty());
    } else if (step.kind == Step::Kind::Datatype) {
      pass.datatype_order = tag_order(step.position, 0);
      pass.row_text = step.row_text;
    }
  }

  DataFrame source = batch;
  Col dt_fails = lit(false), rid = spark::null_lit(id_type), whole = spark::null_lit("boolean");
  if (pass.row_text) {
    const RowTextPlan& plan = *pass.row_text;
    // A plain row is neither written nor parsed: its text is null, and it carries
    // its own id in a whole record.
    source = with_record(batch, plan, plan.text_unless_plain());
    Col record = col(kRecordColumn);
    Col record_whole = plan.whole_from_text(record, col(kTextColumn));
    pass.carries_own_id = F("coalesce", record_whole && (record.get_field("id") == col("id")), lit(false));
    Col plain = plan.plain ? col(kTextColumn).is_null() : lit(false);
    dt_fails = !(plain || pass.carries_own_id);
    rid = spark::when(plain, col("id")).otherwise(record.get_field("id").cast(id_type));
    whole = plain || F("coalesce", record_whole, lit(false));
  }
  // The verdict as one generated struct too: the filter on it reads what was computed,
  // instead of computing every condition again. A null condition passes.
  std::vector<Col> fields;
  Col failing = col(kVerdict).get_field("dtf");
  if (!fails.empty()) {
    fields.push_back(F("array", spark::to_py_list(fails)).alias(kFails));
    failing = failing || F("array_contains", col(kVerdict).get_field(kFails), lit(true));
  }
  fields.push_back(dt_fails.alias("dtf"));
  fields.push_back(rid.alias("rid"));
  fields.push_back(whole.alias("whole"));
  std::vector<Col> kept{col("id")};
  for (const char* name : {kFails, "dtf", "rid", "whole"}) {
    if (name == kFails && fails.empty()) continue;
    kept.push_back(col(kVerdict).get_field(name).alias(name));
  }
  Col verdict = F("struct", spark::to_py_list(fields));
  DataFrame failures = source.select({col("id"), generated(verdict).alias(kVerdict)})
                           .where(failing)
                           .select(kept);
  pass.failures = failures.persist();
  try {
    std::optional<ScopedConf> all_expression_fields;
    if (pass.row_text) {
      all_expression_fields.emplace(session, "spark.sql.optimizer.enableCsvExpressionOptimization", "false");
    }
    std::optional<LenientTimeParsing> lenient_parsing;
    if (lenient || pass.row_text) lenient_parsing.emplace(session);
    read.wait();
    pass.failures.count_rows();
  } catch (...) {
    pass.failures.unpersist();
    throw;
  }
  return pass;
}

std::optional<Pass> evaluate(const py::object& self, const py::object& data, std::vector<Step>& steps, Background& read) {
  try {
    return evaluate_or_fail(self, data, steps, read);
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    return std::nullopt;
  }
}

// Whether the batch's `id` is the row key that monotonically_increasing_id() gives (as
// the batch run adds it): then no two rows share an id and none is null.
bool ids_distinct_by_construction(const py::object& data) {
  try {
    py::object plan = data.attr("_jdf").attr("queryExecution")().attr("analyzed")();
    if (plan.attr("nodeName")().cast<std::string>() != "Project") return false;
    py::object items = plan.attr("projectList")();
    int size = items.attr("size")().cast<int>();
    int named_id = 0;
    bool generated = false;
    for (int i = 0; i < size; ++i) {
      py::object item = items.attr("apply")(i);
      if (!spark::same_column_name(item.attr("name")().cast<std::string>(), "id")) continue;
      ++named_id;
      auto kind = [](const py::object& node) {
        return node.attr("getClass")().attr("getSimpleName")().cast<std::string>();
      };
      generated = kind(item) == "Alias" && kind(item.attr("child")()) == "MonotonicallyIncreasingID";
    }
    return named_id == 1 && generated;
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    return false;
  }
}

// The data-type rule's failing rows (id) from the pass: rows without their own whole
// record whose id no whole record carries (neither a changed record nor another row
// with the same id).
struct DatatypeFailures {
  DataFrame rows;       // id
  long long count = 0;
  bool persisted = false;
};

DatatypeFailures datatype_failures(const py::object& session, const py::object& data, const Pass& pass) {
  const RowTextPlan& plan = *pass.row_text;
  ScopedConf all_expression_fields(session, "spark.sql.optimizer.enableCsvExpressionOptimization", "false");
  LenientTimeParsing lenient(session);
  DataFrame candidates = pass.failures.where(col("dtf")).select({col("id"), col("rid"), col("whole")});
  Col changed_record = col("whole") && col("rid").is_not_null();
  long long candidate_count = candidates.count_rows();
  // Another row can carry a failing row's id only when ids repeat, or when a whole
  // record came back with another id.
  bool distinct = ids_distinct_by_construction(data);
  if (distinct && (candidate_count == 0 || candidates.where(changed_record).count_rows() == 0)) {
    return {candidates.select({col("id")}), candidate_count, false};
  }

  // Few rows fail as a rule: their ids go to every task instead of being shuffled.
  auto sent = [candidate_count](const DataFrame& frame) { return broadcast_when_few(frame, candidate_count); };
  DataFrame carried = candidates.where(changed_record).select({col("rid").alias("id")});
  if (!distinct) {
    // The rows of the failing rows' ids that carry their own id in a whole record.
    DataFrame wanted = candidates.where(col("id").is_not_null()).select({col("id")});
    DataFrame own = with_record(DataFrame(plan.rows).join(sent(wanted), "id", "left_semi"), plan, plan.text)
                        .where(pass.carries_own_id)
                        .select({col("id")});
    carried = carried.union_all(own);
  }
  DataFrame failing = candidates.select({col("id")}).join(sent(carried), "id", "left_anti").persist();
  return {failing, failing.count_rows(), true};
}

// The rules evaluated together in one pass; the rules that are not the validator's own
// methods (or cannot be judged in the pass) are called at their place in the order.
std::optional<py::tuple> in_one_pass(const py::object& self, const py::object& data, const py::list& rule_order,
                                     Background& read, bool caller_holds_rows) {
  py::object attributes = self.attr("attributes");
  py::object mapper = self.attr("function_mapper");
  std::vector<Step> steps;
  bool any_planned = false;
  try {
    steps = walk(attributes, rule_order);
    for (auto& step : steps) {
      if (!step.enabled) continue;
      py::object entry = mapper.attr("__getitem__")(step.rule_item);
      if (!own_method(self, entry, step.rule)) continue;
      if (step.rule == "Datatype") {
        step.row_text = plan_row_text(self, data);
        if (step.row_text) step.kind = Step::Kind::Datatype;
      } else if (step.rule == "Checkuniquerow") {
        step.kind = Step::Kind::Unique;
      } else if (Planner planner = column_planner(step.rule)) {
        step.plan = plan_of(planner, self, data, py::list(step.strings));
        step.kind = Step::Kind::Columns;
      }
      any_planned = any_planned || step.kind != Step::Kind::Called;
    }
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    return std::nullopt;  // the rule loop meets the same failure at its place
  }
  if (!any_planned) return std::nullopt;
  std::optional<Pass> pass = evaluate(self, data, steps, read);
  if (!pass) return std::nullopt;

  py::object session = self.attr("spark");
  HeldFrames held;
  held.add(pass->failures);

  long long total = DataFrame(data).count_rows();
  velmora::print("insidevalidation", total);
  std::vector<DataFrame> parts;
  DataFrame batch(data);
  // The later copies of rows need only the batch: they are computed in the background
  // while the driver goes through the other rules' lines and counts.
  BackgroundCopies copies;
  if (std::any_of(steps.begin(), steps.end(), [](const Step& step) { return step.kind == Step::Kind::Unique; })) {
    try {
      copies.start(session, batch);
    } catch (py::error_already_set& e) {
      if (!is_exception(e)) throw;  // else planned again at its place, where its failure is reported
    }
  }
  // The unique-row rule's part of the error-reason rows, once its copies are known.
  std::optional<std::pair<std::size_t, int>> unique_part;
  auto reason_part = [](const DataFrame& ids, const char* key, const char* rule, int order) {
    return ids.select({col("id").cast("string").alias("id"), lit(key).alias("column"), lit(rule).alias("Validationtype"),
                       lit(order).alias(kOrder)});
  };
  if (DataFrame columns = column_failures(*pass)) parts.push_back(columns);
  py::list tables;
  for (auto& step : steps) {
    if (!announce(step)) continue;
    switch (step.kind) {
      case Step::Kind::Called: {
        py::object result = mapper.attr("__getitem__")(step.rule_item)(data, step.strings);
        add_reason_tables(tables, step.rule, step.position, failure_result(step.rule, result));
        break;
      }
      case Step::Kind::Columns:
        play(step.plan.before);
        play(step.plan.after);
        break;
      case Step::Kind::Datatype: {
        step.row_text->prepare();
        play(step.row_text->before);
        DatatypeFailures failing = datatype_failures(session, data, *pass);
        if (failing.persisted) held.add(failing.rows);
        // The rows are not masked yet: only their number is shown.
        velmora::print("passing rows", total - failing.count);
        parts.push_back(reason_part(failing.rows, kDatatypeKey, "Datatype", pass->datatype_order));
        break;
      }
      case Step::Kind::Unique:
        if (copies.started()) {
          unique_part.emplace(parts.size(), tag_order(step.position, 0));
          parts.emplace_back();
        } else {
          parts.push_back(reason_part(later_copies(batch), kUniqueKey, "Checkuniquerow", tag_order(step.position, 0)));
        }
        break;
    }
  }
  velmora::print("uniqueeeeeeeeeeee");
  if (!tables.empty()) {
    parts.push_back(spark::create_data_frame(session, one_chunk(tables),
                                             reasons_schema()));
  }
  velmora::print("after lops");
  if (unique_part) {
    parts[unique_part->first] = reason_part(copies.take(held), kUniqueKey, "Checkuniquerow", unique_part->second);
  }
  DataFrame reasons = parts.empty() ? DataFrame(session.attr("createDataFrame")(py::list(), reasons_schema()))
                                    : parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) reasons = reasons.union_all(parts[i]);
  // The parts bring many small partitions (a shuffle's among them): the few error-reason
  // rows are kept in as many partitions as the session runs tasks at once, so that
  // reading them (the tags, the caller's count and write) takes few tasks. They are
  // placed by id, so that the tags group them where they are.
  reasons = reasons.repartition(parallelism(session), col("id")).persist();
  long long count = reasons.count_rows();
  // The error-reason rows are in memory now: what they were computed from goes before
  // the frames read from them are planned (a release later would plan these again).
  held.release();
  // The counts of the results follow from these counts when every reason names a row
  // of the batch by its id (no rule called on its own reported ids), the ids are
  // distinct, and the caller holds the batch's rows, so that every later count reads
  // the rows these counts read.
  std::optional<long long> batch_rows;
  if (tables.empty() && caller_holds_rows && ids_distinct_by_construction(data)) batch_rows = total;
  if (count == 0 && tables.empty()) {  // an empty id list reported still splits the batch
    reasons.unpersist();
    return nothing_failed(self, data, batch_rows);
  }
  return split(self, data, reasons, count, batch_rows);
}

}  // namespace

py::tuple fn_getattributesValidation(py::object self, py::object data) {
  py::object attributes = self.attr("attributes");
  py::list rule_order = ordered_rules(self.attr("order_of_validation"));

  // Several rules read the batch: keep it in memory for all of them.
  int to_run = 0;
  for (auto rule : rule_order) {
    py::object record = first_record(attributes, py::str(rule).cast<std::string>().c_str(), false);
    if (!record.is_none() && py::isinstance<py::dict>(record) && enabled(record.attr("get")("Validation_Needed"))) {
      ++to_run;
    }
  }
  bool caller_holds_rows = reads_cached_data(data);
  BatchCache cache(data, to_run > 1 && !caller_holds_rows);  // else the caller's cache serves the rules
  // A persisted batch not in memory yet is read into its cache while the rules are
  // planned; the pass waits for it.
  Background read;
  if (to_run > 1 && cache_to_fill(data)) read.start(data);
  if (auto result = in_one_pass(self, data, rule_order, read, caller_holds_rows)) return *result;
  read.wait();
  return rule_by_rule(self, data, rule_order);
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
