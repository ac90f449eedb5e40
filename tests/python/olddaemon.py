"""A stand-in for a daemon that predates the channel listing command.

    from olddaemon import older_daemon   # fixture: address of such a daemon
"""

import socket
import threading

import pytest

from rawproto import FrameParser, frame, packet, pack_dict, unpack_dict


@pytest.fixture
def older_daemon(tmp_path):
    """A daemon without the channel listing command, on a Unix socket: it
    answers the listing code (1000) like any unknown code, resolves every lookup to channel
    1 and greets each watch with a summary of 2 subscribers."""
    path = str(tmp_path / "old.sock")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    listener.listen()
    listener.settimeout(0.2)
    stop = threading.Event()

    def serve(connection):
        parser = FrameParser()
        with connection:
            while not stop.is_set():
                try:
                    data = connection.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    return
                for _, body in parser.feed(data):
                    fields = unpack_dict(body)
                    key, code = fields["key"], fields.get("code")
                    replies = []
                    if code == "5":
                        replies.append({"code": -2, "alias": fields["alias"], "type": "", "channel": 1, "key": key})
                    elif code == "3":
                        replies.append({"code": -3, "channel": 1, "subscribers": 2, "type": "summary"})
                        replies.append({"code": 0, "key": key})
                    elif code in ("4", "9"):
                        replies.append({"code": 0, "key": key})
                    else:
                        replies.append({"code": -1, "error": "Message unhandled", "key": key})
                    connection.sendall(b"".join(frame(packet(0, pack_dict(r))) for r in replies))

    def accept():
        while not stop.is_set():
            try:
                connection, _ = listener.accept()
            except socket.timeout:
                continue
            connection.settimeout(0.2)
            threading.Thread(target=serve, args=(connection,), daemon=True).start()

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield path
    stop.set()
    thread.join()
    listener.close()
