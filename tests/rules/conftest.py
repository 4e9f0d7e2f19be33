"""Fixtures of the rule-engine tests."""
