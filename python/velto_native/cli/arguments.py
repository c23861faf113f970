"""The command line: its options, the checks made before the movie is read,
and the exit status of every outcome."""

from __future__ import annotations

import argparse
import signal
import sys
import threading
import warnings
from pathlib import Path

import numpy as np

from velto_native._checks import (
    ComplexSamplesError,
    lags,
    one_line,
    positive_size,
    shown,
)
from velto_native._output import InputAtRisk, OutputError, OutputSet, check_inputs_kept
from velto_native.cli.console import Interrupts, Stdout, on_sigint, say
from velto_native.cli.job import DEFAULT_SIGNIFICANCE_WINDOW, IMAGES, Image, image_files, run
from velto_native.io import (
    DEFAULT_CHUNK_MB,
    BadArgument,
    MissingExtraError,
    MovieError,
)
from velto_native.io.files import input_files
from velto_native.io.mapped import parse_dtype, parse_shape

# The options the lag rule names in its messages.
LAG_OPTIONS = ("--n-exclude", "--max-lag")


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


def _check_arguments(args: argparse.Namespace) -> list[Image]:
    """The images to compute; BadArgument for anything the movie need not be read
    to refuse."""
    try:
        args.n_exclude, args.max_lag = lags(args.n_exclude, args.max_lag, LAG_OPTIONS)
    except ValueError as exc:
        raise BadArgument(str(exc)) from None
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


def _error(exc: BaseException) -> None:
    print(f"error: {_one_line(exc)}", file=sys.stderr)


def main(argv: list[str] | None = None) -> int:
    """Runs the job; every failure is one line on standard error, exit status 1
    (2 for bad arguments, 130 when interrupted). --debug re-raises with the traceback.

    Before the output folder is locked, the arguments are checked, the inputs are
    refused if any is a named pipe, a socket or a device, or if writing the images
    would replace or remove one of them."""
    Interrupts.seen = False
    # Ctrl-C is recorded as well as raised (see Interrupts); where it is ignored
    # (a job started in the background by a shell), it stays ignored.
    handled = (
        threading.current_thread() is threading.main_thread()
        and signal.getsignal(signal.SIGINT) is signal.default_int_handler
    )
    if handled:
        signal.signal(signal.SIGINT, on_sigint)
    try:
        return _main(argv)
    finally:
        if handled:
            signal.signal(signal.SIGINT, signal.default_int_handler)


def _main(argv: list[str] | None) -> int:
    Stdout.gone = False
    args = None
    try:
        args = _parser().parse_args(argv)
        images = _check_arguments(args)
        inputs = input_files(args.movie)
        keep = {identity: file.path for file in inputs for identity in file.identities}
        check_inputs_kept(args.out, image_files(images), keep)
        with warnings.catch_warnings():
            warnings.showwarning = _one_line_warning
            with OutputSet(args.out, keep) as out:  # checked and locked before the movie is read
                run(args, out, images, inputs)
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
    say(f"wrote the images to {shown(args.out)}/")
    return 0


def _one_line_warning(message, category, filename, lineno, file=None, line=None):
    print(f"warning: {one_line(' '.join(str(message).split()))}", file=sys.stderr)
