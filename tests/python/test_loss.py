"""Nothing lost without a word: a peer that writes and hangs up at once, sends
and commands on a dead connection, failed lookups, the disconnect and
reconnect callables, and drops counted where they happen."""

import os
import signal
import struct
import time

import pytest

import pykelvra
from rawproto import RawClient, frame, packet

ROUNDS = 10
MESSAGES = 5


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
