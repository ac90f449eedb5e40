"""The routing daemon, both as kelvra-router and as pykelvra.router, checked
over raw sockets against the bytes of the protocol."""

import os
import pathlib
import re
import resource
import select
import selectors
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import python_env, router_binary
from rawproto import RawClient, command, frame, pack_dict, pack_string, packet, unpack_dict

KINDS = ["command", "python"]
TRANSPORTS = ["unix", "tcp"]


def event(channel, subscribers, kind):
    return {"code": "-3", "channel": str(channel), "subscribers": str(subscribers), "type": kind}


def raise_own_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("kind", KINDS)
def test_publish_reaches_every_subscriber_and_watchers_follow(daemon_factory, kind, transport):
    address = daemon_factory(kind, transport)
    with RawClient(address) as a, RawClient(address) as b, RawClient(address) as watcher:
        channel = a.lookup("camera", "image")
        assert channel == 1
        assert watcher.command(code=3, channel=channel, key=40) == {"code": "0", "key": "40"}
        assert watcher.control() == event(1, 0, "summary")
        a.subscribe(channel)
        b.subscribe(channel)
        payload = bytes(range(256)) * 3
        a.publish(channel, payload)
        for client in (a, b):
            assert client.wait_for(lambda ch, body: ch == channel) == (channel, payload)
        assert [watcher.control() for _ in range(2)] == [event(1, 1, "subscribe"), event(1, 2, "subscribe")]
        b.close()
        assert watcher.control() == event(1, 1, "unsubscribe")


def test_replies_are_exact_bytes(daemon_unix):
    with RawClient(daemon_unix) as client:
        client.send(command(code=5, key=7, alias="cam", type="t"))
        # Channel 0, then five pairs in key order: alias, channel, code, key, type.
        body = struct.pack("<i", 5) + b"".join(
            struct.pack("<i", len(text)) + text
            for text in (b"alias", b"cam", b"channel", b"1", b"code", b"-2", b"key", b"7", b"type", b"t"))
        expected = b"\x0f" + struct.pack(">I", 4 + len(body)) + b"\x00\x00\x00\x00" + body
        data = b""
        while len(data) < len(expected):
            chunk = client.sock.recv(4096)
            assert chunk
            data += chunk
        assert data == expected


def test_lookup_types_and_errors(daemon_unix):
    with RawClient(daemon_unix) as client:
        assert client.command(code=5, alias="cam", type="image", key=1) == {
            "code": "-2", "alias": "cam", "type": "image", "channel": "1", "key": "1"}
        assert client.command(code=5, alias="cam", key=2)["type"] == "image"
        assert client.command(code=5, alias="cam", type="audio", key=3) == {
            "code": "-1", "error": "Channel type does not match", "key": "3"}
        assert client.command(code=5, alias="raw")["type"] == ""
        assert client.command(code=5, alias="raw", type="bytes")["type"] == "bytes"
        assert client.command(code=5, alias="none", create=False)["error"] == "Channel does not exist"
        assert client.command(code=5, alias="")["error"] == "Channel argument not provided or illegal"
        assert client.command(code=6, channel="later")["error"] == "Channel does not exist"
        assert client.command(code=5, alias="later")["channel"] == "3"
        for code in (0, 8, 11):
            assert client.command(code=code)["error"] == "Message unhandled"
        assert client.command(code=1, channel=99)["error"] == "Channel does not exist"


def test_command_without_key_is_ignored(daemon_unix):
    with RawClient(daemon_unix) as client:
        channel = client.lookup("cam")
        client.send(frame(packet(0, pack_dict({"code": 1, "channel": channel}))))
        # The next reply is for the keyed command: the keyless one got none and did nothing.
        assert client.command(code=1, channel=channel, key=9) == {"code": "0", "key": "9"}
        assert client.backlog == []


def test_unknown_and_unsubscribed_channels_are_dropped_silently(daemon_unix):
    with RawClient(daemon_unix) as sender, RawClient(daemon_unix) as listener:
        quiet = sender.lookup("quiet")
        loud = sender.lookup("loud")
        listener.subscribe(loud)
        sender.publish(quiet, b"nobody")
        sender.publish(1000, b"no such channel")
        sender.publish(-1, b"negative")
        sender.publish(loud, b"hello")
        assert listener.recv() == (loud, b"hello")
        assert sender.recv(timeout=0.2) is None


@pytest.mark.parametrize("garbage", [
    pytest.param(frame(b"ab"), id="packet-shorter-than-channel-id"),
    pytest.param(frame(packet(0)), id="control-packet-without-count"),
    pytest.param(frame(packet(0, struct.pack("<i", 3) + pack_string("code") + pack_string("1"))),
                 id="dictionary-shorter-than-its-count"),
    pytest.param(frame(packet(0, struct.pack("<ii", 1, -7) + b"xxxxxxx")), id="negative-string-length"),
    pytest.param(frame(packet(0, struct.pack("<ii", 1, 1 << 30) + b"x")), id="string-longer-than-packet"),
    pytest.param(b"GET / HTTP/1.0\r\n\r\n", id="not-a-frame"),
    pytest.param(b"\x0f\x00\x00\x00\x00\x00", id="zero-length-frame"),
    pytest.param(b"\x0f\xff\xff\xff\xff\x00", id="oversized-frame"),
    pytest.param(b"\x0f\x00\x00\x10\x00partial", id="killed-mid-frame"),
])
def test_malformed_input_costs_only_the_sender(daemon_factory, garbage):
    address = daemon_factory("command", "unix")
    with RawClient(address) as good, RawClient(address) as bad:
        channel = good.lookup("cam")
        good.command(code=3, channel=channel)
        assert good.control() == event(channel, 0, "summary")
        bad.subscribe(channel)
        assert good.control() == event(channel, 1, "subscribe")
        bad.send(garbage)
        if garbage.endswith(b"partial"):
            bad.close()
        else:
            assert bad.wait_closed(), "the sender is disconnected"
        assert good.control() == event(channel, 0, "unsubscribe")
        assert good.lookup("cam") == channel
        with RawClient(address) as newcomer:
            assert newcomer.lookup("new") == 2
    assert daemon_factory.process(address).poll() is None


@pytest.mark.parametrize("kind", KINDS)
def test_thousand_clients_at_once(daemon_factory, kind):
    count = 1000
    if raise_own_descriptor_limit(count + 100) < count + 100:
        pytest.skip("descriptor limit too low for the test itself")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)

    def small_soft_limit():
        # Below what the daemon needs: it has to raise its own limit.
        resource.setrlimit(resource.RLIMIT_NOFILE, (512, hard))

    address = daemon_factory(kind, "unix", preexec_fn=small_soft_limit)
    clients = []
    try:
        for _ in range(count):
            clients.append(RawClient(address))
        for i, client in enumerate(clients):
            client.send_command(code=5, alias="chan%d" % (i % 10), key=i)
        selector = selectors.DefaultSelector()
        for client in clients:
            selector.register(client.sock, selectors.EVENT_READ, client)
        answered = set()
        deadline = time.monotonic() + 30
        while len(answered) < count and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=1):
                client = key.data
                data = client.sock.recv(65536)
                assert data, "a client was disconnected"
                for channel, body in client.parser.feed(data):
                    reply = unpack_dict(body)
                    assert "error" not in reply
                    answered.add(int(reply["key"]))
        assert len(answered) == count
    finally:
        for client in clients:
            client.close()


BANNER = " --------------------------- Router statistics --------------------------------- \n"


def _table_rows(output):
    """{name: (OUT, IN, DROP)} of the last complete statistics table (named clients only)."""
    rows = {}
    for table in output.split(BANNER)[1:]:
        lines = table.splitlines()
        if not lines or not lines[0].endswith(" clients connected"):
            continue
        count = int(lines[0].split()[0])
        fields = [line.split() for line in lines[2:2 + count]]
        if len(fields) == count and all(len(f) == 5 for f in fields):
            rows = {f[1]: tuple(f[2:]) for f in fields}
    return rows


def test_a_client_that_stops_reading_does_not_slow_the_others(daemon_factory):
    address = daemon_factory("command", "unix", verbose=True)
    started = time.monotonic()
    with RawClient(address) as publisher, RawClient(address) as fast, RawClient(address) as slow:
        slow.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        for client, name in ((publisher, "pub"), (fast, "fast"), (slow, "slow")):
            client.command(code=9, name=name)
        channel = publisher.lookup("flood")
        fast.subscribe(channel)
        slow.subscribe(channel)
        body = b"x" * 1020
        batch, batches = 1000, 25
        for _ in range(batches):
            publisher.send(frame(packet(channel, body)) * batch)
            for _ in range(batch):
                assert fast.recv(timeout=5) == (channel, body), "the reading subscriber lost data"
        # Everything beyond the slow client's socket and its 10000-packet queue was dropped.
        deadline = started + 15
        rows = {}
        while time.monotonic() < deadline:
            rows = _table_rows(daemon_factory.output(address))
            if rows.get("slow", ("", "", "0b"))[2] != "0b":
                break
            time.sleep(0.2)
        assert rows["slow"][2] != "0b", rows
        assert rows["fast"][2] == "0b"
        assert rows["pub"][0] == "%dMb" % ((batch * batches * 1024) >> 20)


def test_sigint_ends_python_router_with_keyboard_interrupt(daemon_factory):
    address = daemon_factory("python", "unix")
    process = daemon_factory.process(address)
    started = time.monotonic()
    process.send_signal(signal.SIGINT)
    process.wait(5)
    assert time.monotonic() - started < 2
    assert process.returncode == -signal.SIGINT
    assert "KeyboardInterrupt" in daemon_factory.errors(address)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_command_stops_cleanly_on_signal(daemon_factory, sig):
    address = daemon_factory("command", "unix")
    with RawClient(address) as client:
        client.lookup("cam")
        assert daemon_factory.stop(address, sig) == 0
        assert client.wait_closed()
    # Nothing but the start-up line, which goes to stderr.
    errors = daemon_factory.errors(address).splitlines()
    assert daemon_factory.output(address) == ""
    assert len(errors) == 1 and errors[0].startswith("kelvra-router ") and " listening on %s " % address in errors[0]


SHUTDOWN_SCRIPT = textwrap.dedent("""
    import signal, sys, threading, time, pykelvra
    from rawproto import RawClient
    signal.signal(signal.SIGINT, signal.default_int_handler)  # may be inherited ignored
    address = sys.argv[1]
    results = []
    def talk():
        # Runs while router() waits: the interpreter lock is free during waits.
        time.sleep(0.3)
        with RawClient(address) as c:
            results.append(c.lookup("cam"))
        import os, signal
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=talk).start()
    try:
        pykelvra.router(address, False)
    except KeyboardInterrupt:
        print("stopped", results, flush=True)
    time.sleep(3)
""")


def test_python_router_releases_the_lock_and_closes_everything_when_it_ends(daemon_factory):
    address = daemon_factory.socket_path("shutdown.sock")
    tests = os.path.dirname(os.path.abspath(__file__))
    env = python_env()
    env["PYTHONPATH"] = tests + os.pathsep + env["PYTHONPATH"]
    process = subprocess.Popen([sys.executable, "-c", SHUTDOWN_SCRIPT, address], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(address) and time.monotonic() < deadline:
            time.sleep(0.01)
        with RawClient(address) as early:
            early.lookup("early")
            ready, _, _ = select.select([process.stdout], [], [], 10)
            assert ready, "the helper thread never ran while router() waited"
            assert re.fullmatch(r"stopped \[\d\]\n", process.stdout.readline())
            # The process lives on, but the daemon is gone: sockets closed.
            assert process.poll() is None
            assert early.wait_closed(timeout=1)
            with pytest.raises(ConnectionRefusedError):
                RawClient(address)
    finally:
        process.kill()
        process.communicate()


@pytest.mark.parametrize("kind", KINDS)
def test_second_daemon_on_a_live_path_fails_and_the_first_serves_on(daemon_factory, kind):
    first = daemon_factory("command", "unix")
    if kind == "command":
        argv, env = [router_binary(), first], None
    else:
        argv, env = [sys.executable, "-c", "import sys, pykelvra; pykelvra.router(sys.argv[1], False)", first], python_env()
    result = subprocess.run(argv, capture_output=True, text=True, timeout=10, env=env)
    assert result.returncode != 0
    assert "bind: Address already in use" in result.stderr
    assert "Unable to listen on socket " + first in result.stderr
    with RawClient(first) as client:
        assert client.lookup("cam") == 1


def test_stale_socket_file_is_replaced(daemon_factory):
    path = daemon_factory.socket_path("stale.sock")
    with socket.socket(socket.AF_UNIX) as stale:
        stale.bind(path)
    address = daemon_factory("command", address=path)
    assert oct(os.stat(address).st_mode & 0o777) == oct(0o666)
    with RawClient(address) as client:
        assert client.lookup("cam") == 1


@pytest.mark.parametrize("occupy, address_of", [
    pytest.param(lambda p: pathlib.Path(p).write_text("precious"), lambda p: p, id="regular-file"),
    pytest.param(os.mkdir, lambda p: p, id="directory"),
    pytest.param(None, lambda p: p + "/" + "x" * 120, id="path-too-long"),
    pytest.param(None, lambda p: "no-such-host.invalid:7000", id="unresolvable-host"),
    pytest.param(None, lambda p: "192.0.2.1:7000", id="not-a-local-address"),
])
def test_python_router_raises_when_it_cannot_listen(daemon_factory, occupy, address_of):
    import pykelvra

    path = daemon_factory.socket_path("occupied")
    if occupy:
        occupy(path)
    before = os.lstat(path) if occupy else None
    address = address_of(path)
    with pytest.raises(RuntimeError, match=re.escape("Unable to listen on socket " + address)):
        pykelvra.router(address, False)
    if occupy:
        assert os.lstat(path).st_ino == before.st_ino, "the file at the path was replaced"
    else:
        assert not os.path.exists(path)


def test_command_reports_a_failed_listening_socket(daemon_factory):
    path = daemon_factory.socket_path("file")
    pathlib.Path(path).write_text("precious")
    result = subprocess.run([router_binary(), path], capture_output=True, text=True, timeout=10)
    assert result.returncode == 1
    assert result.stderr == "bind: Address already in use\nkelvra-router: Unable to listen on socket %s\n" % path
    assert pathlib.Path(path).read_text() == "precious"


def test_localhost_listens_on_loopback(daemon_factory):
    from conftest import free_tcp_port

    port = free_tcp_port()
    address = daemon_factory("command", address="localhost:%d" % port)
    with RawClient("127.0.0.1:%d" % port) as client:
        assert client.lookup("cam") == 1
    assert address.startswith("localhost:")


def test_out_of_descriptors_refuses_clients_but_keeps_listening(daemon_factory):
    def tiny_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))

    address = daemon_factory("command", "unix", preexec_fn=tiny_limit)
    served, refused = [], 0
    for _ in range(60):
        client = RawClient(address, timeout=2)
        try:
            reply = client.command(code=5, alias="cam")
        except (BrokenPipeError, ConnectionResetError):
            reply, client.closed = None, True
        if reply is not None:
            served.append(client)
        else:
            assert client.closed, "a client neither served nor refused"
            refused += 1
            client.close()
    assert served and refused
    for client in served:
        client.close()
    time.sleep(0.3)
    with RawClient(address) as late:
        assert late.lookup("cam") == 1, "the daemon still accepts"
    assert "accept: Too many open files" in daemon_factory.errors(address)


def test_command_help_and_bad_arguments():
    result = subprocess.run([router_binary(), "--help"], capture_output=True, text=True, timeout=10)
    assert result.returncode == 0 and result.stdout.startswith("Usage: kelvra-router [ADDRESS] [--verbose]")
    result = subprocess.run([router_binary(), "--bogus"], capture_output=True, text=True, timeout=10)
    assert result.returncode == 2 and "unknown option --bogus" in result.stderr
