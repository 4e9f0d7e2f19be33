-- Makes a landed file pending: the batch run reads the template's files whose
-- dqf_status is null. Adds nothing when the file is pending already (a run that failed
-- leaves its files pending).
--
--   bash scripts/metadb.sh psql -q -v ON_ERROR_STOP=1 -v fnt_id=9101 -v landing_id=<uuid> \
--        -v file_id=parcels_day1-1 \
--        -v path=/Volumes/tolvane_dev/bronze/depot/success/parcels/parcels_day1.csv \
--        -f jobs/own_template/land.sql
INSERT INTO dbo.T_file_info (FK_File_Id, Tracking_Id, FNT_Id, To_DL_Layer, job_run_id)
SELECT :'file_id', :'landing_id', :'fnt_id', :'path', :'landing_id'
 WHERE NOT EXISTS (SELECT 1 FROM dbo.T_file_info
                    WHERE FNT_Id = :'fnt_id' AND To_DL_Layer = :'path' AND dqf_status IS NULL);
