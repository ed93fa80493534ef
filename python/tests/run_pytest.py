"""Runs pytest on the package's tests for ctest: no cache in the source
tree, and a run that collects nothing fails as a broken set-up."""
import sys

import pytest

code = pytest.main(["-q", "-p", "no:cacheprovider", *sys.argv[1:]])
if code == pytest.ExitCode.NO_TESTS_COLLECTED:
    print("run_pytest: no tests were collected: the set-up is broken", file=sys.stderr)
    code = 1
sys.exit(int(code))
