// velmora.settingsfetch: Dbconfigreaders, the configuration reader of one file
// template.
//
// getall_configs assembles config_dict from nine reads of the metadata database, in a
// fixed order, each a procedure call (two are plain queries) made through the shared
// call routine. Most reads let their failures propagate; the path read reports and
// skips a failing layer, and the two stream-feed reads report a failure and give no
// value. Nothing here prints a configuration row: the IoT feed row carries the hub's
// connection string with its key.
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

// func_get_paths swaps this marker for the reader's sourceName in stored paths. The match is exact
// and case-sensitive, so "{SourceSystem}" in a stored path would stay as it is.
constexpr const char* kSourceSystemToken = "{sourcesystem}";

// File-reading settings. FNT_Id is not a column: it is the reader's own template id.
const std::vector<Field> kFileSettings = {
    {"Total_columns", "Total_columns", Getter::Int},
    {"delimiter", "delimiter", Getter::String},
    {"FNT_Id", nullptr, Getter::String},
    {"is_header_present", "is_header_present", Getter::Boolean},
    {"File_Type", "File_Type", Getter::String},
    {"xmlroottag", "xmlroottag", Getter::String},
    {"xmldetailstag", "xmldetailstag", Getter::String},
    {"data_func", "data_func", Getter::String},
    {"SCD_Enabled", "SCD_Enabled", Getter::String},
    {"Expected_Schema", "Expected_Schema", Getter::String},
    {"repartition", "repartition", Getter::Int},
    {"Duplicatecheck_Needed", "Duplicatecheck_Needed", Getter::Int},
    {"expected_timestamp_col", "expected_timestamp_col", Getter::String},
};

// In these tables the first name is the key in the resulting dictionary and the second the column
// read. "TabelName" is spelled that way on both sides: changing the second breaks the read,
// changing the first breaks whoever looks the key up.
const std::vector<Field> kDeltaTable = {
    {"DbName", "DbName", Getter::String},
    {"TabelName", "TabelName", Getter::String},
    {"KeyColumns", "KeyColumns", Getter::String},
    {"PartitionColumns", "PartitionColumns", Getter::String},
    {"WaterMarkColumns", "WaterMarkColumns", Getter::String},
    {"DbLoadType", "DbLoadType", Getter::String},
    {"SCD_Column", "SCD_Column", Getter::String},
};

// Two keys differ from their columns in case alone (Del_duration_value against
// Del_Duration_value). Duplicatecheck_Needed is read as Boolean here but as Int in kFileSettings,
// so the two sections of config_dict hold it in different types.
const std::vector<Field> kDqfFlags = {
    {"DQF_Needed", "DQF_Needed", Getter::Boolean},
    {"Duplicatecheck_Needed", "Duplicatecheck_Needed", Getter::Boolean},
    {"Date_column", "Date_column", Getter::String},
    {"Del_duration_value", "Del_Duration_value", Getter::String},
    {"Del_duration_unit", "Del_Duration_unit", Getter::String},
};

// ColumnRuleRecord
const std::vector<Field> kColumnRule = {
    {"Expected_Columnname", "Expected_Columnname", Getter::String},
    {"Expected_Datatype", "Expected_Datatype", Getter::String},
    {"Expected_Length", "Expected_Length", Getter::String},
    {"Expected_Precision", "Expected_Precision", Getter::Int},
    {"Expected_Unit", "Expected_Unit", Getter::String},
    {"Expected_Type", "Expected_Type", Getter::String},
    {"Expected_Scale", "Expected_Scale", Getter::Int},
    {"Is_Nullable", "Is_Nullable", Getter::String},
    {"Is_Unique", "Is_Unique", Getter::String},
    {"operation", "operation", Getter::String},
    {"Query", "Query", Getter::String},
    {"Is_Mandatory_Column", "Is_Mandatory_Column", Getter::String},
    {"Expected_DatetimeFormat", "Expected_DatetimeFormat", Getter::String},
    {"Expected_Regex", "Expected_Regex", Getter::String},
    {"Expected_startvalue", "Expected_startvalue", Getter::String},
    {"Expected_endvalue", "Expected_endvalue", Getter::String},
    {"Is_Maskable", "Is_Maskable", Getter::String},
    {"Mask_Value", "Mask_Value", Getter::String},
    {"group_no", "group_no", Getter::String},
    {"Expected_startrange", "Expected_startrange", Getter::String},
    {"Expected_endrange", "Expected_endrange", Getter::String},
};

// AttributeRuleRecord; the database spells the flag "Validtion_Needed".
const std::vector<Field> kAttributeRule = {
    {"File_Attribute_Name", "File_attribute_Name", Getter::String},
    {"Validation_Needed", "Validtion_Needed", Getter::Boolean},
    {"Validation_Type", "Validation_Type", Getter::String},
    {"Value_DataType", "value_datatype", Getter::String},
    {"Columnnames", "Columnnames", Getter::String},
    {"FK_File_Schema_Attribute_Id", "FK_File_Schema_Attribute_Id", Getter::String},
    {"group_no", "group_no", Getter::String},
};

// One layer's areas: key suffix and column.
const std::vector<Field> kLayerPaths = {
    {"-Success", "Success_File_Path", Getter::String},
    {"-Error", "Error_File_Path", Getter::String},
    {"-Suspense", "Suspense_File_Path", Getter::String},
    {"-Cache", "Cache_File_path", Getter::String},
};

// Both columns go through the String getter, allchannels_needed included, so a consumer should
// compare its text rather than test it like a Boolean flag.
const std::vector<Field> kGroup = {
    {"group_number", "group_number", Getter::String},
    {"allchannels_needed", "allchannels_needed", Getter::String},
};

// iotdata
const std::vector<Field> kIotFeed = {
    {"fnt_id", "FK_FNT_Id", Getter::String},
    {"connectionString", "connectionString", Getter::String},
    {"eventhubname", "eventhubname", Getter::String},
    {"consumergroup", "consumergroup", Getter::String},
    {"checkpointlocation", "checkpointlocation", Getter::String},
    {"maxBytesPerTrigger", "maxBytesPerTrigger", Getter::String},
    {"load_type", "load_type", Getter::String},
    {"DeviceId", "DeviceId", Getter::String},
    {"queryname", "queryname", Getter::String},
    {"uniquecol", "uniquecol", Getter::String},
    {"log_tablename", "log_tablename", Getter::String},
    {"errcount", "errcount", Getter::String},
    {"errrows", "errrows", Getter::String},
};

// kafka_meta
const std::vector<Field> kKafkaFeed = {
    {"kafka_id", "kafka_id", Getter::String},
    {"bootstrap", "bootstrap", Getter::String},
    {"subscribe", "subscribe", Getter::String},
    {"startingOffsets", "startingOffsets", Getter::String},
    {"fnt_id", "fk_fnt_id", Getter::String},
    {"checkPointLocation", "checkPointLocation", Getter::String},
    {"load_type", "load_type", Getter::String},
};

// The rows of T_MST_file_path of the one layer that bears the name.
constexpr const char* kLayerQuery =
    "SELECT * FROM dbo.T_MST_file_path fp"
    " INNER JOIN dbo.T_MST_dl_layer dl ON dl.PK_Dl_Layer_Id = fp.fk_dl_layer_id"
    " WHERE dl.PK_Dl_Layer_Id = (SELECT PK_Dl_Layer_Id FROM dbo.T_MST_dl_layer"
    " WHERE Dl_Layer_Name = ?)"
    " ORDER BY fp.PK_File_Path_Id";

// The order by primary key matters: iot_data_configs keeps the last row alone, so with several
// rows for one template the one with the highest id is chosen.
constexpr const char* kIotQuery =
    "SELECT * FROM dbo.T_MST_Iot_Data_Config WHERE FK_FNT_Id = ? ORDER BY PK_Iot_Data_Config_Id";

// The parameter name is left to the caller because the procedures do not agree on it: the Kafka
// one takes @fntid, the others @fnt_id. The id is looked up on self at each call, so a changed
// attribute takes effect at the next read.
std::vector<Param> template_param(const py::object& self, const char* name) {
  return {arg(name, self.attr("fnt_id"))};
}

// Moves the cursor one row on and tells whether there is a row. A JDBC result set starts before
// its first row, so this has to run before the first field is read.
bool next_row(const py::object& rs) { return rs.attr("next")().cast<bool>(); }

// A single-record read; without a row it fails naming the call.
py::dict last_record_of(const py::object& con, const char* proc, const std::vector<Param>& params,
                        const std::vector<Field>& fields) {
  return record_call(con, proc, params, fields, render_call(proc, params));
}

// A source system name goes into lake paths, so it must stay one path segment.
void check_source_system(const py::object& name) {
  if (!py::isinstance<py::str>(name)) return;  // str.replace reports a non-text name
  require_folder_name(name, "source system name");
}

// Keeps the arguments and touches no database. Unlike commonlogs, which asks its dbcon for a
// connection, this reader hands dbcon itself to every call, so it must already be an open
// connection. No method here closes it; that stays with the caller.
void init(py::object self, py::object dbcon, py::object fnt_id, py::object source_dl_layer,
          py::object dest_dl_layer, py::object sourcename) {
  self.attr("con") = std::move(dbcon);
  self.attr("fnt_id") = std::move(fnt_id);
  self.attr("source_dl_layer") = std::move(source_dl_layer);
  self.attr("dest_dl_layer") = std::move(dest_dl_layer);
  self.attr("sourceName") = std::move(sourcename);
}

// Unlike the other single-record reads, this one walks the rows itself, because FNT_Id has no
// column to read and because a template without settings gives an empty dictionary instead of a
// failure.
py::object fn_get_fnt_info(py::object self) {
  const char* proc = "dbo.sp_get_fnt_info_new";
  Call call(self.attr("con"), proc, template_param(self, "@fnt_id"));
  call.execute();
  py::object rs = call.result_set();
  py::dict configs;
  while (next_row(rs)) {
    // Every row writes the same keys, so with two rows the values of the second replace those of
    // the first, nulls included.
    for (const auto& f : kFileSettings) {
      // A null label marks the field that is filled from the reader's own fnt_id; passing it to
      // read_field would ask for a column without a name.
      configs[f.key] = f.label ? read_field(rs, f.label, f.getter) : self.attr("fnt_id");
    }
  }
  call.close();
  return configs;
}

// Nothing catches a failure here, so a template without a flag row also ends getall_configs,
// before the path and feed reads have run.
py::object fn_dqf_needed(py::object self) {
  return last_record_of(self.attr("con"), "dbo.sp_get_dqf_flag", template_param(self, "@fnt_id"),
                     kDqfFlags);
}

// A template without a Delta table row fails here, and getall_configs with it.
py::object fn_get_deltaLake_configs(py::object self) {
  return last_record_of(self.attr("con"), "dbo.sp_get_Deltatable_configs_new",
                     template_param(self, "@fnt_id"), kDeltaTable);
}

// getall_configs takes its column list from these records, so they must keep the key
// Expected_Columnname.
py::object fn_get_schema(py::object self) {
  return list_call(self.attr("con"), "dbo.sp_get_schema_details", template_param(self, "@fnt_id"),
                   kColumnRule);
}

py::object fn_get_list_of_attributes(py::object self) {
  return list_call(self.attr("con"), "dbo.sp_get_mapped_schema_attributes_new",
                   template_param(self, "@fnt_id"), kAttributeRule);
}

// Drops None alone: an empty text, 0 or False is a value and stays. The given dictionary is not
// changed. collect_layer relies on this to keep a null column from overwriting a path found in an
// earlier row.
py::object cleanNullTerms(py::object /*self*/, py::object d) {
  py::dict kept;
  for (auto item : d.attr("items")()) {
    auto pair = item.cast<py::tuple>();
    if (!pair[1].is_none()) kept[pair[0]] = pair[1];
  }
  return kept;
}

// Merges the path rows of one layer into `collected`; a later row's value replaces an
// earlier one, a null leaves it.
void collect_layer(const py::object& self, const py::object& layer, py::dict& collected) {
  // The text form of the layer starts each key: for a layer named "raw" the keys are
  // "raw-Success", "raw-Error", "raw-Suspense" and "raw-Cache". The query below is given the layer
  // value itself.
  std::string prefix = py::str(layer).cast<std::string>();
  Call call = Call::query(self.attr("con"), kLayerQuery, {layer});
  call.execute();
  py::object rs = call.result_set();
  while (next_row(rs)) {
    py::dict row;
    for (const auto& f : kLayerPaths) row[py::str(prefix + f.key)] = read_field(rs, f.label, f.getter);
    // Called through the Python object, so an override of cleanNullTerms in a subclass is used.
    py::object kept = self.attr("cleanNullTerms")(row);
    for (auto item : kept.attr("items")()) {
      auto pair = item.cast<py::tuple>();
      // Writes straight into the caller's dictionary. If row 1 has Success "a" and row 2 has
      // Success null and Error "b", the result is Success "a", Error "b". Rows merged before a
      // failure stay in it, as nothing is rolled back.
      collected[pair[0]] = pair[1];
    }
  }
  call.close();
}

// Works in two stages: first the stored paths of both layers are gathered, then each is turned
// into a volume path. Only the gathering is covered by `reported`; a failure in the second stage
// reaches the caller.
py::object func_get_paths(py::object self) {
  py::dict collected;
  for (const char* layer_attr : {"source_dl_layer", "dest_dl_layer"}) {
    py::object layer = self.attr(layer_attr);
    // Each layer has its own wrapper, so a failing source layer does not keep the destination
    // layer from being read. The returned None is not used; the rows arrive through `collected`.
    reported([&]() -> py::object {
      collect_layer(self, layer, collected);
      return py::none();
    });
  }

  py::object source_system = self.attr("sourceName");
  py::str token(kSourceSystemToken);
  py::dict paths;
  for (auto item : collected) {
    py::object stored = py::reinterpret_borrow<py::object>(item.second);
    // The name is checked only when it will really enter the path, so a template whose paths lack
    // the marker does not fail over a name that is no valid folder.
    if (stored.attr("__contains__")(token).cast<bool>()) check_source_system(source_system);
    // Runs for every path, with or without the marker. Python's str.replace refuses a replacement
    // that is not text, so sourceName must be a str as soon as one path was collected.
    py::object replaced = stored.attr("replace")(token, source_system);
    // With sourceName "sap", a stored "lake/{sourcesystem}/in" becomes "/Volumes/lake/sap/in/".
    // Both slashes are added whatever the stored text begins or ends with.
    paths[item.first] = py::str("/Volumes/" + replaced.cast<std::string>() + "/");
  }
  return paths;
}

// Not wrapped in `reported`, unlike the two feed reads around it: a failure here propagates and
// ends getall_configs.
py::object group_info(py::object self) {
  return list_call(self.attr("con"), "dbo.sp_get_group_configs", template_param(self, "@fnt_id"),
                   kGroup);
}

// A template need not have a working IoT feed: a failure of the lookup, the query or the row read
// is printed and becomes None, and getall_configs goes on.
py::object iot_data_configs(py::object self) {
  return reported([&]() -> py::object {
    py::object fnt_id = self.attr("fnt_id");
    Call call = Call::query(self.attr("con"), kIotQuery, {fnt_id});
    call.execute();
    // This text identifies the read by table and template id alone, which keeps the row's
    // connection string out of it.
    return last_record(call, kIotFeed,
                       "the IoT feed query of dbo.T_MST_Iot_Data_Config for template " +
                           text_form(fnt_id));
  });
}

// Returns the list of all feed rows, where the IoT read returns a single record. None therefore
// means that the read failed.
py::object fn_get_kafka_metadata(py::object self) {
  return reported([&]() -> py::object {
    return list_call(self.attr("con"), "dbo.sp_get_kafka_metadata", template_param(self, "@fntid"),
                     kKafkaFeed);
  });
}

// Runs the reads one after another, looking each up on self so that overrides in a subclass apply.
// The first failure that propagates stops the rest and no partial result is returned; only the two
// feed sections can be None because of a reported failure.
py::object getall_configs(py::object self) {
  py::object file_read_configs = self.attr("fn_get_fnt_info")();
  py::object schema = self.attr("fn_get_schema")();
  py::object deltalake_configs = self.attr("fn_get_deltaLake_configs")();
  py::object list_of_attributes = self.attr("fn_get_list_of_attributes")();
  py::object dqf_needed = self.attr("fn_dqf_needed")();
  py::object path = self.attr("func_get_paths")();
  py::object iot = self.attr("iot_data_configs")();
  py::object group_data = self.attr("group_info")();
  py::object kafka_configs = self.attr("fn_get_kafka_metadata")();

  py::list columns;
  // One entry per column rule, in the order of the schema records; repeated names are not merged,
  // so positions in `columns` and `schema` match.
  for (auto record : schema) columns.append(record["Expected_Columnname"]);

  // Nine reads give ten sections, since `columns` is derived from `schema`. Every key is set even
  // when its value is None or empty, so consumers can index a section but must check `iot` and
  // `kafka_configs` before using them.
  py::dict config_dict;
  config_dict["file_read_configs"] = file_read_configs;
  config_dict["columns"] = columns;
  config_dict["schema"] = schema;
  config_dict["deltalake_configs"] = deltalake_configs;
  config_dict["list_of_attributes"] = list_of_attributes;
  config_dict["dqf_needed"] = dqf_needed;
  config_dict["path"] = path;
  config_dict["iot"] = iot;
  config_dict["group_data"] = group_data;
  config_dict["kafka_configs"] = kafka_configs;
  return config_dict;
}

}  // namespace

// The name given here must equal the name of the built extension module, or Python cannot import
// it.
PYBIND11_MODULE(settingsfetch, m) {
  m.doc() = "The configuration reader of one file template.";

  // The method names are also used as strings inside this module: getall_configs finds its nine
  // reads by them and collect_layer finds cleanNullTerms. Renaming one only here compiles but
  // fails at run time.
  PyClass(m, "Dbconfigreaders",
          "Reads the whole configuration of one file template from the metadata database.")
      .def("__init__", &init, py::arg("dbcon"), py::arg("fnt_id"), py::arg("source_dl_layer"),
           py::arg("dest_dl_layer"), py::arg("sourcename"))
      .def("getall_configs", &getall_configs,
           "The template's config_dict: ten sections read afresh from the metadata database.")
      .def("fn_get_fnt_info", &fn_get_fnt_info,
           "The file-reading settings (file_read_configs); empty when the template has none.")
      .def("fn_get_schema", &fn_get_schema, "The column rules, one record per row.")
      .def("fn_get_deltaLake_configs", &fn_get_deltaLake_configs,
           "The target Delta table's settings (deltalake_configs) of the last row.")
      .def("fn_get_list_of_attributes", &fn_get_list_of_attributes,
           "The configured rules, one record per row.")
      .def("fn_dqf_needed", &fn_dqf_needed, "The data-quality flags (dqf_needed) of the last row.")
      .def("cleanNullTerms", &cleanNullTerms, py::arg("d"),
           "A new dictionary of the entries of d that hold a value, in d's order.")
      .def("func_get_paths", &func_get_paths,
           "The lake paths of the source and destination layers; a failing layer is "
           "reported and skipped.")
      .def("group_info", &group_info, "The template's record groups.")
      .def("iot_data_configs", &iot_data_configs,
           "The template's Event Hubs feed row (the last one), or None after reporting a failure.")
      .def("fn_get_kafka_metadata", &fn_get_kafka_metadata,
           "The template's Kafka feed rows, or None after reporting a failure.");
}
