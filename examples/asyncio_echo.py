"""Publish and receive on a kelvra channel from asyncio code, without a thread.

    python examples/asyncio_echo.py [ADDRESS] [--channel echo] [--count 10]

A coroutine publishes COUNT numbered messages while the subscriber callback
hands each one to another coroutine through an asyncio.Queue. ADDRESS is
the daemon's Unix socket path or HOST:PORT; without it the library default
applies ($KELVRA_SOCKET, else /tmp/kelvra.sock).
"""

import argparse
import asyncio

import pykelvra
from pykelvra_asyncio import AsyncClient


async def publish(publisher, count):
    for number in range(count):
        writer = pykelvra.MessageWriter()
        writer.writeInt(number)
        writer.writeString("message %d" % number)
        publisher.send(writer)
        await asyncio.sleep(0.001)


async def consume(queue, count):
    received = 0
    while received < count:
        try:
            number, text = await asyncio.wait_for(queue.get(), 5.0)
        except TimeoutError:
            break
        received += 1
        if number % 10 == 0:
            print("got %r" % text)
    return received


async def main(address, channel, count):
    client = pykelvra.Client("asyncio-echo", address)
    queue = asyncio.Queue()

    def on_message(message):  # runs on the asyncio thread, between coroutines
        reader = pykelvra.MessageReader(message)
        queue.put_nowait((reader.readInt(), reader.readString()))

    async with AsyncClient(client) as driver:
        subscriber = pykelvra.Subscriber(client, channel, "", on_message)
        publisher = pykelvra.Publisher(client, channel, "")
        await driver.wait_ready(subscriber, publisher)
        consumer = asyncio.create_task(consume(queue, count))
        await publish(publisher, count)
        received = await consumer
    client.disconnect()
    print("received %d of %d" % (received, count))
    return received == count


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("address", nargs="?", default="", help="daemon address (default: library default)")
    parser.add_argument("--channel", default="echo", help="channel name (default: echo)")
    parser.add_argument("--count", type=int, default=10, help="messages to send (default: 10)")
    args = parser.parse_args()
    raise SystemExit(0 if asyncio.run(main(args.address, args.channel, args.count)) else 1)
