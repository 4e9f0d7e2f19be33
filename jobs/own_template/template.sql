-- The template "parcels" of the source system "depot" (see TEMPLATES.md): its file
-- settings, flags, Silver table, columns and rules. Safe to run again: the template's
-- rows are replaced (its pending files stay). Run it with psql, naming the template
-- id and the first part of the Silver table's name:
--
--   bash scripts/metadb.sh psql -q -v ON_ERROR_STOP=1 -v fnt_id=9101 -v db_name=logistics \
--        -f jobs/own_template/template.sql
BEGIN;

-- The lake areas of the Bronze and Silver layers, shared by every template
-- ("{sourcesystem}" becomes the source system's name); added only where missing.
INSERT INTO dbo.T_MST_dl_layer (Dl_Layer_Name)
SELECT v.name FROM (VALUES ('Bronze'), ('Silver')) AS v(name)
 WHERE NOT EXISTS (SELECT 1 FROM dbo.T_MST_dl_layer l WHERE l.Dl_Layer_Name = v.name);
INSERT INTO dbo.T_MST_file_path (fk_dl_layer_id, Success_File_Path, Error_File_Path, Cache_File_path)
SELECT l.PK_Dl_Layer_Id,
       'tolvane_dev/' || lower(l.Dl_Layer_Name) || '/{sourcesystem}/success',
       'tolvane_dev/' || lower(l.Dl_Layer_Name) || '/{sourcesystem}/error',
       'tolvane_dev/' || lower(l.Dl_Layer_Name) || '/{sourcesystem}/cache'
  FROM dbo.T_MST_dl_layer l
 WHERE l.Dl_Layer_Name IN ('Bronze', 'Silver')
   AND NOT EXISTS (SELECT 1 FROM dbo.T_MST_file_path p WHERE p.fk_dl_layer_id = l.PK_Dl_Layer_Id);

DELETE FROM dbo.T_MST_fnt_file_settings   WHERE FNT_Id = :'fnt_id';
DELETE FROM dbo.T_MST_fnt_dqf_flags       WHERE FNT_Id = :'fnt_id';
DELETE FROM dbo.T_MST_fnt_delta_table     WHERE FNT_Id = :'fnt_id';
DELETE FROM dbo.T_MST_fnt_column_rules    WHERE FNT_Id = :'fnt_id';
DELETE FROM dbo.T_MST_fnt_attribute_rules WHERE FNT_Id = :'fnt_id';

-- How the files are read: csv with a header line, comma-separated. Total_columns is
-- only reported; Duplicatecheck_Needed 1 would keep the newest row per KeyColumns.
INSERT INTO dbo.T_MST_fnt_file_settings
       (FNT_Id, File_Type, delimiter, is_header_present, Total_columns, Duplicatecheck_Needed)
VALUES (:'fnt_id', 'csv', ',', true, 6, 0);

-- Check the rows (DQF_Needed). This table's Duplicatecheck_Needed is only printed.
INSERT INTO dbo.T_MST_fnt_dqf_flags (FNT_Id, DQF_Needed, Duplicatecheck_Needed)
VALUES (:'fnt_id', true, false);

-- The Silver table tolvane_dev.silver.<DbName>_<TabelName>, loaded by MERGE on parcel_id.
INSERT INTO dbo.T_MST_fnt_delta_table (FNT_Id, DbName, TabelName, KeyColumns, DbLoadType)
VALUES (:'fnt_id', :'db_name', 'parcels', 'parcel_id', 'merge');

-- One row per column of the files (operation 'column') with the parameters its rules read.
INSERT INTO dbo.T_MST_fnt_column_rules (FNT_Id, Expected_Columnname, operation, Expected_Datatype,
       Is_Nullable, Expected_Length, Expected_DatetimeFormat, Expected_startvalue, Expected_endvalue,
       Expected_startrange, Expected_endrange, Is_Maskable, Mask_Value)
VALUES (:'fnt_id', 'parcel_id',     'column', 'int',     0, NULL, NULL,         NULL,  NULL, NULL, NULL,   0, NULL),
       (:'fnt_id', 'depot',         'column', 'string',  1, 5,    NULL,         NULL,  NULL, NULL, NULL,   0, NULL),
       (:'fnt_id', 'recipient',     'column', 'string',  1, NULL, NULL,         NULL,  NULL, NULL, NULL,   1, 'Token'),
       (:'fnt_id', 'weight_kg',     'column', 'decimal', 1, NULL, NULL,         NULL,  NULL, '0',  '1000', 0, NULL),
       (:'fnt_id', 'received_on',   'column', 'date',    1, NULL, 'yyyy-MM-dd', NULL,  NULL, NULL, NULL,   0, NULL),
       (:'fnt_id', 'tracking_code', 'column', 'string',  1, NULL, NULL,         'PX-', '',   NULL, NULL,   0, NULL);

-- The rules to run, each over the columns it names (Validtion_Needed is the database's spelling).
INSERT INTO dbo.T_MST_fnt_attribute_rules (FNT_Id, File_attribute_Name, Validtion_Needed, Columnnames)
VALUES (:'fnt_id', 'CheckNull',             true, 'parcel_id'),
       (:'fnt_id', 'Datatype',              true, 'parcel_id'),
       (:'fnt_id', 'DateFormatCheck',       true, 'received_on'),
       (:'fnt_id', 'check_value_length',    true, 'depot'),
       (:'fnt_id', 'Checkuniquerow',        true, 'parcel_id'),
       (:'fnt_id', 'Check_required_values', true, 'tracking_code'),
       (:'fnt_id', 'check_value_range',     true, 'weight_kg');

COMMIT;
