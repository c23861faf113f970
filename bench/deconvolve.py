"""deconvolve with nothing given, against the published OASIS package (oasis-deconv,
installed for the benchmark only, if present) on synthetic traces with known
spikes: quality (correlation of s with the spikes, error of the estimated g) and
speed, all measured in this run. Also oasis_ar1 against the peer's oasisAR1 and
oasis_ar1_many against a loop. Run: python bench/deconvolve.py [--traces N]."""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np
import velto_native as vn
from velto_native import traces as vt

sys.path.insert(0, os.path.dirname(__file__))
from common import best_time  # noqa: E402

try:
    from oasis.functions import deconvolve as peer_deconvolve
    from oasis.oasis_methods import oasisAR1 as peer_oasis_ar1
except ImportError:
    peer_deconvolve = peer_oasis_ar1 = None

FS = 30.0


def synthetic(rng: np.random.Generator, count: int):
    """Traces with known spikes: g 0.85-0.98, SNR 1-10 (unit spike over the noise
    sd), baseline 0-5, 0.2-3 Hz at 30 Hz, T 1,000-10,000."""
    cases = []
    for _ in range(count):
        t = int(rng.integers(1000, 10001))
        g = rng.uniform(0.85, 0.98)
        sn = 1.0 / rng.uniform(1.0, 10.0)
        spikes = rng.poisson(rng.uniform(0.2, 3.0) / FS, t).astype(np.float64)
        calcium = np.zeros(t)
        level = 0.0
        for k in range(t):
            level = g * level + spikes[k]
            calcium[k] = level
        y = calcium + rng.uniform(0.0, 5.0) + rng.normal(0.0, sn, t)
        cases.append((y, spikes, g))
    return cases


def correlation(a, b) -> float:
    if np.std(a) == 0 or np.std(b) == 0:
        return 0.0
    return float(np.corrcoef(a, b)[0, 1])


def quality_and_speed(cases) -> None:
    rows = {}
    ours = [vn.deconvolve(y, threads=1) for y, _, _ in cases]
    start = time.perf_counter()
    for y, _, _ in cases:
        vn.deconvolve(y, threads=1)
    rows["velto_native.deconvolve"] = (
        [correlation(r.s, sp) for r, (_, sp, _) in zip(ours, cases, strict=True)],
        [abs(r.g - g) / g for r, (_, _, g) in zip(ours, cases, strict=True)],
        (time.perf_counter() - start) / len(cases),
    )
    if peer_deconvolve is not None:
        start = time.perf_counter()
        peer = [peer_deconvolve(y, penalty=1) for y, _, _ in cases]
        seconds = (time.perf_counter() - start) / len(cases)
        rows["oasis deconvolve(y, penalty=1)"] = (
            [correlation(r[1], sp) for r, (_, sp, _) in zip(peer, cases, strict=True)],
            [
                abs(float(np.ravel(r[3])[0]) - g) / g
                for r, (_, _, g) in zip(peer, cases, strict=True)
            ],
            seconds,
        )
    print(f"\ndeconvolve, nothing given, {len(cases)} synthetic traces (one thread)")
    print(f"  {'method':<34} {'median corr(s)':>15} {'median |dg|/g':>14} {'ms/trace':>9}")
    for name, (corr, g_error, seconds) in rows.items():
        print(
            f"  {name:<34} {np.median(corr):>15.3f} {np.median(g_error):>14.4f} "
            f"{1e3 * seconds:>9.2f}"
        )
    if len(rows) == 2:
        (_, _, ours_s), (_, _, peer_s) = rows.values()
        print(f"  speed: velto_native {peer_s / ours_s:.1f}x the peer per trace")


def batch_threads(rng, repeat: int) -> None:
    block = np.stack([y[:2000] for y, _, _ in synthetic(rng, 200) if y.size >= 2000][:150])
    one = best_time(lambda: vn.deconvolve(block, threads=1), repeat)
    two = best_time(lambda: vn.deconvolve(block, threads=2), repeat)
    print(f"\ndeconvolve, {block.shape} block: 2 threads {one / two:.2f}x faster than 1")
    g, lam, s_min = 0.95, 0.0, 0.1
    loop = best_time(lambda: [vn.oasis_ar1(row, g, lam, s_min) for row in block], repeat)
    many = best_time(lambda: vt.oasis_ar1_many(block, g, lam, s_min, threads=2), repeat)
    print(f"oasis_ar1_many, {block.shape}, 2 threads: {loop / many:.2f}x a loop of oasis_ar1")


def oasis_speed(rng, repeat: int) -> None:
    if peer_oasis_ar1 is None:
        print("\noasis-deconv is not installed: no peer timings")
        return
    y, _, _ = synthetic(rng, 1)[0]
    y = np.tile(y, 100_000 // y.size + 1)[:100_000] - np.median(y)
    for g, lam, s_min in ((0.95, 0.0, 0.0), (0.95, 0.1, 0.2)):
        ours = best_time(lambda g=g, lam=lam, s=s_min: vn.oasis_ar1(y, g, lam, s), repeat)
        peer = best_time(lambda g=g, lam=lam, s=s_min: peer_oasis_ar1(y, g, lam, s), repeat)
        print(
            f"oasis_ar1, 100,000 samples, g={g} lam={lam} s_min={s_min}: "
            f"{peer / ours:.2f}x the peer's oasisAR1"
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--traces", type=int, default=100, help="synthetic traces for quality")
    parser.add_argument("--repeat", type=int, default=5, help="runs per timing; best kept")
    args = parser.parse_args()
    rng = np.random.default_rng(14)
    quality_and_speed(synthetic(rng, args.traces))
    batch_threads(rng, args.repeat)
    oasis_speed(rng, max(args.repeat, 15))


if __name__ == "__main__":
    main()
