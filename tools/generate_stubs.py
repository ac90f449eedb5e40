"""Writes python/pykelvra.pyi, the type stub of the built pykelvra module.

    PYTHONPATH=build .venv/bin/python tools/generate_stubs.py      # or: make stubs

pybind11-stubgen reads the signatures and doc strings of the imported
module; a few of them name what only the binding knows, and are given their
Python types here:
- the tensor conversion, which the signatures call SharedTensor: numpy
  arrays out of readTensor/readArray, anything numpy takes into writeTensor;
- IOBase.observe/unobserve and Publisher.send(MessageWriter), registered
  before the classes they name;
- the version, left out so that the stub does not change with it;
- positional-only markers, which pybind11-stubgen drops: taken back from
  the signatures in the module's doc strings.
tests/python/test_stubs.py regenerates the stub and fails when it differs.
"""

import collections
import importlib
import pathlib
import re
import subprocess
import sys
import tempfile

STUB = pathlib.Path(__file__).resolve().parents[1] / "python" / "pykelvra.pyi"

FIXES = [
    (r"def readTensor\((.*)\) -> SharedTensor:", r"def readTensor(\1) -> numpy.typing.NDArray[typing.Any]:"),
    (r"def readArray\((.*)\) -> SharedTensor:", r"def readArray(\1) -> numpy.typing.NDArray[numpy.uint8]:"),
    (r"def writeTensor\((.*): SharedTensor(, /)?\)", r"def writeTensor(\1: numpy.typing.ArrayLike\2)"),
    (r"def (observe|unobserve)\(self, (\w+): \.\.\.(, /)?\)", r"def \1(self, \2: IOBaseObserver\3)"),
    (r"def send\(self, (\w+): \.\.\.(, /)?\)", r"def send(self, \1: MessageWriter\2)"),
    (r"^__version__: str = .*$", "__version__: str"),
    (r"^import typing$", "import numpy\nimport numpy.typing\nimport typing"),
]


def generate():
    """The stub text for the pykelvra module that Python imports."""
    with tempfile.TemporaryDirectory() as output:
        subprocess.run([sys.executable, "-m", "pybind11_stubgen", "pykelvra", "-o", output],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        text = (pathlib.Path(output) / "pykelvra.pyi").read_text()
    text = mark_positional_only(text)
    for pattern, replacement in FIXES:
        text, count = re.subn(pattern, replacement, text, flags=re.M)
        if count == 0:
            raise SystemExit("generate_stubs: nothing matched %r; update FIXES" % pattern)
    return text


def mark_positional_only(text):
    """Adds "/" to every stub signature whose binding is positional-only.

    Overloads appear in the stub in the order of their doc string signatures."""
    module = importlib.import_module("pykelvra")
    seen = collections.Counter()
    owner = module
    lines = text.split("\n")
    for number, line in enumerate(lines):
        klass = re.match(r"class (\w+)", line)
        if klass:
            owner = getattr(module, klass.group(1))
            continue
        if line and not line[0].isspace():
            owner = module
        function = re.match(r"\s*def (\w+)\(", line)
        if not function:
            continue
        name = function.group(1)
        doc = getattr(getattr(owner, name, None), "__doc__", None) or ""
        signatures = [s for s in re.findall(r"^(?:\d+\. )?%s\((.*)\) ->" % re.escape(name), doc, re.M)]
        index = seen[(owner, name)]
        seen[(owner, name)] += 1
        if index < len(signatures) and signatures[index].endswith("/"):
            end = line.rfind(") -> ")
            lines[number] = line[:end] + ", /" + line[end:]
    return "\n".join(lines)


if __name__ == "__main__":
    STUB.write_text(generate())
    print("wrote %s" % STUB)
