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


def snippet_env(daemon):
    env = python_env({"KELVRA_SOCKET": daemon})
    # Under AddressSanitizer, LeakSanitizer's scan of dynamic TLS at exit can
    # crash ("Tracer caught signal 11" after a garbage "DTLS" range) in an
    # interpreter that loaded numpy and saw a worker thread exit, depending
    # only on how the modules happen to be laid out. The snippets check the
    # README, not leaks, which the other tests look for.
    if "detect_leaks=1" in env.get("ASAN_OPTIONS", ""):
        env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"].replace("detect_leaks=1", "detect_leaks=0")
    return env


@pytest.mark.parametrize("snippet", SNIPPETS, ids=["snippet%d" % i for i in range(len(SNIPPETS))])
def test_readme_snippet_runs(daemon_unix, tmp_path, snippet):
    result = subprocess.run([sys.executable, "-c", snippet], env=snippet_env(daemon_unix),
                            cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, "snippet failed:\n%s\n%s" % (snippet, result.stderr)
