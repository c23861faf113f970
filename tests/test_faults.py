"""Fault injection, in child interpreters with the preload: threads that cannot
start, and every allocation of a call made to fail in turn. Each fault must give
the right Python exception, leave no thread running, leak nothing, and leave
the next call in the same interpreter correct."""

from __future__ import annotations

import pytest
from support import run_python

# Child-side helpers: the functions under test with their arguments, the live
# thread count, and the process's allocation footprint (malloc'd bytes in every
# arena plus the interpreter's small-object blocks).
HELPERS = """
import sys
from velto_native import _velto_native as native
movie32 = np.random.default_rng(6).standard_normal((8, 40, 5)).astype(np.float32)
movie32[1, 2, 3] = np.nan
movie64 = movie32.astype(np.float64)
trace = np.random.default_rng(7).standard_normal(3000)
CALLS = {
    "local_correlation": lambda: native.local_correlation(movie32),
    "half_sample_mode": lambda: native.half_sample_mode(movie32),
    "ljung_box_q_statistic": lambda: native.ljung_box_q_statistic(movie64, 0, 3),
    "oasis_ar1": lambda: native.oasis_ar1(trace, 0.9, 0.1, 0.05),
}

def tasks():
    return len(os.listdir("/proc/self/task"))

# Whether the thread count is back at `baseline`. A joined thread can stay
# listed for a moment while the kernel reaps it; one still running never goes.
def settled(baseline):
    import time
    for _ in range(400):
        if tasks() == baseline:
            return True
        time.sleep(0.005)
    return False

class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
        "uordblks", "fordblks", "keepcost")]

libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2

def footprint():
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd, sys.getallocatedblocks()

def same(a, b):
    a = a if isinstance(a, tuple) else (a,)
    b = b if isinstance(b, tuple) else (b,)
    return all(np.array_equal(x.view(np.uint8), y.view(np.uint8)) for x, y in zip(a, b))

def check_no_leak(scenario, repeats=200, calls=1):
    for _ in range(20):
        scenario()  # warm-up: caches, free lists, interned strings
    bytes0, blocks0 = footprint()
    for _ in range(repeats):
        scenario()
    bytes1, blocks1 = footprint()
    # The allocator's own bookkeeping (per-thread caches) moves by a few bytes per
    # call; a leak of the smallest record a call allocates (a worker's thread
    # state, 48 bytes) or of any Python object would exceed these bounds.
    grown, more_blocks = bytes1 - bytes0, blocks1 - blocks0
    # The interpreter's small blocks settle more slowly (free lists, such as its
    # spare MemoryError objects, fill up over the first failures).
    ok = grown < 24 * repeats * calls and more_blocks < max(20, repeats * calls // 4)
    print("leak", ok, grown, more_blocks)

fi.velto_fi_traced_size.restype = ctypes.c_size_t
fi.velto_fi_fail_allocations.argtypes = [ctypes.c_size_t, ctypes.c_int]
fi.velto_fi_fail_nth_allocation.argtypes = [ctypes.c_long]
fi.velto_fi_nth_allocation_pending.restype = ctypes.c_long
"""

FUNCTIONS = [
    "local_correlation",
    "half_sample_mode",
    "ljung_box_q_statistic",
    "oasis_ar1",
]
MOVIE_FUNCTIONS = FUNCTIONS[:3]


def _lines(out: str) -> list[str]:
    return [line for line in out.split("\n") if line]


@pytest.mark.parametrize("name", MOVIE_FUNCTIONS)
def test_thread_that_cannot_start(preload, name):
    out = run_python(
        HELPERS
        + f"""
call = CALLS[{name!r}]
fi.velto_fi_set_nprocs(8)
expected = call()
baseline = tasks()
for successes in (0, 3, 7):  # the first, a middle and the last of 8 workers
    fi.velto_fi_fail_thread_after(successes)
    try:
        call()
        print("no error")
    except RuntimeError:
        print("RuntimeError", settled(baseline))
    print("next call correct", same(call(), expected))

def failing():
    fi.velto_fi_fail_thread_after(5)
    try:
        call()
    except RuntimeError:
        pass
check_no_leak(failing)
print("threads", settled(baseline))
""",
        preload,
    )
    lines = _lines(out)
    assert lines[:6] == ["RuntimeError True", "next call correct True"] * 3
    assert lines[6].startswith("leak True"), lines[6]
    assert lines[7] == "threads True"


@pytest.mark.parametrize("name", MOVIE_FUNCTIONS)
def test_worker_scratch_that_cannot_be_allocated(preload, name):
    # T = 100,000: every kernel's scratch holds at least T floats, far above any
    # other allocation of the call (neither movie needs a converted copy).
    out = run_python(
        HELPERS
        + f"""
movie32 = np.random.default_rng(7).standard_normal((6, 4, 100_000)).astype(np.float32)
movie64 = movie32.astype(np.float64)
call = CALLS[{name!r}]
fi.velto_fi_set_nprocs(3)
expected = call()
baseline = tasks()
for failures in (1, 3):  # one worker, or every worker, without scratch
    fi.velto_fi_fail_allocations(100_000 * 4, failures)
    try:
        call()
        print("no error")
    except MemoryError:
        print("MemoryError", fi.velto_fi_allocation_failures_left(), settled(baseline))
    fi.velto_fi_fail_allocations(0, 0)
    print("next call correct", same(call(), expected))

def failing():
    fi.velto_fi_fail_allocations(100_000 * 4, 1)
    try:
        call()
    except MemoryError:
        pass
    fi.velto_fi_fail_allocations(0, 0)
check_no_leak(failing, repeats=50)
""",
        preload,
    )
    lines = _lines(out)
    assert lines[:4] == ["MemoryError 0 True", "next call correct True"] * 2
    assert lines[4].startswith("leak True"), lines[4]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_every_allocation_on_the_calling_thread_can_fail(preload, name):
    """Records the allocations one call makes on the calling thread (argument
    handling, the result arrays, the band plan, the worker list and each worker's
    thread state, or the pool stack), then fails each of them in turn."""
    out = run_python(
        HELPERS
        + f"""
call = CALLS[{name!r}]
fi.velto_fi_set_nprocs(4)
expected = call()
baseline = tasks()
fi.velto_fi_trace_allocations(1)
call()
fi.velto_fi_trace_allocations(0)
count = fi.velto_fi_traced_count()
print("allocations", count, [fi.velto_fi_traced_size(k) for k in range(count)])

outcomes = []
def fail_each(record=False):
    for k in range(count):
        fi.velto_fi_fail_nth_allocation(k)
        try:
            result = call()
            outcome = "correct" if same(result, expected) else "WRONG"
        except MemoryError:
            outcome = "MemoryError"
        except BaseException as error:
            outcome = type(error).__name__
        fi.velto_fi_fail_nth_allocation(-1)
        if record:
            outcomes.append(outcome)
        assert settled(baseline)
        assert same(call(), expected)
fail_each(record=True)
print("outcomes", sorted(set(outcomes)), outcomes.count("MemoryError"))
check_no_leak(fail_each, repeats=10, calls=2 * count)
""",
        preload,
    )
    lines = _lines(out)
    count = int(lines[0].split()[1])
    assert count >= 3, lines[0]
    # Every fault is a MemoryError, except where the allocator's caller copes
    # with it and still returns the right result; never another exception.
    outcomes = lines[1]
    assert outcomes.startswith("outcomes ['MemoryError']") or outcomes.startswith(
        "outcomes ['MemoryError', 'correct']"
    ), out
    assert lines[2].startswith("leak True"), lines[2]
