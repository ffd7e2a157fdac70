"""The tests' Python: the lab (tests.lab) and the end-to-end tests (tests.e2e),
imported from the repository's top directory (pyproject.toml)."""
