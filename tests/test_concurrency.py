"""Calls from many Python threads at once: each call has its own workers and
scratch, so concurrent calls on shared read-only inputs give exactly the serial
results."""

from __future__ import annotations

import threading

import numpy as np
import velto_native as vn
from bits import assert_same_bits

THREADS = 8
CALLS_PER_THREAD = 40


def test_mixed_concurrent_calls_match_serial_results(rng):
    movie32 = rng.standard_normal((24, 17, 64)).astype(np.float32)
    movie32[3, 4, 5] = np.nan
    movie64 = movie32.astype(np.float64)
    trace = np.cumsum(rng.standard_normal(3000)) * 0.1
    for shared in (movie32, movie64, trace):
        shared.setflags(write=False)

    calls = [
        lambda: vn.local_correlation(movie32),
        lambda: vn.half_sample_mode(movie32),
        lambda: vn.ljung_box_q_statistic(movie64, 0, 10),
        lambda: vn.ljung_box_q_statistic(movie64, -1, 3),
        lambda: vn.local_correlation(movie64[:, ::-1]),  # converted copy per call
        lambda: np.concatenate(vn.oasis_ar1(trace, 0.95, 0.1, 0.05)),
    ]
    serial = [call() for call in calls]

    barrier = threading.Barrier(THREADS)
    results: list[tuple[int, int, np.ndarray]] = []
    errors: list[BaseException] = []

    def worker(seed: int) -> None:
        order = np.random.default_rng(seed).integers(0, len(calls), CALLS_PER_THREAD)
        try:
            barrier.wait()
            # Compared on the test's thread once all calls are done.
            results.extend((seed, int(k), calls[k]()) for k in order)
        except BaseException as error:  # reported below, on the test's thread
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors
    assert len(results) == THREADS * CALLS_PER_THREAD
    for seed, k, result in results:
        assert_same_bits(result, serial[k], f"thread {seed}, call {k}")
