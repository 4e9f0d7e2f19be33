"""Fixtures of the shared layer's tests."""
