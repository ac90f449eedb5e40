"""Publish a stream of camera-sized numpy frames to a kelvra channel.

    python examples/publisher.py [ADDRESS] [--channel camera] [--rate 30]

ADDRESS is the daemon's Unix socket path or HOST:PORT; without it the
library default applies ($KELVRA_SOCKET, else /tmp/kelvra.sock). Each
message holds a frame counter, the capture time and a 480x640x3 uint8
frame. Runs until Ctrl-C, or until the daemon goes away (with --reconnect
it waits for the daemon to come back instead).
"""

import argparse
import datetime
import sys
import time

import numpy as np

import pykelvra


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("address", nargs="?", default="", help="daemon address (default: library default)")
    parser.add_argument("--channel", default="camera", help="channel name (default: camera)")
    parser.add_argument("--rate", type=float, default=30.0, help="frames per second (default: 30)")
    parser.add_argument("--reconnect", action="store_true", help="wait for a daemon that went away to come back")
    args = parser.parse_args()

    loop = pykelvra.IOLoop()
    client = pykelvra.Client("example-publisher", args.address, reconnect=args.reconnect,
                             on_disconnect=lambda: print("the daemon went away" +
                                                         ("; reconnecting" if args.reconnect else "")),
                             on_reconnect=lambda: print("reconnected"))
    loop.add_handler(client)
    # At most 4 frames between this process and the daemon: a slow link
    # skips frames here instead of queueing stale ones.
    publisher = pykelvra.Publisher(client, args.channel, "image", 4)
    # send() refuses frames until the channel lookup is answered.
    if not publisher.wait_ready(loop, 5000):
        raise SystemExit("cannot publish on %r: %s" % (args.channel, publisher.error or "no answer from the daemon"))

    frame = np.zeros((480, 640, 3), dtype=np.uint8)
    gradient = np.arange(640, dtype=np.uint8)
    period = 1.0 / args.rate
    counter = sent = skipped = 0
    next_frame = time.monotonic()
    last_report = next_frame
    print("publishing %dx%dx%d frames on %r at %g Hz; Ctrl-C stops" % (frame.shape + (args.channel, args.rate)))
    try:
        while True:
            now = time.monotonic()
            if now < next_frame:
                # Short turns: the loop writes queued output only after each
                # epoll wait, so one long wait would hold a frame back for its
                # whole length. False: the client is gone and will not return.
                if not loop.wait(1):
                    print("stopped after %d frames (%d skipped)" % (sent, skipped))
                    sys.exit(1)
                continue
            next_frame = max(next_frame + period, now - period)  # no burst after a stall
            frame[:, :, 0] = gradient + np.uint8(counter % 256)  # a moving ramp, so frames differ
            frame[:, :, 1] = counter % 256
            writer = pykelvra.MessageWriter(frame.nbytes + 64)
            writer.writeInt(counter)
            pykelvra.writeTimestamp(writer, datetime.datetime.now())
            pykelvra.writeTensor(writer, frame)
            # False while 4 are in flight, while the daemon is away, or when
            # the lookup failed (publisher.error says why).
            if publisher.send(writer):
                sent += 1
            elif publisher.error:
                sys.exit("cannot publish on %r: %s" % (args.channel, publisher.error))
            else:
                skipped += 1
            counter += 1
            if now - last_report >= 5.0:
                print("sent %d frames, skipped %d, dropped %d" % (sent, skipped, publisher.dropped))
                last_report = now
    except KeyboardInterrupt:
        print("\nstopped after %d frames (%d skipped)" % (sent, skipped))


if __name__ == "__main__":
    main()
