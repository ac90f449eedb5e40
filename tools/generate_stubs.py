"""Writes python/pykelvra.pyi, the type stub of the built pykelvra module.

    PYTHONPATH=build .venv/bin/python tools/generate_stubs.py      # or: make stubs

pybind11-stubgen reads the signatures and doc strings of the imported
module; a few of them name what only the binding knows, and are given their
Python types here:
- the tensor conversion, which the signatures call SharedTensor: numpy
  arrays out of readTensor/readArray, anything numpy takes into writeTensor;
- IOBase.observe/unobserve and Publisher.send(MessageWriter), registered
  before the classes they name;
- the version, left out so that the stub does not change with it.
tests/python/test_stubs.py regenerates the stub and fails when it differs.
"""

import pathlib
import re
import subprocess
import sys
import tempfile

STUB = pathlib.Path(__file__).resolve().parents[1] / "python" / "pykelvra.pyi"

FIXES = [
    (r"def readTensor\((.*)\) -> SharedTensor:", r"def readTensor(\1) -> numpy.typing.NDArray[typing.Any]:"),
    (r"def readArray\((.*)\) -> SharedTensor:", r"def readArray(\1) -> numpy.typing.NDArray[numpy.uint8]:"),
    (r"def writeTensor\((.*): SharedTensor\)", r"def writeTensor(\1: numpy.typing.ArrayLike)"),
    (r"def (observe|unobserve)\(self, (\w+): \.\.\.\)", r"def \1(self, \2: IOBaseObserver)"),
    (r"def send\(self, (\w+): \.\.\.\)", r"def send(self, \1: MessageWriter)"),
    (r"^__version__: str = .*$", "__version__: str"),
    (r"^import typing$", "import numpy\nimport numpy.typing\nimport typing"),
]


def generate():
    """The stub text for the pykelvra module that Python imports."""
    with tempfile.TemporaryDirectory() as output:
        subprocess.run([sys.executable, "-m", "pybind11_stubgen", "pykelvra", "-o", output],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        text = (pathlib.Path(output) / "pykelvra.pyi").read_text()
    for pattern, replacement in FIXES:
        text, count = re.subn(pattern, replacement, text, flags=re.M)
        if count == 0:
            raise SystemExit("generate_stubs: nothing matched %r; update FIXES" % pattern)
    return text


if __name__ == "__main__":
    STUB.write_text(generate())
    print("wrote %s" % STUB)
