"""Raw wire protocol for tests: build and parse frames, packets and packed
dictionaries by hand, so a daemon or client is checked against bytes.

Frame: 0x0F, big-endian uint32 payload length, payload.
Packet (a frame's payload): little-endian int32 channel id, then the body.
Channel 0 bodies are packed dictionaries: int32 count, then key and value
strings (int32 length + bytes) in ascending key order.

    with RawClient(address) as client:
        reply = client.command(code=5, key=0, alias="camera")
        assert reply["channel"] == "1"
"""

import select
import socket
import struct
import time

MARKER = 0x0F
CONTROL = 0


def pack_string(text):
    data = text.encode() if isinstance(text, str) else bytes(text)
    return struct.pack("<i", len(data)) + data


def pack_dict(fields):
    """Packs a mapping; values become text the way the daemon writes them
    (ints in decimal, bools as "1"/"0")."""
    items = sorted((str(k).encode(), _text(v)) for k, v in fields.items())
    out = struct.pack("<i", len(items))
    for key, value in items:
        out += pack_string(key) + pack_string(value)
    return out


def _text(value):
    if isinstance(value, bool):
        return b"1" if value else b"0"
    if isinstance(value, bytes):
        return value
    return str(value).encode()


def unpack_dict(body):
    """Parses a packed dictionary into {str: str}; raises ValueError when cut short."""
    (count,), pos = struct.unpack_from("<i", body, 0), 4
    fields = {}
    for _ in range(max(count, 0)):
        key, pos = _unpack_string(body, pos)
        value, pos = _unpack_string(body, pos)
        fields[key.decode()] = value.decode()
    return fields


def _unpack_string(body, pos):
    if pos + 4 > len(body):
        raise ValueError("packed dictionary cut short")
    (n,) = struct.unpack_from("<i", body, pos)
    if n < 0 or pos + 4 + n > len(body):
        raise ValueError("bad string length %d" % n)
    return body[pos + 4:pos + 4 + n], pos + 4 + n


def frame(payload):
    return struct.pack(">BI", MARKER, len(payload)) + payload


def packet(channel, body=b""):
    return struct.pack("<i", channel) + body


def command(**fields):
    """A complete frame carrying a control command."""
    return frame(packet(CONTROL, pack_dict(fields)))


class FrameParser:
    """Accumulates bytes and yields (channel, body) for each complete frame."""

    def __init__(self):
        self.pending = b""

    def feed(self, data):
        self.pending += data
        packets = []
        while len(self.pending) >= 5:
            marker, length = struct.unpack_from(">BI", self.pending, 0)
            if marker != MARKER:
                raise ValueError("bad frame marker 0x%02x" % marker)
            if len(self.pending) < 5 + length:
                break
            payload = self.pending[5:5 + length]
            self.pending = self.pending[5 + length:]
            (channel,) = struct.unpack_from("<i", payload, 0)
            packets.append((channel, payload[4:]))
        return packets


def split_address(address):
    """(family, sockaddr) for a daemon address: a Unix path, or [host]:port
    (an empty host means 127.0.0.1)."""
    if ":" in address:
        host, port = address.split(":", 1)
        return socket.AF_INET, (host or "127.0.0.1", int(port))
    return socket.AF_UNIX, address


def connect(address, timeout=5.0):
    family, target = split_address(address)
    deadline = time.monotonic() + timeout
    while True:
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.settimeout(timeout)
        try:
            sock.connect(target)
            return sock
        except BlockingIOError:
            # A Unix listener with a full backlog: retry until the deadline.
            sock.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.005)
        except BaseException:
            sock.close()
            raise


class RawClient:
    """A test client speaking frames over one socket.

    recv() returns (channel, body) packets in arrival order; command() sends a
    control command and returns its reply's fields, matched by "key".
    Events and other packets that arrive meanwhile are kept in `backlog`.
    """

    def __init__(self, address, timeout=5.0):
        self.sock = connect(address, timeout)
        self.timeout = timeout
        self.parser = FrameParser()
        self.backlog = []
        self.closed = False
        self._next_key = 0

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def send_command(self, **fields):
        """Sends a command (a fresh "key" unless given) and returns the key."""
        if "key" not in fields:
            fields["key"] = self._next_key
            self._next_key += 1
        self.send(command(**fields))
        return fields["key"]

    def _fill(self, deadline):
        """Reads once, waiting until deadline; False on timeout or end of stream."""
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return False
        ready, _, _ = select.select([self.sock], [], [], remaining)
        if not ready:
            return False
        try:
            data = self.sock.recv(1 << 20)
        except ConnectionResetError:
            data = b""
        if not data:
            self.closed = True
            return False
        self.backlog.extend(self.parser.feed(data))
        return True

    def recv(self, timeout=None):
        """The next packet, or None on timeout or end of stream."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while not self.backlog:
            if not self._fill(deadline):
                return None
        return self.backlog.pop(0)

    def wait_for(self, predicate, timeout=None):
        """Removes and returns the first packet satisfying predicate(channel, body)."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            for i, (channel, body) in enumerate(self.backlog):
                if predicate(channel, body):
                    return self.backlog.pop(i)
            if not self._fill(deadline):
                return None

    def control(self, predicate=lambda fields: True, timeout=None):
        """The first control message whose fields satisfy predicate, or None."""
        found = self.wait_for(lambda ch, body: ch == CONTROL and predicate(unpack_dict(body)), timeout)
        return None if found is None else unpack_dict(found[1])

    def command(self, timeout=None, **fields):
        """Sends a command and returns the fields of its reply (None on timeout)."""
        key = str(self.send_command(**fields))
        return self.control(lambda f: f.get("key") == key, timeout)

    def lookup(self, alias, type=""):
        reply = self.command(code=5, alias=alias, type=type)
        assert reply is not None and "error" not in reply, reply
        return int(reply["channel"])

    def subscribe(self, channel):
        reply = self.command(code=1, channel=channel)
        assert reply == {"code": "0", "key": reply["key"]}, reply

    def publish(self, channel, body):
        self.send(frame(packet(channel, body)))

    def wait_closed(self, timeout=None):
        """True once the peer has closed the connection (data before it is kept)."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while not self.closed:
            if not self._fill(deadline) and not self.closed:
                return False
        return True
