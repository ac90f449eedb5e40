"""Publish/subscribe from Python: kelvra against ZeroMQ, Redis and NATS.

Every system runs the same jobs with Python on both ends and each publisher,
subscriber and broker in its own process; the benchmark starts a fresh broker
for every run and stops it afterwards:

  kelvra        kelvra-router on a Unix socket, with its default policy
  kelvra block  the same with its lossless slow-subscriber policy,
                --slow-subscriber=block
  zeromq        PUB -> XSUB/XPUB proxy (zmq.proxy, ipc) -> SUB, with
                ZMQ_XPUB_NODROP on the PUB and the proxy's XPUB, so a full
                pipe blocks instead of dropping
  redis         Debian's redis-server on a Unix socket, no persistence, no
                output-buffer limit for subscribers; redis-py (hiredis parser)
                publishing through pipelines
  nats          Debian's nats-server on loopback TCP (it has no Unix socket),
                nats-py; slow-consumer limits raised on server and client

Every message starts with a 64-bit sequence number; the rest is one of four
fixed random bodies. Subscribers count gaps and disorder from the sequence
numbers and CRC-32 every n-th body against the body it must be, so nothing
can be faked. A row's rate is the subscriber's, from its first message to its
last; "delivered" is the worst share of sent messages received over the runs.
Ratios are against the fastest peer, whatever it delivered.
Runs of all systems are interleaved and each cell is the median of --repeat.

Rows: 64 B and 4 KiB messages/s, 128 KiB, 1 MiB and 1920x1080x3 uint8 frames
(writeTensor/readTensor for kelvra, a numpy array on every subscriber) in
MB/s, fan-out to 4 subscribers (4 KiB, messages/s summed over subscribers),
and the median round trip of a 64 B ping through the broker and back.

    PYTHONPATH=build python bench/bench_pubsub.py [--seconds 1] [--repeat 3]
        [--rows 64B,4KiB,128KiB,1MiB,frame,fanout,rtt] [--systems kelvra,zeromq,...]

kelvra-router comes from $KELVRA_BUILD_DIR, else from beside the imported
pykelvra module.
"""

import argparse
import json
import math
import os
import pathlib
import select
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

FRAME_SHAPE = (1080, 1920, 3)
FRAME_BYTES = FRAME_SHAPE[0] * FRAME_SHAPE[1] * FRAME_SHAPE[2]
BODIES = 4  # distinct bodies, message i carries body i % BODIES

# Sequence numbers at and above WARM are markers: WARM while the publisher
# waits for every subscriber to hear it, END_BASE + sent after the last one.
WARM = 1 << 62
END_BASE = WARM + 1
HEADER = struct.Struct("<Q")

IDLE_END = 1.0  # a subscriber gives up this long after its last message
CHILD_TIMEOUT = 60.0  # every child exits by itself after this long
RTT_ROUNDS = 2000
RTT_WARM_ROUNDS = 200
ZMQ_LARGE = 65536  # pyzmq's copy threshold: larger messages go zero-copy


class Row:
    def __init__(self, label, size, unit, in_flight, subscribers=1, sample=64):
        self.label, self.size, self.unit = label, size, unit
        self.in_flight = in_flight  # kelvra publisher's in-flight limit
        self.subscribers = subscribers
        self.sample = sample  # every sample-th message is checksummed


ROWS = {
    "64B": Row("64 B msg/s", 64, "msg", 2048),
    "4KiB": Row("4 KiB msg/s", 4096, "msg", 512),
    "128KiB": Row("128 KiB MB/s", 131072, "MB", 64, sample=32),
    "1MiB": Row("1 MiB MB/s", 1 << 20, "MB", 16, sample=32),
    "frame": Row("1080p frames MB/s", FRAME_BYTES, "MB", 4, sample=16),
    "fanout": Row("fan-out 1->4 4 KiB msg/s", 4096, "msg", 512, subscribers=4),
    "rtt": Row("round trip 64 B p50 us", 64, "us", 0),
}


def emit(**fields):
    print(json.dumps(fields), flush=True)


def bodies(length, frame=False):
    """The BODIES bodies a message may carry and the CRC-32 of each."""
    import numpy as np

    out = []
    for k in range(BODIES):
        body = np.random.default_rng(1000 + k).integers(0, 256, FRAME_BYTES if frame else length, dtype=np.uint8)
        out.append(body.reshape(FRAME_SHAPE) if frame else body)
    return out, [zlib.crc32(body) for body in out]


class Tally:
    """What one subscriber saw: counts, timing, gaps, disorder and checksums."""

    def __init__(self, row, body_length, frame=False):
        self.sample = ROWS[row].sample
        self.crcs = bodies(body_length, frame)[1]
        self.count = self.first = self.last = 0
        self.next = self.missing = self.disorder = self.checked = self.bad = 0
        self.sent = -1
        self.warm = self.done = False

    def note(self, seq):
        """Counts a message; true when its body is to be checksummed."""
        if seq >= WARM:
            if seq == WARM:
                if not self.warm:
                    self.warm = True
                    emit(warm=True)
            else:
                self.sent = seq - END_BASE
                self.done = True
            return False
        now = time.monotonic()
        if not self.count:
            self.first = now
        self.count += 1
        self.last = now
        if seq != self.next:
            if seq > self.next:
                self.missing += seq - self.next
            else:
                self.disorder += 1
        self.next = max(self.next, seq + 1)
        return seq % self.sample == 0

    def check(self, seq, body):
        self.checked += 1
        if zlib.crc32(body) != self.crcs[seq % BODIES]:
            self.bad += 1

    def finished(self, started):
        now = time.monotonic()
        if self.done:
            return True
        if self.count and now - self.last > IDLE_END:
            return True
        return now - started > CHILD_TIMEOUT

    def report(self):
        emit(count=self.count, first=self.first, last=self.last, missing=self.missing, disorder=self.disorder,
             checked=self.checked, bad=self.bad, sent=self.sent)


class Publishing:
    """The publisher's side of a run: warm-up until the driver says go, then
    messages for a fixed time, then the end marker."""

    def __init__(self, seconds):
        self.seconds = seconds

    @staticmethod
    def go_said():
        if select.select([sys.stdin], [], [], 0)[0]:
            return sys.stdin.readline().strip() == "go"
        return False

    def run(self, send, send_marker, pump):
        """send(seq) publishes message seq; send_marker(value) a marker and
        returns whether it went out; pump(ms) lets I/O progress."""
        deadline = time.monotonic() + CHILD_TIMEOUT
        while not self.go_said():
            send_marker(WARM)
            pump(10)
            if time.monotonic() > deadline:
                sys.exit("publisher: no subscriber warmed up")
        seq = 0
        end = time.monotonic() + self.seconds
        while time.monotonic() < end:
            for _ in range(16):
                send(seq)
                seq += 1
        while not send_marker(END_BASE + seq):
            pump(1)
        return seq


# ------------------------------------------------------------------ kelvra
#
# Message below ZMQ_LARGE: seq then body as raw bytes, sent with send(bytes)
# and read through the message's buffer protocol, as the peers do. Larger:
# writeLong(seq), then writeArray(body) or writeTensor(frame) into a
# MessageWriter (one copy; raw bytes would need a second one for the seq).

KELVRA_HEADER = 16  # the sequence number and the array length


def kelvra_header(row):
    return 8 if ROWS[row].size < ZMQ_LARGE else KELVRA_HEADER


def kelvra_connect(address, name):
    import pykelvra

    loop = pykelvra.IOLoop()
    # Coalescing writes a burst of sends in one system call, as the Redis
    # publishers here pipeline theirs; a lone message still leaves at once.
    client = pykelvra.Client(name, address, coalesce=True)
    loop.add_handler(client)
    return pykelvra, loop, client


def kelvra_marker(pykelvra, value):
    writer = pykelvra.MessageWriter(8)
    writer.writeLong(value)
    return writer


def kelvra_sub(address, row):
    pykelvra, loop, client = kelvra_connect(address, "bench-sub")
    frame = row == "frame"
    tally = Tally(row, ROWS[row].size - kelvra_header(row), frame)
    note, check, MessageReader = tally.note, tally.check, pykelvra.MessageReader
    readArray, readTensor, unpack = pykelvra.readArray, pykelvra.readTensor, HEADER.unpack_from

    if kelvra_header(row) == 8:
        def on_message(message):
            seq = unpack(message)[0]
            if note(seq):
                check(seq, memoryview(message)[8:])
    elif frame:
        def on_message(message):
            reader = MessageReader(message)
            seq = reader.readLong()
            if seq >= WARM:
                note(seq)
                return
            array = readTensor(reader)  # the frame as a numpy array
            if note(seq):
                check(seq, array)
    else:
        def on_message(message):
            reader = MessageReader(message)
            seq = reader.readLong()
            if note(seq):
                check(seq, readArray(reader))

    subscriber = pykelvra.Subscriber(client, "bench", "", on_message)
    started = time.monotonic()
    while not tally.finished(started):
        loop.wait(50)
    del subscriber
    tally.report()


def kelvra_pub(address, row, seconds):
    pykelvra, loop, client = kelvra_connect(address, "bench-pub")
    spec = ROWS[row]
    frame = row == "frame"
    payloads = bodies(spec.size - kelvra_header(row), frame)[0]
    small = [p.tobytes() for p in payloads] if kelvra_header(row) == 8 else None
    publisher = pykelvra.Publisher(client, "bench", "", spec.in_flight)
    pack = HEADER.pack
    MessageWriter, writeArray, writeTensor = pykelvra.MessageWriter, pykelvra.writeArray, pykelvra.writeTensor
    capacity = spec.size + 64

    def build(seq):
        writer = MessageWriter(capacity)
        writer.writeLong(seq)
        if frame:
            writeTensor(writer, payloads[seq % BODIES])
        else:
            writeArray(writer, payloads[seq % BODIES])
        return writer

    # Output is written only inside wait(): at the in-flight limit a short
    # turn lets queued packets out.
    if small:
        def send(seq):
            message = pack(seq) + small[seq % BODIES]
            while not publisher.send(message):
                loop.wait(1)
    else:
        def send(seq):
            # A refused writer has given its bytes away: build it again.
            while not publisher.send(build(seq)):
                loop.wait(1)

    def send_marker(value):
        return publisher.send(kelvra_marker(pykelvra, value))

    sent = Publishing(seconds).run(send, send_marker, loop.wait)
    flush_end = time.monotonic() + 0.3
    while time.monotonic() < flush_end:
        loop.wait(1)
    emit(sent=sent)


def kelvra_echo(address):
    pykelvra, loop, client = kelvra_connect(address, "bench-echo")
    publisher = pykelvra.Publisher(client, "bench-pong", "")
    state = {"done": False}

    def on_message(message):
        seq = pykelvra.MessageReader(message).readLong()
        if seq > WARM:
            state["done"] = True
        publisher.send(kelvra_marker(pykelvra, seq))

    subscriber = pykelvra.Subscriber(client, "bench-ping", "", on_message)
    deadline = time.monotonic() + CHILD_TIMEOUT
    while not state["done"] and time.monotonic() < deadline:
        loop.wait(50)
    for _ in range(10):
        loop.wait(1)
    del subscriber


def kelvra_ping(address):
    pykelvra, loop, client = kelvra_connect(address, "bench-ping")
    publisher = pykelvra.Publisher(client, "bench-ping", "")
    heard = {}

    # wait() runs for its whole timeout: arrival is timed in the callback.
    def on_message(message):
        heard[pykelvra.MessageReader(message).readLong()] = time.perf_counter()

    subscriber = pykelvra.Subscriber(client, "bench-pong", "", on_message)

    def send(seq):
        return publisher.send(kelvra_marker(pykelvra, seq))

    def wait_for(seq, timeout):
        deadline = time.perf_counter() + timeout
        while seq not in heard and time.perf_counter() < deadline:
            loop.wait(1)
        arrived = heard.get(seq)
        heard.clear()
        return arrived

    round_trips(send, wait_for, lambda: loop.wait(1))
    del subscriber


# ------------------------------------------------------------------ zeromq
#
# Message: one frame, seq then body; from ZMQ_LARGE on two frames (seq, body)
# so the body goes zero-copy.

def zmq_proxy(frontend, backend):
    import zmq

    context = zmq.Context()
    xsub = context.socket(zmq.XSUB)
    xsub.bind(frontend)
    xpub = context.socket(zmq.XPUB)
    xpub.setsockopt(zmq.XPUB_NODROP, 1)
    xpub.bind(backend)
    emit(ready=True)
    zmq.proxy(xsub, xpub)


def zmq_sub(backend, row, topic=b""):
    import numpy as np
    import zmq

    spec = ROWS[row]
    frame = row == "frame"
    large = spec.size >= ZMQ_LARGE
    tally = Tally(row, spec.size - 8, frame)
    context = zmq.Context()
    sock = context.socket(zmq.SUB)
    sock.connect(backend)
    sock.setsockopt(zmq.SUBSCRIBE, topic)
    poller = zmq.Poller()
    poller.register(sock, zmq.POLLIN)
    note, check, unpack = tally.note, tally.check, HEADER.unpack_from
    started = time.monotonic()
    while not tally.finished(started):
        if not poller.poll(50):
            continue
        while not tally.done:
            try:
                if large:
                    parts = sock.recv_multipart(zmq.NOBLOCK, copy=False)
                    seq = unpack(parts[0].buffer)[0]
                    if seq >= WARM:
                        note(seq)
                        continue
                    body = parts[1].buffer
                    if frame:
                        body = np.frombuffer(body, dtype=np.uint8).reshape(FRAME_SHAPE)
                    if note(seq):
                        check(seq, body)
                else:
                    data = sock.recv(zmq.NOBLOCK)
                    seq = unpack(data)[0]
                    if note(seq):
                        check(seq, memoryview(data)[8:])
            except zmq.Again:
                break
    sock.close(linger=0)
    context.term()
    tally.report()


def zmq_pub(frontend, row, seconds):
    import zmq

    spec = ROWS[row]
    large = spec.size >= ZMQ_LARGE
    payloads = bodies(spec.size - 8, row == "frame")[0]
    small = [p.tobytes() for p in payloads]
    context = zmq.Context()
    sock = context.socket(zmq.PUB)
    sock.setsockopt(zmq.XPUB_NODROP, 1)  # a full pipe blocks the sender
    sock.connect(frontend)
    pack = HEADER.pack

    if large:
        def send(seq):
            sock.send_multipart([pack(seq), payloads[seq % BODIES]], copy=False)
    else:
        def send(seq):
            sock.send(pack(seq) + small[seq % BODIES])

    def send_marker(value):
        sock.send(pack(value))
        return True

    sent = Publishing(seconds).run(send, send_marker, lambda ms: time.sleep(ms / 1000))
    sock.close(linger=30000)
    context.term()
    emit(sent=sent)


def zmq_echo(frontend, backend):
    import zmq

    context = zmq.Context()
    sub = context.socket(zmq.SUB)
    sub.connect(backend)
    sub.setsockopt(zmq.SUBSCRIBE, b"ping")
    pub = context.socket(zmq.PUB)
    pub.setsockopt(zmq.XPUB_NODROP, 1)
    pub.connect(frontend)
    deadline = time.monotonic() + CHILD_TIMEOUT
    while time.monotonic() < deadline:
        if not sub.poll(50):
            continue
        data = sub.recv()
        seq = HEADER.unpack_from(data, 4)[0]
        pub.send(b"pong" + data[4:])
        if seq > WARM:
            break
    pub.close(linger=1000)
    sub.close(linger=0)
    context.term()


def zmq_ping(frontend, backend):
    import zmq

    context = zmq.Context()
    sub = context.socket(zmq.SUB)
    sub.connect(backend)
    sub.setsockopt(zmq.SUBSCRIBE, b"pong")
    pub = context.socket(zmq.PUB)
    pub.setsockopt(zmq.XPUB_NODROP, 1)
    pub.connect(frontend)
    body = bytes(64 - 8 - 4)

    def send(seq):
        pub.send(b"ping" + HEADER.pack(seq) + body)
        return True

    def wait_for(seq, timeout):
        deadline = time.perf_counter() + timeout
        while True:
            left = deadline - time.perf_counter()
            if left <= 0 or not sub.poll(left * 1000):
                return None
            if HEADER.unpack_from(sub.recv(), 4)[0] == seq:
                return time.perf_counter()

    round_trips(send, wait_for, lambda: None)
    pub.close(linger=1000)
    sub.close(linger=0)
    context.term()


# ------------------------------------------------------------------ redis
#
# Message: seq then body, one PUBLISH each; publishers pipeline them.

def redis_client(path):
    import redis

    return redis.Redis(unix_socket_path=path)


def redis_sub(path, row):
    import numpy as np

    spec = ROWS[row]
    frame = row == "frame"
    tally = Tally(row, spec.size - 8, frame)
    pubsub = redis_client(path).pubsub(ignore_subscribe_messages=True)
    pubsub.subscribe("bench")
    note, check, unpack = tally.note, tally.check, HEADER.unpack_from
    started = time.monotonic()
    while not tally.finished(started):
        message = pubsub.get_message(timeout=0.05)
        if message is None:
            continue
        data = message["data"]
        seq = unpack(data)[0]
        if seq >= WARM:
            note(seq)
            continue
        body = memoryview(data)[8:]
        if frame:
            body = np.frombuffer(body, dtype=np.uint8).reshape(FRAME_SHAPE)
        if note(seq):
            check(seq, body)
    pubsub.close()
    tally.report()


def redis_pub(path, row, seconds):
    spec = ROWS[row]
    payloads = [p.tobytes() for p in bodies(spec.size - 8, row == "frame")[0]]
    client = redis_client(path)
    pipe = client.pipeline(transaction=False)
    batch = max(1, min(128, (4 << 20) // spec.size))
    pack = HEADER.pack
    state = {"queued": 0}

    def send(seq):
        pipe.publish("bench", pack(seq) + payloads[seq % BODIES])
        state["queued"] += 1
        if state["queued"] >= batch:
            pipe.execute()
            state["queued"] = 0

    def send_marker(value):
        if state["queued"]:
            pipe.execute()
            state["queued"] = 0
        client.publish("bench", pack(value))
        return True

    sent = Publishing(seconds).run(send, send_marker, lambda ms: time.sleep(ms / 1000))
    emit(sent=sent)


def redis_echo(path):
    client = redis_client(path)
    pubsub = client.pubsub(ignore_subscribe_messages=True)
    pubsub.subscribe("bench-ping")
    emit(ready=True)
    deadline = time.monotonic() + CHILD_TIMEOUT
    while time.monotonic() < deadline:
        message = pubsub.get_message(timeout=0.05)
        if message is None:
            continue
        client.publish("bench-pong", message["data"])
        if HEADER.unpack_from(message["data"])[0] > WARM:
            break
    pubsub.close()


def redis_ping(path):
    client = redis_client(path)
    pubsub = client.pubsub(ignore_subscribe_messages=True)
    pubsub.subscribe("bench-pong")
    body = bytes(64 - 8)

    def send(seq):
        client.publish("bench-ping", HEADER.pack(seq) + body)
        return True

    def wait_for(seq, timeout):
        deadline = time.perf_counter() + timeout
        while True:
            left = deadline - time.perf_counter()
            if left <= 0:
                return None
            message = pubsub.get_message(timeout=left)
            if message is not None and HEADER.unpack_from(message["data"])[0] == seq:
                return time.perf_counter()

    round_trips(send, wait_for, lambda: None)
    pubsub.close()


# ------------------------------------------------------------------ nats
#
# Message: seq then body.

def nats_run(coroutine):
    import asyncio

    asyncio.run(coroutine)


async def nats_connect(url):
    import nats

    return await nats.connect(url, allow_reconnect=False, max_reconnect_attempts=0)


def nats_sub(url, row):
    import asyncio

    import numpy as np

    spec = ROWS[row]
    frame = row == "frame"
    tally = Tally(row, spec.size - 8, frame)
    note, check, unpack = tally.note, tally.check, HEADER.unpack_from

    async def main():
        nc = await nats_connect(url)

        async def on_message(msg):
            data = msg.data
            seq = unpack(data)[0]
            if seq >= WARM:
                note(seq)
                return
            body = memoryview(data)[8:]
            if frame:
                body = np.frombuffer(body, dtype=np.uint8).reshape(FRAME_SHAPE)
            if note(seq):
                check(seq, body)

        # No client-side slow-consumer limit: nothing is dropped.
        await nc.subscribe("bench", cb=on_message, pending_msgs_limit=0, pending_bytes_limit=0)
        await nc.flush()
        started = time.monotonic()
        while not tally.finished(started):
            await asyncio.sleep(0.05)
        await nc.close()

    nats_run(main())
    tally.report()


def nats_pub(url, row, seconds):
    import asyncio

    spec = ROWS[row]
    payloads = [p.tobytes() for p in bodies(spec.size - 8, row == "frame")[0]]
    pack = HEADER.pack

    async def main():
        nc = await nats_connect(url)
        publish = nc.publish
        deadline = time.monotonic() + CHILD_TIMEOUT
        while not Publishing.go_said():
            await publish("bench", pack(WARM))
            await nc.flush()
            await asyncio.sleep(0.01)
            if time.monotonic() > deadline:
                sys.exit("publisher: no subscriber warmed up")
        seq = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for _ in range(16):
                await publish("bench", pack(seq) + payloads[seq % BODIES])
                seq += 1
        await publish("bench", pack(END_BASE + seq))
        await nc.flush(timeout=60)
        await nc.close()
        emit(sent=seq)

    nats_run(main())


def nats_echo(url):
    import asyncio

    async def main():
        nc = await nats_connect(url)
        done = asyncio.Event()

        async def on_message(msg):
            await nc.publish("bench-pong", msg.data)
            await nc.flush()
            if HEADER.unpack_from(msg.data)[0] > WARM:
                done.set()

        await nc.subscribe("bench-ping", cb=on_message)
        await nc.flush()
        emit(ready=True)
        try:
            await asyncio.wait_for(done.wait(), CHILD_TIMEOUT)
        finally:
            await nc.close()

    nats_run(main())


def nats_ping(url):
    import asyncio

    async def main():
        nc = await nats_connect(url)
        heard = asyncio.Queue()

        async def on_message(msg):
            heard.put_nowait((HEADER.unpack_from(msg.data)[0], time.perf_counter()))

        await nc.subscribe("bench-pong", cb=on_message)
        await nc.flush()
        body = bytes(64 - 8)
        times = []
        seq = 0
        rounds = RTT_WARM_ROUNDS + RTT_ROUNDS
        while len(times) < rounds:
            started = time.perf_counter()
            await nc.publish("bench-ping", HEADER.pack(seq) + body)
            await nc.flush()
            try:
                while True:
                    answer, arrived = await asyncio.wait_for(heard.get(), 1.0)
                    if answer == seq:
                        break
                times.append(arrived - started)
            except asyncio.TimeoutError:
                pass
            seq += 1
        await nc.publish("bench-ping", HEADER.pack(END_BASE) + body)
        await nc.flush()
        await nc.close()
        emit(**rtt_summary(times[RTT_WARM_ROUNDS:]))

    nats_run(main())


# ------------------------------------------------------------------ round trips

def rtt_summary(times):
    times = sorted(times)
    return {"p50": times[len(times) // 2] * 1e6, "p90": times[len(times) * 9 // 10] * 1e6, "rounds": len(times)}


def round_trips(send, wait_for, pump):
    """Pings until the echo answers, then times RTT_ROUNDS round trips (after
    RTT_WARM_ROUNDS unmeasured ones); ends the echo with an end marker.
    wait_for(seq, timeout) gives the time the answer arrived, or None."""
    deadline = time.monotonic() + CHILD_TIMEOUT
    seq = 0
    while True:
        if send(seq) and wait_for(seq, 0.05) is not None:
            break
        if time.monotonic() > deadline:
            sys.exit("ping: no echo")
        seq += 1
        pump()
    times = []
    while len(times) < RTT_WARM_ROUNDS + RTT_ROUNDS:
        seq += 1
        started = time.perf_counter()
        while not send(seq):
            pump()
        arrived = wait_for(seq, 1.0)
        if arrived is not None:
            times.append(arrived - started)
    while not send(END_BASE):
        pump()
    for _ in range(10):
        pump()
    emit(**rtt_summary(times[RTT_WARM_ROUNDS:]))


# ------------------------------------------------------------------ brokers

def router_binary():
    build = os.environ.get("KELVRA_BUILD_DIR")
    if build:
        candidate = pathlib.Path(build) / "kelvra-router"
    else:
        import pykelvra

        candidate = pathlib.Path(pykelvra.__file__).resolve().parent / "kelvra-router"
    if candidate.exists():
        return str(candidate)
    return shutil.which("kelvra-router")


PROFILE = {}  # role -> perf output prefix (--profile)


def profiled(role, command):
    """command, under `perf record` when --profile names this role."""
    if role not in PROFILE:
        return command
    PROFILE[role]["runs"] += 1
    output = "%s-%s-%d.data" % (PROFILE[role]["prefix"], role, PROFILE[role]["runs"])
    options = os.environ.get("KBENCH_PERF", "-g").split()  # e.g. "--call-graph dwarf"
    return ["perf", "record", "-q", "-F", "999"] + options + ["-o", output, "--"] + command


def spawn(role, *args):
    command = [sys.executable, os.path.abspath(__file__), "--role", role] + [str(a) for a in args]
    return subprocess.Popen(profiled(role, command), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def read_json(process):
    line = process.stdout.readline()
    if not line:
        process.wait(CHILD_TIMEOUT)
        raise RuntimeError("benchmark child %s failed with %s" % (process.args[3:], process.returncode))
    return json.loads(line)


def wait_until(ready, what, timeout=10):
    deadline = time.monotonic() + timeout
    while not ready():
        if time.monotonic() > deadline:
            raise RuntimeError("%s never became ready" % what)
        time.sleep(0.01)


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def accepts(path=None, port=None):
    try:
        with socket.socket(socket.AF_UNIX if path else socket.AF_INET) as probe:
            probe.connect(path if path else ("127.0.0.1", port))
        return True
    except OSError:
        return False


class Broker:
    """A fresh broker for one run: start() returns the addresses the roles
    take, (subscriber side, publisher side); stop() ends it."""

    def __init__(self, directory):
        self.directory = directory
        self.processes = []

    def stop(self):
        for process in self.processes:
            stop(process)
        self.processes = []


class KelvraBroker(Broker):
    extra = []

    def start(self):
        path = os.path.join(self.directory, "router.sock")
        command = profiled("kelvra-router", [router_binary(), path] + self.extra)
        self.processes.append(subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_until(lambda: accepts(path=path), "kelvra-router")
        return path, path


class KelvraBlockBroker(KelvraBroker):
    extra = ["--slow-subscriber=block"]


class ZmqBroker(Broker):
    def start(self):
        frontend, backend = "ipc://%s/xsub" % self.directory, "ipc://%s/xpub" % self.directory
        proxy = spawn("zmq-proxy", frontend, backend)
        self.processes.append(proxy)
        read_json(proxy)
        return backend, frontend


class RedisBroker(Broker):
    def start(self):
        path = os.path.join(self.directory, "redis.sock")
        self.processes.append(subprocess.Popen(
            ["redis-server", "--port", "0", "--unixsocket", path, "--unixsocketperm", "700", "--save", "",
             "--appendonly", "no", "--client-output-buffer-limit", "pubsub 0 0 0", "--dir", self.directory,
             "--logfile", ""], stdout=subprocess.DEVNULL))
        wait_until(lambda: accepts(path=path), "redis-server")
        return path, path


class NatsBroker(Broker):
    def start(self):
        port = free_port()
        config = os.path.join(self.directory, "nats.conf")
        # Large payloads for the frames; slow consumers are given room and
        # time instead of being cut off, so the server loses nothing.
        with open(config, "w") as out:
            out.write('listen: "127.0.0.1:%d"\nmax_payload: 8MB\nmax_pending: 4GB\nwrite_deadline: "60s"\n' % port)
        self.processes.append(subprocess.Popen(["nats-server", "-c", config], stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL))
        wait_until(lambda: accepts(port=port), "nats-server")
        url = "nats://127.0.0.1:%d" % port
        return url, url


SYSTEMS = {
    # name: (label, broker class, peer?)
    "kelvra": ("kelvra", KelvraBroker, False),
    "kelvra-block": ("kelvra block", KelvraBlockBroker, False),
    "zeromq": ("zeromq", ZmqBroker, True),
    "redis": ("redis", RedisBroker, True),
    "nats": ("nats", NatsBroker, True),
}
ROLE_PREFIX = {"kelvra": "kelvra", "kelvra-block": "kelvra", "zeromq": "zmq", "redis": "redis", "nats": "nats"}


def available(name):
    """None when the system can run here, else why not."""
    if name.startswith("kelvra"):
        binary = router_binary()
        if not binary:
            return "kelvra-router not found (set KELVRA_BUILD_DIR)"
        if name == "kelvra-block":
            help_text = subprocess.run([binary, "--help"], capture_output=True, text=True).stdout
            if "--slow-subscriber" not in help_text or "block" not in help_text:
                return "kelvra-router has no --slow-subscriber=block"
        return None
    module, binary = {"zeromq": ("zmq", None), "redis": ("redis", "redis-server"),
                      "nats": ("nats", "nats-server")}[name]
    try:
        __import__(module)
    except ImportError:
        return "Python module %s missing" % module
    if binary and not shutil.which(binary):
        return "%s not installed" % binary
    return None


# ------------------------------------------------------------------ driver

def measure(system, row, seconds, directory):
    """One run: {"value": rate or p50, "delivered": share, "checked", "bad", "disorder"}."""
    broker = SYSTEMS[system][1](directory)
    prefix = ROLE_PREFIX[system]
    children = []
    try:
        sub_address, pub_address = broker.start()
        if row == "rtt":
            if prefix == "zmq":
                echo = spawn("zmq-echo", pub_address, sub_address)
                ping = spawn("zmq-ping", pub_address, sub_address)
            else:
                echo = spawn(prefix + "-echo", sub_address)
                children.append(echo)
                if prefix in ("redis", "nats"):
                    read_json(echo)
                ping = spawn(prefix + "-ping", pub_address)
            children += [c for c in (echo, ping) if c not in children]
            result = read_json(ping)
            return {"value": result["p50"], "delivered": 1.0, "checked": 0, "bad": 0, "disorder": 0}
        subscribers = [spawn(prefix + "-sub", sub_address, row) for _ in range(ROWS[row].subscribers)]
        children += subscribers
        publisher = spawn(prefix + "-pub", pub_address, row, seconds)
        children.append(publisher)
        for subscriber in subscribers:
            if not read_json(subscriber).get("warm"):
                raise RuntimeError("subscriber did not warm up")
        publisher.stdin.write("go\n")
        publisher.stdin.flush()
        sent = read_json(publisher)["sent"]
        results = [read_json(subscriber) for subscriber in subscribers]
        rate = 0.0
        for result in results:
            span = result["last"] - result["first"]
            if result["count"] > 1 and span > 0:
                rate += (result["count"] - 1) / span
        spec = ROWS[row]
        return {
            "value": rate if spec.unit == "msg" else rate * spec.size / 1e6,
            "delivered": sum(r["count"] for r in results) / (sent * len(results)) if sent else 0.0,
            "checked": sum(r["checked"] for r in results),
            "bad": sum(r["bad"] for r in results),
            "disorder": sum(r["disorder"] for r in results),
        }
    finally:
        for child in children:
            stop(child)
        broker.stop()


def format_value(value, unit):
    if value is None:
        return "-"
    if unit == "us":
        return "%.0f us" % value
    if unit == "MB":
        return "%.0f" % value
    return "%.0fk" % (value / 1e3) if value < 1e6 else "%.2fM" % (value / 1e6)


def main():
    # numpy's BLAS threads are never used here, but they may spin beside the
    # roles on a two-core machine.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=1.0, help="publishing time per run")
    parser.add_argument("--repeat", type=int, default=3, help="interleaved runs per row and system (median shown)")
    parser.add_argument("--rows", default=",".join(ROWS), help="comma-separated subset of " + ",".join(ROWS))
    parser.add_argument("--systems", default=",".join(SYSTEMS), help="comma-separated subset of " + ",".join(SYSTEMS))
    parser.add_argument("--profile", default="", metavar="ROLES",
                        help="comma-separated roles (kelvra-sub, kelvra-pub, kelvra-router, zmq-sub, ...) to run "
                             "under perf record, writing PREFIX-ROLE-N.data")
    parser.add_argument("--profile-prefix", default="/tmp/kbench", metavar="PREFIX")
    parser.add_argument("--role", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    for role in filter(None, args.profile.split(",")):
        PROFILE[role] = {"prefix": args.profile_prefix, "runs": 0}

    if args.role:
        role, rest = args.role[0], args.role[1:]
        roles = {
            "kelvra-sub": lambda: kelvra_sub(rest[0], rest[1]),
            "kelvra-pub": lambda: kelvra_pub(rest[0], rest[1], float(rest[2])),
            "kelvra-echo": lambda: kelvra_echo(rest[0]),
            "kelvra-ping": lambda: kelvra_ping(rest[0]),
            "zmq-proxy": lambda: zmq_proxy(rest[0], rest[1]),
            "zmq-sub": lambda: zmq_sub(rest[0], rest[1]),
            "zmq-pub": lambda: zmq_pub(rest[0], rest[1], float(rest[2])),
            "zmq-echo": lambda: zmq_echo(rest[0], rest[1]),
            "zmq-ping": lambda: zmq_ping(rest[0], rest[1]),
            "redis-sub": lambda: redis_sub(rest[0], rest[1]),
            "redis-pub": lambda: redis_pub(rest[0], rest[1], float(rest[2])),
            "redis-echo": lambda: redis_echo(rest[0]),
            "redis-ping": lambda: redis_ping(rest[0]),
            "nats-sub": lambda: nats_sub(rest[0], rest[1]),
            "nats-pub": lambda: nats_pub(rest[0], rest[1], float(rest[2])),
            "nats-echo": lambda: nats_echo(rest[0]),
            "nats-ping": lambda: nats_ping(rest[0]),
        }
        roles[role]()
        return

    rows = [r for r in args.rows.split(",") if r]
    wanted = [s for s in args.systems.split(",") if s]
    systems = []
    for name in wanted:
        reason = available(name)
        if reason:
            print("skipping %s: %s" % (name, reason))
        else:
            systems.append(name)
    peers = [s for s in systems if SYSTEMS[s][2]]
    ours = [s for s in systems if not SYSTEMS[s][2]]

    directory = tempfile.mkdtemp(prefix="kbench-", dir="/tmp")
    print("Pub/sub from Python: 1 publisher -> broker -> subscriber(s), each its own process; median of %d "
          "interleaved runs of %.1f s; cells: value (worst delivered share); load average %.2f %.2f %.2f"
          % ((args.repeat, args.seconds) + os.getloadavg()))
    header = "%-26s" % "row" + "".join("%-17s" % SYSTEMS[s][0] for s in systems)
    header += "".join("%-14s" % ("%s/best" % SYSTEMS[s][0].replace("kelvra ", "")) for s in ours)
    print(header, flush=True)
    problems = []
    try:
        for row in rows:
            spec = ROWS[row]
            runs = {s: [] for s in systems}
            for _ in range(args.repeat):
                for system in systems:
                    try:
                        runs[system].append(measure(system, row, args.seconds, directory))
                    except Exception as failure:  # one broken run must not hide the others
                        problems.append("%s %s: %s" % (row, system, failure))
            value, delivered = {}, {}
            for system in systems:
                if not runs[system]:
                    value[system], delivered[system] = None, 0.0
                    continue
                value[system] = statistics.median(r["value"] for r in runs[system])
                delivered[system] = min(r["delivered"] for r in runs[system])
                bad = sum(r["bad"] for r in runs[system])
                disorder = sum(r["disorder"] for r in runs[system])
                checked = sum(r["checked"] for r in runs[system])
                if bad or disorder or (checked == 0 and row != "rtt"):
                    problems.append("%s %s: %d of %d checksums wrong, %d out of order"
                                    % (row, system, bad, checked, disorder))
            # The fastest peer, even one that lost messages (its share says so).
            candidates = [p for p in peers if value[p] is not None]
            best = None
            if candidates:
                pick = min if spec.unit == "us" else max
                best = pick(candidates, key=lambda p: value[p])
            line = "%-26s" % spec.label
            for system in systems:
                cell = format_value(value[system], spec.unit)
                if spec.unit != "us" and value[system] is not None:
                    # Rounded down: a share short of everything never reads 100%.
                    cell += " (%s%%)" % ("100" if delivered[system] >= 1.0
                                         else "%.2f" % (math.floor(delivered[system] * 10000) / 100))
                line += "%-17s" % cell
            for system in ours:
                if best is None or value[system] is None or not value[best]:
                    line += "%-14s" % "-"
                else:
                    line += "%-14s" % ("%.2fx %s" % (value[system] / value[best], SYSTEMS[best][0]))
            print(line, flush=True)
        print("load average at the end: %.2f %.2f %.2f" % os.getloadavg())
        for problem in problems:
            print("PROBLEM: " + problem)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    if problems:
        sys.exit(1)


if __name__ == "__main__":
    main()
