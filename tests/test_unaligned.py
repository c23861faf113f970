"""Arrays whose data start off their elements' alignment (as an array unpickled
from a byte buffer may, on a Dask worker) are read through one aligned copy:
the same bits as the aligned array, and no misaligned load in the kernels (the
sanitizer build of the suite traps one)."""

from __future__ import annotations

import numpy as np
import pytest
import velto_native as vn
from bits import assert_same_bits
from velto_native import traces


def _unaligned(array: np.ndarray) -> np.ndarray:
    """A copy of `array` whose data start one byte past an element boundary."""
    buffer = np.zeros(array.nbytes + 1, np.uint8)
    shifted = buffer[1:].view(array.dtype).reshape(array.shape)
    shifted[...] = array
    assert not shifted.flags.aligned
    return shifted


CALLS = {
    "local_correlation": lambda m: vn.local_correlation(m),
    "half_sample_mode": lambda m: vn.half_sample_mode(m),
    "ljung_box_q_statistic": lambda m: vn.ljung_box_q_statistic(m, 0, 5),
    "summary_images": lambda m: vn.summary_images(m, ["mean", "neighbour_correlation"])["mean"],
    "running_half_sample_mode": lambda m: vn.running_half_sample_mode(m, 7, step=3),
    "deconvolve": lambda m: vn.deconvolve(m.reshape(-1, m.shape[-1])).c,
    "oasis_ar1_many": lambda m: traces.oasis_ar1_many(m.reshape(-1, m.shape[-1]), 0.9)[0],
}


@pytest.mark.parametrize("dtype", ["float32", "float64", "uint16"])
@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_unaligned_arrays_give_the_aligned_bits(call, dtype):
    movie = (np.random.default_rng(3).random((5, 6, 40)) * 500).astype(dtype)
    assert_same_bits(call(_unaligned(movie)), call(movie))
