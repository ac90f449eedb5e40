import datetime
import struct
import time

import pytest

import pykelvra as k


def message_bytes(message):
    """Every byte of a message, read back one char at a time."""
    reader = k.MessageReader(message)
    return bytes(ord(reader.readChar()) for _ in range(message.size()))


def written(*calls):
    writer = k.MessageWriter()
    for name, value in calls:
        getattr(writer, name)(value)
    return writer.cloneData()


PRIMITIVES = [
    # write method, read method, value, exact encoding
    ("writeShort", "readShort", -2, struct.pack("<h", -2)),
    ("writeShort", "readShort", 32767, struct.pack("<h", 32767)),
    ("writeShort", "readShort", -32768, struct.pack("<h", -32768)),
    ("writeInt", "readInt", 1, b"\x01\x00\x00\x00"),
    ("writeInt", "readInt", -(2**31), struct.pack("<i", -(2**31))),
    ("writeLong", "readLong", 2**63 - 1, struct.pack("<q", 2**63 - 1)),
    ("writeLong", "readLong", -(2**63), struct.pack("<q", -(2**63))),
    ("writeBool", "readBool", True, b"\x01"),
    ("writeBool", "readBool", False, b"\x00"),
    ("writeChar", "readChar", "A", b"A"),
    ("writeChar", "readChar", "\x00", b"\x00"),
    ("writeChar", "readChar", "\u00e9", b"\xe9"),
    ("writeChar", "readChar", "\u00ff", b"\xff"),
    ("writeFloat", "readFloat", 1.5, struct.pack("<f", 1.5)),
    ("writeDouble", "readDouble", -0.1, struct.pack("<d", -0.1)),
    ("writeString", "readString", "abc", b"\x03\x00\x00\x00abc"),
    ("writeString", "readString", "", b"\x00\x00\x00\x00"),
    ("writeString", "readString", "h\u00e9\u20ac", struct.pack("<i", 6) + "h\u00e9\u20ac".encode()),
]


@pytest.mark.parametrize("write, read, value, encoding", PRIMITIVES)
def test_primitive_encoding_and_round_trip(write, read, value, encoding):
    writer = k.MessageWriter()
    assert getattr(writer, write)(value) == len(encoding)
    message = writer.cloneData()
    assert message_bytes(message) == encoding
    reader = k.MessageReader(message)
    assert getattr(reader, read)() == value
    with pytest.raises(RuntimeError, match="^End of buffer$"):
        getattr(reader, read)()


def test_mixed_values_read_back_in_order_then_end_of_buffer():
    writer = k.MessageWriter()
    writer.writeInt(5)
    writer.writeString("hi")
    reader = k.MessageReader(writer.cloneData())
    assert reader.readInt() == 5
    assert reader.readString() == "hi"
    with pytest.raises(RuntimeError, match="^End of buffer$"):
        reader.readInt()


def test_clone_is_buffered_message_with_both_bases_and_a_frozen_copy():
    writer = k.MessageWriter(size=2)
    writer.writeLong(7)
    clone = writer.cloneData()
    writer.writeInt(9)
    assert type(clone) is k.BufferedMessage
    assert isinstance(clone, k.Message) and isinstance(clone, k.MemoryBuffer)
    assert clone.size() == 8
    assert writer.cloneData().size() == 12
    assert message_bytes(clone) == struct.pack("<q", 7)


def test_reader_keeps_its_message_alive():
    writer = k.MessageWriter()
    writer.writeString("kept")
    reader = k.MessageReader(writer.cloneData())
    del writer
    assert reader.readString() == "kept"


def test_read_bool_treats_any_nonzero_byte_as_true():
    reader = k.MessageReader(k.BufferedMessage(b"\x02\x00"))
    assert reader.readBool() is True
    assert reader.readBool() is False


def test_read_char_maps_each_byte_to_its_code_point():
    message = k.BufferedMessage(bytes(range(256)))
    reader = k.MessageReader(message)
    assert [ord(reader.readChar()) for _ in range(256)] == list(range(256))


@pytest.mark.parametrize(
    "data, error, match",
    [
        (b"\xff\xfe", UnicodeDecodeError, "utf-8"),
        (b"\xc3", UnicodeDecodeError, "utf-8"),
        (b"\xed\xa0\x80", UnicodeDecodeError, "utf-8"),  # encoded surrogate
    ],
)
def test_read_string_rejects_invalid_utf8(data, error, match):
    message = k.BufferedMessage(struct.pack("<i", len(data)) + data)
    with pytest.raises(error, match=match):
        k.MessageReader(message).readString()


@pytest.mark.parametrize(
    "data, error, match",
    [
        (b"\xff\xff\xff\xff", ValueError, "negative"),  # std::length_error
        (b"\x05\x00\x00\x00ab", RuntimeError, "^End of buffer$"),
        (b"\x00\x00\x00", RuntimeError, "^End of buffer$"),
    ],
)
def test_read_string_rejects_bad_length_prefix(data, error, match):
    with pytest.raises(error, match=match):
        k.MessageReader(k.BufferedMessage(data)).readString()


def test_failed_read_leaves_position_unchanged():
    reader = k.MessageReader(k.BufferedMessage(b"\x01\x00\x00\x00\x02\x00"))
    assert reader.readInt() == 1
    with pytest.raises(RuntimeError, match="^End of buffer$"):
        reader.readInt()
    assert reader.readShort() == 2


@pytest.mark.parametrize("value", ["", "ab", "\u20ac", "\U0001f600", None])
def test_write_char_rejects_anything_but_one_latin1_character(value):
    writer = k.MessageWriter()
    with pytest.raises(ValueError):
        writer.writeChar(value)
    assert writer.cloneData().size() == 0


@pytest.mark.parametrize(
    "method, value",
    [
        ("writeShort", 40000),
        ("writeShort", -32769),
        ("writeInt", 2**31),
        ("writeInt", -(2**31) - 1),
        ("writeLong", 2**63),
        ("writeInt", 1.0),
        ("writeString", 5),
        ("writeDouble", "1.0"),
    ],
)
def test_write_rejects_values_outside_the_parameter_type(method, value):
    writer = k.MessageWriter()
    with pytest.raises(TypeError):
        getattr(writer, method)(value)
    assert writer.cloneData().size() == 0


def test_writer_size_is_only_initial_capacity():
    writer = k.MessageWriter(size=1)
    for i in range(100):
        writer.writeLong(i)
    reader = k.MessageReader(writer.cloneData())
    assert [reader.readLong() for _ in range(100)] == list(range(100))
    with pytest.raises(TypeError):
        k.MessageWriter(size=-1)


@pytest.mark.parametrize(
    "source",
    [
        b"\x01\x02\x03\x04",
        bytearray(b"\x01\x02\x03\x04"),
        memoryview(b"\x00\x01\x00\x02\x00\x03\x00\x04")[1::2],
        memoryview(struct.pack("<2h", 0x0201, 0x0403)).cast("B").cast("h"),
    ],
    ids=["bytes", "bytearray", "strided-memoryview", "typed-memoryview"],
)
def test_buffered_message_copies_any_bytes_like_object(source):
    message = k.BufferedMessage(source)
    assert isinstance(message, k.Message)
    assert message.size() == 4
    assert message_bytes(message) == b"\x01\x02\x03\x04"


def test_buffered_message_owns_its_copy():
    source = bytearray(b"abcd")
    message = k.BufferedMessage(source)
    source[:] = b"zzzz"
    del source
    assert message_bytes(message) == b"abcd"
    assert k.BufferedMessage(b"").size() == 0


@pytest.mark.parametrize("args", [(), ("abc",), (1, 2, True), (None,)])
def test_buffered_message_refuses_anything_but_bytes_like(args):
    with pytest.raises(TypeError):
        k.BufferedMessage(*args)


def test_abstract_classes_and_missing_message_cannot_be_made():
    with pytest.raises(TypeError):
        k.Message()
    with pytest.raises(TypeError):
        k.MemoryBuffer()
    with pytest.raises(TypeError, match="not None"):
        k.MessageReader(None)
    with pytest.raises(TypeError):
        k.MessageReader(k.MessageWriter())


DOCS = [
    (k.MemoryBuffer.size, "Get message length"),
    (k.BufferedMessage.size, "Get message length"),
    (k.MessageReader.readShort, "Read a short"),
    (k.MessageReader.readInt, "Read an integer"),
    (k.MessageReader.readBool, "Read a boolean"),
    (k.MessageReader.readLong, "Read a long"),
    (k.MessageReader.readChar, "Read a char"),
    (k.MessageReader.readFloat, "Read a float"),
    (k.MessageReader.readDouble, "Read a double"),
    (k.MessageReader.readString, "Read a string"),
    (k.MessageWriter.writeShort, "Write a short"),
    (k.MessageWriter.writeInt, "Write an integer"),
    (k.MessageWriter.writeBool, "Write a boolean"),
    (k.MessageWriter.writeLong, "Write a long"),
    (k.MessageWriter.writeChar, "Write a char"),
    (k.MessageWriter.writeFloat, "Write a float"),
    (k.MessageWriter.writeDouble, "Write a double"),
    (k.MessageWriter.writeString, "Write a string"),
    (k.MessageWriter.cloneData, "Clone current data to message"),
    (k.readTimestamp, "Read a timestamp from message"),
    (k.writeTimestamp, "Write a timestamp to message"),
]


@pytest.mark.parametrize("function, doc", DOCS, ids=[d for _, d in DOCS])
def test_doc_strings(function, doc):
    assert function.__doc__.rstrip().endswith("\n" + doc)


def test_module_doc_and_class_bases():
    assert k.__doc__ == "Kelvra IPC library Python bindings"
    assert k.BufferedMessage.__bases__ == (k.Message, k.MemoryBuffer)


# Additions (properties, context managers, callables) are registered after
# the fixed methods: a client's method table must start with the fixed ones,
# in their order, whatever was added beside them.
FIXED_SURFACE = {
    "IOBase": ["__init__", "handle_input", "handle_output", "fd", "disconnect", "observe", "unobserve"],
    "IOBaseObserver": ["__init__", "on_output"],
    "IOLoop": ["__init__", "add_handler", "remove_handler", "wait"],
    "Client": ["__init__", "disconnect", "handle_input", "handle_output", "fd", "isConnected"],
    "Subscriber": ["__init__", "subscribe", "unsubscribe"],
    "Watcher": ["__init__", "watch", "unwatch"],
    "Publisher": ["__init__", "send"],
}


@pytest.mark.parametrize("name", FIXED_SURFACE)
def test_fixed_methods_come_first_in_their_order(name):
    members = [m for m in vars(getattr(k, name)) if m not in ("__doc__", "__module__", "_pybind11_conduit_v1_")]
    assert members[: len(FIXED_SURFACE[name])] == FIXED_SURFACE[name]


def test_fixed_module_names_come_first_in_their_order():
    fixed = ["IOBase", "IOLoop", "Client", "Subscriber", "Watcher", "IOBaseObserver", "Publisher",
             "MemoryBuffer", "Message", "BufferedMessage", "MessageReader", "MessageWriter",
             "readTimestamp", "writeTimestamp", "readArray", "writeArray", "readTensor", "writeTensor", "router"]
    assert [n for n in vars(k) if not n.startswith("__")][: len(fixed)] == fixed


def bound_methods():
    for class_name, cls in vars(k).items():
        if not isinstance(cls, type):
            continue
        for name, member in vars(cls).items():
            if name not in ("__init__", "__new__") and type(member).__name__ in ("instancemethod", "builtin_function_or_method"):
                yield pytest.param(getattr(cls, name), id=class_name + "." + name)


# Calling a method through its class with None for self used to hand the
# library a null object: every method must refuse it instead.
@pytest.mark.parametrize("method", list(bound_methods()))
def test_methods_refuse_none_as_self(method):
    with pytest.raises(TypeError):
        method(None)


def local_micros(moment):
    return int(time.mktime(moment.timetuple())) * 1_000_000 + moment.microsecond


@pytest.mark.parametrize(
    "moment",
    [
        datetime.datetime(2024, 2, 29, 13, 14, 15, 123456),
        datetime.datetime(1969, 12, 31, 23, 59, 59, 999999),
        datetime.datetime(1700, 6, 1, 0, 0, 0, 1),
        datetime.datetime(2261, 12, 31, 23, 59, 59, 5),
    ],
)
def test_timestamp_round_trip_and_encoding(moment):
    writer = k.MessageWriter()
    k.writeTimestamp(writer, moment)
    message = writer.cloneData()
    assert message_bytes(message) == struct.pack("<q", local_micros(moment))
    assert k.readTimestamp(k.MessageReader(message)) == moment


def test_timestamp_accepts_date_and_time():
    writer = k.MessageWriter()
    k.writeTimestamp(writer, datetime.date(2020, 1, 2))
    k.writeTimestamp(writer, datetime.time(1, 2, 3, 4))
    reader = k.MessageReader(writer.cloneData())
    assert k.readTimestamp(reader) == datetime.datetime(2020, 1, 2)
    assert k.readTimestamp(reader) == datetime.datetime(1970, 1, 1, 1, 2, 3, 4)


@pytest.mark.parametrize("micros", [2**62, -2**62, 2**63 - 1, -2**63, 1152921504606846976,
                                    -9223372036854775 + 999999])
def test_read_timestamp_refuses_counts_beyond_nanoseconds(micros):
    # These used to wrap into an unrelated date (2**62 came back as 1970),
    # and near the lower limit the datetime conversion overflowed.
    reader = k.MessageReader(k.BufferedMessage(struct.pack("<q", micros)))
    with pytest.raises(OverflowError, match="^Timestamp out of range: %d microseconds$" % micros):
        k.readTimestamp(reader)


def test_read_timestamp_at_the_edges_of_the_range():
    for micros in (9223372036854775, -9223372036854775 + 1000000):
        reader = k.MessageReader(k.BufferedMessage(struct.pack("<q", micros)))
        expected = datetime.datetime.fromtimestamp(0) + datetime.timedelta(microseconds=micros)
        assert k.readTimestamp(reader) == expected


def test_read_timestamp_of_raw_microseconds():
    reader = k.MessageReader(k.BufferedMessage(struct.pack("<q", 5)))
    assert k.readTimestamp(reader) == datetime.datetime.fromtimestamp(0) + datetime.timedelta(microseconds=5)


@pytest.mark.parametrize(
    "value, error",
    [
        # Years whose nanosecond count would wrap around 64 bits.
        (datetime.datetime(1, 1, 1), OverflowError),
        (datetime.datetime(9999, 12, 31), OverflowError),
        (datetime.date(1600, 1, 1), OverflowError),
        ("2020-01-01", TypeError),
        (1234567890, TypeError),
    ],
)
def test_write_timestamp_refuses_what_it_cannot_encode(value, error):
    writer = k.MessageWriter()
    with pytest.raises(error):
        k.writeTimestamp(writer, value)
    assert writer.cloneData().size() == 0
