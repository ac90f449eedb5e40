"""Every Python snippet in README.md runs as written, each in a fresh
interpreter against a real kelvra-router that KELVRA_SOCKET points to."""

import pathlib
import re
import subprocess
import sys

import pytest

from conftest import python_env

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
SNIPPETS = re.findall(r"^```python\n(.*?)^```", README.read_text(), re.S | re.M)


@pytest.mark.parametrize("snippet", SNIPPETS, ids=["snippet%d" % i for i in range(len(SNIPPETS))])
def test_readme_snippet_runs(daemon_unix, tmp_path, snippet):
    result = subprocess.run([sys.executable, "-c", snippet], env=python_env({"KELVRA_SOCKET": daemon_unix}),
                            cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, "snippet failed:\n%s\n%s" % (snippet, result.stderr)
