"""Fault and soak tests against a running kelvra-router: the daemon serves
every process on the machine, so one misbehaving peer must not take it down,
corrupt what other clients exchange, or leave descriptors or memory behind.

Every test is bounded in time and talks to the daemon over loopback only.
The counts are small by default so the suite stays quick; KELVRA_SOAK=1
(set by `make check`) runs the long versions. Memory bounds are skipped when
the daemon runs under AddressSanitizer, whose quarantine keeps freed memory
resident; leaks are its job there.
"""

import os
import select
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from rawproto import RawClient, command, frame, pack_dict, pack_string, packet

SOAK = os.environ.get("KELVRA_SOAK") == "1"

MiB = 1 << 20


def scaled(quick, soak):
    return soak if SOAK else quick


class DaemonProbe:
    """Reads a daemon's descriptor count and memory from /proc."""

    def __init__(self, pid):
        self.pid = pid
        with open("/proc/%d/maps" % pid) as maps:
            self.sanitized = "libasan" in maps.read()

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def status(self, field):
        with open("/proc/%d/status" % self.pid) as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise KeyError(field)

    def rss(self):
        return self.status("VmRSS")

    def peak_rss(self):
        return self.status("VmHWM")

    def settle_descriptors(self, target, timeout=10.0):
        """The descriptor count once it is at most target (or the last seen)."""
        deadline = time.monotonic() + timeout
        count = self.descriptors()
        while count > target and time.monotonic() < deadline:
            time.sleep(0.02)
            count = self.descriptors()
        return count


def start(daemon_factory, transport="unix"):
    address = daemon_factory("command", transport)
    return address, DaemonProbe(daemon_factory.process(address).pid)


def report(label, **figures):
    """Soak figures: shown with pytest -s, and always in the long runs."""
    line = "[soak] %s: %s" % (label, ", ".join("%s=%s" % item for item in figures.items()))
    print(line, file=sys.__stderr__ if SOAK else sys.stdout, flush=True)


class Exchange:
    """A well-behaved publisher and subscriber on one channel: numbered
    messages of varying sizes, every one checked intact and in order."""

    def __init__(self, address, name="steady"):
        self.publisher = RawClient(address, timeout=10)
        self.subscriber = RawClient(address, timeout=10)
        self.channel = self.publisher.lookup(name)
        self.subscriber.subscribe(self.channel)
        self.sent = 0

    PATTERN = bytes(range(251)) * 800

    @classmethod
    def body(cls, number):
        # Sizes from 8 bytes to past the socket buffers; the pattern shifts
        # with the number, so a swapped or spliced message shows.
        size = 8 + (number * 7919) % (3 * 65536 if number % 50 == 0 else 2048)
        start = number % 251
        return struct.pack("<Q", number) + cls.PATTERN[start:start + size - 8]

    def round(self, count=1):
        for _ in range(count):
            self.publisher.publish(self.channel, self.body(self.sent))
            self.sent += 1
        for number in range(self.sent - count, self.sent):
            received = self.subscriber.wait_for(lambda ch, body: ch == self.channel)
            assert received is not None, "message %d never arrived" % number
            assert received[1] == self.body(number), "message %d corrupted or out of order" % number

    def close(self):
        self.publisher.close()
        self.subscriber.close()


@pytest.mark.parametrize("transport", ["unix", "tcp"])
def test_connect_disconnect_cycles_leave_no_descriptors_or_memory_behind(daemon_factory, transport):
    address, daemon = start(daemon_factory, transport)
    cycles, warm_up = scaled(1000, 10000), 500
    names = ["soak%d" % i for i in range(8)]
    with RawClient(address) as watcher:
        for name in names:
            watcher.lookup(name)
        baseline_fds, baseline_rss, peak_fds = daemon.descriptors(), None, 0
        for cycle in range(cycles):
            if cycle == warm_up:
                daemon.settle_descriptors(baseline_fds)
                baseline_rss = daemon.rss()
            client = RawClient(address)
            name = names[cycle % len(names)]
            # Memberships, a name and unread replies, then gone: the daemon
            # may still be writing to a peer that has closed.
            client.send(command(code=9, key=0, name="cycle%d" % cycle) +
                        command(code=5, key=1, alias=name) +
                        command(code=1, key=2, channel=1 + cycle % len(names)) +
                        command(code=3, key=3, channel=1 + cycle % len(names)))
            with client:
                # A round trip every few cycles lets the daemon keep up, so
                # memory measures what cycles leave behind, not how many
                # connections a burst had open at once (see the flood test).
                if cycle % 10 == 0:
                    assert client.command(code=10, fid=-1, key=99)["error"] == "Not found", "daemon unresponsive"
                    peak_fds = max(peak_fds, daemon.descriptors())
                elif cycle % 3 == 1:
                    client.send(b"\x0f\x00\x00\x10")  # and a frame cut short
        # Everything the cycles left must be gone once the daemon has caught up.
        assert watcher.command(code=5, alias="soak0")["channel"] == "1"
        fds = daemon.settle_descriptors(baseline_fds)
        rss = daemon.rss()
    report("connect/disconnect %s" % transport, cycles=cycles, baseline_fds=baseline_fds, final_fds=fds,
           peak_fds=peak_fds, baseline_rss_kib=baseline_rss // 1024, final_rss_kib=rss // 1024,
           peak_rss_kib=daemon.peak_rss() // 1024)
    assert fds <= baseline_fds, "descriptors left behind"
    if not daemon.sanitized:
        # A connection costs megabytes while it lives; a leaked one per
        # hundred cycles would show here many times over.
        assert rss - baseline_rss < 16 * MiB, "memory grew with the cycles"


def test_connect_flood_is_accepted_in_turns_and_others_stay_served(daemon_factory):
    # The accept loop used to run until nothing was pending: a client that
    # connects and hangs up in a tight loop kept it busy for seconds, no
    # hang-up was processed meanwhile and thousands of connections (about a
    # megabyte each) piled up while every other client waited.
    address, daemon = start(daemon_factory)
    floods = scaled(3000, 10000)
    peak = [daemon.descriptors()]
    slowest = [0.0]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], daemon.descriptors())
            time.sleep(0.001)

    def serve(client):
        while not stop.is_set():
            started = time.monotonic()
            assert client.command(code=10, fid=-1, key=1, timeout=10)["error"] == "Not found"
            slowest[0] = max(slowest[0], time.monotonic() - started)

    with RawClient(address) as steady:
        threads = [threading.Thread(target=sample), threading.Thread(target=serve, args=(steady,))]
        for thread in threads:
            thread.start()
        try:
            for _ in range(floods):
                RawClient(address).close()
        finally:
            stop.set()
            for thread in threads:
                thread.join(30)
    report("connect flood", connections=floods, peak_fds=peak[0], slowest_reply_s="%.3f" % slowest[0],
           peak_rss_kib=daemon.peak_rss() // 1024)
    # The listen backlog (128) plus what one loop cycle takes in.
    assert peak[0] < 400, "connections piled up during the flood"
    assert slowest[0] < 2.0, "a well-behaved client waited behind the flood"


KILLED_CLIENT = textwrap.dedent("""
    import socket, struct, sys
    sys.path.insert(0, sys.argv[3])
    from rawproto import command, frame, packet
    address, sockets = sys.argv[1], int(sys.argv[2])
    family = socket.AF_INET if ":" in address else socket.AF_UNIX
    target = address if family == socket.AF_UNIX else ("127.0.0.1", int(address.split(":")[1]))
    held = []
    for i in range(sockets):
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(target)
        s.sendall(command(code=5, key=0, alias="doomed") + command(code=1, key=1, channel=1)
                  + command(code=3, key=2, channel=1))
        body = packet(1, bytes(range(256)) * 64)
        # Mid-frame in every way: inside the header, inside a small payload,
        # inside a payload of the largest size.
        cut = [frame(body)[:3], frame(body)[:5000], b"\\x0f\\x00\\x10\\x00\\x00" + b"x" * 70000][i % 3]
        s.sendall(cut)
        held.append(s)
    print("ready", flush=True)
    sys.stdin.read()
""")


def test_clients_killed_mid_frame_cost_nothing_but_themselves(daemon_factory):
    address, daemon = start(daemon_factory)
    tests = os.path.dirname(os.path.abspath(__file__))
    rounds, sockets = scaled(3, 20), scaled(10, 25)
    with RawClient(address) as owner, RawClient(address) as watcher:
        doomed = owner.lookup("doomed")
        assert doomed == 1
        assert watcher.command(code=3, channel=doomed)["code"] == "0"
        steady = Exchange(address)
        baseline_fds = daemon.descriptors()
        for _ in range(rounds):
            with subprocess.Popen([sys.executable, "-c", KILLED_CLIENT, address, str(sockets), tests],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE) as child:
                try:
                    ready, _, _ = select.select([child.stdout], [], [], 30)
                    assert ready and child.stdout.readline() == b"ready\n"
                    # Data queued towards the dying subscribers while they hang.
                    for _ in range(20):
                        owner.publish(doomed, b"z" * 60000)
                    steady.round(20)
                finally:
                    child.kill()
            steady.round(20)
            # Their subscriptions go with them: the watcher sees the count fall to 0.
            deadline = time.monotonic() + 10
            count = None
            while count != "0" and time.monotonic() < deadline:
                event = watcher.control(lambda f: f.get("type") == "unsubscribe", timeout=1)
                count = event["subscribers"] if event else count
            assert count == "0"
        steady.round(50)
        fds = daemon.settle_descriptors(baseline_fds)
        report("killed mid-frame", rounds=rounds, sockets_per_round=sockets, baseline_fds=baseline_fds,
               final_fds=fds, steady_messages=steady.sent)
        assert fds <= baseline_fds
        steady.close()
    assert daemon_factory.process(address).poll() is None


def test_subscriber_that_never_reads_leaves_memory_bounded_and_others_served(daemon_factory):
    address, daemon = start(daemon_factory)
    messages, size, batch = scaled(30000, 200000), 1024, 500
    with RawClient(address, timeout=10) as publisher, RawClient(address, timeout=10) as fast, \
            RawClient(address) as stalled:
        stalled.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        channel = publisher.lookup("flood")
        fast.subscribe(channel)
        stalled.subscribe(channel)
        baseline_rss = daemon.rss()
        fast.sock.setblocking(False)
        sent = received = 0
        # The publisher and the fast reader keep pace; the stalled one never reads.
        while received < messages:
            if sent < messages and sent - received < 4 * batch:
                chunk = b"".join(frame(packet(channel, struct.pack("<I", n) + b"f" * (size - 4)))
                                 for n in range(sent, min(sent + batch, messages)))
                publisher.send(chunk)
                sent = min(sent + batch, messages)
            ready, _, _ = select.select([fast.sock], [], [], 10)
            assert ready, "the reading subscriber stopped receiving after %d" % received
            for got_channel, body in fast.parser.feed(fast.sock.recv(1 << 20)):
                assert got_channel == channel and len(body) == size
                assert struct.unpack_from("<I", body)[0] == received, "lost or reordered"
                received += 1
        rss, peak = daemon.rss(), daemon.peak_rss()
        # The stalled subscriber was kept, not cut off: what reached it is in order.
        numbers = []
        while True:
            got = stalled.recv(timeout=1)
            if got is None:
                break
            numbers.append(struct.unpack_from("<I", got[1])[0])
        assert numbers and numbers == sorted(set(numbers)), "the stalled subscriber got duplicates or disorder"
        assert numbers[-1] < messages
        assert len(numbers) < messages, "nothing was dropped: the flood was too small to test the bound"
    report("never-reading subscriber", messages=messages, payload=size, flooded_mib=messages * size // MiB,
           stalled_got=len(numbers), baseline_rss_kib=baseline_rss // 1024, final_rss_kib=rss // 1024,
           peak_rss_kib=peak // 1024)
    if not daemon.sanitized:
        # 10000 queued packets of about 1 KiB each, plus allocator slack.
        assert peak - baseline_rss < 48 * MiB, "daemon memory grew with the flood"


MALFORMED = [
    frame(b""),                                                   # zero length
    frame(b"\x00"),                                               # shorter than a channel id
    frame(b"\x00\x00\x00"),
    frame(packet(0)),                                             # command without count
    frame(packet(0, struct.pack("<i", 2) + pack_string("code"))),  # truncated dictionary
    frame(packet(0, struct.pack("<i", 1) + pack_string("code") + struct.pack("<i", 5) + b"1")),
    frame(packet(0, struct.pack("<ii", 1, -1))),                  # negative string length
    frame(packet(0, struct.pack("<ii", 1, -2147483648))),
    frame(packet(0, struct.pack("<ii", 1, 0x7FFFFFFF) + b"k")),   # length beyond the packet
    frame(packet(0, struct.pack("<i", 0x7FFFFFFF))),              # count beyond the packet
    frame(packet(0, struct.pack("<i", -5))),                      # negative count: an empty command
    frame(packet(0, pack_dict({"code": 5, "key": 1, "alias": "x" * 70000}))),
    frame(packet(0, pack_dict({"code": 1, "key": "a", "channel": "-7"}))),
    frame(packet(0, struct.pack("<i", 1) + pack_string("bad key") + pack_string("1"))),
    frame(packet(-1, b"negative channel")),
    frame(packet(99999, b"unknown channel")),
    b"\x10\x00\x00\x00\x01x",                                     # bad marker
    b"\x0f\xff\xff\xff\xff",                                      # oversized length
    b"\x0f\x00\x10\x00\x01" + b"\x00" * 100,                      # just over the limit
    b"\x0f\x00\x00",                                              # cut inside the header
    b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",                          # garbage
    bytes(range(256)) * 4,
]


def test_malformed_input_in_a_loop_never_disturbs_well_behaved_clients(daemon_factory):
    address, daemon = start(daemon_factory)
    connections = scaled(300, 3000)
    errors = []
    done = threading.Event()

    def attack():
        try:
            for i in range(connections):
                with RawClient(address) as bad:
                    if i % 2:
                        # A member first, so its removal touches the others' channel.
                        bad.send(command(code=1, key=0, channel=1) + command(code=3, key=1, channel=1))
                    bad.send(MALFORMED[i % len(MALFORMED)])
                    if i % 4 == 0:
                        bad.wait_closed(timeout=0.05)
        except Exception as error:  # reported by the main thread
            errors.append(error)
        finally:
            done.set()

    steady = Exchange(address)
    baseline_fds = daemon.descriptors()
    attacker = threading.Thread(target=attack)
    attacker.start()
    try:
        while not done.is_set():
            steady.round(10)
    finally:
        attacker.join(120)
    assert not errors, errors
    steady.round(100)
    with RawClient(address) as newcomer:
        assert newcomer.lookup("steady") == steady.channel
    fds = daemon.settle_descriptors(baseline_fds)
    report("malformed input", connections=connections, cases=len(MALFORMED), steady_messages=steady.sent,
           baseline_fds=baseline_fds, final_fds=fds)
    assert fds <= baseline_fds
    steady.close()
    assert daemon_factory.process(address).poll() is None
