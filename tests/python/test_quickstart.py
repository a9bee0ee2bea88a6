"""The README's first command runs examples/quickstart.py; CI runs only the
tests, so this keeps the example working."""

import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"


def test_quickstart_trains_saves_and_loads():
    done = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "stopped 20 rounds after the best" in done.stdout
    assert "same predictions: True" in done.stdout
    assert "forest flow: 1000 new rows" in done.stdout
