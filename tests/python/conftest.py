"""Shared fixtures: routing daemons in subprocesses.

    def test_something(daemon_unix):          # address string of a running daemon
        with RawClient(daemon_unix) as c: ...

    def test_other(daemon_factory):
        address = daemon_factory(kind="python", transport="tcp", verbose=True)
        daemon_factory.process(address)        # its subprocess.Popen
        daemon_factory.output(address)         # what it printed on stdout so far

kind "command" runs the kelvra-router binary (from $KELVRA_BUILD_DIR, else
next to the imported pykelvra module); kind "python" runs pykelvra.router in
a fresh interpreter. transport "unix" listens on a socket in a private
directory under /tmp, "tcp" on a free port of 127.0.0.1. Every daemon is
stopped at teardown: SIGINT, then SIGKILL after 5 s.
"""

import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

STARTUP_TIMEOUT = 10.0

# A run started in the background inherits SIGINT ignored; these daemons are
# stopped with Ctrl-C, so each restores Python's own handler first.
PYTHON_DAEMON = ("import sys, signal, pykelvra; signal.signal(signal.SIGINT, signal.default_int_handler); "
                 "pykelvra.router(sys.argv[1], sys.argv[2] == '1')")


def module_directory():
    import pykelvra

    return pathlib.Path(pykelvra.__file__).resolve().parent


def router_binary():
    """Path of the kelvra-router command."""
    build = os.environ.get("KELVRA_BUILD_DIR")
    candidate = pathlib.Path(build) / "kelvra-router" if build else module_directory() / "kelvra-router"
    if not candidate.exists():
        found = shutil.which("kelvra-router")
        if found:
            return found
        pytest.fail("kelvra-router not found at %s" % candidate)
    return str(candidate)


def free_tcp_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def python_env(extra=None):
    """Environment for a child interpreter that must import pykelvra."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(module_directory()), env.get("PYTHONPATH")]))
    if extra:
        env.update(extra)
    return env


def accepts(address):
    from rawproto import split_address

    family, target = split_address(address)
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.settimeout(1.0)
        try:
            probe.connect(target)
            return True
        except OSError:
            return False


class DaemonFactory:
    """Starts daemons on demand; see the module doc string."""

    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="kd-", dir="/tmp")
        self.daemons = {}

    def socket_path(self, name="daemon.sock"):
        """A fresh, short Unix socket path in the factory's private directory."""
        return os.path.join(self.directory, name)

    def __call__(self, kind="command", transport="unix", verbose=False, address=None, env=None,
                 preexec_fn=None, wait=True):
        """Starts a daemon and returns its address once it accepts connections.

        address overrides the generated one; env adds variables; wait=False
        returns at once (for daemons expected to fail at start).
        """
        if address is None:
            if transport == "unix":
                address = self.socket_path("d%d.sock" % len(self.daemons))
            elif transport == "tcp":
                address = "127.0.0.1:%d" % free_tcp_port()
            else:
                raise ValueError(transport)
        if kind == "command":
            argv = [router_binary(), address] + (["--verbose"] if verbose else [])
            child_env = dict(os.environ, **(env or {}))
        elif kind == "python":
            argv = [sys.executable, "-c", PYTHON_DAEMON, address, "1" if verbose else "0"]
            child_env = python_env(env)
        else:
            raise ValueError(kind)
        stem = os.path.join(self.directory, "log%d" % len(self.daemons))
        with open(stem + ".out", "wb") as out, open(stem + ".err", "wb") as err:
            process = subprocess.Popen(argv, stdout=out, stderr=err, env=child_env, preexec_fn=preexec_fn)
        self.daemons[address] = (process, stem)
        if wait:
            deadline = time.monotonic() + STARTUP_TIMEOUT
            while not accepts(address):
                if process.poll() is not None:
                    pytest.fail("daemon exited with %s: %s" % (process.returncode, self.errors(address)))
                if time.monotonic() > deadline:
                    pytest.fail("daemon on %s did not accept within %ss" % (address, STARTUP_TIMEOUT))
                time.sleep(0.02)
        return address

    def process(self, address):
        return self.daemons[address][0]

    def output(self, address):
        """Everything the daemon wrote to stdout so far."""
        return pathlib.Path(self.daemons[address][1] + ".out").read_text()

    def errors(self, address):
        """Everything the daemon wrote to stderr so far."""
        return pathlib.Path(self.daemons[address][1] + ".err").read_text()

    def stop(self, address, sig=signal.SIGINT, timeout=5.0):
        """Signals the daemon and returns its exit status (killed after timeout)."""
        process = self.process(address)
        if process.poll() is None:
            process.send_signal(sig)
            try:
                process.wait(timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        return process.returncode

    def close(self):
        for address in list(self.daemons):
            self.stop(address)
        shutil.rmtree(self.directory, ignore_errors=True)


@pytest.fixture
def daemon_factory():
    """Callable that starts daemons: factory(kind, transport, verbose) -> address."""
    factory = DaemonFactory()
    try:
        yield factory
    finally:
        factory.close()


@pytest.fixture
def daemon_unix(daemon_factory):
    """Address (a Unix socket path) of a running kelvra-router."""
    return daemon_factory("command", "unix")


@pytest.fixture
def daemon_tcp(daemon_factory):
    """Address ("127.0.0.1:PORT") of a running kelvra-router."""
    return daemon_factory("command", "tcp")
