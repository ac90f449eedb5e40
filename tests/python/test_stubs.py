"""The shipped type stub python/pykelvra.pyi matches the built module:
regenerated from it and compared, so that any later binding change shows
up here with the command that brings the stub up to date."""

import ast
import importlib.util
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
REGENERATE = "make stubs   (or: PYTHONPATH=build .venv/bin/python tools/generate_stubs.py)"


def load_generator():
    if importlib.util.find_spec("pybind11_stubgen") is None:
        pytest.fail("pybind11-stubgen is missing from this environment: make venv installs it")
    spec = importlib.util.spec_from_file_location("generate_stubs", ROOT / "tools" / "generate_stubs.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_stub_matches_the_built_module():
    generator = load_generator()
    shipped = generator.STUB.read_text()
    if generator.generate() != shipped:
        pytest.fail("python/pykelvra.pyi differs from the built module; regenerate it with\n    " + REGENERATE)


def test_stub_gives_numpy_types_and_names_every_public_attribute():
    import pykelvra

    tree = ast.parse((ROOT / "python" / "pykelvra.pyi").read_text())
    names = {node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    public = {name for name in dir(pykelvra) if not name.startswith("_")}
    assert public <= names
    functions = {node.name: ast.unparse(node) for node in tree.body if isinstance(node, ast.FunctionDef)}
    assert "-> numpy.typing.NDArray[typing.Any]" in functions["readTensor"]
    assert "numpy.typing.ArrayLike" in functions["writeTensor"]
    assert "SharedTensor" not in ast.unparse(tree)
