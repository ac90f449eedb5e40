"""What the module offers beside its fixed surface: bytes out of messages,
the version, catchable connection errors, range errors that say so,
context managers and close(), readiness, watchers as callables and the
subscriber count, all against a real kelvra-router."""

import errno
import gc
import pickle
import time

import numpy as np
import pytest

import pykelvra
from olddaemon import older_daemon  # noqa: F401 (fixture)


def connected(address, name=""):
    loop = pykelvra.IOLoop()
    client = pykelvra.Client(name, address)
    loop.add_handler(client)
    return loop, client


def spin(loop, until, timeout_ms=5000):
    """Runs the loop until until() holds; fails the test on timeout."""
    for _ in range(timeout_ms // 10):
        if until():
            return
        loop.wait(10)
    assert until(), "condition not met within %d ms" % timeout_ms


def written(*strings):
    writer = pykelvra.MessageWriter()
    for text in strings:
        writer.writeString(text)
    return writer


# ---------------------------------------------------------------- messages

def test_a_message_is_a_read_only_view_of_its_bytes():
    writer = pykelvra.MessageWriter()
    writer.writeInt(5)
    writer.writeString("hi")
    message = writer.cloneData()
    expected = b"\x05\x00\x00\x00\x02\x00\x00\x00hi"
    assert len(message) == len(expected) == message.size()
    assert bytes(message) == expected
    view = memoryview(message)
    assert view.readonly and view.format == "B" and view.tobytes() == expected
    with pytest.raises(TypeError):
        view[0] = 1
    # numpy sees the same memory: no copy was made
    a, b = np.frombuffer(message, np.uint8), np.frombuffer(message, np.uint8)
    assert a.__array_interface__["data"][0] == b.__array_interface__["data"][0]


def test_the_view_keeps_the_message_alive_and_an_empty_message_stays_true():
    view = memoryview(written("kept").cloneData())
    gc.collect()
    assert view.tobytes() == b"\x04\x00\x00\x00kept"
    empty = pykelvra.MessageWriter().cloneData()
    assert len(empty) == 0 and bytes(empty) == b"" and bool(empty)


@pytest.mark.parametrize("size", [100, 300_000])
def test_received_messages_expose_their_bytes(daemon_unix, size):
    """Whole messages are viewed in place; chunked ones are gathered once."""
    loop, client = connected(daemon_unix)
    received = []
    subscriber = pykelvra.Subscriber(client, "bytes", "", received.append)
    publisher = pykelvra.Publisher(client, "bytes", "")
    assert subscriber.wait_ready(loop) and publisher.wait_ready(loop)
    payload = np.random.default_rng(size).integers(0, 256, size, dtype=np.uint8).tobytes()
    assert publisher.send(payload)
    spin(loop, lambda: received)
    message = received.pop()
    assert len(message) == size and bytes(message) == payload
    view = memoryview(message)
    del message
    gc.collect()
    assert view.tobytes() == payload
    if size < 131072:
        first, second = np.frombuffer(view.obj, np.uint8), np.frombuffer(view.obj, np.uint8)
        assert first.ctypes.data == second.ctypes.data


def test_reader_reports_position_and_what_is_left():
    reader = pykelvra.MessageReader(written("ab", "cde").cloneData())
    assert (reader.position, reader.remaining) == (0, 13)
    assert reader.readString() == "ab"
    assert (reader.position, reader.remaining) == (6, 7)
    reader.readString()
    assert reader.remaining == 0


@pytest.mark.parametrize("method, value, bits", [
    ("writeShort", 40000, 16), ("writeShort", -32769, 16),
    ("writeInt", 2**31, 32), ("writeLong", 2**63, 64), ("writeLong", -2**63 - 1, 64),
    ("writeInt", np.int64(2**40), 32),
])
def test_typed_writes_out_of_range_say_so_and_write_nothing(method, value, bits):
    writer = pykelvra.MessageWriter()
    with pytest.raises(TypeError, match=r"out of range for a %d-bit signed integer" % bits):
        getattr(writer, method)(value)
    assert len(writer.cloneData()) == 0


def test_typed_writes_keep_their_positional_form_and_other_type_errors():
    writer = pykelvra.MessageWriter()
    assert writer.writeShort(-32768) == 2
    with pytest.raises(TypeError, match="incompatible function arguments"):
        writer.writeShort(1.5)
    with pytest.raises(TypeError):
        writer.writeInt(value=1)  # positional only, as before


def test_version_comes_from_the_build():
    assert pykelvra.__version__.count(".") == 2
    assert all(part.isdigit() for part in pykelvra.__version__.split("."))


# ---------------------------------------------------------------- connection errors

@pytest.mark.parametrize("address, text, code", [
    ("/tmp/kd-no-such-dir/none.sock", "Unable to connect to socket /tmp/kd-no-such-dir/none.sock", errno.ENOENT),
    ("/tmp/" + "x" * 200, "Unable to connect to socket /tmp/" + "x" * 200, errno.ENAMETOOLONG),
    ("not-a-host:7000", "Unable to connect to host not-a-host", errno.EINVAL),
])
def test_connection_failures_are_connection_errors_with_the_same_text(address, text, code):
    with pytest.raises(ConnectionError) as caught:
        pykelvra.Client("", address)
    error = caught.value
    assert isinstance(error, RuntimeError) and isinstance(error, pykelvra.ConnectError)
    assert str(error) == text
    assert error.address == address and error.errno == code and error.strerror
    copy = pickle.loads(pickle.dumps(error))
    assert (str(copy), copy.address, copy.errno) == (text, address, code)


def test_a_refused_tcp_connection_carries_econnrefused(daemon_factory):
    address = "127.0.0.1:%d" % __import__("conftest").free_tcp_port()
    with pytest.raises(RuntimeError, match="^Unable to connect to host 127.0.0.1$") as caught:
        pykelvra.Client("", address)
    assert caught.value.errno == errno.ECONNREFUSED and caught.value.address == address


# ---------------------------------------------------------------- endpoints

def test_client_as_context_manager_disconnects_even_on_error(daemon_unix):
    with pytest.raises(KeyError):
        with pykelvra.Client("ctx", daemon_unix) as client:
            assert client.isConnected()
            raise KeyError("passes through")
    assert not client.isConnected()


def test_readiness_then_every_frame_arrives(daemon_unix):
    loop, client = connected(daemon_unix)
    received = []
    subscriber = pykelvra.Subscriber(client, "ready", "", lambda m: received.append(bytes(m)))
    publisher = pykelvra.Publisher(client, "ready", "")
    assert not subscriber.ready and not publisher.ready
    assert subscriber.wait_ready(loop, 5000) and publisher.wait_ready(loop, timeout_ms=5000)
    assert subscriber.ready and publisher.ready
    # the subscribe command went out before any frame, so the first is not lost
    for i in range(3):
        assert publisher.send(written(str(i)))
    spin(loop, lambda: len(received) == 3)
    assert received == [bytes(written(str(i)).cloneData()) for i in range(3)]


def test_wait_ready_returns_false_at_once_on_a_failed_lookup(daemon_unix):
    loop, client = connected(daemon_unix)
    assert pykelvra.Publisher(client, "typed", "a").wait_ready(loop)
    mismatched = pykelvra.Publisher(client, "typed", "b")
    started = time.monotonic()
    assert not mismatched.wait_ready(loop, 20000)
    assert time.monotonic() - started < 10  # not the whole timeout
    assert not mismatched.ready and mismatched.error == "Channel type does not match"
    # no answer at all (a loop that does not serve this client): the timeout
    stranger = pykelvra.Publisher(pykelvra.Client("", daemon_unix), "other", "")
    assert not stranger.wait_ready(loop, 300)


def test_closed_endpoints_stop_and_work_as_context_managers(daemon_unix):
    loop, client = connected(daemon_unix)
    received, events = [], []
    with pykelvra.Subscriber(client, "closing", "", received.append) as subscriber, \
            pykelvra.Watcher(client, "closing", events.append) as watcher, \
            pykelvra.Publisher(client, "closing", "") as publisher:
        assert publisher.wait_ready(loop) and subscriber.wait_ready(loop) and watcher.wait_ready(loop)
        assert publisher.send(written("one"))
        spin(loop, lambda: len(received) == 1)
    assert publisher.closed and not publisher.send(written("refused"))
    assert not publisher.send(b"raw too")
    # the subscriber's unsubscribe reached the daemon: the count is 0 again
    assert pykelvra.subscriber_count(client, loop, "closing") == 0
    other = pykelvra.Publisher(client, "closing", "")
    assert other.wait_ready(loop) and other.send(written("two"))
    loop.wait(100)
    assert len(received) == 1


def test_close_before_the_lookup_has_finished_wins(daemon_unix):
    loop, client = connected(daemon_unix)
    subscriber = pykelvra.Subscriber(client, "early", "", lambda m: None)
    subscriber.close()
    loop.wait(200)
    assert subscriber.ready
    assert pykelvra.subscriber_count(client, loop, "early") == 0


def test_watcher_with_a_callable_and_its_count(daemon_unix):
    loop, client = connected(daemon_unix)
    events = []
    watcher = pykelvra.Watcher(client, "watched", events.append)
    assert watcher.subscribers is None
    spin(loop, lambda: events)
    assert events[0] == {"channel": events[0]["channel"], "code": "-3", "subscribers": "0", "type": "summary"}
    subscriber = pykelvra.Subscriber(client, "watched", "", lambda m: None)
    spin(loop, lambda: len(events) == 2)
    assert events[1]["type"] == "subscribe" and watcher.subscribers == 1
    assert pykelvra.subscriber_count(client, loop, "watched") == 1
    subscriber.close()
    spin(loop, lambda: watcher.subscribers == 0)


def test_the_subclass_form_of_watcher_is_unchanged(daemon_unix):
    loop, client = connected(daemon_unix)

    class Recorder(pykelvra.Watcher):
        def __init__(self, client, channel):
            super().__init__(client, channel)
            self.events = []

        def on_event(self, event):
            self.events.append(event)

    watcher = Recorder(client, "subclassed")
    spin(loop, lambda: watcher.events)
    assert watcher.events[0]["type"] == "summary" and watcher.subscribers == 0


def test_a_watcher_callable_that_raises_reaches_wait(daemon_unix):
    loop, client = connected(daemon_unix)

    def fail(event):
        raise ValueError("from the callable")

    watcher = pykelvra.Watcher(client, "raising", fail)
    with pytest.raises(ValueError, match="from the callable"):
        for _ in range(100):
            loop.wait(10)
    watcher.close()


def test_channel_listing_and_counts_create_nothing(daemon_unix):
    loop, client = connected(daemon_unix)
    assert pykelvra.subscriber_count(client, loop, "never-made") == 0
    assert pykelvra.list_channels(client, loop) == []
    subscriber = pykelvra.Subscriber(client, "listed", "image", lambda m: None)
    publisher = pykelvra.Publisher(client, "also", "")
    assert subscriber.wait_ready(loop) and publisher.wait_ready(loop)
    loop.wait(50)
    assert pykelvra.list_channels(client, loop) == [
        {"name": "also", "channel": 2, "type": "", "subscribers": 0},
        {"name": "listed", "channel": 1, "type": "image", "subscribers": 1},
    ]


def test_subscriber_count_counts_other_processes(daemon_unix):
    loop, client = connected(daemon_unix)
    others = [connected(daemon_unix) for _ in range(3)]
    subscribers = [pykelvra.Subscriber(c, "counted", "", lambda m: None) for _, c in others]
    for (other_loop, _), subscriber in zip(others, subscribers):
        assert subscriber.wait_ready(other_loop)
        other_loop.wait(20)
    assert pykelvra.subscriber_count(client, loop, "counted") == 3
    with pytest.raises(TimeoutError, match="No channel list from the daemon within 100 ms"):
        pykelvra.subscriber_count(client, pykelvra.IOLoop(), "counted", timeout_ms=100)


# ---------------------------------------------------------------- older daemons

def test_an_older_daemon_still_gives_the_count_and_a_clear_listing_error(older_daemon):
    loop, client = connected(older_daemon)
    assert pykelvra.subscriber_count(client, loop, "anything") == 2
    with pytest.raises(RuntimeError, match="^The daemon cannot list channels: Message unhandled$"):
        pykelvra.list_channels(client, loop)
