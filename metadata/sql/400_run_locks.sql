-- One batch run per template at a time. A run takes its template's lock on its own
-- metadata connection before it reads the pending files and gives it back after its
-- last write; the lock is a session-level advisory lock of the server, so it also goes
-- when the run's connection ends (a process that died holds nothing).
--
-- Applied on every start of the platform, so everything here is written to be re-run.

-- The lock's key: one 64-bit number per template id.
CREATE OR REPLACE FUNCTION dbo.template_lock_key(fntid text)
RETURNS bigint
LANGUAGE sql IMMUTABLE AS $$
    SELECT hashtextextended('velmora batch run of template ' || fntid, 0)
$$;

-- Takes the template's lock when no other connection holds it; true when taken.
CREATE OR REPLACE FUNCTION dbo.sp_try_lock_template(fntid text)
RETURNS TABLE ("locked" boolean)
LANGUAGE sql VOLATILE AS $$
    SELECT pg_try_advisory_lock(dbo.template_lock_key(sp_try_lock_template.fntid))
$$;

-- Waits until the template's lock is free, then takes it.
CREATE OR REPLACE FUNCTION dbo.sp_lock_template(fntid text)
RETURNS TABLE ("locked" boolean)
LANGUAGE plpgsql VOLATILE AS $$
BEGIN
    PERFORM pg_advisory_lock(dbo.template_lock_key(sp_lock_template.fntid));
    RETURN QUERY SELECT true;
END
$$;

-- Gives the template's lock back; true when this connection held it.
CREATE OR REPLACE FUNCTION dbo.sp_unlock_template(fntid text)
RETURNS TABLE ("unlocked" boolean)
LANGUAGE sql VOLATILE AS $$
    SELECT pg_advisory_unlock(dbo.template_lock_key(sp_unlock_template.fntid))
$$;
