"""pykelvra.Client: connecting by Unix path and TCP, addresses that fail, and
the documented method table."""

import pytest

import pykelvra


@pytest.mark.parametrize("transport", ["unix", "tcp"])
def test_client_connects_by_keyword_and_joins_a_loop(daemon_factory, transport):
    address = daemon_factory("command", transport)
    client = pykelvra.Client(name="probe", address=address)
    assert isinstance(client, pykelvra.IOBase)
    assert client.isConnected()
    assert isinstance(client.fd(), int) and client.fd() >= 0
    loop = pykelvra.IOLoop()
    loop.add_handler(client)
    assert loop.wait(20) is True
    assert client.handle_output() is True  # nothing left to write
    client.disconnect()
    assert not client.isConnected()
    assert client.handle_input() is False


def test_tcp_localhost_means_loopback(daemon_tcp):
    port = daemon_tcp.split(":")[1]
    assert pykelvra.Client("", "localhost:" + port).isConnected()


def test_empty_address_follows_kelvra_socket(daemon_unix, monkeypatch):
    monkeypatch.setenv("KELVRA_SOCKET", daemon_unix)
    assert pykelvra.Client().isConnected()
    monkeypatch.setenv("KELVRA_SOCKET", daemon_unix + ".absent")
    with pytest.raises(RuntimeError, match="^Unable to connect to socket " + daemon_unix + ".absent$"):
        pykelvra.Client()


@pytest.mark.parametrize(
    "address, message",
    [
        ("/tmp/kelvra-absent-dir/x.sock", "Unable to connect to socket /tmp/kelvra-absent-dir/x.sock"),
        ("/tmp/" + "y" * 200, "Unable to connect to socket /tmp/" + "y" * 200),
        ("kelvra.example:4000", "Unable to connect to host kelvra.example"),
    ],
)
def test_unreachable_addresses_raise_with_the_address(address, message):
    with pytest.raises(RuntimeError) as error:
        pykelvra.Client("", address)
    assert str(error.value) == message


@pytest.mark.parametrize(
    "cls, method, doc",
    [
        ("Client", "disconnect", "Disconnect the client"),
        ("Client", "handle_input", "Handle input messages"),
        ("Client", "handle_output", "Handle output messages"),
        ("Client", "fd", "Get access to low-level file descriptor"),
        ("Client", "isConnected", "Check if the client is connected"),
        ("Subscriber", "subscribe", "Start receiving"),
        ("Subscriber", "unsubscribe", "Stop receiving"),
        ("Watcher", "watch", "Start watching"),
        ("Watcher", "unwatch", "Stop watching"),
        ("Publisher", "send", "Send a writer"),
        ("Publisher", "send", "Send a raw buffer"),
    ],
)
def test_doc_strings(cls, method, doc):
    text = getattr(getattr(pykelvra, cls), method).__doc__
    assert doc in text.splitlines()
