"""End-to-end tests: the real binary against the lab's devices (pytest, run by ctest)."""
