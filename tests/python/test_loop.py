"""IOBase, IOBaseObserver and IOLoop from Python: handlers written in Python
served by the loop, missing overrides, observers and interrupting wait."""

import gc
import signal
import socket
import threading
import time

import pytest

import pykelvra


class SocketHandler(pykelvra.IOBase):
    """Reads what arrives on one end of a socketpair and counts calls by kind."""

    def __init__(self, sock):
        super().__init__()
        self.sock = sock
        self.received = b""
        self.outputs = 0
        self.disconnects = 0

    def fd(self):
        return self.sock.fileno()

    def handle_input(self):
        data = self.sock.recv(4096)
        self.received += data
        return bool(data)

    def handle_output(self):
        self.outputs += 1
        return True

    def disconnect(self):
        self.disconnects += 1


@pytest.fixture
def pair():
    a, b = socket.socketpair()
    a.setblocking(False)
    yield a, b
    a.close()
    b.close()


def test_wait_without_handlers_returns_false_at_once():
    loop = pykelvra.IOLoop()
    start = time.monotonic()
    assert loop.wait(50) is False
    assert time.monotonic() - start < 0.04


def test_wait_rejects_a_float_timeout():
    with pytest.raises(TypeError):
        pykelvra.IOLoop().wait(1.5)


def test_python_handler_is_served_until_its_peer_hangs_up(pair):
    a, b = pair
    loop = pykelvra.IOLoop()
    handler = SocketHandler(a)
    loop.add_handler(handler)
    b.sendall(b"hello")
    assert loop.wait(30) is True
    assert handler.received == b"hello"
    assert handler.outputs >= 1
    assert handler.disconnects == 0

    b.close()
    assert loop.wait(1000) is False  # hang-up: disconnected and removed
    assert handler.disconnects == 1


def test_remove_handler_unregisters(pair):
    loop = pykelvra.IOLoop()
    handler = SocketHandler(pair[0])
    loop.add_handler(handler)
    loop.remove_handler(handler)
    assert loop.wait(10) is False


@pytest.mark.parametrize(
    "method, args, text",
    [
        ("fd", (), 'Tried to call pure virtual function "IOBase::fd"'),
        ("handle_input", (), 'Tried to call pure virtual function "IOBase::handle_input"'),
        ("handle_output", (), 'Tried to call pure virtual function "IOBase::handle_output"'),
        ("disconnect", (), 'Tried to call pure virtual function "IOBase::disconnect"'),
    ],
)
def test_missing_handler_override_names_the_method(method, args, text):
    with pytest.raises(RuntimeError) as raised:
        getattr(pykelvra.IOBase(), method)(*args)
    assert str(raised.value) == text


def test_missing_observer_override_names_the_method():
    with pytest.raises(RuntimeError) as raised:
        pykelvra.IOBaseObserver().on_output(pykelvra.IOBase())
    assert str(raised.value) == 'Tried to call pure virtual function "IOBaseObserver::on_output"'


def test_base_method_called_on_a_subclass_reaches_its_override(pair):
    handler = SocketHandler(pair[0])
    assert pykelvra.IOBase.fd(handler) == pair[0].fileno()
    assert pykelvra.IOBase.handle_output(handler) is True
    assert handler.outputs == 1


def test_missing_handle_output_surfaces_from_wait(pair):
    class OnlyFd(pykelvra.IOBase):
        def fd(self):
            return pair[0].fileno()

    loop = pykelvra.IOLoop()
    handler = OnlyFd()
    loop.add_handler(handler)
    with pytest.raises(RuntimeError, match=r'^Tried to call pure virtual function "IOBase::handle_output"$'):
        loop.wait(20)


def test_exception_from_an_override_keeps_its_type(pair):
    class Failing(SocketHandler):
        def handle_input(self):
            raise KeyError("from handle_input")

    a, b = pair
    loop = pykelvra.IOLoop()
    handler = Failing(a)
    loop.add_handler(handler)
    b.sendall(b"x")
    with pytest.raises(KeyError, match="from handle_input"):
        loop.wait(1000)
    # The handler stays registered after the exception.
    with pytest.raises(KeyError):
        loop.wait(1000)


def test_bad_override_results_fail_with_cast_errors(pair):
    class BadResults(SocketHandler):
        def fd(self):
            return "not a descriptor"

    with pytest.raises(RuntimeError):
        pykelvra.IOLoop().add_handler(BadResults(pair[0]))


def test_handler_dropped_by_python_has_no_overrides_left(pair):
    # The loop keeps the native object alive but not its Python part.
    a, b = pair
    loop = pykelvra.IOLoop()
    handler = SocketHandler(a)
    loop.add_handler(handler)
    del handler
    gc.collect()
    b.sendall(b"x")
    with pytest.raises(RuntimeError, match=r'"IOBase::handle_input"'):
        loop.wait(1000)


class RecordingObserver(pykelvra.IOBaseObserver):
    def __init__(self):
        super().__init__()
        self.seen = []

    def on_output(self, handler):
        self.seen.append(handler)


def test_observe_and_unobserve_report_membership(pair):
    handler = SocketHandler(pair[0])
    observer = RecordingObserver()
    assert handler.observe(observer) is True
    assert handler.observe(observer) is False
    assert handler.unobserve(RecordingObserver()) is False
    assert handler.unobserve(observer) is True
    assert handler.unobserve(observer) is False


def test_observer_is_told_about_client_output_with_the_client_object(daemon_unix):
    client = pykelvra.Client("observed", daemon_unix)
    observer = RecordingObserver()
    assert client.observe(observer) is True
    publisher = pykelvra.Publisher(client, "observed-channel", "")  # queues a lookup command
    assert publisher is not None
    assert observer.seen, "on_output was not called"
    assert all(seen is client for seen in observer.seen)
    client.disconnect()


@pytest.mark.parametrize("timeout", [0, -1])
def test_endless_wait_on_an_empty_loop_returns_false(timeout):
    # It used to spin at full speed until a signal came (in a thread, which
    # gets no signal, a regression shows as a failure rather than a hang).
    result = []
    waiter = threading.Thread(target=lambda: result.append(pykelvra.IOLoop().wait(timeout)), daemon=True)
    waiter.start()
    waiter.join(5)
    assert result == [False]


@pytest.mark.parametrize("timeout", [0, -1])
def test_sigint_interrupts_an_endless_wait(pair, timeout):
    loop = pykelvra.IOLoop()
    handler = SocketHandler(pair[0])
    loop.add_handler(handler)  # each inner wait really sleeps 100 ms
    main = threading.main_thread().ident
    timer = threading.Timer(0.2, signal.pthread_kill, (main, signal.SIGINT))
    # A process started in the background may have inherited SIGINT ignored.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            loop.wait(timeout)
    finally:
        timer.cancel()
        timer.join()
        signal.signal(signal.SIGINT, previous)
    elapsed = time.monotonic() - start
    assert 0.19 <= elapsed < 3.0


def test_other_threads_run_during_wait(pair):
    # The sender needs the interpreter lock after its sleep; its bytes can only
    # reach the handler within this wait if wait gave the lock up.
    a, b = pair
    loop = pykelvra.IOLoop()
    handler = SocketHandler(a)
    loop.add_handler(handler)

    def send_later():
        time.sleep(0.05)
        b.sendall(b"ping")

    sender = threading.Thread(target=send_later)
    sender.start()
    assert loop.wait(500) is True
    sender.join(5)
    assert handler.received == b"ping"


@pytest.mark.parametrize("call", [
    lambda loop, observer: loop.add_handler(None),
    lambda loop, observer: loop.remove_handler(None),
    lambda loop, observer: observer.observe(None),
    lambda loop, observer: observer.unobserve(None),
], ids=["add_handler", "remove_handler", "observe", "unobserve"])
def test_none_where_an_object_is_needed_raises_type_error(pair, call):
    # Each used to reach the library as a null pointer and crash.
    with pytest.raises(TypeError, match="not None"):
        call(pykelvra.IOLoop(), SocketHandler(pair[0]))
