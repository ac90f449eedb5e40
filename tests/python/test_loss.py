"""Nothing lost without a word: a peer that writes and hangs up at once, sends
and commands on a dead connection, failed lookups, the disconnect and
reconnect callables, and drops counted where they happen."""

import pathlib
import queue
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

import pykelvra
from conftest import python_env
from rawproto import RawClient, frame, packet

ROUNDS = 10
MESSAGES = 5


def text(value):
    writer = pykelvra.MessageWriter()
    writer.writeString(value)
    return writer


def read_text(message):
    return pykelvra.MessageReader(message).readString()


def whole(body):
    """A publisher payload carrying body as one whole message."""
    return struct.pack("<i", -1) + body


@pytest.mark.parametrize("transport", ["unix", "tcp"])
def test_messages_written_just_before_a_hang_up_all_arrive(daemon_factory, transport):
    # The daemon is paused while the publisher writes and closes, so it sees
    # the data and the hang-up in one event; it used to drop the data.
    address = daemon_factory("command", transport)
    daemon = daemon_factory.process(address)
    with RawClient(address) as subscriber:
        channel = subscriber.lookup("hup")
        subscriber.subscribe(channel)
        for round in range(ROUNDS):
            publisher = RawClient(address)
            assert publisher.lookup("hup") == channel
            daemon.send_signal(signal.SIGSTOP)
            try:
                publisher.send(b"".join(frame(packet(channel, whole(b"%d/%d" % (round, i))))
                                        for i in range(MESSAGES)))
                publisher.close()
            finally:
                daemon.send_signal(signal.SIGCONT)
            got = [subscriber.wait_for(lambda ch, body: ch == channel) for _ in range(MESSAGES)]
            assert [g and g[1] for g in got] == [whole(b"%d/%d" % (round, i)) for i in range(MESSAGES)]


# ---------------------------------------------------------------- helpers

def run_until(loop, condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        loop.wait(5)
    return True


class CountingWatcher(pykelvra.Watcher):
    def __init__(self, client, channel):
        super().__init__(client, channel)
        self.events = []

    def on_event(self, event):
        self.events.append(event)


def endpoints(address, loop, queue=2):
    """A connected client with a ready publisher, subscriber and watcher."""
    client = pykelvra.Client("loss", address)
    loop.add_handler(client)
    received = []
    publisher = pykelvra.Publisher(client, "lossy", "", queue)
    subscriber = pykelvra.Subscriber(client, "lossy", "", received.append)
    watcher = CountingWatcher(client, "lossy")
    assert run_until(loop, lambda: watcher.events and publisher.send(b"x") and received)
    return client, publisher, subscriber, watcher


# ------------------------------------------------ sends on a dead connection

@pytest.mark.parametrize("end", ["disconnect", "daemon killed"])
def test_every_send_and_command_after_the_connection_ended_is_false(daemon_factory, end):
    address = daemon_factory("command", "unix")
    loop = pykelvra.IOLoop()
    client, publisher, subscriber, watcher = endpoints(address, loop)
    if end == "disconnect":
        client.disconnect()
    else:
        daemon_factory.stop(address, signal.SIGKILL)
        assert run_until(loop, lambda: not client.isConnected())
    writer = pykelvra.MessageWriter()
    writer.writeInt(7)
    assert [publisher.send(b"abc") for _ in range(4)] == [False] * 4
    assert publisher.send(writer) is False
    assert writer.cloneData().size() == 4  # the writer is left whole for a retry
    assert subscriber.unsubscribe() is False
    assert subscriber.subscribe() is False
    assert watcher.unwatch() is False
    assert watcher.watch() is False
    assert publisher.dropped == 0  # refused, not dropped


# ------------------------------------------------------- failed lookups

@pytest.mark.parametrize(
    "make, name, type, reason",
    [
        (lambda c, n, t: pykelvra.Publisher(c, n, t), "typed", "other", "Channel type does not match"),
        (lambda c, n, t: pykelvra.Publisher(c, n, t), "", "", "Channel argument not provided or illegal"),
        (lambda c, n, t: pykelvra.Subscriber(c, n, t, None), "typed", "other", "Channel type does not match"),
        (lambda c, n, t: CountingWatcher(c, n), "", "", "Channel argument not provided or illegal"),
    ],
    ids=["publisher type", "publisher empty name", "subscriber type", "watcher empty name"],
)
def test_a_failed_lookup_says_why(daemon_unix, make, name, type, reason):
    loop = pykelvra.IOLoop()
    client = pykelvra.Client("", daemon_unix)
    loop.add_handler(client)
    typed = pykelvra.Publisher(client, "typed", "image")
    endpoint = make(client, name, type)
    assert endpoint.error is None
    assert run_until(loop, lambda: endpoint.error is not None and typed.send(b"x"))
    assert endpoint.error == reason
    assert typed.error is None
    if isinstance(endpoint, pykelvra.Publisher):
        assert endpoint.send(b"x") is False


# ------------------------------------------------------------------ drops

def test_a_full_client_queue_refuses_and_counts(daemon_factory):
    # A publisher that outran the daemon lost messages while every send said True.
    address = daemon_factory("command", "unix")
    loop = pykelvra.IOLoop()
    client = pykelvra.Client("", address)
    loop.add_handler(client)
    publisher = pykelvra.Publisher(client, "flood", "")
    assert run_until(loop, lambda: publisher.send(b"x"))
    daemon = daemon_factory.process(address)
    daemon.send_signal(signal.SIGSTOP)  # nothing leaves the socket buffers now
    try:
        results = [publisher.send(b"y" * 100) for _ in range(60000)]
    finally:
        daemon.send_signal(signal.SIGCONT)
    refused = results.count(False)
    assert refused > 0 and results[-1] is False and client.isConnected()
    assert publisher.dropped == refused  # same priority: the newest packet is the one dropped
    assert client.dropped == refused
    assert publisher.error is None
    assert run_until(loop, lambda: publisher.send(b"z"))  # the queue drains, sending goes on


# ------------------------------------------------ the end of a connection

@pytest.mark.parametrize("busy", [False, True], ids=["idle", "publishing"])
def test_disconnect_callable_runs_once_and_wait_returns(daemon_factory, busy):
    address = daemon_factory("command", "unix")
    loop = pykelvra.IOLoop()
    ends = []
    client = pykelvra.Client("loss", address, on_disconnect=lambda: ends.append(client.isConnected()))
    loop.add_handler(client)
    publisher = pykelvra.Publisher(client, "gone", "")
    assert run_until(loop, lambda: publisher.send(b"x"))
    daemon_factory.stop(address, signal.SIGKILL)
    if busy:
        # Sends until the loss is noticed, whether by reading or by writing.
        while publisher.send(b"y" * 65536):
            loop.wait(1)
    start = time.monotonic()
    assert loop.wait(10000) is False  # returns once the client is gone
    assert time.monotonic() - start < 5
    assert ends == [False]
    assert loop.wait(50) is False
    client.disconnect()
    assert ends == [False]


def test_the_programs_own_disconnect_is_not_reported(daemon_unix):
    loop = pykelvra.IOLoop()
    ends = []
    client = pykelvra.Client("", daemon_unix)
    client.on_disconnect(lambda: ends.append(1))
    loop.add_handler(client)
    loop.wait(20)
    client.disconnect()
    loop.wait(50)
    assert ends == []


def test_a_raising_disconnect_callable_surfaces_from_wait(daemon_factory):
    address = daemon_factory("command", "unix")
    loop = pykelvra.IOLoop()

    def stop():
        raise SystemExit("daemon gone")

    client = pykelvra.Client("", address, on_disconnect=stop)
    loop.add_handler(client)
    loop.wait(20)
    daemon_factory.stop(address, signal.SIGKILL)
    with pytest.raises(SystemExit, match="daemon gone"):
        loop.wait(5000)


# ------------------------------------------------------------ reconnection

@pytest.mark.parametrize("transport", ["unix", "tcp"])
def test_traffic_resumes_after_a_daemon_restart(daemon_factory, transport):
    address = daemon_factory("command", transport)
    with RawClient(address) as early:
        early.lookup("first")  # the channel under test gets another id after the restart
    loop = pykelvra.IOLoop()
    told = {"pub": [], "sub": []}

    def client(name):
        c = pykelvra.Client(name, address, reconnect=True,
                            on_disconnect=lambda: told[name].append("lost"),
                            on_reconnect=lambda: told[name].append("back"))
        loop.add_handler(c)
        return c

    sending, receiving = client("pub"), client("sub")
    received = []
    publisher = pykelvra.Publisher(sending, "resumed", "text", 4)
    subscriber = pykelvra.Subscriber(receiving, "resumed", "", lambda m: received.append(read_text(m)))
    paused = pykelvra.Subscriber(receiving, "resumed", "", lambda m: received.append("paused: " + read_text(m)))
    watcher = CountingWatcher(receiving, "resumed")
    assert run_until(loop, lambda: paused.unsubscribe())
    assert run_until(loop, lambda: publisher.send(text("before")) and "before" in received)

    daemon_factory.stop(address, signal.SIGKILL)
    assert run_until(loop, lambda: not sending.isConnected() and not receiving.isConnected())
    assert told == {"pub": ["lost"], "sub": ["lost"]}
    for _ in range(5):
        start = time.monotonic()
        assert loop.wait(20) is True  # the clients stay with the loop, retrying
        assert time.monotonic() - start < 2.0
        assert publisher.send(text("lost")) is False
        assert subscriber.subscribe() is False

    daemon_factory("command", transport, address=address)
    watcher.events.clear()
    assert run_until(loop, lambda: publisher.send(text("after")) and "after" in received and watcher.events, 20)
    assert told == {"pub": ["lost", "back"], "sub": ["lost", "back"]}
    assert "lost" not in received
    assert not any(m.startswith("paused") for m in received)  # paused stays paused
    assert publisher.error is None and subscriber.error is None


def test_reconnection_redoes_a_lookup_that_failed(daemon_factory):
    # The new daemon does not know the type that made the lookup fail.
    address = daemon_factory("command", "unix")
    loop = pykelvra.IOLoop()
    client = pykelvra.Client("", address, reconnect=True)
    loop.add_handler(client)
    first = pykelvra.Publisher(client, "typed", "image")
    assert run_until(loop, lambda: first.send(b"x"))
    del first
    second = pykelvra.Publisher(client, "typed", "text")
    assert run_until(loop, lambda: second.error == "Channel type does not match")
    daemon_factory.stop(address, signal.SIGKILL)
    assert run_until(loop, lambda: not client.isConnected())
    daemon_factory("command", "unix", address=address)
    assert run_until(loop, lambda: second.send(b"y"), 20)
    assert second.error is None



# ---------------------------------------------------------------- examples

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


class Example:
    """An example script in a subprocess, its output read line by line."""

    def __init__(self, name, *args):
        self.process = subprocess.Popen([sys.executable, "-u", str(EXAMPLES / name), *args],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        env=python_env())
        self.lines = queue.Queue()
        self.seen = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)

    def expect(self, text, timeout=15.0):
        deadline = time.monotonic() + timeout
        while not any(text in line for line in self.seen):
            try:
                self.seen.append(self.lines.get(timeout=max(0.0, deadline - time.monotonic())))
            except queue.Empty:
                pytest.fail("no %r in the output of %s: %s" % (text, self.process.args, "".join(self.seen)))

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.reader.join(5)
        self.process.stdout.close()


@pytest.mark.parametrize("name, started", [("publisher.py", "publishing"), ("subscriber.py", "listening"),
                                           ("watcher.py", "watching")])
def test_examples_stop_with_a_clear_message_when_the_daemon_goes_away(daemon_factory, name, started):
    address = daemon_factory("command", "unix")
    example = Example(name, address)
    try:
        example.expect(started)
        daemon_factory.stop(address, signal.SIGKILL)
        example.expect("the daemon went away")
        assert example.process.wait(15) == 1
    finally:
        example.close()


def test_examples_reconnect_when_asked(daemon_factory):
    address = daemon_factory("command", "tcp")
    example = Example("subscriber.py", address, "--reconnect")
    try:
        example.expect("listening")
        daemon_factory.stop(address, signal.SIGKILL)
        example.expect("the daemon went away; reconnecting")
        daemon_factory("command", "tcp", address=address)
        example.expect("reconnected")
        assert example.process.poll() is None
    finally:
        example.close()
