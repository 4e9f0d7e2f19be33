-- Error-reason rows of the batch run: one row per failing row, column and rule.
--
-- The only table the system fills without a procedure: the batch run appends to it
-- with Spark's JDBC writer (format "jdbc", dbtable "T_LOG_error_reason_data", mode
-- append), which never creates it here, so it is made ahead of time. The writer's
-- existence check and INSERT name the table unquoted (it folds to lower case and is
-- found in dbo through the connection's search path) and the columns double-quoted
-- with the spelling below, so the column names keep their letter case.
--
-- Rows are only ever appended: nothing reads them back for the run, and the same
-- failures may be appended again by a later run (with another tracking_id).
--
-- Applied on every start of the platform, so everything here is written to be re-run.

CREATE TABLE IF NOT EXISTS dbo.T_LOG_error_reason_data (
    "id"             text,       -- the failing row's row key, decimal text
    "column"         text,       -- the failing column, or "datatypefailed"
    "Validationtype" text,       -- the failed rule's name
    "tracking_id"    text,       -- the run's job_run_id
    "batchId"        integer,    -- -1 on every batch row
    "curr_time"      timestamp   -- when the append ran, one value per append
);
CREATE INDEX IF NOT EXISTS T_LOG_error_reason_data_tracking
    ON dbo.T_LOG_error_reason_data ("tracking_id", "batchId");
