"""Receive the frames of a kelvra channel and print rate and size once a second.

    python examples/subscriber.py [ADDRESS] [--channel camera]

ADDRESS is the daemon's Unix socket path or HOST:PORT; without it the
library default applies ($KELVRA_SOCKET, else /tmp/kelvra.sock). Expects
the messages of examples/publisher.py. Runs until Ctrl-C, or until the
daemon goes away (with --reconnect it waits for the daemon to come back).
"""

import argparse
import datetime
import sys
import time

import pykelvra


class FrameStats:
    """The subscriber callback: reads every message and keeps running totals."""

    def __init__(self):
        self.frames = 0
        self.bytes = 0
        self.shape = None
        self.latency = 0.0
        self.counter = -1
        self.missed = 0

    def __call__(self, message):
        reader = pykelvra.MessageReader(message)
        counter = reader.readInt()
        stamp = pykelvra.readTimestamp(reader)
        frame = pykelvra.readTensor(reader)
        if self.counter >= 0 and counter > self.counter + 1:
            self.missed += counter - self.counter - 1
        self.counter = counter
        self.frames += 1
        self.bytes += frame.nbytes
        self.shape = frame.shape
        self.latency = (datetime.datetime.now() - stamp).total_seconds()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("address", nargs="?", default="", help="daemon address (default: library default)")
    parser.add_argument("--channel", default="camera", help="channel name (default: camera)")
    parser.add_argument("--reconnect", action="store_true", help="wait for a daemon that went away to come back")
    args = parser.parse_args()

    loop = pykelvra.IOLoop()
    client = pykelvra.Client("example-subscriber", args.address, reconnect=args.reconnect,
                             on_disconnect=lambda: print("the daemon went away" +
                                                         ("; reconnecting" if args.reconnect else "")),
                             on_reconnect=lambda: print("reconnected"))
    loop.add_handler(client)
    stats = FrameStats()
    subscriber = pykelvra.Subscriber(client, args.channel, "", stats)
    if not subscriber.wait_ready(loop, 5000):
        raise SystemExit("cannot subscribe to %r: %s" % (args.channel, subscriber.error or "no answer from the daemon"))
    print("listening on %r; Ctrl-C stops" % args.channel)
    last = time.monotonic()
    frames = data = 0
    try:
        while True:
            if not loop.wait(100):  # the client is gone and will not return
                print("received %d frames" % stats.frames)
                sys.exit(1)
            if subscriber.error:
                sys.exit("cannot subscribe to %r: %s" % (args.channel, subscriber.error))
            now = time.monotonic()
            if now - last >= 1.0:
                elapsed = now - last
                print("%6.1f frames/s  %8.2f MB/s  shape %s  latency %.1f ms  missed %d" % (
                    (stats.frames - frames) / elapsed, (stats.bytes - data) / elapsed / 1e6,
                    stats.shape, stats.latency * 1000, stats.missed))
                frames, data, last = stats.frames, stats.bytes, now
    except KeyboardInterrupt:
        print("\nreceived %d frames" % stats.frames)
    del subscriber


if __name__ == "__main__":
    main()
