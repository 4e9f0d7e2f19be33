"""Fixtures of the local platform tests: the lake file system and catalog, the identity
endpoint, seeding and set-up."""
