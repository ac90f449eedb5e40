"""Print the subscriber count of a kelvra channel whenever it changes.

    python examples/watcher.py [ADDRESS] [--channel camera]

ADDRESS is the daemon's Unix socket path or HOST:PORT; without it the
library default applies ($KELVRA_SOCKET, else /tmp/kelvra.sock). Watching
creates the channel if nobody has used it yet. Runs until Ctrl-C, or until
the daemon goes away (with --reconnect it waits for the daemon to come back).
"""

import argparse
import sys
import time

import pykelvra


class CountPrinter(pykelvra.Watcher):
    """Prints each channel event: the first is a summary, then one per change."""

    def __init__(self, client, channel):
        super().__init__(client, channel)
        self.channel = channel

    def on_event(self, event):
        print("%s  %-11s %r: %s subscriber(s)" % (
            time.strftime("%H:%M:%S"), event.get("type", "?"), self.channel, event.get("subscribers", "?")))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("address", nargs="?", default="", help="daemon address (default: library default)")
    parser.add_argument("--channel", default="camera", help="channel name (default: camera)")
    parser.add_argument("--reconnect", action="store_true", help="wait for a daemon that went away to come back")
    args = parser.parse_args()

    loop = pykelvra.IOLoop()
    client = pykelvra.Client("example-watcher", args.address, reconnect=args.reconnect,
                             on_disconnect=lambda: print("the daemon went away" +
                                                         ("; reconnecting" if args.reconnect else "")),
                             on_reconnect=lambda: print("reconnected"))
    loop.add_handler(client)
    watcher = CountPrinter(client, args.channel)  # keep the reference: it receives the events
    print("watching %r; Ctrl-C stops" % args.channel)
    try:
        loop.wait(0)  # returns only once the client is gone for good
        sys.exit(1)
    except KeyboardInterrupt:
        print()
    del watcher


if __name__ == "__main__":
    main()
