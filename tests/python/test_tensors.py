import gc
import random
import struct
import subprocess
import sys
import textwrap
import warnings

import pytest

np = pytest.importorskip("numpy")
import pykelvra as k  # noqa: E402

TYPE_CODES = [
    (np.uint8, 1),
    (np.uint16, 2),
    (np.uint32, 3),
    (np.int8, 4),
    (np.int16, 5),
    (np.int32, 6),
    (np.float32, 10),
    (np.float64, 11),
]


def message_bytes(message):
    reader = k.MessageReader(message)
    return bytes(ord(reader.readChar()) for _ in range(message.size()))


def tensor_header(shape, code):
    return struct.pack(f"<Q{len(shape)}QB", len(shape), *shape, code)


def reader_over(data):
    return k.MessageReader(k.BufferedMessage(data))


def write_tensor(array):
    writer = k.MessageWriter()
    k.writeTensor(writer, array)
    return writer.cloneData()


def test_tensor_serialised_form():
    values = np.arange(6, dtype=np.float32).reshape(2, 3)
    expected = struct.pack("<QQQB6f", 2, 2, 3, 10, *range(6))
    message = write_tensor(values)
    assert message.size() == 49
    assert message_bytes(message) == expected


def test_array_serialised_form():
    writer = k.MessageWriter()
    k.writeArray(writer, b"xyz")
    assert message_bytes(writer.cloneData()) == struct.pack("<Q", 3) + b"xyz"


@pytest.mark.parametrize("dtype, code", TYPE_CODES)
def test_tensor_round_trip_for_every_type(dtype, code):
    info = np.iinfo(dtype) if np.issubdtype(dtype, np.integer) else np.finfo(dtype)
    values = np.array([[info.min, 0, 1], [2, 3, info.max]], dtype=dtype)
    message = write_tensor(values)
    assert message_bytes(message) == tensor_header((2, 3), code) + values.tobytes()
    result = k.readTensor(k.MessageReader(message))
    assert result.dtype == dtype and result.shape == (2, 3)
    np.testing.assert_array_equal(result, values)


@pytest.mark.parametrize(
    "shape", [(0,), (0, 3), (4, 0, 2), (1,), (1, 1, 1, 1), (3, 1, 2), (2,) * 10]
)
def test_tensor_shapes_and_the_value_that_follows(shape):
    values = np.arange(int(np.prod(shape)), dtype=np.int16).reshape(shape)
    writer = k.MessageWriter()
    k.writeTensor(writer, values)
    writer.writeInt(0x5EED)
    reader = k.MessageReader(writer.cloneData())
    result = k.readTensor(reader)
    assert result.shape == shape and result.dtype == np.int16
    np.testing.assert_array_equal(result, values)
    assert reader.readInt() == 0x5EED


def test_dimension_count_uses_only_the_lowest_byte():
    data = struct.pack("<QQB", 0x0100 + 1, 2, 1) + b"\x07\x09"
    np.testing.assert_array_equal(k.readTensor(reader_over(data)), [7, 9])


@pytest.mark.parametrize(
    "value",
    [
        np.zeros(3, dtype=np.bool_),
        np.zeros(3, dtype=np.int64),
        np.zeros(3, dtype=np.uint64),
        np.zeros(3, dtype=np.float16),
        np.zeros(3, dtype=np.complex64),
        np.zeros(3, dtype=">u2"),
        np.zeros(3, dtype=">f8"),
        np.zeros(3, dtype=[("a", "<i4")]),
        np.array(["a", "b"]),
        [1, 2, 3],  # numpy's default integer is int64
        {"not": "an array"},
        np.arange(6, dtype=np.float32).reshape(2, 3).T,
        np.arange(12, dtype=np.uint8).reshape(3, 4)[:, ::2],
        np.arange(12, dtype=np.uint8).reshape(3, 4)[:, :1],
        np.asfortranarray(np.zeros((2, 3), dtype=np.int32)),
    ],
    ids=lambda v: f"{type(v).__name__}:{getattr(v, 'dtype', '')}:{getattr(v, 'strides', '')}",
)
def test_write_tensor_refuses_unsupported_or_strided_arrays(value):
    writer = k.MessageWriter()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        k.writeTensor(writer, value)
    assert writer.cloneData().size() == 0


@pytest.mark.parametrize("value", [np.float32(1.5), np.array(3, dtype=np.int32), 2.5])
def test_write_tensor_refuses_zero_dimensional_arrays_clearly(value):
    writer = k.MessageWriter()
    with pytest.raises(TypeError, match="at least one dimension"):
        k.writeTensor(writer, value)
    assert writer.cloneData().size() == 0


@pytest.mark.parametrize(
    "value, expected",
    [
        ([1.5, 2.5], np.array([1.5, 2.5])),
        ([[1.0], [2.0]], np.array([[1.0], [2.0]])),
        (np.arange(12, dtype=np.int32).reshape(3, 4)[1:], np.arange(4, 12, dtype=np.int32).reshape(2, 4)),
        (np.arange(12, dtype=np.int32).reshape(3, 4)[1], np.arange(4, 8, dtype=np.int32)),
        (np.arange(3, dtype=np.uint16)[:, None], np.arange(3, dtype=np.uint16).reshape(3, 1)),
        (np.arange(3, dtype=np.float32).reshape(1, 3)[:, None, :], np.arange(3, dtype=np.float32).reshape(1, 1, 3)),
        (np.frombuffer(b"\x01\x02\x03", dtype=np.uint8), np.array([1, 2, 3], dtype=np.uint8)),
        (np.ma.masked_array([1.0, 2.0], mask=[0, 1]), np.array([1.0, 2.0])),
        (np.asfortranarray(np.arange(6.0).reshape(2, 3)).T, np.arange(6.0).reshape(2, 3).T),
    ],
    ids=["float-list", "nested-list", "row-slice", "row", "newaxis", "inner-newaxis",
         "readonly-frombuffer", "subclass", "fortran-transposed"],
)
def test_write_tensor_accepts_contiguous_views_and_array_likes(value, expected):
    result = k.readTensor(k.MessageReader(write_tensor(value)))
    assert result.dtype == expected.dtype and result.shape == expected.shape
    np.testing.assert_array_equal(result, expected)


def test_read_tensor_is_a_writeable_view_that_outlives_reader_and_message():
    reader = k.MessageReader(write_tensor(np.arange(4, dtype=np.uint32)))
    result = k.readTensor(reader)
    del reader
    gc.collect()
    assert type(result.base).__name__ == "PyCapsule"
    assert not result.flags.owndata and result.flags.writeable and result.flags.c_contiguous
    view = result[1:3]
    del result
    gc.collect()
    view[:] = [20, 30]
    np.testing.assert_array_equal(view, [20, 30])
    np.testing.assert_array_equal(view.base, [0, 20, 30, 3])


def test_read_tensor_result_written_back_carries_edits():
    result = k.readTensor(k.MessageReader(write_tensor(np.zeros((2, 2), dtype=np.int8))))
    result[1, 1] = -1
    again = k.readTensor(k.MessageReader(write_tensor(result)))
    np.testing.assert_array_equal(again, [[0, 0], [0, -1]])
    assert not np.shares_memory(again, result)


def test_read_tensor_result_reshaped_or_retyped_in_place_is_written_as_it_is_now():
    # A capsule-backed array can change shape or dtype in place, keeping the
    # tensor's memory but not its meaning; it must not be written as the old tensor.
    result = k.readTensor(k.MessageReader(write_tensor(np.arange(6, dtype=np.float32).reshape(2, 3))))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # numpy 2.5 deprecates both
        result.shape = (3, 2)
        assert k.readTensor(k.MessageReader(write_tensor(result))).shape == (3, 2)
        result.dtype = np.uint8
    message = write_tensor(result)
    assert message_bytes(message) == tensor_header((3, 8), 1) + np.arange(6, dtype=np.float32).tobytes()


def test_write_tensor_releases_the_array_it_wrapped():
    values = np.arange(10, dtype=np.float64)
    before = sys.getrefcount(values)
    for _ in range(5):
        write_tensor(values)
        write_tensor(values[2:])
    assert sys.getrefcount(values) == before


def test_tensor_memory_is_freed_with_the_last_view():
    result = k.readTensor(k.MessageReader(write_tensor(np.ones(3))))
    capsule = result.base
    before = sys.getrefcount(capsule)
    view = result[::2]
    assert view.base is result
    del view
    assert sys.getrefcount(capsule) == before


HOSTILE_TENSORS = [
    # data, error text
    (tensor_header((1,) * 65, 1) + b"\x00", "65 dimensions"),
    (tensor_header((), 1), "no dimensions"),
    (tensor_header((2**32, 2**32, 2), 1), "too large"),
    (tensor_header((2**62, 4), 11), "too large"),
    (tensor_header((0, 2**63), 1), "too large"),
    (tensor_header((2**64 - 1,), 1), "too large"),
    (tensor_header((3,), 7), "^Unsupported data type$"),
    (tensor_header((3,), 0), "^Unsupported data type$"),
    (tensor_header((3,), 12), "^Unsupported data type$"),
    (tensor_header((2**50,), 1) + b"abc", "^End of buffer$"),
    (tensor_header((2, 3), 10) + bytes(23), "^End of buffer$"),
    (struct.pack("<QQ", 2, 5), "^End of buffer$"),
    (b"\x01\x00\x00", "^End of buffer$"),
]


@pytest.mark.parametrize("data, text", HOSTILE_TENSORS)
def test_read_tensor_refuses_hostile_headers_before_allocating(data, text):
    with pytest.raises(RuntimeError, match=text):
        k.readTensor(reader_over(data))


def test_unsupported_type_consumes_the_header():
    reader = reader_over(tensor_header((1,), 9) + b"\x2a\x00")
    with pytest.raises(RuntimeError, match="^Unsupported data type$"):
        k.readTensor(reader)
    assert reader.readShort() == 42


def test_maximum_dimension_count_is_accepted():
    shape = (1,) * 64
    result = k.readTensor(reader_over(tensor_header(shape, 4) + b"\x05"))
    assert result.shape == shape and result.item() == 5


@pytest.mark.parametrize(
    "source, expected",
    [
        (b"abc", b"abc"),
        (b"", b""),
        (bytearray(b"\x00\xff"), b"\x00\xff"),
        (memoryview(b"0123456789")[::3], b"0369"),
        (np.arange(5, dtype=np.uint8), bytes(range(5))),
        (np.arange(10, dtype=np.uint8)[::2], bytes(range(0, 10, 2))),
        (np.array([1, 2], dtype=np.uint16), b"\x01\x00\x02\x00"),
    ],
    ids=["bytes", "empty", "bytearray", "strided-memoryview", "uint8", "strided-uint8", "uint16"],
)
def test_array_round_trip(source, expected):
    writer = k.MessageWriter()
    k.writeArray(writer, source)
    writer.writeShort(-7)
    message = writer.cloneData()
    assert message_bytes(message)[: 8 + len(expected)] == struct.pack("<Q", len(expected)) + expected
    reader = k.MessageReader(message)
    result = k.readArray(reader)
    assert result.dtype == np.uint8 and result.ndim == 1
    assert result.tobytes() == expected
    assert reader.readShort() == -7


def test_read_array_is_a_view_that_can_be_written_back():
    reader = k.MessageReader(k.BufferedMessage(struct.pack("<Q", 4) + b"wxyz"))
    result = k.readArray(reader)
    del reader
    gc.collect()
    assert not result.flags.owndata and result.flags.writeable
    assert type(result.base).__name__ == "PyCapsule"
    result[0] = ord("W")
    writer = k.MessageWriter()
    k.writeArray(writer, result)
    assert k.readArray(k.MessageReader(writer.cloneData())).tobytes() == b"Wxyz"


@pytest.mark.parametrize("value", ["text", 5, None, [1, 2]])
def test_write_array_refuses_non_bytes_like(value):
    writer = k.MessageWriter()
    with pytest.raises(TypeError):
        k.writeArray(writer, value)
    assert writer.cloneData().size() == 0


def test_write_array_refuses_what_read_array_could_not_read_back():
    # 2 GiB of zero strides: a real length without the memory behind it.
    huge = np.lib.stride_tricks.as_strided(np.zeros(1, dtype=np.uint8), shape=(2**31,), strides=(0,))
    writer = k.MessageWriter()
    with pytest.raises(ValueError, match="too large"):
        k.writeArray(writer, huge)
    assert writer.cloneData().size() == 0


@pytest.mark.parametrize(
    "data, text",
    [
        (struct.pack("<Q", 2**32 + 3) + b"abc", "exceeds"),  # would read as 3 bytes if truncated
        (struct.pack("<Q", 2**31) + b"abc", "exceeds"),
        (struct.pack("<Q", 2**64 - 1), "exceeds"),
        (struct.pack("<Q", 2**31 - 1) + b"abc", "^End of buffer$"),
        (struct.pack("<Q", 4) + b"abc", "^End of buffer$"),
        (b"\x03\x00", "^End of buffer$"),
    ],
)
def test_read_array_refuses_bad_lengths(data, text):
    with pytest.raises(RuntimeError, match=text):
        k.readArray(reader_over(data))


def test_declared_sizes_do_not_allocate_under_an_address_space_limit():
    # With the address space capped, allocating for a 2 GiB header would
    # fail with MemoryError instead of the expected "End of buffer".
    script = textwrap.dedent(
        """
        import resource, struct
        import numpy, pykelvra as k
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                used = int(line.split()[1]) * 1024
        limit = used + 512 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        cases = [(k.readArray, struct.pack("<Q", 2**31 - 1)),
                 (k.readTensor, struct.pack("<QQB", 1, 2**31, 1)),
                 (k.readTensor, struct.pack("<QQQB", 2, 2**20, 2**20, 11))]
        for function, data in cases:
            try:
                function(k.MessageReader(k.BufferedMessage(data + bytes(16))))
            except RuntimeError as error:
                assert str(error) == "End of buffer", error
            else:
                raise AssertionError("no error")
        print("ok")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "ok", done.stderr


ALLOWED_RUNTIME = (
    "End of buffer",
    "Unsupported data type",
    "Tensor has no dimensions",
    "numpy allows at most",
    "Tensor shape is too large",
    "exceeds the supported maximum",
)


def valid_samples():
    writer = k.MessageWriter()
    k.writeTensor(writer, np.arange(6, dtype=np.int16).reshape(3, 2))
    k.writeArray(writer, b"payload")
    writer.writeString("h\u00e9llo")
    writer.writeLong(-3)
    return message_bytes(writer.cloneData())


def test_readers_fail_cleanly_on_random_and_truncated_input():
    rng = random.Random(20240517)
    valid = valid_samples()
    inputs = [valid[:cut] for cut in range(len(valid))]
    for _ in range(300):
        mutated = bytearray(valid)
        for _ in range(rng.randint(1, 4)):
            mutated[rng.randrange(len(mutated))] = rng.randrange(256)
        inputs.append(bytes(mutated))
    inputs += [rng.randbytes(rng.randrange(80)) for _ in range(600)]
    readers = [
        k.readTensor, k.readArray, k.readTimestamp,
        k.MessageReader.readString, k.MessageReader.readChar, k.MessageReader.readShort,
        k.MessageReader.readInt, k.MessageReader.readLong, k.MessageReader.readBool,
        k.MessageReader.readFloat, k.MessageReader.readDouble,
    ]
    seen = set()
    for data in inputs:
        reader = reader_over(data)
        for _ in range(len(data) + 1):
            read = rng.choice(readers)
            try:
                read(reader)
            except RuntimeError as error:
                assert str(error).startswith(ALLOWED_RUNTIME) or any(t in str(error) for t in ALLOWED_RUNTIME), error
                seen.add(str(error).split(":")[0][:24])
                if str(error) == "End of buffer":
                    break
            except UnicodeDecodeError:
                seen.add("UnicodeDecodeError")
            except OverflowError as error:
                assert read is k.readTimestamp and "Timestamp out of range" in str(error)
            except ValueError as error:
                assert read is k.MessageReader.readString and "negative" in str(error)
                seen.add("negative")
    # The corpus must actually reach the interesting failures.
    assert {"End of buffer", "Unsupported data type", "UnicodeDecodeError"} <= seen
