import os
import sys
from pathlib import Path

import pytest

# The package of this tree, whichever folder pytest starts from.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))


@pytest.fixture
def out(tmp_path):
    """A path in the test's own folder: out("x.mp4")."""
    return lambda name: str(tmp_path / name)


def source_include_dir():
    """include/ of the source tree, None outside it."""
    d = Path(os.environ.get("VARNEK_INCLUDE_DIR", Path(__file__).resolve().parents[2] / "include"))
    return d if (d / "varnek" / "varnek.h").exists() else None
