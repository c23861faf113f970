"""Main job: compute the images of a movie and write each as .npy and PNG.

    python -m velto_native [MOVIE ...] [--out DIR] [--only NAME[,NAME...]]
                           [--n-exclude N] [--max-lag L] [--time-axis {first,last}]
                           [--channels N] [--channel C] [--planes M] [--plane Z]
                           [--dataset PATH]
                           [--shape T,H,W --dtype DTYPE] [--allow-short] [--fill-missing]
                           [--chunked] [--chunk-mb MB]

MOVIE is a .npy file, a TIFF file, a folder of TIFFs, an HDF5/NWB file, a Zarr
array or a raw binary file; several paths are joined along time in the order
given. With no file, a
built-in synthetic calcium-imaging movie is used, and one of its neurons' traces
is also deconvolved into oasis_ar1.png. Movies larger than memory are computed
in bands of full rows, each band read once for all images.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import threading
import time
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import velto_native as vn
from velto_native._checks import ComplexSamplesError, one_line, positive_size, real_samples, shown
from velto_native._output import InputAtRisk, OutputError, OutputSet, check_inputs_kept
from velto_native.io import (
    DEFAULT_CHUNK_MB,
    IN_MEMORY_LIMIT_BYTES,
    BadArgument,
    MissingExtraError,
    MovieError,
    StoredMovie,
    check_fits_memory,
    open_source,
)
from velto_native.io.files import InputFile, changed_files, input_files
from velto_native.io.mapped import parse_dtype, parse_shape

# The progress bar of the chunked path shows only on runs longer than this.
PROGRESS_AFTER_SECONDS = 2.0
# The lag range of the compiled Ljung-Box kernel (32-bit signed lags).
_LAG_LIMIT = 2**31 - 1


@dataclass(frozen=True)
class Image:
    """One image the main job can compute.

    `compute(movie, time_axis, args)` gives the image of an in-memory movie (or of
    a band of rows) whose time axis is `time_axis` (0 or 2). An image with
    `summary=True` is one of `velto_native.summary_images`: all those requested are
    computed by one call, from one pass over the movie. An image with `derive` is
    computed from the images named in `needs` once they exist, not from the movie.
    An image with `movie_out` is a whole movie, written band by band as NAME.npy
    (no picture).
    """

    name: str
    title: str
    compute: Callable[[np.ndarray, int, argparse.Namespace], np.ndarray] | None
    cmap: str = "viridis"
    summary: bool = False
    derive: Callable[[dict, argparse.Namespace], np.ndarray] | None = None
    needs: tuple[str, ...] = ()
    default: bool = True
    unit: str = ""
    movie_out: bool = False


def _summary(name: str) -> Callable:
    """The compute function of one summary image on its own."""

    def compute(movie, axis, args):
        images = vn.summary_images(
            movie, [name], time_axis=axis, n_exclude=args.n_exclude, max_lag=args.max_lag
        )
        return images[name]

    return compute


# The window of the detrended Q behind the p image and the mask when --detrend
# is not given: 301 frames (knots 301 frames apart), at which white noise under
# drift or bleaching stays white (README, significance).
DEFAULT_SIGNIFICANCE_WINDOW = 301
# The -log10 p pictures are drawn up to this value (p = 1e-20); the .npy holds all.
LOG10_P_CAP = 20.0


def _significance_q(results: dict, args: argparse.Namespace) -> np.ndarray:
    """The Q image the p image and the mask come from."""
    if args.significance_window is None:
        return results["ljung_box_q_statistic"]
    return results["ljung_box_q_detrended"]


def _log10_p(results: dict, args: argparse.Namespace) -> np.ndarray:
    """-log10 of the Ljung-Box p-value of each pixel's Q over the lags summed."""
    dof = args.max_lag - args.n_exclude
    q = _significance_q(results, args)
    if dof < 1:  # no lag summed: nothing is significant
        return np.zeros(q.shape, np.float64)
    return vn.ljung_box_p_value(q, dof, log10=True)


def _significant(results: dict, args: argparse.Namespace) -> np.ndarray:
    """The Benjamini-Hochberg mask at --fdr over the finite p-values."""
    log_p = results["ljung_box_log10_p"]
    with np.errstate(over="ignore"):
        p = np.power(10.0, -log_p)
    return vn.benjamini_hochberg_mask(p, args.fdr)


# Every image the job knows, in the order written; --only picks among them, and the
# ones with default=False are written only when --only names them.
IMAGES: list[Image] = [
    Image(
        "local_correlation",
        "Local correlation",
        lambda movie, axis, args: vn.local_correlation(movie, time_axis=axis, detrend=args.detrend),
        "magma",
        unit="Pearson correlation with the neighbours' mean trace",
    ),
    Image(
        "half_sample_mode",
        "Half-sample mode (baseline)",
        lambda movie, axis, args: vn.half_sample_mode(movie, time_axis=axis),
        unit="movie units (samples)",
    ),
    Image(
        "ljung_box_q_statistic",
        "Ljung-Box Q",
        lambda movie, axis, args: vn.ljung_box_q_statistic(
            movie, args.n_exclude, args.max_lag, time_axis=axis, detrend=args.detrend
        ),
        unit="Q (chi-square, one degree of freedom per lag)",
    ),
    Image(
        "ljung_box_q_detrended",
        "Ljung-Box Q of the detrended movie",
        lambda movie, axis, args: vn.ljung_box_q_statistic(
            movie, args.n_exclude, args.max_lag, time_axis=axis, detrend=args.significance_window
        ),
        unit="Q (chi-square, one degree of freedom per lag)",
    ),
    Image(
        "ljung_box_log10_p",
        "Ljung-Box significance, -log10 p",
        None,
        "inferno",
        derive=_log10_p,
        needs=("ljung_box_q_detrended",),
        unit=f"-log10 p (capped at {LOG10_P_CAP:g})",
    ),
    Image(
        "ljung_box_significant",
        "Pixels significant under Benjamini-Hochberg",
        None,
        "gray",
        derive=_significant,
        needs=("ljung_box_log10_p",),
        unit="1 = significant, 0 = not",
    ),
    *[
        Image(
            name,
            title,
            _summary(name),
            cmap,
            summary=True,
            default=False,
        )
        for name, title, cmap in (
            ("neighbour_correlation", "Neighbour correlation (mean of pairs)", "magma"),
            ("mean", "Mean", "gray"),
            ("max", "Maximum", "gray"),
            ("min", "Minimum", "gray"),
            ("std", "Standard deviation", "viridis"),
            ("peak_to_noise", "Peak-to-noise ratio", "viridis"),
        )
    ],
    Image("delta_f_over_f", "dF/F", None, default=False, movie_out=True),
]


class _Parser(argparse.ArgumentParser):
    def error(self, message):  # one line, exit status 2
        self.exit(2, f"error: {message}\n")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="python -m velto_native",
        description=(
            "Compute velto-native's per-pixel images of an imaging movie and write each "
            "image as IMAGE.npy and IMAGE.png (with a colour bar) in the output folder. "
            "The movie is a .npy file, a TIFF file (its pages hold the frames: "
            "single or multi-series, ImageJ hyperstacks, OME-TIFF, BigTIFF), a folder of "
            "TIFFs (joined along time in natural order) or several files (joined in the "
            "order given), an HDF5/NWB dataset, a Zarr array (v2 or v3) or a raw binary "
            "file (--shape, --dtype). Where time is comes from the file's metadata, then "
            "--time-axis, then a decisive shape; the table's layout line says which. "
            "Movies over 1 GiB (or any with --chunked) are computed in bands of full rows "
            "of about --chunk-mb MB, each band read once for all images, two bands in "
            "memory at once; a store whose chunks span more rows than a band is first "
            "copied once to an unnamed scratch file in the output folder's file system "
            "(the job says so, with its size, and checks memory and disk first). With no "
            "file, a built-in synthetic calcium-imaging movie (a few neurons, fixed seed) "
            "is used, and the trace of its most active neuron is deconvolved as well "
            "(oasis_ar1.png: data, fitted trace and events)."
        ),
    )
    parser.add_argument(
        "movie",
        nargs="*",
        type=Path,
        help="the movie: a .npy, TIFF, HDF5/NWB, Zarr or raw file, a folder of TIFFs, or "
        "several files joined along time",
    )
    parser.add_argument(
        "--out", type=Path, default=Path("demo-output"), help="output folder (default: %(default)s)"
    )
    parser.add_argument(
        "--only",
        metavar="NAME[,NAME...]",
        help=f"compute only these images, of: {', '.join(image.name for image in IMAGES)}",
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
        help="where time is when the file does not say: 'first' for (T, H, W), 'last' for "
        "(H, W, T); needed unless one end axis is at least 4 times each other one (TIFF "
        "pages and raw files are time first; NWB series, HDF5 dimension labels, Zarr "
        "dimension names and OME-NGFF axes say it themselves)",
    )
    parser.add_argument(
        "--channels",
        type=int,
        metavar="N",
        help="TIFF: the pages interleave N channels (page (t*M + z)*N + c), whatever the "
        "metadata says; --channels 1 alone: every page is a frame",
    )
    parser.add_argument("--channel", type=int, metavar="C", help="TIFF: the channel to read")
    parser.add_argument(
        "--planes", type=int, metavar="M", help="TIFF: the pages interleave M z planes"
    )
    parser.add_argument("--plane", type=int, metavar="Z", help="TIFF: the z plane to read")
    parser.add_argument(
        "--dataset",
        metavar="PATH",
        help="HDF5/NWB: the movie's dataset (default: the only 3-D one)",
    )
    parser.add_argument(
        "--shape", metavar="T,H,W", help="raw binary movie: its shape, time first, C order"
    )
    parser.add_argument("--dtype", metavar="DTYPE", help="raw binary movie: e.g. int16, uint16")
    parser.add_argument(
        "--allow-short",
        action="store_true",
        help="accept a file holding fewer whole frames than it declares (truncated): use those; "
        "the table says how many",
    )
    parser.add_argument(
        "--fill-missing",
        action="store_true",
        help="Zarr/HDF5: read chunks absent on disk as the fill value (the table says how many)",
    )
    parser.add_argument(
        "--chunked",
        action="store_true",
        help="compute band by band even for a movie that fits in memory",
    )
    parser.add_argument(
        "--chunk-mb",
        type=float,
        default=DEFAULT_CHUNK_MB,
        metavar="MB",
        help="size of the bands of a movie computed band by band, in MB of 10^6 bytes "
        "(default: %(default)s); two are in memory at once",
    )
    parser.add_argument(
        "--detrend",
        metavar="W",
        help="subtract each pixel's robust spline baseline (knots W frames apart; changes "
        "slower than about W frames) before every correlation image: local correlation, "
        "neighbour correlation and Ljung-Box Q. W in frames, or in seconds as '10s' with "
        "--fs. Without it those images are the plain functions' results, while the "
        f"significance (ljung_box_q_detrended, the p image, the mask) uses W = "
        f"{DEFAULT_SIGNIFICANCE_WINDOW} frames; 'none' makes the significance plain too",
    )
    parser.add_argument(
        "--fs",
        type=float,
        metavar="HZ",
        help="frame rate, so that windows can be given in seconds ('10s'); recorded in the "
        "manifest",
    )
    parser.add_argument(
        "--fdr",
        type=float,
        default=0.05,
        metavar="Q",
        help="false discovery rate of the ljung_box_significant mask (Benjamini-Hochberg "
        "over the finite pixels; default: %(default)s)",
    )
    parser.add_argument(
        "--window",
        type=int,
        default=300,
        metavar="W",
        help="delta_f_over_f: the running-baseline window in frames, exact every W // 10 "
        "frames (default: %(default)s); --only delta_f_over_f writes the float32 dF/F movie, "
        "in the input's layout, as delta_f_over_f.npy (read it with np.load(..., "
        "mmap_mode='r')), band by band",
    )
    parser.add_argument(
        "--debug", action="store_true", help="show the traceback of a failure (default: one line)"
    )
    return parser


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
    # g, noise and baseline estimated from y, g refined by the fit (the
    # autocovariance estimate runs low on a trace this busy, and a fast decay
    # lifts b to fill the tails); events above the automatic threshold, sized
    # and placed without the penalty's shrinkage.
    fit = vn.deconvolve(y, s_min="auto", optimize_g=True)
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
        f'deconvolve(s_min="auto", optimize_g=True), neuron {neuron}: g = {fit.g:.3f} '
        f"(true {synthetic.g})\nnoise {fit.sn:.3g}, threshold {fit.s_min:.3g}: "
        f"{found.size} events found, {true.size} true"
    )
    fig.tight_layout()
    out.add_figure("oasis_ar1", fig)
    _say(f"{'deconvolve (neuron ' + str(neuron) + ')':<24} {str(y.shape):<14} {seconds:>8.3f}")


def _summary_picture(synthetic, out) -> None:
    """The synthetic movie's summary images side by side, as summary_images.png."""
    from velto_native.image_figure import summary_figure
    from velto_native.images import IMAGE_NAMES

    images = vn.summary_images(synthetic.movie, IMAGE_NAMES)
    h, w, t = synthetic.movie.shape
    out.add_figure(
        "summary_images", summary_figure(images, title=f"synthetic movie, {h} x {w} x {t}")
    )


def _frames(text: str, args: argparse.Namespace, option: str) -> int:
    """A window given as frames ('301') or seconds ('10s', with --fs)."""
    value = text.strip()
    if value.endswith("s"):
        if args.fs is None:
            raise BadArgument(f"{option} {text} is in seconds: give the frame rate with --fs")
        try:
            seconds = float(value[:-1])
        except ValueError:
            raise BadArgument(f"{option} must be frames or seconds like 10s, got {text}") from None
        frames = round(seconds * args.fs)
    else:
        try:
            frames = int(value)
        except ValueError:
            raise BadArgument(f"{option} must be frames or seconds like 10s, got {text}") from None
    if frames < 1:
        raise BadArgument(f"{option} must be a window of 1 frame or more, got {text}")
    return frames


def _windows(args: argparse.Namespace) -> None:
    """Sets args.detrend (the correlation images' window, None: plain) and
    args.significance_window (the p image's, None: plain) from --detrend and --fs."""
    if args.fs is not None and not (np.isfinite(args.fs) and args.fs > 0):
        raise BadArgument(f"--fs must be a frame rate above 0 Hz, got {args.fs}")
    text = args.detrend
    if isinstance(text, int) or text is None:
        window = text
    elif text.strip().lower() == "none":
        args.detrend, args.significance_window = None, None
        return
    else:
        window = _frames(text, args, "--detrend")
    if window is not None and window < 1:
        raise BadArgument(f"--detrend must be a window of 1 frame or more, got {window}")
    args.detrend = window
    args.significance_window = DEFAULT_SIGNIFICANCE_WINDOW if window is None else window


def _sources(images: list[Image], args: argparse.Namespace) -> dict[str, str]:
    """What each image written was computed from, for the table and the manifest."""
    plain = "the movie as read"
    sources = {}
    for image in images:
        if image.name in ("local_correlation", "ljung_box_q_statistic", "neighbour_correlation"):
            window = args.detrend
        elif image.name in ("ljung_box_q_detrended", "ljung_box_log10_p", "ljung_box_significant"):
            window = args.significance_window
        else:
            sources[image.name] = plain
            continue
        sources[image.name] = (
            plain if window is None else f"the movie minus its spline baseline, W = {window} frames"
        )
    return sources


def _title(image: Image, args: argparse.Namespace, source: str, movie: str) -> str:
    """The picture's title: the image, the input, and the lags and detrend window
    where they apply."""
    title = f"{image.title}\n{movie}: {source.replace('the movie ', '')}"
    lags = f"lags {args.n_exclude + 1}-{args.max_lag}"
    if image.name == "ljung_box_log10_p":
        title += f"\n{lags}; drawn up to {LOG10_P_CAP:g} (p = 1e-{LOG10_P_CAP:g})"
    elif image.name == "ljung_box_significant":
        title += f"\n{lags}; FDR {args.fdr:g}"
    elif image.name.startswith("ljung_box"):
        title += f"\n{lags}"
    return title


def _check_arguments(args: argparse.Namespace) -> list[Image]:
    """The images to compute; BadArgument for anything the movie need not be read
    to refuse."""
    if not -1 <= args.n_exclude <= _LAG_LIMIT - 1:
        raise BadArgument(
            f"--n-exclude must be from -1 (lag 0 included) to {_LAG_LIMIT - 1}, "
            f"got {args.n_exclude}"
        )
    if not -_LAG_LIMIT - 1 <= args.max_lag < _LAG_LIMIT:
        raise BadArgument(f"--max-lag must be below 2^31 - 1, got {args.max_lag}")
    for option in ("channel", "plane"):
        value = getattr(args, option)
        if value is not None and value < 0:
            raise BadArgument(f"--{option} must be 0 or more, got {value}")
    try:
        args.chunk_mb = positive_size("--chunk-mb", args.chunk_mb)
    except ValueError as exc:
        raise BadArgument(str(exc)) from None
    if (args.shape is None) != (args.dtype is None):
        raise BadArgument("a raw movie needs both --shape T,H,W and --dtype")
    if args.shape is not None:
        args.shape = parse_shape(args.shape)
        args.dtype = parse_dtype(args.dtype)
    if not args.movie:
        for option in ("time_axis", "channel", "plane", "channels", "planes", "dataset", "shape"):
            if getattr(args, option) is not None:
                raise BadArgument(f"--{option.replace('_', '-')} needs a movie file")
    _windows(args)
    if not 0.0 < args.fdr < 1.0:
        raise BadArgument(f"--fdr must be between 0 and 1, got {args.fdr}")
    if args.window < 1:
        raise BadArgument(f"--window must be 1 frame or more, got {args.window}")
    by_name = {image.name: image for image in IMAGES}
    if args.only is None:
        names = [image.name for image in IMAGES if image.default]
    else:
        names = [name.strip() for name in args.only.split(",") if name.strip()]
        unknown = [name for name in names if name not in by_name]
        if unknown or not names:
            raise BadArgument(
                f"--only: unknown image {', '.join(unknown) or repr(args.only)}; "
                f"choose among {', '.join(by_name)}"
            )

    # An image derived from others needs them computed (and written) too; with
    # --detrend none the significance comes from the plain Q.
    def needs(name: str) -> tuple[str, ...]:
        if name == "ljung_box_log10_p" and args.significance_window is None:
            return ("ljung_box_q_statistic",)
        return by_name[name].needs

    if args.significance_window is None and args.only is None:
        names.remove("ljung_box_q_detrended")  # it would be the plain Q again
    wanted = set()
    todo = list(names)
    while todo:
        name = todo.pop()
        if name not in wanted:
            wanted.add(name)
            todo.extend(needs(name))
    return [image for image in IMAGES if image.name in wanted]


def _warn_about_lags(args: argparse.Namespace, frames: int) -> None:
    """One line saying what the Ljung-Box image will hold when the lags make it
    trivial."""
    first, last = args.n_exclude + 1, args.max_lag
    if last < first:
        what = f"no lags from {first} to {last}: the Ljung-Box image will be 0 everywhere"
    elif first > frames:
        what = (
            f"every lag from {first} is beyond the movie's {frames} frames: the Ljung-Box "
            "image will be 0 everywhere"
        )
    elif last >= frames:
        what = (
            f"--max-lag {last} reaches the movie's {frames} frames: lag {frames} is 0/0, so "
            "the Ljung-Box image will be NaN at every pixel whose trace varies"
        )
    else:
        return
    print(f"warning: {what}", file=sys.stderr)


def _open(args: argparse.Namespace) -> StoredMovie:
    paths = args.movie
    return open_source(
        paths[0] if len(paths) == 1 else paths,
        time_axis=args.time_axis,
        channel=args.channel,
        plane=args.plane,
        channels=args.channels,
        planes=args.planes,
        dataset=args.dataset,
        shape=args.shape,
        dtype=args.dtype,
        allow_short=args.allow_short,
        fill_missing=args.fill_missing,
    )


def _empty_movie_images(images, shape, args) -> dict[str, np.ndarray]:
    """Images of a movie with no frames, rows or columns, without reading it: each
    pixel holds the function's value for an empty trace."""
    h, w = shape
    results = {}
    for image in _from_movie(images):
        value = image.compute(np.zeros((1, 1, 0), np.float32), 2, args)
        results[image.name] = np.full((h, w), value[0, 0], dtype=value.dtype)
    return results


def _from_movie(images) -> list[Image]:
    """The images computed from the movie itself (not derived from other images,
    not movies)."""
    return [image for image in images if image.derive is None and not image.movie_out]


def _derive(images, results: dict, args, table) -> None:
    """Adds the images derived from others to `results`."""
    for image in images:
        if image.derive is not None:
            start = time.perf_counter()
            results[image.name] = image.derive(results, args)
            table.append((image.name, str(results[image.name].shape), time.perf_counter() - start))


def _summary_names(images) -> list[str]:
    return [image.name for image in images if image.summary]


def _shared_with_summary(images, args) -> dict[str, str]:
    """With --detrend W, the detrended images the summary call gives from the same
    spline baselines (the same bits as their own functions with detrend=W): each
    image's name and the summary image it is."""
    if args.detrend is None:
        return {}
    sources = {
        "local_correlation": "local_correlation",
        "ljung_box_q_statistic": "ljung_box_q_statistic",
    }
    if args.significance_window == args.detrend:
        sources["ljung_box_q_detrended"] = "ljung_box_q_statistic"
    return {image.name: sources[image.name] for image in images if image.name in sources}


def _in_memory(movie: StoredMovie, images, args, table) -> dict[str, np.ndarray]:
    """Reads the movie once, into memory (or takes the array in memory as it is),
    and computes every image from it in its own layout and dtype."""
    start = time.perf_counter()
    samples = real_samples(movie.read_all(), shown(movie.path))
    table.append(("read", str(samples.shape), time.perf_counter() - start))
    results = {}
    summary = _summary_names(images)
    shared = _shared_with_summary(images, args)
    if summary or shared:  # one pass over the movie for all of them
        start = time.perf_counter()
        computed = vn.summary_images(
            samples,
            summary + sorted(set(shared.values())),
            time_axis=movie.time_axis,
            n_exclude=args.n_exclude,
            max_lag=args.max_lag,
            detrend=args.detrend,
        )
        results.update({name: computed[name] for name in summary})
        results.update({name: computed[source] for name, source in shared.items()})
        seconds = time.perf_counter() - start
        for name in [*summary, *shared]:  # one call: its time is given once, on the last
            table.append((name, str(results[name].shape), None))
        table[-1] = (*table[-1][:2], seconds)
    for image in _from_movie(images):
        if image.summary or image.name in shared:
            continue
        _stop_if_interrupted()
        start = time.perf_counter()
        results[image.name] = image.compute(samples, movie.time_axis, args)
        table.append((image.name, str(results[image.name].shape), time.perf_counter() - start))
    return results


def _banded(movie: StoredMovie, images, args, table, folder) -> dict[str, np.ndarray]:
    """Every image from one pass over the movie in bands of full rows: each band
    is read once for all images, the next read while this one is computed, so
    memory holds two bands whatever the movie's length."""
    from velto_native._bands import HALO_IMAGES, check_plan, plan_bands, run_bands

    from_movie = _from_movie(images)
    summary = _summary_names(images)
    # With --detrend W the detrended images come from the summary call's one
    # baseline per pixel of each band, as in memory.
    shared = _shared_with_summary(images, args)
    asked = summary + sorted(set(shared.values()) - set(summary))
    halo = any(image.name in HALO_IMAGES for image in from_movie)
    plan = plan_bands(movie, args.chunk_mb, halo)
    check_plan(plan, folder, shown(movie.path), args.chunk_mb)
    _say(plan.describe(args.chunk_mb))
    h, w = movie.frame_shape
    probe = np.zeros((1, 1, 0), np.float32)
    results = {
        image.name: np.empty((h, w), image.compute(probe, 2, args).dtype) for image in from_movie
    }
    seconds = dict.fromkeys(results, 0.0)
    done = [0]
    name = shown(movie.path)

    def compute_band(band, axis, top, rows):
        _stop_if_interrupted()
        band = real_samples(band, name)
        inner = band[:, top : top + rows] if axis == 0 else band[top : top + rows]
        first = done[0]
        if asked:
            start = time.perf_counter()
            grown = any(n in HALO_IMAGES for n in asked)
            got = vn.summary_images(
                band if grown else inner,
                asked,
                time_axis=axis,
                n_exclude=args.n_exclude,
                max_lag=args.max_lag,
                detrend=args.detrend,
            )
            pairs = [(n, n) for n in summary] + list(shared.items())
            for n, source in pairs:
                image = got[source][top : top + rows] if grown else got[source]
                results[n][first : first + rows] = image
            seconds[pairs[-1][0]] += time.perf_counter() - start
        for image in from_movie:
            if image.summary or image.name in shared:
                continue
            start = time.perf_counter()
            grown = image.name in HALO_IMAGES
            got = image.compute(band if grown else inner, axis, args)
            results[image.name][first : first + rows] = got[top : top + rows] if grown else got
            seconds[image.name] += time.perf_counter() - start
        done[0] += rows

    waited, copied = run_bands(movie, plan, folder, compute_band, PROGRESS_AFTER_SECONDS)
    if plan.scratch_bytes:
        table.append(("scratch copy", "", copied))
    table.append(("read (waiting)", "", waited))
    together = [*summary, *shared]  # one call: its time is given once, on the last
    for image in from_movie:
        one_call = image.name in together and image.name != together[-1]
        shown_seconds = None if one_call else seconds[image.name]
        table.append((image.name, str(results[image.name].shape), shown_seconds))
    return results


def _write_delta_f_over_f(movie: StoredMovie, args, out, table) -> None:
    """dF/F of the whole movie, float32, in the movie's layout, written band by
    band into delta_f_over_f.npy: memory holds two bands, whatever the length."""
    from velto_native._bands import check_plan, plan_bands, run_bands

    h, w = movie.frame_shape
    t = movie.frames
    time_first = movie.time_axis == 0
    shape = (t, h, w) if time_first else (h, w, t)
    plan = plan_bands(movie, args.chunk_mb, False)
    check_plan(plan, out.folder, shown(movie.path), args.chunk_mb)
    name = shown(movie.path)
    step = max(1, args.window // 10)
    spent = [0.0]

    def fill(fd, offset):
        done = [0]

        def compute_band(band, axis, top, rows):
            _stop_if_interrupted()
            start = time.perf_counter()
            band = real_samples(band, name)
            dff = vn.delta_f_over_f(band, args.window, step=step, time_axis=axis)
            first = done[0]
            if axis == 0 and time_first:  # (T, rows, W): a run of rows in every frame
                for k in range(t):
                    at = offset + ((k * h + first) * w) * 4
                    _pwrite_all(fd, dff[k], at)
            elif axis == 0:  # read time first from a scratch copy, written time last
                _pwrite_all(fd, np.moveaxis(dff, 0, -1), offset + first * w * t * 4)
            else:
                _pwrite_all(fd, dff, offset + first * w * t * 4)
            done[0] += rows
            spent[0] += time.perf_counter() - start

        if 0 not in shape:
            run_bands(movie, plan, out.folder, compute_band, PROGRESS_AFTER_SECONDS)

    out.add_movie("delta_f_over_f", shape, np.float32, fill)
    table.append(("delta_f_over_f", str(shape), spent[0]))


def _pwrite_all(fd: int, data: np.ndarray, position: int) -> None:
    view = memoryview(np.ascontiguousarray(data).reshape(-1).view(np.uint8))
    done = 0
    while done < len(view):
        done += os.pwrite(fd, view[done : done + (64 << 20)], position + done)


def _uses_chunks(movie: StoredMovie, args: argparse.Namespace) -> bool:
    if args.chunked:
        return True
    if movie.maps_in_place:  # an array already in memory
        return False
    return movie.nbytes > IN_MEMORY_LIMIT_BYTES


def _input_paths(paths: list[Path]) -> str | list[str]:
    """The input as the manifest records it: one absolute path, or a list of them."""
    absolute = [os.path.abspath(path) for path in paths]
    return absolute[0] if len(absolute) == 1 else absolute


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("velto-native")
    except PackageNotFoundError:
        return "unknown"


def _run(
    args: argparse.Namespace, out: OutputSet, images: list[Image], inputs: list[InputFile]
) -> None:
    synthetic = None
    if not args.movie:
        from velto_native.io.joined import ArrayMovie
        from velto_native.io.rules import Layout
        from velto_native.synthetic import synthetic_movie

        synthetic = synthetic_movie()
        made = Layout(2, "the synthetic movie, made time last")
        movie = ArrayMovie(synthetic.movie, evidence=made)
        source = "synthetic movie"
    else:
        movie = _open(args)
        source = ", ".join(shown(path) for path in args.movie)
    h, w = movie.frame_shape
    t = movie.frames
    probe = np.zeros((1, 1, 0), np.float32)
    pixel_bytes = sum(image.compute(probe, 2, args).itemsize for image in _from_movie(images))
    pixel_bytes += 8 * (len(images) - len(_from_movie(images)))  # derived: float64
    check_fits_memory(h * w * pixel_bytes, f"the images of {h} x {w} pixels", movie.path)
    if any(image.name == "ljung_box_q_statistic" for image in images):
        _warn_about_lags(args, t)

    _say(f"movie: {source}, {h} x {w} pixels, {t} frames, {movie.dtype}")
    _say(f"layout: {movie.describe()}")
    if len(movie.files) > 1:
        _say(f"files, in the order read: {_listed(movie.files)}")
    for note in movie.notes:
        _say(f"note: {note}")
    table: list[tuple[str, str, float | None]] = []
    if 0 in (h, w, t):
        results = _empty_movie_images(images, (h, w), args)
        _say("no samples: each image holds the value of an empty trace")
    elif not _from_movie(images):
        results = {}
    elif _uses_chunks(movie, args):
        results = _banded(movie, images, args, table, out.folder)
    else:
        if not movie.maps_in_place:
            check_fits_memory(movie.nbytes, "the movie's samples", movie.path)
        results = _in_memory(movie, images, args, table)
    _derive(images, results, args, table)
    if any(image.movie_out for image in images):
        _write_delta_f_over_f(movie, args, out, table)
    _say(f"{'image':<24} {'shape':<14} {'seconds':>8}")
    for name, shape, seconds in table:
        _say(f"{name:<24} {shape:<14} {'' if seconds is None else f'{seconds:8.3f}':>8}")
    sources = _sources(images, args)
    by_source: dict[str, list[str]] = {}
    for name, origin in sources.items():
        by_source.setdefault(origin, []).append(name)
    for origin, names in by_source.items():
        _say(f"from {origin}: {', '.join(names)}")
    significant = None
    if "ljung_box_significant" in results:
        mask = results["ljung_box_significant"]
        significant = int(np.count_nonzero(mask))
        _say(
            f"significant pixels (Benjamini-Hochberg, FDR {args.fdr:g}): {significant} of "
            f"{mask.size}"
        )
    for image in images:
        if image.movie_out:
            continue
        out.add_image(
            image.name,
            results[image.name],
            _title(image, args, sources[image.name], source),
            image.cmap,
            unit=image.unit,
            cap=LOG10_P_CAP if image.name == "ljung_box_log10_p" else None,
        )
    if synthetic is not None:
        _deconvolve_neuron(synthetic, out)
        _summary_picture(synthetic, out)
    changed = changed_files(inputs)
    if changed:  # its images could mix two versions of it
        raise MovieError(
            f"{shown(changed[0])} changed or went away while it was read; no image was written"
        )
    _stop_if_interrupted()  # nothing is written after a Ctrl-C, however it was caught
    out.commit(
        {
            "input": _input_paths(args.movie) if args.movie else source,
            "shape": [h, w, t],
            "layout": movie.describe(),
            "input_files": [os.path.abspath(path) for path in movie.files],
            "dtype": str(movie.dtype),
            "notes": movie.notes,
            "parameters": {
                key: getattr(args, key)
                for key in (
                    "n_exclude",
                    "max_lag",
                    "detrend",
                    "window",
                    "channel",
                    "plane",
                    "channels",
                    "planes",
                    "dataset",
                    "only",
                )
            },
            "version": _version(),
            "images": [image.name for image in images],
            "sources": sources,
            "fs": args.fs,
            "significance_window": args.significance_window,
            "fdr": args.fdr,
            "significant_pixels": significant,
            "log10_p_picture_cap": LOG10_P_CAP,
        }
    )


def _listed(files: list[str], most: int = 6) -> str:
    """The files' names, the middle left out of a long list (the manifest has all)."""
    names = [os.path.basename(path) for path in files]
    if len(names) > most:
        names = [*names[: most // 2], f"... ({len(files)} files) ...", *names[-(most // 2) :]]
    return ", ".join(names)


def _one_line(exc: BaseException) -> str:
    """The exception's message on one line, named by its type unless it is one of
    the job's own errors, whose messages are written for the user. Every character
    that is not printable is escaped, so a name in it cannot split the line."""
    if isinstance(
        exc, (MovieError, MissingExtraError, OutputError, FileNotFoundError, ComplexSamplesError)
    ):
        return one_line(str(exc).strip())
    lines = str(exc).strip().splitlines()
    text = one_line(lines[0][:300]) if lines else ""
    named = f"{type(exc).__name__}: {text}" if text else type(exc).__name__
    return f"{named} (run with --debug for the traceback)"


class _Stdout:
    """Standard output as the job writes to it: once its reader has gone (a pager
    quit, `| head`), nothing more is printed and the job goes on to write its
    images. Each line is flushed, so a closed pipe shows at once."""

    gone = False

    @classmethod
    def say(cls, line: str) -> None:
        if cls.gone:
            return
        try:
            print(one_line(line), flush=True)
        except BrokenPipeError:
            cls.gone = True
            # Later flushes (at exit too) then write to /dev/null, without a word.
            with contextlib.suppress(OSError, ValueError, AttributeError):
                devnull = os.open(os.devnull, os.O_WRONLY)
                os.dup2(devnull, sys.stdout.fileno())
                os.close(devnull)


_say = _Stdout.say


def _image_files(images: list[Image]) -> list[str]:
    return [
        f"{image.name}.{kind}"
        for image in images
        for kind in (("npy",) if image.movie_out else ("npy", "png"))
    ]


def _error(exc: BaseException) -> None:
    print(f"error: {_one_line(exc)}", file=sys.stderr)


class _Interrupts:
    """Ctrl-C during the job. The interpreter drops a KeyboardInterrupt that
    lands in a callback (a weak reference's, a finalizer's, an import lock's),
    printing "Exception ignored"; the job's own handler also records it here,
    and the job looks at the record between images, between bands and before it
    writes anything, so such a Ctrl-C still stops it."""

    seen = False


def _on_sigint(signum, frame) -> None:
    _Interrupts.seen = True
    raise KeyboardInterrupt


def _stop_if_interrupted() -> None:
    if _Interrupts.seen:
        raise KeyboardInterrupt


def main(argv: list[str] | None = None) -> int:
    """Runs the job; every failure is one line on standard error, exit status 1
    (2 for bad arguments, 130 when interrupted). --debug re-raises with the traceback.

    Before the output folder is locked, the arguments are checked, the inputs are
    refused if any is a named pipe, a socket or a device, or if writing the images
    would replace or remove one of them."""
    _Interrupts.seen = False
    # Ctrl-C is recorded as well as raised (see _Interrupts); where it is ignored
    # (a job started in the background by a shell), it stays ignored.
    handled = (
        threading.current_thread() is threading.main_thread()
        and signal.getsignal(signal.SIGINT) is signal.default_int_handler
    )
    if handled:
        signal.signal(signal.SIGINT, _on_sigint)
    try:
        return _main(argv)
    finally:
        if handled:
            signal.signal(signal.SIGINT, signal.default_int_handler)


def _main(argv: list[str] | None) -> int:
    _Stdout.gone = False
    args = None
    try:
        args = _parser().parse_args(argv)
        images = _check_arguments(args)
        inputs = input_files(args.movie)
        keep = {identity: file.path for file in inputs for identity in file.identities}
        check_inputs_kept(args.out, _image_files(images), keep)
        with warnings.catch_warnings():
            warnings.showwarning = _one_line_warning
            with OutputSet(args.out, keep) as out:  # checked and locked before the movie is read
                _run(args, out, images, inputs)
    except (BadArgument, InputAtRisk) as exc:
        if getattr(args, "debug", False):
            raise
        _error(exc)
        return 2
    except SystemExit as exc:
        if not isinstance(exc.code, str) or getattr(args, "debug", False):
            raise
        print(one_line(exc.code), file=sys.stderr)  # already "error: ..."
        return 1
    except KeyboardInterrupt:
        if getattr(args, "debug", False):
            raise
        print("error: interrupted", file=sys.stderr)
        # A string exec or eval that a KeyboardInterrupt ends (dataclasses and
        # namedtuple build classes that way, on import) marks the interpreter as
        # interrupted even though the exception was caught here, and `python -m`
        # would then end by SIGINT rather than with 130; evaluating a string
        # again clears the mark.
        eval("None")
        return 130
    except Exception as exc:
        if getattr(args, "debug", False):
            raise
        _error(exc)
        return 1
    _say(f"wrote the images to {shown(args.out)}/")
    return 0


def _one_line_warning(message, category, filename, lineno, file=None, line=None):
    print(f"warning: {one_line(' '.join(str(message).split()))}", file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
