"""The daemon as an operator runs it: version, start-up line, logging with
--verbose, the statistics interval, the kelvra-channels listing tool and
`make run` building only what it starts."""

import os
import pathlib
import re
import subprocess
import time

import pytest

import pykelvra
from conftest import router_binary
from olddaemon import older_daemon  # noqa: F401 (fixture)


def channels_binary():
    return str(pathlib.Path(router_binary()).with_name("kelvra-channels"))


def wait_for(read, pattern, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = re.search(pattern, read(), re.M)
        if found:
            return found
        time.sleep(0.05)
    pytest.fail("no %r in:\n%s" % (pattern, read()))


def test_version_matches_the_module():
    result = subprocess.run([router_binary(), "--version"], capture_output=True, text=True, timeout=10)
    assert result.returncode == 0
    assert result.stdout == "kelvra-router %s\n" % pykelvra.__version__


@pytest.mark.parametrize("verbose", [False, True])
def test_start_up_line_goes_to_stderr_and_stdout_stays_quiet(daemon_factory, verbose):
    address = daemon_factory("command", "unix", verbose=verbose)
    pid = daemon_factory.process(address).pid
    line = "kelvra-router %s listening on %s (pid %d)" % (pykelvra.__version__, address, pid)
    wait_for(lambda: daemon_factory.errors(address), re.escape(line))
    if not verbose:
        time.sleep(0.3)
        daemon_factory.stop(address)
        assert daemon_factory.output(address) == ""


def test_verbose_logs_connects_and_disconnects(daemon_factory):
    address = daemon_factory("command", "unix", verbose=True)
    client = pykelvra.Client("logged", address)
    loop = pykelvra.IOLoop()
    loop.add_handler(client)
    loop.wait(50)
    errors = lambda: daemon_factory.errors(address)
    wait_for(errors, r"^kelvra-router: client \d+ connected")
    client.disconnect()
    wait_for(errors, r"^kelvra-router: client \d+ \(logged\) disconnected \(sent \d+b, received \d+b, dropped 0b\)")


def test_verbose_logs_queue_drops(daemon_factory):
    from conftest import accepts
    from rawproto import RawClient

    path = daemon_factory.socket_path("drops.sock")
    log = pathlib.Path(daemon_factory.directory) / "drops.err"
    with open(log, "wb") as errors:
        process = subprocess.Popen([router_binary(), path, "--verbose", "--queue-bytes=1M"],
                                   stdout=subprocess.DEVNULL, stderr=errors)
    try:
        wait_for(lambda: "listening" if accepts(path) else "", "listening")
        with RawClient(path) as stalled:  # subscribes, then never reads
            stalled.subscribe(stalled.lookup("flood"))
            loop = pykelvra.IOLoop()
            client = pykelvra.Client("flooder", path)
            loop.add_handler(client)
            publisher = pykelvra.Publisher(client, "flood", "")
            assert publisher.wait_ready(loop, 5000)
            payload = bytes(1 << 20)
            for _ in range(48):
                publisher.send(payload)
                loop.wait(5)
            found = wait_for(log.read_text, r"^kelvra-router: client \d+ dropped (\d+\w+) from its queue")
            assert found.group(1) != "0b"
    finally:
        process.terminate()
        process.wait(10)


def test_a_python_daemon_logs_only_when_verbose(daemon_factory):
    address = daemon_factory("python", "unix", verbose=False)
    with pykelvra.Client("quiet", address):
        time.sleep(0.2)
    time.sleep(0.2)
    assert "connected" not in daemon_factory.errors(address)


def test_statistics_interval_keeps_the_table_format(daemon_factory):
    path = daemon_factory.socket_path("interval.sock")
    process = subprocess.Popen([router_binary(), path, "--verbose", "--interval", "0.3"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        time.sleep(1.6)
    finally:
        process.terminate()
        out, _ = process.communicate(timeout=10)
    banner = " --------------------------- Router statistics --------------------------------- "
    tables = out.split(banner + "\n")[1:]
    assert len(tables) >= 3  # one every 0.3 s, not every 5
    assert all(t == "0 clients connected\n  FID  NAME     OUT      IN    DROP\n" for t in tables)


@pytest.mark.parametrize("value", ["0", "abc", "-1", "90000"])
def test_statistics_interval_refuses_nonsense(value):
    result = subprocess.run([router_binary(), "/tmp/unused.sock", "--interval", value],
                            capture_output=True, text=True, timeout=10)
    assert result.returncode == 2 and "--interval needs a number of seconds" in result.stderr


def test_kelvra_channels_lists_names_types_and_counts(daemon_unix):
    loop = pykelvra.IOLoop()
    client = pykelvra.Client("", daemon_unix)
    loop.add_handler(client)
    subscriber = pykelvra.Subscriber(client, "camera/front", "image", lambda m: None)
    publisher = pykelvra.Publisher(client, "log", "")
    assert subscriber.wait_ready(loop) and publisher.wait_ready(loop)
    loop.wait(50)
    result = subprocess.run([channels_binary(), daemon_unix], capture_output=True, text=True, timeout=10)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "   ID SUBSCRIBERS  TYPE         NAME",
        "    1           1  image        camera/front",
        "    2           0               log",
    ]


def test_kelvra_channels_without_a_daemon_says_so(tmp_path):
    missing = str(tmp_path / "none.sock")
    result = subprocess.run([channels_binary(), missing], capture_output=True, text=True, timeout=10)
    assert result.returncode == 1
    assert result.stderr == "kelvra-channels: Unable to connect to socket %s\n" % missing


def test_kelvra_channels_against_an_older_daemon(older_daemon):
    result = subprocess.run([channels_binary(), older_daemon], capture_output=True, text=True, timeout=10)
    assert result.returncode == 1
    assert result.stderr == "kelvra-channels: the daemon cannot list channels: Message unhandled\n"


def test_make_run_builds_only_the_daemon_and_the_module():
    root = pathlib.Path(__file__).resolve().parents[2]
    result = subprocess.run(["make", "-n", "run"], cwd=root, capture_output=True, text=True, timeout=60,
                            env={**{k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}, "MAKEFLAGS": ""})
    assert result.returncode == 0, result.stderr
    assert "--target kelvra-router pykelvra" in result.stdout
    assert "--verbose" in result.stdout
