"""Main job: compute the projections of a movie and write them as .npy and PNG.

    python -m velto_native [MOVIE] [--out DIR] [--n-exclude N] [--max-lag L]
                           [--time-axis {first,last}] [--chunked] [--chunk-mb MB] [--debug]

MOVIE is a .npy file, a Zarr array or a TIFF stack. With no file, a built-in
synthetic calcium-imaging movie is used, and one of its neurons' traces is also
deconvolved into oasis_ar1.png. Movies larger than memory are computed block by
block through Dask (the dask extra), with a progress bar on long runs.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import numpy as np


@dataclass(frozen=True)
class Projection:
    name: str
    title: str
    compute: Callable[[np.ndarray, argparse.Namespace], np.ndarray]
    cmap: str = "viridis"


def _projections(vn=None) -> list[Projection]:
    """The projections, computed with `vn`: velto_native itself (in memory) or
    velto_native.dask (lazy images of a Dask movie)."""
    if vn is None:
        import velto_native as vn

    return [
        Projection(
            "local_correlation",
            "Local correlation",
            lambda movie, args: vn.local_correlation(movie),
            "magma",
        ),
        Projection(
            "half_sample_mode",
            "Half-sample mode (baseline)",
            lambda movie, args: vn.half_sample_mode(movie),
        ),
        Projection(
            "ljung_box_q_statistic",
            "Ljung-Box Q",
            lambda movie, args: vn.ljung_box_q_statistic(movie, args.n_exclude, args.max_lag),
        ),
    ]


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m velto_native",
        description=(
            "Compute velto-native's per-pixel projections of an imaging movie and write each "
            "image as IMAGE.npy and IMAGE.png (with a colour bar) in the output folder. "
            "The movie is an (H, W, T) array (H rows, W columns, T time samples) in a NumPy "
            ".npy file, a Zarr array (folder) or a TIFF stack (one page per frame, so time "
            "first). Zarr and TIFF movies, and .npy files over 1 GB, are computed block by "
            "block through Dask, so they need not fit in memory. With no file, a built-in "
            "synthetic calcium-imaging movie (a few neurons, fixed seed) is used, and the "
            "trace of its most active neuron is deconvolved as well (oasis_ar1.png: data, "
            "fitted trace and events)."
        ),
    )
    parser.add_argument(
        "movie", nargs="?", type=Path, help="the movie: a .npy file, a Zarr array or a TIFF stack"
    )
    parser.add_argument(
        "--out", type=Path, default=Path("demo-output"), help="output folder (default: %(default)s)"
    )
    parser.add_argument(
        "--n-exclude",
        type=int,
        default=0,
        metavar="N",
        help="Ljung-Box Q: leave out the first N lags, -1 to include lag 0 (default: %(default)s)",
    )
    parser.add_argument(
        "--max-lag",
        type=int,
        default=20,
        metavar="L",
        help="Ljung-Box Q: the last lag summed (default: %(default)s)",
    )
    parser.add_argument(
        "--time-axis",
        choices=("first", "last"),
        help="where time is in the file: 'last' for (H, W, T), 'first' for (T, H, W), "
        "transposed at the cost of one copy (default: first for TIFF, last otherwise)",
    )
    parser.add_argument(
        "--chunked",
        action="store_true",
        help="compute block by block through Dask even for a small .npy movie",
    )
    parser.add_argument(
        "--chunk-mb",
        type=float,
        default=128.0,
        metavar="MB",
        help="size of the blocks of a chunked .npy or TIFF movie (default: %(default)s)",
    )
    parser.add_argument(
        "--debug",
        action="store_true",
        help="on failure, show the full traceback instead of the one-line error",
    )
    return parser


# .npy movies above this size go through the chunked path when Dask is installed.
IN_MEMORY_LIMIT_BYTES = 1 << 30
# The progress bar of the chunked path shows only on runs longer than this.
PROGRESS_AFTER_SECONDS = 2.0


def _check_movie(path: Path, movie) -> None:
    if movie.ndim != 3:
        raise SystemExit(f"error: {path} holds an array of shape {movie.shape}, expected (H, W, T)")
    if not (np.issubdtype(movie.dtype, np.number) or movie.dtype == np.bool_):
        raise SystemExit(f"error: {path} holds {movie.dtype} data, expected numbers")


def _load_movie(path: Path, time_axis: str | None = None) -> np.ndarray:
    try:
        movie = np.load(path, mmap_mode="r", allow_pickle=False)
    except FileNotFoundError:
        raise SystemExit(f"error: no such file: {path}") from None
    except (ValueError, OSError) as exc:
        raise SystemExit(f"error: {path} is not a readable .npy file ({exc})") from None
    _check_movie(path, movie)
    if time_axis == "first":
        movie = np.ascontiguousarray(movie.transpose(1, 2, 0))  # one copy, in memory
    return movie


def _file_kind(path: Path) -> str:
    suffix = path.suffix.lower()
    if suffix == ".npy":
        return ".npy"
    if suffix in (".tif", ".tiff"):
        return "TIFF"
    return "Zarr"


def _dask_or_none():
    try:
        import velto_native.dask as vd
    except ImportError:
        return None
    return vd


def _open_chunked(path: Path, args: argparse.Namespace):
    """The movie as a lazy (H, W, T) Dask array, or a one-line error."""
    kind = _file_kind(path)
    if not path.exists():
        raise SystemExit(f"error: no such file: {path}")
    vd = _dask_or_none()
    if vd is None:
        raise SystemExit(
            f"error: reading {path} block by block needs Dask: pip install 'velto-native[dask]'"
        )
    if args.chunk_mb <= 0:
        raise SystemExit(f"error: --chunk-mb must be positive, got {args.chunk_mb}")
    try:
        movie = vd.open_movie(path, time_axis=args.time_axis, chunk_mb=args.chunk_mb)
    except Exception as exc:  # whatever the reader raises, the user gets one line
        raise SystemExit(f"error: {path} is not a readable {kind} movie ({exc})") from None
    _check_movie(path, movie)
    return vd, vd.prepare_movie(movie)  # time in one chunk, for all three images


def _uses_chunks(path: Path, args: argparse.Namespace) -> bool:
    if _file_kind(path) != ".npy":
        return True
    if args.chunked:
        return True
    try:
        big = path.stat().st_size > IN_MEMORY_LIMIT_BYTES
    except OSError:
        return False  # the in-memory loader reports it
    return big and _dask_or_none() is not None


def _compute(image):
    """A NumPy image as is; a lazy Dask image computed with a progress bar.

    One task at a time: each call of the module already runs a thread per core.
    """
    if isinstance(image, np.ndarray):
        return image
    import dask
    from dask.diagnostics import ProgressBar

    with ProgressBar(minimum=PROGRESS_AFTER_SECONDS, out=sys.stderr):
        (image,) = dask.compute(image, scheduler="threads", num_workers=1)
    return image


def _neuron_trace(synthetic, neuron: int) -> np.ndarray:
    """The neuron's footprint-weighted trace, scaled to its calcium, less a running
    10th-percentile baseline (window of 101 samples)."""
    footprint = synthetic.footprints[neuron]
    trace = np.tensordot(footprint, synthetic.movie.astype(np.float64), axes=([0, 1], [0, 1]))
    trace /= np.sum(footprint * footprint)
    window = 101
    padded = np.pad(trace, window // 2, mode="edge")
    windows = np.lib.stride_tricks.sliding_window_view(padded, window)
    return trace - np.percentile(windows, 10, axis=1)


def _deconvolve_neuron(synthetic, out) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    import velto_native as vn

    neuron = int(np.argmax(np.count_nonzero(synthetic.spikes, axis=1)))
    y = _neuron_trace(synthetic, neuron)
    start = time.perf_counter()
    fit = vn.deconvolve(y)  # g, noise, baseline and penalty all estimated from y
    seconds = time.perf_counter() - start

    frames = np.arange(y.size)
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(10, 5), dpi=120, sharex=True)
    top.plot(frames, y, color="0.6", lw=0.8, label="data (baseline removed)")
    top.plot(frames, fit.c + fit.b, color="C3", lw=1.2, label="fitted trace c + b")
    top.set_ylabel("fluorescence")
    top.legend(loc="upper left", fontsize=8)
    true = np.flatnonzero(synthetic.spikes[neuron])
    bottom.vlines(true, 0, synthetic.spikes[neuron, true], color="0.7", lw=3, label="true events")
    found = np.flatnonzero(fit.s)
    bottom.vlines(found, 0, fit.s[found], color="C3", lw=1.2, label="events s")
    bottom.set_xlabel("frame")
    bottom.set_ylabel("event size")
    bottom.legend(loc="upper right", fontsize=8)
    top.set_title(
        f"deconvolve, neuron {neuron}: estimated g = {fit.g:.3f} (true {synthetic.g}), "
        f"noise {fit.sn:.3g}, lam {fit.lam:.3g}: {found.size} events found, {true.size} true"
    )
    fig.tight_layout()
    out.add_figure("oasis_ar1", fig)
    print(f"{'deconvolve (neuron ' + str(neuron) + ')':<24} {str(y.shape):<14} {seconds:>8.3f}")


def _manifest(args: argparse.Namespace, movie) -> dict:
    """What the output folder's manifest records of the run."""
    skip = ("movie", "out", "debug")
    return {
        "input": "synthetic movie" if args.movie is None else os.path.abspath(args.movie),
        "shape": list(movie.shape),
        "dtype": str(movie.dtype),
        "parameters": {key: value for key, value in vars(args).items() if key not in skip},
    }


def _run(args: argparse.Namespace, out) -> int:
    functions = None
    synthetic = None
    if args.movie is None:
        from velto_native.synthetic import synthetic_movie

        synthetic = synthetic_movie()
        movie = synthetic.movie
        source = "synthetic movie"
    elif _uses_chunks(args.movie, args):
        functions, movie = _open_chunked(args.movie, args)
        source = str(args.movie)
    else:
        movie = _load_movie(args.movie, args.time_axis)
        source = str(args.movie)

    print(f"movie: {source}, shape {movie.shape}, {movie.dtype}")
    if functions is not None:
        block_mb = max(movie.chunks[0]) * max(movie.chunks[1]) * movie.shape[2]
        block_mb *= movie.dtype.itemsize / 1e6
        print(f"computed block by block: {movie.npartitions} blocks of up to {block_mb:.3g} MB")
    print(f"{'image':<24} {'shape':<14} {'seconds':>8}")
    for projection in _projections(functions):
        start = time.perf_counter()
        image = _compute(projection.compute(movie, args))
        seconds = time.perf_counter() - start
        out.add_image(projection.name, image, projection.title, projection.cmap)
        print(f"{projection.name:<24} {str(image.shape):<14} {seconds:>8.3f}")
    if synthetic is not None:
        _deconvolve_neuron(synthetic, out)
    out.commit(_manifest(args, movie))
    print(f"wrote the images to {args.out}/")
    return 0


def _one_line(exc: BaseException) -> str:
    """The first line of the exception's message, named by its type unless it is ours."""
    from velto_native._output import OutputError

    lines = str(exc).strip().splitlines()
    text = lines[0][:300] if lines else ""
    if isinstance(exc, OutputError):
        return text
    named = f"{type(exc).__name__}: {text}" if text else type(exc).__name__
    return f"{named} (run with --debug for the traceback)"


def main(argv: list[str] | None = None) -> int:
    """Runs the job; every failure is one line on standard error, exit status 1
    (2 for bad arguments, 130 when interrupted). --debug re-raises with the traceback."""
    from velto_native._output import OutputSet

    args = _parser().parse_args(argv)
    try:
        with OutputSet(args.out) as out:  # checked and locked before the movie is read
            return _run(args, out)
    except SystemExit as exc:
        if not isinstance(exc.code, str) or args.debug:
            raise
        print(exc.code, file=sys.stderr)  # already "error: ..."
        return 1
    except KeyboardInterrupt:
        if args.debug:
            raise
        print("error: interrupted", file=sys.stderr)
        return 130
    except Exception as exc:
        if args.debug:
            raise
        print(f"error: {_one_line(exc)}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
