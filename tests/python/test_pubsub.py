"""Publish, subscribe and watch through a real kelvra-router: whole and
chunked messages byte for byte (Python and C++ on either end), interleaved
publishers, watcher events, alias maps, the in-flight limit against a
subscriber that stops reading, and failures surfacing from IOLoop.wait."""

import os
import pathlib
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import pykelvra
from rawproto import RawClient

CHUNK = 131072
SIZES = [1, CHUNK, CHUNK + 1, 5 << 20, 64 << 20]


# ---------------------------------------------------------------- helpers

def pattern(n, seed):
    """Bytes that differ from chunk to chunk: (uint32(i) * 2654435761 + seed) >> 24."""
    out = np.empty(n, dtype=np.uint8)
    step = 1 << 20
    for start in range(0, n, step):
        index = np.arange(start, min(n, start + step), dtype=np.uint32)
        out[start:start + len(index)] = (index * np.uint32(2654435761) + np.uint32(seed)) >> np.uint32(24)
    return out


def message_bytes(n, seed):
    """n bytes: the pattern itself below 8 bytes, else an array as writeArray writes it."""
    if n < 8:
        return pattern(n, seed).tobytes()
    return (n - 8).to_bytes(8, "little") + pattern(n - 8, seed).tobytes()


def writer_for(n, seed):
    writer = pykelvra.MessageWriter(n)
    if n < 8:
        for value in pattern(n, seed):
            writer.writeChar(chr(value))
    else:
        pykelvra.writeArray(writer, pattern(n - 8, seed))
    return writer


def check_message(message, n, seed):
    """Reads a received message back and compares it with what was sent."""
    reader = pykelvra.MessageReader(message)
    if n < 8:
        got = bytes(ord(reader.readChar()) for _ in range(n))
        assert got == pattern(n, seed).tobytes()
    else:
        got = np.asarray(pykelvra.readArray(reader)).reshape(-1)
        assert got.size == n - 8
        assert np.array_equal(got, pattern(n - 8, seed))
    with pytest.raises(RuntimeError, match="End of buffer"):
        reader.readChar()


def wait_until(loop, condition, timeout=30.0):
    """Runs the loop until condition() holds; condition may act (for example send)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        loop.wait(5)
    return True


class Recorder:
    """A subscriber callback that keeps every message."""

    def __init__(self):
        self.messages = []

    def __call__(self, message):
        self.messages.append(message)


class CountWatcher(pykelvra.Watcher):
    def __init__(self, client, channel):
        super().__init__(client, channel)
        self.events = []

    def on_event(self, event):
        self.events.append(event)

    @property
    def count(self):
        return int(self.events[-1]["subscribers"]) if self.events else None


def subscribed(loop, client, channel, at_least=1):
    """Waits until the daemon counts at_least subscribers on channel."""
    watcher = CountWatcher(client, channel)
    assert wait_until(loop, lambda: watcher.count is not None and watcher.count >= at_least)
    watcher.unwatch()


@pytest.fixture(params=["unix", "tcp"])
def address(request, daemon_factory):
    return daemon_factory("command", request.param)


@pytest.fixture
def loop():
    return pykelvra.IOLoop()


def client_on(loop, address, name=""):
    client = pykelvra.Client(name, address)
    loop.add_handler(client)
    return client


# ---------------------------------------------------------------- round trips

def test_sizes_around_the_chunk_boundary_arrive_byte_identical(address, loop):
    receiver = client_on(loop, address)
    sender = client_on(loop, address)
    got = Recorder()
    subscriber = pykelvra.Subscriber(receiver, "sizes", "bytes", got)
    subscribed(loop, receiver, "sizes")
    publisher = pykelvra.Publisher(sender, "sizes", "bytes", 4)
    assert wait_until(loop, lambda: publisher.send(writer_for(1, 99)))
    assert wait_until(loop, lambda: len(got.messages) == 1)
    check_message(got.messages.pop(), 1, 99)

    for seed, n in enumerate(SIZES):
        # Alternate the two send forms: the writer's bytes taken over, or a copy of a bytes object.
        payload = writer_for(n, seed) if seed % 2 else message_bytes(n, seed)
        assert wait_until(loop, lambda: publisher.send(payload)), n
        assert wait_until(loop, lambda: len(got.messages) == 1, timeout=60), n
        check_message(got.messages.pop(), n, seed)
    del subscriber


def peer_binary():
    build = os.environ.get("KELVRA_BUILD_DIR")
    binary = pathlib.Path(build or ".") / "tests" / "cpp" / "test_client"
    if not build or not binary.exists():
        pytest.skip("C++ test binary not built (set KELVRA_BUILD_DIR)")
    return str(binary)


def run_peer(test, address, channel):
    env = dict(os.environ, KELVRA_PEER_ADDRESS=address, KELVRA_PEER_CHANNEL=channel,
               KELVRA_PEER_SIZES=",".join(map(str, SIZES)))
    return subprocess.Popen([peer_binary(), "--gtest_filter=CrossLanguagePeer." + test], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def finish_peer(peer):
    output, _ = peer.communicate(timeout=120)
    assert peer.returncode == 0, output
    assert "[  PASSED  ] 1 test" in output and "SKIPPED" not in output, output


def test_cpp_publisher_to_python_subscriber(address, loop):
    client = client_on(loop, address)
    got = Recorder()
    subscriber = pykelvra.Subscriber(client, "from-cpp", "", got)
    peer = run_peer("PublishToPython", address, "from-cpp")
    try:
        assert wait_until(loop, lambda: len(got.messages) == len(SIZES) or peer.poll() is not None, 120)
        # The peer may exit once its last packet is written; drain what is still in flight.
        wait_until(loop, lambda: len(got.messages) == len(SIZES), 10)
    finally:
        finish_peer(peer)
    assert len(got.messages) == len(SIZES)
    for seed, (message, n) in enumerate(zip(got.messages, SIZES)):
        check_message(message, n, seed)
    del subscriber


def test_python_publisher_to_cpp_subscriber(address, loop):
    client = client_on(loop, address)
    publisher = pykelvra.Publisher(client, "to-cpp", "", 4)
    peer = run_peer("ReceiveFromPython", address, "to-cpp")
    try:
        subscribed(loop, client, "to-cpp")
        for seed, n in enumerate(SIZES):
            payload = message_bytes(n, seed)
            assert wait_until(loop, lambda: publisher.send(payload))
        wait_until(loop, lambda: peer.poll() is not None, 120)
    finally:
        finish_peer(peer)


def test_interleaved_publishers_are_reassembled_separately(daemon_unix, loop):
    receiver = client_on(loop, daemon_unix)
    got = Recorder()
    subscriber = pykelvra.Subscriber(receiver, "mixed", "", got)
    subscribed(loop, receiver, "mixed")
    publishers = [pykelvra.Publisher(client_on(loop, daemon_unix), "mixed", "") for _ in range(3)]
    ready = [False] * len(publishers)

    def announce():  # each publisher is ready once its empty message goes out
        for i, publisher in enumerate(publishers):
            ready[i] = ready[i] or publisher.send(b"")
        return all(ready)

    assert wait_until(loop, announce)
    assert wait_until(loop, lambda: len(got.messages) == 3)
    got.messages.clear()
    # All three queue before the loop runs: the daemon gets their chunks side by side.
    sizes = {}
    for round_ in range(2):
        for i, publisher in enumerate(publishers):
            seed = 10 * round_ + i
            sizes[seed] = 3 * CHUNK + 1000 * i + round_ + 8
            assert publisher.send(message_bytes(sizes[seed], seed))
    assert wait_until(loop, lambda: len(got.messages) == len(sizes))
    seen = set()
    for message in got.messages:
        reader = pykelvra.MessageReader(message)
        length = np.asarray(pykelvra.readArray(reader)).size
        seed = next(s for s, n in sizes.items() if n - 8 == length)
        check_message(message, sizes[seed], seed)
        seen.add(seed)
    assert seen == set(sizes)
    del subscriber


def test_thread_publishes_while_main_thread_waits(daemon_unix, loop):
    # send gives up the interpreter lock: a second thread can publish while
    # this one runs the loop that writes its packets.
    receiver = client_on(loop, daemon_unix)
    sender = client_on(loop, daemon_unix)
    got = Recorder()
    subscriber = pykelvra.Subscriber(receiver, "threaded", "", got)
    subscribed(loop, receiver, "threaded")
    publisher = pykelvra.Publisher(sender, "threaded", "")
    assert wait_until(loop, lambda: publisher.send(b"ready"))
    total = 300

    def publish():
        for i in range(total):
            while not publisher.send(message_bytes(CHUNK + 100, i)):
                time.sleep(0.001)

    thread = threading.Thread(target=publish)
    thread.start()
    assert wait_until(loop, lambda: len(got.messages) == total + 1, 60)
    thread.join(10)
    for i, message in enumerate(got.messages[1:]):
        check_message(message, CHUNK + 100, i)
    del subscriber


# ---------------------------------------------------------------- subscribers and publishers

def test_unsubscribe_pauses_and_subscribe_resumes(daemon_unix, loop):
    client = client_on(loop, daemon_unix)
    got = Recorder()
    subscriber = pykelvra.Subscriber(client, "pause", "", got)
    assert subscriber.subscribe() is False  # lookup not answered yet
    subscribed(loop, client, "pause")
    publisher = pykelvra.Publisher(client, "pause", "")
    assert wait_until(loop, lambda: publisher.send(b"one"))
    assert wait_until(loop, lambda: len(got.messages) == 1)
    assert subscriber.unsubscribe() is True
    assert subscriber.unsubscribe() is False
    publisher.send(b"two")
    loop.wait(100)
    assert len(got.messages) == 1
    assert subscriber.subscribe() is True
    subscribed(loop, client, "pause")
    publisher.send(b"three")
    assert wait_until(loop, lambda: len(got.messages) == 2)


def test_dropping_a_subscriber_unsubscribes_it(daemon_unix, loop):
    client = client_on(loop, daemon_unix)
    subscriber = pykelvra.Subscriber(client, "drop", "", lambda m: None)
    watcher = CountWatcher(client, "drop")
    assert wait_until(loop, lambda: watcher.count == 1)
    del subscriber
    assert wait_until(loop, lambda: watcher.count == 0)


def test_callback_exception_leaves_wait(daemon_unix, loop):
    client = client_on(loop, daemon_unix)

    def fail(message):
        raise ValueError("rejected " + str(pykelvra.MessageReader(message).readInt()))

    subscriber = pykelvra.Subscriber(client, "fail", "", fail)
    subscribed(loop, client, "fail")
    publisher = pykelvra.Publisher(client, "fail", "")
    writer = pykelvra.MessageWriter()
    writer.writeInt(7)
    assert wait_until(loop, lambda: publisher.send(writer))
    with pytest.raises(ValueError, match="rejected 7"):
        wait_until(loop, lambda: False, 5)
    del subscriber


def test_none_callback_fails_on_delivery(daemon_unix, loop):
    client = client_on(loop, daemon_unix)
    subscriber = pykelvra.Subscriber(client, "none", "", None)
    subscribed(loop, client, "none")
    publisher = pykelvra.Publisher(client, "none", "")
    assert wait_until(loop, lambda: publisher.send(b"x"))
    with pytest.raises(RuntimeError, match="bad_function_call"):
        wait_until(loop, lambda: False, 5)
    del subscriber


@pytest.mark.parametrize("argument", ["text", 5, object()])
def test_subscriber_refuses_non_callables_and_publisher_non_buffers(daemon_unix, argument):
    client = pykelvra.Client("", daemon_unix)
    with pytest.raises(TypeError):
        pykelvra.Subscriber(client, "t", "", argument)
    publisher = pykelvra.Publisher(client, "t", "")
    with pytest.raises(TypeError):
        publisher.send(argument)


@pytest.mark.parametrize("make", [
    lambda: pykelvra.Subscriber(None, "t", "", lambda m: None),
    lambda: pykelvra.Watcher(None, "t"),
    lambda: pykelvra.Publisher(None, "t", ""),
])
def test_endpoints_refuse_a_missing_client(make):
    with pytest.raises(ValueError, match="needs a client"):
        make()


def test_publisher_arguments_and_readiness(daemon_unix, loop):
    client = client_on(loop, daemon_unix)
    by_keyword = pykelvra.Publisher(client=client, channel="kw", type="t", queue=2)
    positional = pykelvra.Publisher(client, "kw", "t")
    assert by_keyword.send(b"early") is False  # lookup still pending
    assert wait_until(loop, lambda: positional.send(b"x") and by_keyword.send(b"y"))
    with pytest.raises(BufferError):
        positional.send(memoryview(b"abcdef")[::2])  # not contiguous
    mismatched = pykelvra.Publisher(client, "kw", "other-type")
    loop.wait(100)
    assert mismatched.send(b"never") is False  # failed lookups stay silent and refuse


def test_flush_or_disconnect_lets_a_burst_out_without_the_publishers_loop(address, loop):
    # A coalescing client may hold quick sends to write them together; a
    # program that does not drive the publisher's loop lets them out with
    # flush().
    sub_client = client_on(loop, address)
    received = Recorder()
    subscriber = pykelvra.Subscriber(sub_client, "burst", "", received)
    pub_loop = pykelvra.IOLoop()
    pub_client = pykelvra.Client("", address, coalesce=True)
    pub_loop.add_handler(pub_client)
    publisher = pykelvra.Publisher(pub_client, "burst", "")
    assert subscriber.wait_ready(loop) and publisher.wait_ready(pub_loop)
    subscribed(loop, sub_client, "burst")
    for i in range(300):
        assert publisher.send(i.to_bytes(4, "little") * 16)
    assert pub_client.flush() is True
    # Closing right after a burst writes what was held for it.
    for i in range(300, 600):
        assert publisher.send(i.to_bytes(4, "little") * 16)
    pub_client.disconnect()
    assert wait_until(loop, lambda: len(received.messages) == 600, timeout=10)
    assert [bytes(m)[:4] for m in received.messages] == [i.to_bytes(4, "little") for i in range(600)]


EXITING_PUBLISHER = """
import sys, threading, time, pykelvra
loop = pykelvra.IOLoop()
client = pykelvra.Client("", sys.argv[1], coalesce=True)
loop.add_handler(client)
publisher = pykelvra.Publisher(client, "exiting", "")
assert publisher.wait_ready(loop)
# A daemon thread keeps the client alive through the interpreter's exit.
threading.Thread(target=lambda kept=(loop, client, publisher): time.sleep(60), daemon=True).start()
for i in range(500):
    assert publisher.send(i.to_bytes(4, "little") * 16)
"""


def test_a_burst_sent_just_before_exit_is_written(daemon_unix, loop):
    sub_client = client_on(loop, daemon_unix)
    received = Recorder()
    subscriber = pykelvra.Subscriber(sub_client, "exiting", "", received)
    assert subscriber.wait_ready(loop)
    subscribed(loop, sub_client, "exiting")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.path.dirname(pykelvra.__file__),
                                                                     os.environ.get("PYTHONPATH")])))
    child = subprocess.run([sys.executable, "-c", EXITING_PUBLISHER, daemon_unix], env=env, timeout=60)
    assert child.returncode == 0
    assert wait_until(loop, lambda: len(received.messages) == 500, timeout=10)
    assert [bytes(m)[:4] for m in received.messages] == [i.to_bytes(4, "little") for i in range(500)]


def test_in_flight_limit_against_a_subscriber_that_stops_reading(daemon_unix, loop):
    # The stalled client's loop is never run: the daemon's queue for it fills
    # and drops, while the publisher keeps getting its in-flight slots back.
    stalled_loop = pykelvra.IOLoop()
    stalled = client_on(stalled_loop, daemon_unix)
    got = Recorder()
    subscriber = pykelvra.Subscriber(stalled, "flood", "", got)
    subscribed(stalled_loop, stalled, "flood")  # its last turn until the flood is over
    sender = client_on(loop, daemon_unix)
    publisher = pykelvra.Publisher(sender, "flood", "", 4)
    total, sent, refused = 20000, 0, 0
    deadline = time.monotonic() + 60
    while sent < total and time.monotonic() < deadline:
        writer = pykelvra.MessageWriter()
        writer.writeInt(sent)
        writer.writeString("x" * 200)
        if publisher.send(writer):
            sent += 1
        else:
            refused += 1
            loop.wait(1)  # give the loop a turn to write and release slots
    assert sent == total

    def quiet():
        before = len(got.messages)
        stalled_loop.wait(200)
        return len(got.messages) == before

    wait_until(stalled_loop, quiet, 60)
    assert 0 < len(got.messages) < total
    indexes = []
    for message in got.messages:
        reader = pykelvra.MessageReader(message)
        indexes.append(reader.readInt())
        assert reader.readString() == "x" * 200
    assert indexes == sorted(indexes)
    del subscriber


def test_alias_map_renames_channels(daemon_unix, loop, monkeypatch):
    plain = client_on(loop, daemon_unix)
    got = Recorder()
    subscriber = pykelvra.Subscriber(plain, "camera/front", "", got)
    subscribed(loop, plain, "camera/front")
    monkeypatch.setenv("KELVRA_MAP", "front=camera/front;back=camera/back")
    mapped = client_on(loop, daemon_unix)
    publisher = pykelvra.Publisher(mapped, "front", "")
    assert wait_until(loop, lambda: publisher.send(message_bytes(40, 3)))
    assert wait_until(loop, lambda: len(got.messages) == 1)
    check_message(got.messages[0], 40, 3)
    with RawClient(daemon_unix) as raw:  # the alias itself never became a channel
        assert raw.command(code=5, alias="front", create=False)["error"] == "Channel does not exist"
    del subscriber


# ---------------------------------------------------------------- watchers

def test_watcher_follows_subscribers_coming_going_and_disconnecting(address, loop):
    watching = client_on(loop, address)
    watcher = CountWatcher(watching, "watched")
    assert wait_until(loop, lambda: watcher.count == 0)
    assert watcher.events[0] == {"channel": "1", "code": "-3", "subscribers": "0", "type": "summary"}
    assert all(list(event) == sorted(event) for event in watcher.events)

    first_client = client_on(loop, address)
    first = pykelvra.Subscriber(first_client, "watched", "", lambda m: None)
    assert wait_until(loop, lambda: watcher.count == 1)
    second_client = client_on(loop, address)
    second = pykelvra.Subscriber(second_client, "watched", "", lambda m: None)
    assert wait_until(loop, lambda: watcher.count == 2)
    first.unsubscribe()
    assert wait_until(loop, lambda: watcher.count == 1)
    second_client.disconnect()
    assert wait_until(loop, lambda: watcher.count == 0)
    assert [(e["type"], e["subscribers"]) for e in watcher.events] == [
        ("summary", "0"), ("subscribe", "1"), ("subscribe", "2"), ("unsubscribe", "1"), ("unsubscribe", "0")]
    assert watcher.unwatch() is True
    assert watcher.watch() is True
    assert wait_until(loop, lambda: watcher.events[-1]["type"] == "summary")
    del first, second


def test_watcher_without_on_event_fails_in_wait(daemon_unix, loop):
    client = client_on(loop, daemon_unix)
    watcher = pykelvra.Watcher(client, "plain")
    with pytest.raises(RuntimeError, match=r'Tried to call pure virtual function "Watcher::on_event"'):
        wait_until(loop, lambda: False, 5)
    del watcher


def test_a_writer_can_be_sent_only_once(daemon_unix, loop):
    # Its bytes leave with the first send; a second one used to read freed memory.
    client = client_on(loop, daemon_unix)
    first, second = pykelvra.Publisher(client, "once", ""), pykelvra.Publisher(client, "once2", "")
    writer = pykelvra.MessageWriter()
    writer.writeInt(7)
    assert wait_until(loop, lambda: first.send(writer))
    assert wait_until(loop, lambda: second.send(b"ready"))
    for publisher in (first, second):
        with pytest.raises(ValueError, match="already taken by a send"):
            publisher.send(writer)
