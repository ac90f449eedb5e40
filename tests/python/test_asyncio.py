"""pykelvra driven from asyncio through pykelvra_asyncio.AsyncClient, with
a real kelvra-router: callbacks and publishers inside async code, messages
large enough to need the writable path, a second process, failures."""

import asyncio
import os
import subprocess
import sys

import pytest

import pykelvra
from conftest import python_env
from pykelvra_asyncio import AsyncClient

DEADLINE = 20.0


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, DEADLINE))


def writer_of(payload):
    writer = pykelvra.MessageWriter(len(payload))
    pykelvra.writeArray(writer, payload)
    return writer


def payload_of(message):
    return bytes(pykelvra.readArray(pykelvra.MessageReader(message)))


@pytest.mark.parametrize("size", [10, 5 << 20])
def test_publish_and_receive_inside_async_code(daemon_unix, size):
    async def main():
        client = pykelvra.Client("async", daemon_unix)
        queue = asyncio.Queue()
        async with AsyncClient(client) as driver:
            subscriber = pykelvra.Subscriber(client, "async", "", lambda m: queue.put_nowait(payload_of(m)))
            publisher = pykelvra.Publisher(client, "async", "")
            await driver.wait_ready(subscriber, publisher)
            sent = [os.urandom(size) for _ in range(3)]
            for payload in sent:
                assert publisher.send(writer_of(payload))
            received = [await queue.get() for _ in sent]
            assert received == sent

    run(main())


def test_messages_from_another_process_arrive_without_any_wait_call(daemon_unix):
    publisher_code = (
        "import sys, pykelvra\n"
        "loop = pykelvra.IOLoop(); client = pykelvra.Client('', sys.argv[1]); loop.add_handler(client)\n"
        "p = pykelvra.Publisher(client, 'cross', ''); assert p.wait_ready(loop, 5000)\n"
        "loop.wait(200)\n"
        "for i in range(5):\n"
        "    w = pykelvra.MessageWriter(); w.writeInt(i); assert p.send(w)\n"
        "loop.wait(200)\n"
    )

    async def main():
        client = pykelvra.Client("", daemon_unix)
        received = []
        done = asyncio.Event()

        def on_message(message):
            received.append(pykelvra.MessageReader(message).readInt())
            if len(received) == 5:
                done.set()

        async with AsyncClient(client) as driver:
            subscriber = pykelvra.Subscriber(client, "cross", "", on_message)
            await driver.wait_ready(subscriber)
            await asyncio.sleep(0.05)  # the subscribe command reaches the daemon
            process = await asyncio.create_subprocess_exec(sys.executable, "-c", publisher_code, daemon_unix,
                                                           env=python_env())
            assert await process.wait() == 0
            await done.wait()
        assert received == list(range(5))

    run(main())


def test_a_raising_callback_ends_closed_with_its_exception(daemon_unix):
    async def main():
        client = pykelvra.Client("", daemon_unix)
        driver = AsyncClient(client)

        def fail(message):
            raise ValueError("from the callback")

        subscriber = pykelvra.Subscriber(client, "raising", "", fail)
        publisher = pykelvra.Publisher(client, "raising", "")
        await driver.wait_ready(subscriber, publisher)
        publisher.send(writer_of(b"x"))
        with pytest.raises(ValueError, match="from the callback"):
            await driver.closed()

    run(main())


def test_closed_returns_when_the_daemon_goes(daemon_factory):
    address = daemon_factory("command", "unix")

    async def main():
        client = pykelvra.Client("", address)
        async with AsyncClient(client) as driver:
            publisher = pykelvra.Publisher(client, "gone", "")
            await driver.wait_ready(publisher)
            daemon_factory.stop(address)
            await driver.closed()
        assert not client.isConnected()

    run(main())


def test_wait_ready_raises_on_a_failed_lookup_and_times_out(daemon_unix):
    async def main():
        client = pykelvra.Client("", daemon_unix)
        async with AsyncClient(client) as driver:
            await driver.wait_ready(pykelvra.Publisher(client, "typed", "a"))
            with pytest.raises(RuntimeError, match="^Channel lookup failed: Channel type does not match$"):
                await driver.wait_ready(pykelvra.Publisher(client, "typed", "b"), timeout=5)
            never_answered = pykelvra.Publisher(pykelvra.Client("", daemon_unix), "other", "")
            with pytest.raises(TimeoutError, match="1 of 1 endpoints not ready after 0.3s"):
                await driver.wait_ready(never_answered, timeout=0.3)

    run(main())


def test_the_example_runs(daemon_unix):
    example = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "asyncio_echo.py")
    result = subprocess.run([sys.executable, example, daemon_unix, "--count", "20"], env=python_env(),
                            capture_output=True, text=True, timeout=DEADLINE)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().splitlines()[-1] == "received 20 of 20"


def test_a_reconnecting_client_resumes_after_a_daemon_restart(daemon_factory):
    import signal

    address = daemon_factory("command", "unix")

    async def main():
        events = []
        client = pykelvra.Client("", address, reconnect=True, on_disconnect=lambda: events.append("lost"),
                                 on_reconnect=lambda: events.append("back"))
        queue = asyncio.Queue()
        async with AsyncClient(client) as driver:
            subscriber = pykelvra.Subscriber(client, "again", "", lambda m: queue.put_nowait(payload_of(m)))
            publisher = pykelvra.Publisher(client, "again", "")
            await driver.wait_ready(subscriber, publisher)
            assert publisher.send(writer_of(b"before"))
            assert await queue.get() == b"before"
            daemon_factory.stop(address, signal.SIGKILL)
            while "lost" not in events:
                await asyncio.sleep(0.01)
            daemon_factory("command", "unix", address=address)
            while "back" not in events:
                await asyncio.sleep(0.01)
            big = os.urandom(3 << 20)  # chunked: more than one pass of writes
            while not publisher.send(writer_of(big)):  # lookups are redone after the restart
                await asyncio.sleep(0.01)
            assert await queue.get() == big

    run(main())
