"""Publish/subscribe throughput from Python: kelvra against pyzmq.

One publisher process sends to one subscriber process through a daemon:
kelvra-router for kelvra, a ZeroMQ XPUB/XSUB proxy (zmq.proxy in its own
process, ipc transport) for pyzmq. Each row publishes as fast as the
system takes it for a fixed time; the subscriber's rate from its first to
its last message is the figure. Ratio = kelvra / zeromq, measured in the
same run. "recv" is the share of sent messages that arrived (both systems
drop under overload rather than block the publisher).

    PYTHONPATH=build python bench/bench_pubsub.py [--seconds 1] [--repeat 2] [--rows 64B,4KiB,1MiB,8MiB,frame]

kelvra-router comes from $KELVRA_BUILD_DIR, else from beside the imported
pykelvra module.
"""

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

CHUNK = 131072
FRAME_SHAPE = (1080, 1920, 3)

# name, payload bytes, unit, kelvra in-flight limit
ROWS = {
    "64B": ("64 B", 64, "msg", 2048),
    "4KiB": ("4 KiB", 4096, "msg", 512),
    "1MiB": ("1 MiB", 1 << 20, "GB", 16),
    "8MiB": ("8 MiB", 8 << 20, "GB", 4),
    "frame": ("1920x1080x3 uint8 frames", FRAME_SHAPE[0] * FRAME_SHAPE[1] * FRAME_SHAPE[2], "GB", 4),
}

IDLE_END = 1.0  # a subscriber stops after this long without a message


# ------------------------------------------------------------------ roles

def emit(**fields):
    print(json.dumps(fields), flush=True)


def kelvra_subscriber(address, row):
    import pykelvra

    loop = pykelvra.IOLoop()
    client = pykelvra.Client("bench-sub", address)
    loop.add_handler(client)
    state = {"count": 0, "first": 0.0, "last": 0.0}

    if row == "frame":
        def on_message(message):
            pykelvra.readTensor(pykelvra.MessageReader(message))  # the frame as a numpy array
            note()
    else:
        def on_message(message):
            note()

    def note():
        now = time.monotonic()
        if not state["count"]:
            state["first"] = now
        state["count"] += 1
        state["last"] = now

    subscriber = pykelvra.Subscriber(client, "bench", "", on_message)
    emit(ready=True)
    started = time.monotonic()
    while True:
        loop.wait(50)
        now = time.monotonic()
        if state["count"] and now - state["last"] > IDLE_END:
            break
        if not state["count"] and now - started > 30:
            break
    del subscriber
    emit(**state)


def kelvra_publisher(address, row, seconds):
    import numpy as np
    import pykelvra

    _, size, _, in_flight = ROWS[row]
    loop = pykelvra.IOLoop()
    client = pykelvra.Client("bench-pub", address)
    loop.add_handler(client)

    class Count(pykelvra.Watcher):
        subscribers = 0

        def on_event(self, event):
            Count.subscribers = int(event.get("subscribers", "0"))

    watcher = Count(client, "bench")
    publisher = pykelvra.Publisher(client, "bench", "", in_flight)
    deadline = time.monotonic() + 30
    while Count.subscribers < 1 and time.monotonic() < deadline:
        loop.wait(5)
    del watcher

    frame = np.full(FRAME_SHAPE, 7, dtype=np.uint8)
    payload = bytes(size)
    sent = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if row == "frame":
            writer = pykelvra.MessageWriter(frame.nbytes + 64)
            pykelvra.writeTensor(writer, frame)
            message = writer
        else:
            message = payload
        # A refused message (the in-flight limit) is retried after a short
        # turn of the loop, which writes what the socket takes.
        while not publisher.send(message):
            loop.wait(1)
        sent += 1
    # Queued packets are written only inside wait(); short turns let them out.
    flush_end = time.monotonic() + 0.5
    while time.monotonic() < flush_end:
        loop.wait(1)
    emit(sent=sent)


def zmq_proxy(frontend, backend):
    import zmq

    context = zmq.Context()
    xsub = context.socket(zmq.XSUB)
    xsub.bind(frontend)
    xpub = context.socket(zmq.XPUB)
    xpub.bind(backend)
    emit(ready=True)
    zmq.proxy(xsub, xpub)


def zmq_subscriber(backend, row):
    import numpy as np
    import zmq

    context = zmq.Context()
    sock = context.socket(zmq.SUB)
    sock.connect(backend)
    sock.setsockopt(zmq.SUBSCRIBE, b"")
    state = {"count": 0, "first": 0.0, "last": 0.0}
    emit(ready=True)
    poller = zmq.Poller()
    poller.register(sock, zmq.POLLIN)
    started = time.monotonic()
    large = ROWS[row][1] >= 65536
    while True:
        if not poller.poll(50):
            now = time.monotonic()
            if state["count"] and now - state["last"] > IDLE_END:
                break
            if not state["count"] and now - started > 30:
                break
            continue
        while True:
            try:
                if large:
                    data = sock.recv(zmq.NOBLOCK, copy=False)
                    if row == "frame":
                        np.frombuffer(data.buffer, dtype=np.uint8).reshape(FRAME_SHAPE)
                else:
                    sock.recv(zmq.NOBLOCK)
            except zmq.Again:
                break
            now = time.monotonic()
            if not state["count"]:
                state["first"] = now
            state["count"] += 1
            state["last"] = now
    emit(**state)


def zmq_publisher(frontend, row, seconds):
    import numpy as np
    import zmq

    _, size, _, _ = ROWS[row]
    context = zmq.Context()
    sock = context.socket(zmq.PUB)
    sock.connect(frontend)
    time.sleep(0.5)  # the subscription travels through the proxy first
    frame = np.full(FRAME_SHAPE, 7, dtype=np.uint8)
    payload = bytes(size)
    large = size >= 65536
    sent = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if row == "frame":
            sock.send(frame, copy=False)
        elif large:
            sock.send(payload, copy=False)
        else:
            sock.send(payload)
        sent += 1
    sock.close(linger=5000)
    context.term()
    emit(sent=sent)


# ------------------------------------------------------------------ driver

def router_binary():
    build = os.environ.get("KELVRA_BUILD_DIR")
    if build:
        candidate = pathlib.Path(build) / "kelvra-router"
    else:
        import pykelvra

        candidate = pathlib.Path(pykelvra.__file__).resolve().parent / "kelvra-router"
    if candidate.exists():
        return str(candidate)
    found = shutil.which("kelvra-router")
    if not found:
        sys.exit("kelvra-router not found (set KELVRA_BUILD_DIR)")
    return found


def spawn(*args):
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), "--role"] + [str(a) for a in args],
                            stdout=subprocess.PIPE, text=True)


def read_json(process, timeout=60):
    line = process.stdout.readline()
    if not line:
        process.wait(timeout)
        sys.exit("benchmark child %s failed with %s" % (process.args[3:], process.returncode))
    return json.loads(line)


def wait_for_socket(path, timeout=10):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            sys.exit("%s never appeared" % path)
        time.sleep(0.02)


def measure(system, sub_address, pub_address, row, seconds):
    """(subscriber's messages per second, share of sent messages received)."""
    subscriber = spawn(system + "-sub", sub_address, row)
    read_json(subscriber)
    publisher = spawn(system + "-pub", pub_address, row, seconds)
    sent = read_json(publisher)["sent"]
    publisher.wait()
    result = read_json(subscriber)
    subscriber.wait()
    count, span = result["count"], result["last"] - result["first"]
    rate = (count - 1) / span if count > 1 and span > 0 else 0.0
    return rate, count / sent if sent else 0.0


def format_rate(rate, row):
    _, size, unit, _ = ROWS[row]
    if unit == "GB":
        text = "%.2f GB/s" % (rate * size / 1e9)
        if row == "frame":
            text += " (%d fps)" % rate
        return text
    return "%.1fk msg/s" % (rate / 1e3) if rate < 1e6 else "%.2fM msg/s" % (rate / 1e6)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=1.0, help="publishing time per run")
    parser.add_argument("--repeat", type=int, default=2, help="runs per row and system (best is shown)")
    parser.add_argument("--rows", default=",".join(ROWS), help="comma-separated subset of " + ",".join(ROWS))
    parser.add_argument("--role", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.role:
        role, rest = args.role[0], args.role[1:]
        {
            "kelvra-sub": lambda: kelvra_subscriber(rest[0], rest[1]),
            "kelvra-pub": lambda: kelvra_publisher(rest[0], rest[1], float(rest[2])),
            "zmq-proxy": lambda: zmq_proxy(rest[0], rest[1]),
            "zmq-sub": lambda: zmq_subscriber(rest[0], rest[1]),
            "zmq-pub": lambda: zmq_publisher(rest[0], rest[1], float(rest[2])),
        }[role]()
        return

    rows = [r for r in args.rows.split(",") if r]
    directory = tempfile.mkdtemp(prefix="kbench-", dir="/tmp")
    socket_path = os.path.join(directory, "router.sock")
    frontend, backend = "ipc://%s/xsub" % directory, "ipc://%s/xpub" % directory
    router = subprocess.Popen([router_binary(), socket_path])
    proxy = spawn("zmq-proxy", frontend, backend)
    try:
        wait_for_socket(socket_path)
        read_json(proxy)
        print("kelvra vs pyzmq (XPUB/XSUB proxy, ipc): 1 publisher -> daemon -> 1 subscriber, separate "
              "processes, %.1f s per run, best of %d interleaved runs; load average %.1f"
              % (args.seconds, args.repeat, os.getloadavg()[0]))
        print("%-26s %-22s %-22s %7s %9s %9s" % ("row", "kelvra", "zeromq", "ratio", "kelvra rx", "zmq rx"))
        addresses = {"kelvra": (socket_path, socket_path), "zmq": (backend, frontend)}
        for row in rows:
            # Interleaved runs, best of each: the machine is shared, and the
            # best run is the one least disturbed by others.
            best = {"kelvra": (0.0, 0.0), "zmq": (0.0, 0.0)}
            for _ in range(args.repeat):
                for system in ("kelvra", "zmq"):
                    result = measure(system, addresses[system][0], addresses[system][1], row, args.seconds)
                    best[system] = max(best[system], result)
            (kelvra, kelvra_share), (zeromq, zmq_share) = best["kelvra"], best["zmq"]
            ratio = kelvra / zeromq if zeromq else float("inf")
            print("%-26s %-22s %-22s %6.2fx %8.1f%% %8.1f%%" % (
                ROWS[row][0], format_rate(kelvra, row), format_rate(zeromq, row), ratio,
                100 * kelvra_share, 100 * zmq_share), flush=True)
        print("load average at the end: %.1f" % os.getloadavg()[0])
    finally:
        router.terminate()
        proxy.terminate()
        router.wait()
        proxy.wait()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
