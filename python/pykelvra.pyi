"""
Kelvra IPC library Python bindings
"""
from __future__ import annotations
import collections.abc
import datetime
import numpy
import numpy.typing
import typing
__all__: list[str] = ['BufferedMessage', 'Client', 'ConnectError', 'IOBase', 'IOBaseObserver', 'IOLoop', 'MemoryBuffer', 'Message', 'MessageReader', 'MessageWriter', 'Publisher', 'Subscriber', 'Watcher', 'list_channels', 'readArray', 'readTensor', 'readTimestamp', 'router', 'subscriber_count', 'writeArray', 'writeTensor', 'writeTimestamp']
class IOBase:
    def __init__(self) -> None:
        ...
    def disconnect(self) -> None:
        """
        Disconnect the client
        """
    def fd(self) -> int:
        """
        Get access to low-level file descriptor
        """
    def handle_input(self) -> bool:
        """
        Handle input messages
        """
    def handle_output(self) -> bool:
        """
        Handle output messages
        """
    def observe(self, observer: IOBaseObserver, /) -> bool:
        """
        Observe client for changes
        """
    def unobserve(self, observer: IOBaseObserver, /) -> bool:
        """
        Stop observing client for changes
        """
class IOLoop:
    def __init__(self) -> None:
        ...
    def add_handler(self, handler: IOBase, /) -> None:
        """
        Register handler
        """
    def remove_handler(self, handler: IOBase, /) -> None:
        """
        Unregister handler
        """
    def wait(self, timeout: typing.SupportsInt | typing.SupportsIndex, /) -> bool:
        """
        Wait for more messages
        """
class Client(IOBase):
    def __enter__(self) -> Client:
        ...
    def __exit__(self, exc_type: typing.Any, exc_value: typing.Any, traceback: typing.Any) -> bool:
        """
        Disconnect the client; exceptions pass on
        """
    def __init__(self, name: str = '', address: str = '', *, reconnect: bool = False, on_disconnect: collections.abc.Callable | None = None, on_reconnect: collections.abc.Callable | None = None, coalesce: bool = False) -> None:
        ...
    def disconnect(self) -> None:
        """
        Disconnect the client
        """
    def fd(self) -> int:
        """
        Get access to low-level file descriptor
        """
    def flush(self) -> bool:
        """
        Write what the socket takes now. With Client(..., coalesce=True), sends that follow each other within 50 us are held and written together by a later send or inside IOLoop.wait: call this when neither comes soon. True when nothing is left to write
        """
    def handle_input(self) -> bool:
        """
        Handle input messages
        """
    def handle_output(self) -> bool:
        """
        Handle output messages
        """
    def isConnected(self) -> bool:
        """
        Check if the client is connected
        """
    def on_disconnect(self, callable: collections.abc.Callable | None) -> None:
        """
        Call callable() once, from inside IOLoop.wait, whenever the connection ends for a reason other than disconnect(); None removes it
        """
    def on_reconnect(self, callable: collections.abc.Callable | None) -> None:
        """
        Call callable() from inside IOLoop.wait after each reconnection (Client(reconnect=True)); None removes it
        """
    @property
    def dropped(self) -> int:
        """
        Packets the full send queue (5000 packets) has dropped
        """
class Subscriber:
    def __enter__(self) -> Subscriber:
        ...
    def __exit__(self, exc_type: typing.Any, exc_value: typing.Any, traceback: typing.Any) -> bool:
        ...
    def __init__(self, client: Client, channel: str, type: str, callback: collections.abc.Callable | None, /) -> None:
        ...
    def close(self) -> None:
        """
        Stop receiving for good (unsubscribe); also when the lookup is still on its way
        """
    def subscribe(self) -> bool:
        """
        Start receiving
        """
    def unsubscribe(self) -> bool:
        """
        Stop receiving
        """
    def wait_ready(self, loop: IOLoop, timeout_ms: typing.SupportsInt | typing.SupportsIndex = 1000) -> bool:
        """
        Run loop.wait until the channel lookup has succeeded (True), has failed (False, see error) or timeout_ms have passed (False)
        """
    @property
    def error(self) -> str | None:
        """
        Why the channel lookup failed, as the daemon said it (for example "Channel type does not match"); None while no lookup failed. A failed endpoint stays inert and is not retried.
        """
    @property
    def ready(self) -> bool:
        """
        True once the channel lookup has succeeded (the subscription is then on its way)
        """
class Watcher:
    def __enter__(self) -> Watcher:
        ...
    def __exit__(self, exc_type: typing.Any, exc_value: typing.Any, traceback: typing.Any) -> bool:
        ...
    @typing.overload
    def __init__(self, client: Client, channel: str, /) -> None:
        ...
    @typing.overload
    def __init__(self, client: Client, channel: str, callable: collections.abc.Callable[[dict[str, str]], None]) -> None:
        ...
    def close(self) -> None:
        """
        Stop watching for good (unwatch); also when the lookup is still on its way
        """
    def unwatch(self) -> bool:
        """
        Stop watching
        """
    def wait_ready(self, loop: IOLoop, timeout_ms: typing.SupportsInt | typing.SupportsIndex = 1000) -> bool:
        """
        Run loop.wait until the channel lookup has succeeded (True), has failed (False, see error) or timeout_ms have passed (False)
        """
    def watch(self) -> bool:
        """
        Start watching
        """
    @property
    def error(self) -> str | None:
        """
        Why the channel lookup failed, as the daemon said it (for example "Channel type does not match"); None while no lookup failed. A failed endpoint stays inert and is not retried.
        """
    @property
    def ready(self) -> bool:
        """
        True once the channel lookup has succeeded (the watch is then on its way)
        """
    @property
    def subscribers(self) -> int | None:
        """
        Subscriber count from the last event, None before the first
        """
class IOBaseObserver:
    def __init__(self) -> None:
        ...
    def on_output(self, handler: IOBase, /) -> None:
        ...
class Publisher:
    def __enter__(self) -> Publisher:
        ...
    def __exit__(self, exc_type: typing.Any, exc_value: typing.Any, traceback: typing.Any) -> bool:
        ...
    def __init__(self, client: Client, channel: str, type: str, queue: typing.SupportsInt | typing.SupportsIndex = -1) -> None:
        ...
    def close(self) -> None:
        """
        Refuse every later send (it returns False); messages already queued still go out
        """
    @typing.overload
    def send(self, writer: MessageWriter, /) -> bool:
        """
        Send a writer
        """
    @typing.overload
    def send(self, data: collections.abc.Buffer, /) -> bool:
        """
        Send a raw buffer
        """
    def wait_ready(self, loop: IOLoop, timeout_ms: typing.SupportsInt | typing.SupportsIndex = 1000) -> bool:
        """
        Run loop.wait until the channel lookup has succeeded (True), has failed (False, see error) or timeout_ms have passed (False)
        """
    @property
    def closed(self) -> bool:
        """
        Whether close() was called
        """
    @property
    def dropped(self) -> int:
        """
        Messages this publisher handed over that the client's full send queue dropped (send() returned False for those refused at once)
        """
    @property
    def error(self) -> str | None:
        """
        Why the channel lookup failed, as the daemon said it (for example "Channel type does not match"); None while no lookup failed. A failed endpoint stays inert and is not retried.
        """
    @property
    def ready(self) -> bool:
        """
        True once the channel lookup has succeeded: send() is refused (False) until then
        """
class MemoryBuffer:
    def size(self) -> int:
        """
        Get message length
        """
class Message:
    def __bool__(self) -> bool:
        ...
    def __buffer__(self, flags):
        """
        Return a buffer object that exposes the underlying memory of the object.
        """
    def __len__(self) -> int:
        """
        Number of bytes in the message
        """
    def __release_buffer__(self, buffer):
        """
        Release the buffer object that exposes the underlying memory of the object.
        """
class BufferedMessage(Message, MemoryBuffer):
    def __init__(self, data: collections.abc.Buffer, /) -> None:
        ...
class MessageReader:
    def __init__(self, message: Message, /) -> None:
        ...
    def readBool(self) -> bool:
        """
        Read a boolean
        """
    def readChar(self) -> str:
        """
        Read a char
        """
    def readDouble(self) -> float:
        """
        Read a double
        """
    def readFloat(self) -> float:
        """
        Read a float
        """
    def readInt(self) -> int:
        """
        Read an integer
        """
    def readLong(self) -> int:
        """
        Read a long
        """
    def readShort(self) -> int:
        """
        Read a short
        """
    def readString(self) -> str:
        """
        Read a string
        """
    @property
    def position(self) -> int:
        """
        Bytes read so far
        """
    @property
    def remaining(self) -> int:
        """
        Bytes left to read
        """
class MessageWriter:
    def __init__(self, size: typing.SupportsInt | typing.SupportsIndex = 0) -> None:
        ...
    def cloneData(self) -> Message:
        """
        Clone current data to message
        """
    def writeBool(self, value: bool, /) -> int:
        """
        Write a boolean
        """
    def writeChar(self, value: str, /) -> int:
        """
        Write a char
        """
    def writeDouble(self, value: typing.SupportsFloat | typing.SupportsIndex, /) -> int:
        """
        Write a double
        """
    def writeFloat(self, value: typing.SupportsFloat | typing.SupportsIndex, /) -> int:
        """
        Write a float
        """
    def writeInt(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> int:
        """
        Write an integer
        """
    def writeLong(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> int:
        """
        Write a long
        """
    def writeShort(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> int:
        """
        Write a short
        """
    def writeString(self, value: str, /) -> int:
        """
        Write a string
        """
class ConnectError(RuntimeError, ConnectionError):
    """
    The daemon could not be reached.
    
    str(error) is the library's text ("Unable to connect to socket PATH",
    "Unable to connect to host HOST", "Unable to create socket", or
    "Refusing the daemon at PATH ..." with errno EACCES for a daemon run by
    an untrusted user); address is the address tried, errno and strerror
    the system error (None when no system call failed).
    """
    def __init__(self, message, address = '', errno = 0):
        ...
    def __reduce__(self):
        ...
    def __str__(self):
        ...
def list_channels(client: Client, loop: IOLoop, timeout_ms: typing.SupportsInt | typing.SupportsIndex = 1000) -> list[dict[str, typing.Any]]:
    """
    Every channel of the daemon as a dict (name, channel id, type, subscribers), asked through client, whose loop this runs
    """
def readArray(reader: MessageReader, /) -> numpy.typing.NDArray[numpy.uint8]:
    """
    Read an array from message
    """
def readTensor(reader: MessageReader, /) -> numpy.typing.NDArray[typing.Any]:
    """
    Read a tensor from message
    """
def readTimestamp(reader: MessageReader, /) -> datetime.datetime:
    """
    Read a timestamp from message
    """
def router(address: str, verbose: bool, *, queue_bytes: typing.SupportsInt | typing.SupportsIndex = 67108864, slow_subscriber: str = 'drop', max_channels: typing.SupportsInt | typing.SupportsIndex = 100000, max_connections: typing.SupportsInt | typing.SupportsIndex = 0, max_connections_per_user: typing.SupportsInt | typing.SupportsIndex = 0, frame_timeout: typing.SupportsFloat | typing.SupportsIndex = 30.0, socket_mode: typing.SupportsInt | typing.SupportsIndex = 438, allow_users: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex] = [], allow_groups: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex] = [], stall_timeout: typing.SupportsFloat | typing.SupportsIndex = 5.0) -> None:
    """
    Run a routing daemon (blocking)
    """
def subscriber_count(client: Client, loop: IOLoop, channel: str, timeout_ms: typing.SupportsInt | typing.SupportsIndex = 1000) -> int:
    """
    The current number of subscribers of channel (0 for a channel that does not exist), asked of the daemon through client, whose loop this runs
    """
def writeArray(writer: MessageWriter, data: collections.abc.Buffer, /) -> None:
    """
    Write an array to message
    """
def writeTensor(writer: MessageWriter, array: numpy.typing.ArrayLike, /) -> None:
    """
    Write a tensor to message
    """
def writeTimestamp(writer: MessageWriter, time: datetime.datetime, /) -> None:
    """
    Write a timestamp to message
    """
__version__: str
