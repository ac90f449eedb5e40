"""What one client can cost the daemon: memory, other clients' time, access.

Every test runs a real kelvra-router on loopback with options and prints the
figure it measured; memory bounds are generous (an order of magnitude below
what unbounded queues and up-front buffers used to cost), never timings.
"""
import errno
import os
import resource
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from conftest import STARTUP_TIMEOUT, accepts, python_env, router_binary
from rawproto import CONTROL, RawClient, command, frame, packet, unpack_dict

KIB = 1024
MIB = 1024 * 1024


@pytest.fixture
def daemon(tmp_path, capsys):
    """start(*options) -> (address, process) of a kelvra-router on a Unix socket."""
    started = []

    def start(*options, address=None):
        address = address or str(tmp_path / ("d%d.sock" % len(started)))
        with open(tmp_path / ("d%d.err" % len(started)), "wb") as log:
            process = subprocess.Popen([router_binary(), address, *options], stdout=subprocess.DEVNULL, stderr=log)
        started.append(process)
        deadline = time.monotonic() + STARTUP_TIMEOUT
        while not accepts(address):
            assert process.poll() is None, "daemon exited with %s" % process.returncode
            assert time.monotonic() < deadline, "daemon did not start"
            time.sleep(0.02)
        return address, process

    yield start
    for process in started:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@pytest.fixture
def report(capsys):
    def show(text):
        with capsys.disabled():
            print("\n  [daemon limits] " + text, end="")

    return show


def memory(process, field="VmRSS"):
    """A memory figure of the process from /proc, in bytes."""
    with open("/proc/%d/status" % process.pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * KIB
    raise AssertionError(field + " not found")


def settle(process, seconds=0.3):
    time.sleep(seconds)
    return memory(process)


def assert_memory_below(process, value, bound):
    """The bound holds for the daemon's real allocator only: a daemon built with
    AddressSanitizer pads every block and keeps freed ones in quarantine, so its
    resident memory says nothing about ours (the behaviour checks still run)."""
    with open("/proc/%d/maps" % process.pid) as maps:
        if "libasan" in maps.read():
            return
    assert value < bound, "%.1f KiB, bound %.1f KiB" % (value / KIB, bound / KIB)


@pytest.fixture
def many_descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 2200:
        pytest.skip("descriptor limit %d too low for a thousand clients" % hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def round_trip(client, **fields):
    reply = client.command(timeout=10, **fields)
    assert reply is not None, "no reply to %r" % fields
    return reply


def test_idle_connections_cost_little(daemon, report, many_descriptors):
    address, process = daemon()
    before = settle(process)
    clients = []
    try:
        for i in range(1000):
            client = RawClient(address)
            clients.append(client)
            # A named client that was answered has used its reader and writer.
            round_trip(client, code=9, name="idle%d" % i)
        after = settle(process, 0.5)
    finally:
        for client in clients:
            client.close()
    per_client = (after - before) / 1000
    report("resident memory per idle connection: %.1f KiB (1,000 clients)" % (per_client / KIB))
    assert_memory_below(process, per_client, 64 * KIB)


def test_departed_creators_leave_only_their_channels(daemon, report):
    address, process = daemon()
    with RawClient(address) as warm:
        round_trip(warm, code=5, alias="warm-up")
    before = settle(process)
    for i in range(1000):
        with RawClient(address) as creator:
            round_trip(creator, code=5, alias="creator-%d" % i, type="t")
            creator.send(frame(packet(1, b"x" * 100000)))
    after = settle(process, 0.5)
    per_creator = (after - before) / 1000
    report("memory kept per departed channel creator: %.2f KiB (1,000 creators)" % (per_creator / KIB))
    assert_memory_below(process, per_creator, 16 * KIB)
    with RawClient(address) as late:
        assert round_trip(late, code=5, alias="creator-0")["channel"] == "2"


def publish_beside_stalled_subscriber(address, messages=120, size=256 * KIB, window=8):
    """A healthy subscriber reads everything while a stalled one reads nothing.

    The publisher stays at most window packets ahead of the healthy
    subscriber, so only the stalled one ever goes over its budget. Returns
    (packets the healthy one got, the stalled socket)."""
    healthy = RawClient(address)
    stalled = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.connect(address)
    stalled.sendall(command(code=5, alias="stream", key=0) + command(code=1, channel=1, key=1))
    channel = healthy.lookup("stream")
    healthy.subscribe(channel)
    time.sleep(0.2)
    publisher = RawClient(address)
    payload = b"p" * size
    got = 0
    for sent in range(messages):
        publisher.send(frame(packet(channel, payload)))
        while got < sent + 1 - window:
            if healthy.recv(timeout=10) is None:
                break
            got += 1
    while got < messages and healthy.recv(timeout=10) is not None:
        got += 1
    publisher.close()
    healthy.close()
    return got, stalled


@pytest.mark.parametrize("policy", ["drop", "disconnect", "block"])
def test_stalled_subscriber_is_bounded(daemon, report, policy):
    # block: the publisher is held until the stalled subscriber is cut for
    # not draining (after 1 s), and then goes on without losing a packet.
    address, process = daemon("--queue-bytes=8M", "--slow-subscriber=" + policy, "--stall-timeout=1")
    base = settle(process)
    got, stalled = publish_beside_stalled_subscriber(address)
    peak = memory(process, "VmHWM")
    report("policy %s: peak memory %.1f MiB above start with a stalled subscriber (30 MiB published)"
           % (policy, (peak - base) / MIB))
    try:
        assert got == 120, "the healthy subscriber lost packets"
        assert_memory_below(process, peak - base, 24 * MIB)
        if policy != "drop":
            stalled.settimeout(10)
            while stalled.recv(1 << 20):
                pass  # the daemon closed it: the stream ends
    finally:
        stalled.close()


def test_flood_does_not_delay_other_clients(daemon, report):
    address, process = daemon()
    with RawClient(address) as flooder, RawClient(address) as good:
        stop = flood_in_background(
            flooder, b"".join(command(code=5, alias="flood-%d" % (i % 50), key=i) for i in range(2000)))
        worst = 0.0
        rounds = 0
        try:
            time.sleep(0.2)
            deadline = time.monotonic() + 2.0
            while time.monotonic() < deadline:
                start = time.monotonic()
                round_trip(good, code=9, name="good")
                worst = max(worst, time.monotonic() - start)
                rounds += 1
        finally:
            stop()
    report("worst delay of a good client's command while another floods: %.1f ms (%d rounds)"
           % (worst * 1000, rounds))
    assert rounds > 0


def flood_in_background(client, data):
    """Sends data over and over from a thread until the returned stop() is called;
    never reads, so the daemon drops the replies once the queue is full."""
    done = threading.Event()

    def flood():
        try:
            while not done.is_set():
                client.sock.sendall(data)
        except OSError:
            pass

    thread = threading.Thread(target=flood)
    thread.start()

    def stop():
        done.set()
        client.sock.shutdown(socket.SHUT_RDWR)
        thread.join(10)

    return stop


def test_event_storm_to_silent_watchers_is_bounded(daemon, report, many_descriptors):
    # Watchers that never read get an event per toggle: their queues stop at
    # the count limit, and every watcher shares one packet per event.
    address, process = daemon()
    base = settle(process)
    watchers = []
    with RawClient(address) as toggler, RawClient(address) as good:
        channel = toggler.lookup("storm")
        try:
            for _ in range(300):
                watcher = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                watcher.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                watcher.connect(address)
                watcher.sendall(command(code=3, channel=channel, key=0))
                watchers.append(watcher)
            stop = flood_in_background(toggler, b"".join(command(code=1 + i % 2, channel=channel, key=i)
                                                         for i in range(1000)))
            worst = 0.0
            try:
                deadline = time.monotonic() + 4.0
                while time.monotonic() < deadline:
                    start = time.monotonic()
                    round_trip(good, code=9, name="good")
                    worst = max(worst, time.monotonic() - start)
            finally:
                stop()
            during = settle(process)
        finally:
            for watcher in watchers:
                watcher.close()
    after = settle(process, 1.0)
    peak = memory(process, "VmHWM")
    report("300 silent watchers, 4 s of subscribe/unsubscribe: peak %.0f MiB, %.0f MiB at the end, %.0f MiB "
           "after they left; worst delay of a good client's command %.1f ms"
           % ((peak - base) / MIB, (during - base) / MIB, (after - base) / MIB, worst * 1000))
    assert_memory_below(process, peak - base, 300 * 10000 * 256)  # the count limit, a few hundred bytes an event
    assert_memory_below(process, after - base, (peak - base) / 2)


def test_commands_sent_in_one_burst_are_all_answered(daemon):
    # More frames than one cycle serves, then nothing more: the rest is served
    # from the buffer without waiting for new input.
    address, _ = daemon()
    with RawClient(address) as client:
        client.send(b"".join(command(code=9, name="n", key=i) for i in range(500)))
        keys = set()
        while len(keys) < 500:
            reply = client.control(timeout=10)
            assert reply is not None, "only %d of 500 replies" % len(keys)
            keys.add(reply["key"])


def test_names_and_channel_count_are_capped(daemon):
    address, _ = daemon("--max-channels=3")
    with RawClient(address) as client:
        long_name = "n" * 5000
        for fields in ({"code": 5, "alias": long_name}, {"code": 5, "alias": "a", "type": long_name},
                       {"code": 7, "channel": long_name}, {"code": 9, "name": long_name}):
            assert round_trip(client, **fields)["error"] == "Name too long"
        assert [client.lookup("c%d" % i) for i in range(3)] == [1, 2, 3]
        assert round_trip(client, code=5, alias="c3")["error"] == "Too many channels"
        assert round_trip(client, code=7, channel="c4")["error"] == "Too many channels"
        assert client.lookup("c1") == 2
        assert round_trip(client, code=9, name="x" * 4096) == {"code": "0", "key": client_last_key(client)}


def client_last_key(client):
    return str(client._next_key - 1)


def test_incomplete_frame_times_out(daemon):
    address, _ = daemon("--frame-timeout=1")
    with RawClient(address) as idle, RawClient(address) as partial:
        partial.send(frame(packet(CONTROL, b"0123456789"))[:9])
        assert partial.recv(timeout=10) is None and partial.closed
        assert round_trip(idle, code=9, name="still here")["code"] == "0"


@pytest.mark.parametrize("option", ["--max-connections=3", "--max-connections-per-user=3"])
def test_connection_limits(daemon, option):
    address, _ = daemon(option)
    time.sleep(0.2)  # the start-up probe has gone
    kept = [RawClient(address) for _ in range(3)]
    for client in kept:
        round_trip(client, code=9, name="kept")
    with RawClient(address) as refused:
        assert refused.recv(timeout=10) is None and refused.closed
    kept[0].close()
    time.sleep(0.3)
    with RawClient(address) as later:
        assert round_trip(later, code=9, name="later")["code"] == "0"
    for client in kept[1:]:
        client.close()


def test_socket_mode_and_allowed_users(daemon, tmp_path):
    address, _ = daemon("--socket-mode=0600")
    assert stat.S_IMODE(os.stat(address).st_mode) == 0o600
    address, _ = daemon("--allow-user=%d" % os.getuid())
    with RawClient(address) as allowed:
        assert round_trip(allowed, code=9, name="me")["code"] == "0"
    other = str(tmp_path / "other.sock")
    process = subprocess.Popen([router_binary(), other, "--allow-user=%d" % (os.getuid() + 1)],
                               stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + STARTUP_TIMEOUT
        while not os.path.exists(other):
            assert time.monotonic() < deadline
            time.sleep(0.02)
        time.sleep(0.1)
        with RawClient(other) as refused:
            assert refused.recv(timeout=10) is None and refused.closed
    finally:
        process.terminate()
        process.wait(5)


@pytest.mark.parametrize("address", [":99999", ":-5", "localhost:notaport", "127.0.0.1:"])
def test_router_rejects_invalid_ports(address):
    result = subprocess.run([router_binary(), address], capture_output=True, text=True, timeout=10)
    assert result.returncode == 2
    assert "invalid port" in result.stderr


def test_help_lists_the_options():
    text = subprocess.run([router_binary(), "--help"], capture_output=True, text=True, timeout=10).stdout
    for option in ("--queue-bytes", "--slow-subscriber", "--max-channels", "--max-connections",
                   "--max-connections-per-user", "--frame-timeout", "--socket-mode", "--allow-user",
                   "--allow-group"):
        assert option in text


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run a daemon as another user")
def test_client_refuses_a_daemon_of_another_user(monkeypatch):
    import pykelvra

    nobody = 65534
    directory = tempfile.mkdtemp(prefix="kd-", dir="/tmp")  # reachable by that user
    os.chmod(directory, 0o777)
    address = os.path.join(directory, "foreign.sock")

    def become_nobody():
        os.setgid(nobody)
        os.setuid(nobody)

    process = subprocess.Popen([router_binary(), address], stderr=subprocess.DEVNULL, preexec_fn=become_nobody)
    try:
        deadline = time.monotonic() + STARTUP_TIMEOUT
        while not accepts(address):
            assert process.poll() is None and time.monotonic() < deadline, "daemon did not start"
            time.sleep(0.02)
        monkeypatch.delenv("KELVRA_ALLOW_DAEMON_UID", raising=False)
        with pytest.raises(RuntimeError, match="run by user .*uid %d.*KELVRA_ALLOW_DAEMON_UID=%d" % (nobody, nobody)) \
                as refused:
            pykelvra.Client("", address)
        assert isinstance(refused.value, ConnectionError) and refused.value.errno == errno.EACCES
        monkeypatch.setenv("KELVRA_ALLOW_DAEMON_UID", str(nobody))
        assert pykelvra.Client("", address).isConnected()
    finally:
        process.terminate()
        process.wait(5)
        shutil.rmtree(directory, ignore_errors=True)


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ, reason="a sanitized daemon cannot run under an address-space limit")
def test_out_of_memory_costs_only_the_client_that_caused_it(tmp_path):
    # The daemon gets 256 MiB of address space and no queue budget: a
    # subscriber that never reads fills it until allocations fail.
    address = str(tmp_path / "oom.sock")

    def limit_memory():
        resource.setrlimit(resource.RLIMIT_AS, (256 * MIB, 256 * MIB))

    with open(tmp_path / "oom.err", "wb") as log:
        process = subprocess.Popen([router_binary(), address, "--queue-bytes=0"], stderr=log,
                                   preexec_fn=limit_memory)
    try:
        deadline = time.monotonic() + STARTUP_TIMEOUT
        while not accepts(address):
            assert process.poll() is None and time.monotonic() < deadline, "daemon did not start"
            time.sleep(0.02)
        stalled = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(address)
        stalled.sendall(command(code=5, alias="hog", key=0) + command(code=1, channel=1, key=1))
        time.sleep(0.2)
        payload = frame(packet(1, b"h" * (MIB - 4)))
        with RawClient(address, timeout=10) as publisher:
            sent = 0
            try:
                for sent in range(400):  # far more than fits
                    publisher.send(payload)
            except OSError:
                pass  # refused: the daemon ran out of memory for its frames
            assert sent < 399, "the daemon never ran out of memory"
        time.sleep(0.5)
        assert process.poll() is None, "the daemon died"
        stalled.close()
        time.sleep(0.5)
        with RawClient(address) as subscriber, RawClient(address) as publisher:
            channel = subscriber.lookup("after")
            subscriber.subscribe(channel)
            publisher.send(frame(packet(channel, b"still serving")))
            assert subscriber.recv(timeout=10) == (channel, b"still serving")
    finally:
        process.terminate()
        process.wait(5)


def test_python_router_takes_the_options_as_keywords(tmp_path):
    import pykelvra

    for bad in ({"slow_subscriber": "sometimes"}, {"frame_timeout": -1}, {"socket_mode": 0o17777}):
        with pytest.raises(ValueError):
            pykelvra.router(str(tmp_path / "never.sock"), False, **bad)
    address = str(tmp_path / "py.sock")
    code = ("import sys, pykelvra; pykelvra.router(sys.argv[1], False, max_channels=1, "
            "slow_subscriber='block', stall_timeout=2, socket_mode=0o600)")
    process = subprocess.Popen([sys.executable, "-c", code, address], env=python_env(), stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + STARTUP_TIMEOUT
        while not accepts(address):
            assert process.poll() is None and time.monotonic() < deadline, "daemon did not start"
            time.sleep(0.02)
        assert stat.S_IMODE(os.stat(address).st_mode) == 0o600
        with RawClient(address) as client:
            assert client.lookup("only") == 1
            assert round_trip(client, code=5, alias="second")["error"] == "Too many channels"
    finally:
        process.terminate()
        process.wait(5)
