"""Fixtures of the main job tests."""
