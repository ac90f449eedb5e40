"""The module under threads and misuse: an endpoint dropped while the loop
thread delivers to it, observers and the interpreter lock, destructors that
meet a failing observer, frames left behind by a raising callback, one
thread per loop, and waits that sleep and answer Ctrl-C.

Scenarios that used to crash or hang the interpreter run in a child
interpreter with a deadline, so that a regression fails the test instead of
taking the test run down with it."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import pykelvra
from conftest import python_env

DEADLINE = 60.0

PRELUDE = '''
import faulthandler, gc, sys, threading, time
import pykelvra
faulthandler.enable()
address = sys.argv[1]

def wait_until(loop, condition, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit("timed out")
        loop.wait(5)

def client_on(loop):
    client = pykelvra.Client("", address)
    loop.add_handler(client)
    return client

class Driver:
    """Runs loop.wait in slices on a thread of its own until stopped."""
    def __init__(self, loop):
        self.loop, self.running = loop, True
        self.thread = threading.Thread(target=self.run)
        self.thread.start()
    def run(self):
        while self.running:
            self.loop.wait(20)
    def stop(self):
        self.running = False
        self.thread.join()
'''


def run_scenario(address, *parts):
    """Runs PRELUDE and the parts in a child interpreter; returns its stderr."""
    source = PRELUDE + "".join(textwrap.dedent(part) for part in parts)
    try:
        result = subprocess.run([sys.executable, "-c", source, address],
                                capture_output=True, text=True, env=python_env(), timeout=DEADLINE)
    except subprocess.TimeoutExpired as expired:
        pytest.fail("scenario hung (deadlock?); stderr:\n%s" % (expired.stderr or ""))
    assert result.returncode == 0, "exit %s\n%s" % (result.returncode, result.stderr)
    assert result.stdout.strip().endswith("done"), result.stdout
    return result.stderr


# A steady stream of messages on "busy", published from a thread of its own.
PUBLISHING = '''
publisher_loop = pykelvra.IOLoop()
publisher = pykelvra.Publisher(client_on(publisher_loop), "busy", "")
publishing = True
def publish():
    while publishing:
        writer = pykelvra.MessageWriter()
        writer.writeInt(1)
        publisher.send(writer)
        publisher_loop.wait(1)
publisher_thread = threading.Thread(target=publish)
publisher_thread.start()
'''


def test_subscriber_dropped_while_the_loop_thread_delivers_to_it(daemon_unix):
    run_scenario(daemon_unix, PUBLISHING, '''
    loop = pykelvra.IOLoop()
    receiver = client_on(loop)
    driver = Driver(loop)
    for round in range(150):
        delivered = threading.Event()
        def callback(message, delivered=delivered):
            delivered.set()
            sum(range(500))  # stay in the callback a little
        subscriber = pykelvra.Subscriber(receiver, "busy", "", callback)
        assert delivered.wait(20)
        del subscriber, callback
        gc.collect()
    driver.stop()
    publishing = False
    publisher_thread.join()
    print("done")
    ''')


def test_watcher_dropped_while_the_loop_thread_delivers_to_it(daemon_unix):
    run_scenario(daemon_unix, '''
    class Counting(pykelvra.Watcher):
        def __init__(self, client, channel):
            self.seen = threading.Event()
            super().__init__(client, channel)
        def on_event(self, event):
            self.seen.set()
            sum(range(500))
    loop = pykelvra.IOLoop()
    client = client_on(loop)
    churn_loop = pykelvra.IOLoop()
    churner = client_on(churn_loop)
    churning = True
    def churn():
        # Subscribers coming and going make the daemon send watch events.
        while churning:
            subscriber = pykelvra.Subscriber(churner, "watched", "", lambda m: None)
            churn_loop.wait(2)
            del subscriber
            churn_loop.wait(2)
    churn_thread = threading.Thread(target=churn)
    churn_thread.start()
    driver = Driver(loop)
    for round in range(150):
        watcher = Counting(client, "watched")
        assert watcher.seen.wait(20)
        del watcher
        gc.collect()
    driver.stop()
    churning = False
    churn_thread.join()
    print("done")
    ''')


def test_endpoints_made_and_used_from_threads_with_a_python_observer(daemon_unix):
    # A publisher made on one thread while another subscribes, with a Python
    # observer on the client, used to deadlock on the interpreter lock and
    # the client's lock every time.
    run_scenario(daemon_unix, '''
    class Noting(pykelvra.IOBaseObserver):
        def on_output(self, handler):
            self.count = getattr(self, "count", 0) + 1
    loop = pykelvra.IOLoop()
    client = client_on(loop)
    observer = Noting()
    client.observe(observer)
    driver = Driver(loop)
    def publishers():
        for i in range(200):
            publisher = pykelvra.Publisher(client, "p%d" % (i % 7), "")
            publisher.send(b"x")
    def subscribers():
        for i in range(200):
            subscriber = pykelvra.Subscriber(client, "s%d" % (i % 7), "", lambda m: None)
            subscriber.unsubscribe()
            subscriber.subscribe()
            del subscriber
    threads = [threading.Thread(target=publishers), threading.Thread(target=subscribers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    client.disconnect()
    driver.stop()
    assert observer.count > 0
    print("done")
    ''')


@pytest.mark.parametrize("observer, reported", [
    ("Raising()", "ValueError: observer failed"),
    # Its Python object is gone: the override cannot be found.
    ("pykelvra.IOBaseObserver()", "Tried to call pure virtual function"),
])
def test_dropping_endpoints_with_a_failing_observer_reports_instead_of_aborting(daemon_unix, observer,
                                                                                  reported):
    stderr = run_scenario(daemon_unix, '''
    class Raising(pykelvra.IOBaseObserver):
        def on_output(self, handler):
            raise ValueError("observer failed")
    class Quiet(pykelvra.Watcher):
        def on_event(self, event):
            pass
    loop = pykelvra.IOLoop()
    client = client_on(loop)
    subscriber = pykelvra.Subscriber(client, "d", "", lambda m: None)
    watcher = Quiet(client, "d")
    loop.wait(300)  # lookups answered, subscribe and watch sent
    kept = %s
    client.observe(kept)
    del subscriber, watcher
    gc.collect()
    print("done")
    ''' % observer)
    for endpoint in ("Subscriber", "Watcher"):
        assert "Exception ignored while destroying a %s" % endpoint in stderr
    assert reported in stderr


def test_frames_behind_a_raising_callback_are_delivered_by_the_next_wait(daemon_unix):
    loop, sender_loop = pykelvra.IOLoop(), pykelvra.IOLoop()
    receiver = pykelvra.Client("", daemon_unix)
    loop.add_handler(receiver)
    sender = pykelvra.Client("", daemon_unix)
    sender_loop.add_handler(sender)
    got = []

    def callback(message):
        got.append(pykelvra.MessageReader(message).readInt())
        if got[-1] == 0:
            raise ValueError("first one fails")

    subscriber = pykelvra.Subscriber(receiver, "strand", "", callback)
    publisher = pykelvra.Publisher(sender, "strand", "")
    deadline = time.monotonic() + 20
    while subscriber is not None and time.monotonic() < deadline:
        loop.wait(5)
        sender_loop.wait(5)
        writer = pykelvra.MessageWriter()
        writer.writeInt(-1)
        if publisher.send(writer):
            break
    while got != [-1] and time.monotonic() < deadline:
        loop.wait(5)
    assert got == [-1]
    for value in range(3):
        writer = pykelvra.MessageWriter()
        writer.writeInt(value)
        assert publisher.send(writer)
    sender_loop.wait(100)
    time.sleep(0.2)  # all three now wait in the receiver's socket, read in one go
    with pytest.raises(ValueError, match="first one fails"):
        loop.wait(5000)
    while got != [-1, 0, 1, 2] and time.monotonic() < deadline:
        loop.wait(5)
    assert got == [-1, 0, 1, 2]


def test_a_second_thread_cannot_wait_on_a_busy_loop(daemon_unix):
    loop = pykelvra.IOLoop()
    client = pykelvra.Client("", daemon_unix)
    loop.add_handler(client)
    waiting = threading.Thread(target=loop.wait, args=(1500,))
    waiting.start()
    time.sleep(0.2)
    try:
        with pytest.raises(RuntimeError, match="already running in another thread"):
            loop.wait(100)
    finally:
        waiting.join()
    assert loop.wait(1) is True


def test_ctrl_c_ends_a_long_wait_promptly(daemon_unix):
    loop = pykelvra.IOLoop()
    loop.add_handler(pykelvra.Client("", daemon_unix))
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    # A process started in the background may have inherited SIGINT ignored.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            loop.wait(10000)
    finally:
        timer.join()
        signal.signal(signal.SIGINT, previous)
    # Well before the timeout; only a hang guard, not a measurement.
    assert time.monotonic() - start < 6
