"""The row-parallel driver: band planning, thread-count independence, faults."""

import numpy as np
import pytest
import velto_native as vn
from support import run_python

testing = pytest.importorskip("velto_native._velto_testing")

PLANS = {
    "1000/12": (1000, 12, [(k * 84, k * 84 + 84) for k in range(11)] + [(924, 1000)]),
    "9/8": (9, 8, [(0, 2), (2, 4), (4, 6), (6, 8), (8, 9)]),
    "5/4": (5, 4, [(0, 2), (2, 4), (4, 5)]),
    "3/16": (3, 16, [(0, 1), (1, 2), (2, 3)]),
    "7/0": (7, 0, [(0, 7)]),
    "empty": (0, 4, []),
    "64-bit": (2**33 + 1, 2, [(0, 2**32 + 1), (2**32 + 1, 2**33 + 1)]),
}


@pytest.mark.parametrize("height, threads, bands", PLANS.values(), ids=PLANS.keys())
def test_band_plan(height, threads, bands):
    assert testing.plan_row_bands(height, threads) == bands


def test_empty_extents_give_empty_images():
    assert vn.local_correlation(np.zeros((0, 5, 3), np.float32)).shape == (0, 5)
    assert vn.local_correlation(np.zeros((4, 0, 3), np.float32)).shape == (4, 0)


def test_images_are_identical_for_any_thread_count(preload):
    out = run_python(
        """
        movie = np.random.default_rng(5).standard_normal((9, 13, 64)).astype(np.float32)
        movie[4, 6, 10] = np.nan
        fi.velto_fi_set_nprocs(1)
        reference = vn.local_correlation(movie)
        for n in (1, 2, 3, 8, 64, 0):
            fi.velto_fi_set_nprocs(n)
            before = fi.velto_fi_thread_starts()
            image = vn.local_correlation(movie)
            started = fi.velto_fi_thread_starts() - before
            print(n, started, np.array_equal(image.view(np.uint32), reference.view(np.uint32)))
        """,
        preload,
    )
    # With 9 rows: 8 threads give bands of 2 rows (5 workers); 64 give one per row.
    assert out.split("\n")[:-1] == [
        "1 1 True",
        "2 2 True",
        "3 3 True",
        "8 5 True",
        "64 9 True",
        "0 1 True",
    ]


def test_thread_start_failures_join_every_worker_and_recover(preload):
    out = run_python(
        """
        import os
        def tasks():
            return len(os.listdir("/proc/self/task"))
        movie = np.random.default_rng(6).standard_normal((16, 8, 5000)).astype(np.float32)
        fi.velto_fi_set_nprocs(8)
        expected = vn.local_correlation(movie)
        baseline = tasks()
        for successes in (0, 1, 4, 7):  # the first, a middle and the last worker fail
            fi.velto_fi_fail_thread_after(successes)
            try:
                vn.local_correlation(movie)
                print("no error")
            except RuntimeError as e:
                print(type(e).__name__, tasks() == baseline)
            again = vn.local_correlation(movie)
            print(np.array_equal(again.view(np.uint32), expected.view(np.uint32)))
        """,
        preload,
    )
    assert out.split("\n")[:-1] == ["RuntimeError True", "True"] * 4


def test_scratch_that_cannot_be_allocated_raises_memory_error(preload):
    out = run_python(
        """
        movie = np.random.default_rng(7).standard_normal((6, 4, 100_000)).astype(np.float32)
        fi.velto_fi_set_nprocs(3)
        expected = vn.local_correlation(movie)
        for failures in (1, 3):  # one worker, or every worker, without scratch
            fi.velto_fi_fail_allocations(100_000 * 8, failures)
            try:
                vn.local_correlation(movie)
                print("no error")
            except MemoryError:
                print("MemoryError", fi.velto_fi_allocation_failures_left())
            fi.velto_fi_fail_allocations(0, 0)
            again = vn.local_correlation(movie)
            print(np.array_equal(again.view(np.uint32), expected.view(np.uint32)))
        """,
        preload,
    )
    assert out.split("\n")[:-1] == ["MemoryError 0", "True", "MemoryError 0", "True"]


@pytest.mark.skipif(
    not __import__("os").environ.get("VELTO_BIG_TESTS"),
    reason="needs about 9 GB of memory; set VELTO_BIG_TESTS=1 to run",
)
def test_image_of_more_than_2_31_pixels():
    # T = 0 keeps the movie empty; the image indices still pass 2^31, where a
    # 32-bit index would wrap and write before the start of the image.
    height, width = 2**16 + 1, 2**15
    image = vn.local_correlation(np.empty((height, width, 0), np.float32))
    assert image.shape == (height, width)
    assert not image[-2:].any() and not image[:2].any()
