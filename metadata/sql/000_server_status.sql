-- The metadata database's own status: what a job prints to show that it reached
-- the database. Applied on every start, so it is written to be re-run.
CREATE OR REPLACE FUNCTION dbo.sp_server_status()
RETURNS TABLE (database_name text, server_version text, checked_at text)
LANGUAGE sql STABLE AS $$
  SELECT current_database()::text, current_setting('server_version'),
         to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"')
$$;
