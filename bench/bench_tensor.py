"""Cost of writeTensor + readTensor against the floor of two plain numpy copies.

A tensor round trip copies its bytes exactly twice (numpy -> message on write,
message -> fresh tensor on read), each into newly allocated memory. The floor
is therefore two arr.copy() calls, which also allocate (and page-fault) a
fresh block each time; np.copyto into warm preallocated arrays is printed as
well, as the lower bound of memory bandwidth alone.

Each measured operation is timed on its own and the minimum over the rounds is
kept; operations are interleaved so that machine noise hits them alike.

    PYTHONPATH=build python bench/bench_tensor.py [rounds]
"""

import sys
import time

import numpy as np

import pykelvra as k

HEADER = 8 + 8 * 3 + 1  # the largest shape below has three dimensions


def best(times):
    return min(times) * 1e3


def measure(array, rounds):
    nbytes = array.nbytes
    prepared = k.MessageWriter(HEADER + nbytes)
    k.writeTensor(prepared, array)
    message = prepared.cloneData()
    warm_a = np.empty_like(array)
    warm_b = np.empty_like(array)

    runs = {name: [] for name in ("write", "write0", "read", "copy", "copyto")}
    for _ in range(rounds):
        start = time.perf_counter()
        writer = k.MessageWriter(HEADER + nbytes)
        k.writeTensor(writer, array)
        runs["write"].append(time.perf_counter() - start)
        del writer

        start = time.perf_counter()
        writer = k.MessageWriter()
        k.writeTensor(writer, array)
        runs["write0"].append(time.perf_counter() - start)
        del writer

        start = time.perf_counter()
        result = k.readTensor(k.MessageReader(message))
        runs["read"].append(time.perf_counter() - start)
        del result

        start = time.perf_counter()
        first = array.copy()
        second = first.copy()
        runs["copy"].append(time.perf_counter() - start)
        del first, second

        start = time.perf_counter()
        np.copyto(warm_a, array)
        np.copyto(warm_b, warm_a)
        runs["copyto"].append(time.perf_counter() - start)

    check = k.readTensor(k.MessageReader(message))
    assert check.dtype == array.dtype and np.array_equal(check, array)
    return {name: best(values) for name, values in runs.items()}


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    rng = np.random.default_rng(7)
    cases = [
        ("frame 1920x1080x3 uint8", rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8)),
        ("64 MiB float32", rng.random(16 * 2**20, dtype=np.float32)),
    ]
    print(f"{'case':<26}{'write':>9}{'read':>9}{'w+r':>9}{'2x copy':>9}{'2x copyto':>10}"
          f"{'ratio copy':>12}{'ratio copyto':>14}{'w0+r ratio':>12}")
    for name, array in cases:
        t = measure(array, rounds)
        total = t["write"] + t["read"]
        print(f"{name:<26}{t['write']:>8.2f}m{t['read']:>8.2f}m{total:>8.2f}m{t['copy']:>8.2f}m"
              f"{t['copyto']:>9.2f}m{total / t['copy']:>11.2f}x{total / t['copyto']:>13.2f}x"
              f"{(t['write0'] + t['read']) / t['copy']:>11.2f}x")
    print("times are best-of-rounds in ms; ratio copy = (write + read) / two arr.copy() "
          "(target <= 1.3); w0 = writer created with size 0")


if __name__ == "__main__":
    main()
