"""Jobs run on the local platform (scripts/run.sh runs main_job)."""
