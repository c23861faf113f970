"""The job: the images it knows, the two ways of computing them (the movie in
memory, or band by band), and the folder written with its manifest."""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import velto_native as vn
from velto_native._checks import package_version, real_samples, shown
from velto_native._output import OutputSet
from velto_native.cli.console import say, stop_if_interrupted
from velto_native.cli.demo import deconvolve_neuron, summary_picture
from velto_native.io import (
    IN_MEMORY_LIMIT_BYTES,
    MovieError,
    StoredMovie,
    check_fits_memory,
    open_source,
)
from velto_native.io.files import InputFile, changed_files

# The progress bar of the chunked path shows only on runs longer than this.
PROGRESS_AFTER_SECONDS = 2.0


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

    def dtype(self, args: argparse.Namespace) -> np.dtype:
        """The dtype of the image computed from a movie, as the band-by-band path
        stores it and the memory check counts it: that of its function's result on
        an empty float32 trace."""
        return self.compute(np.zeros((1, 1, 0), np.float32), 2, args).dtype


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
        stop_if_interrupted()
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
    say(plan.describe(args.chunk_mb))
    h, w = movie.frame_shape
    results = {image.name: np.empty((h, w), image.dtype(args)) for image in from_movie}
    seconds = dict.fromkeys(results, 0.0)
    done = [0]
    name = shown(movie.path)

    def compute_band(band, axis, top, rows):
        stop_if_interrupted()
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
            stop_if_interrupted()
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


def run(
    args: argparse.Namespace, out: OutputSet, images: list[Image], inputs: list[InputFile]
) -> None:
    """Opens the movie (or makes the synthetic one), computes `images` from it in
    memory or band by band, writes them into `out` and commits them with the
    manifest; the table and the notes go to standard output."""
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
    pixel_bytes = sum(image.dtype(args).itemsize for image in _from_movie(images))
    pixel_bytes += 8 * (len(images) - len(_from_movie(images)))  # derived: float64
    check_fits_memory(h * w * pixel_bytes, f"the images of {h} x {w} pixels", movie.path)
    if any(image.name == "ljung_box_q_statistic" for image in images):
        _warn_about_lags(args, t)

    say(f"movie: {source}, {h} x {w} pixels, {t} frames, {movie.dtype}")
    say(f"layout: {movie.describe()}")
    if len(movie.files) > 1:
        say(f"files, in the order read: {_listed(movie.files)}")
    for note in movie.notes:
        say(f"note: {note}")
    table: list[tuple[str, str, float | None]] = []
    if 0 in (h, w, t):
        results = _empty_movie_images(images, (h, w), args)
        say("no samples: each image holds the value of an empty trace")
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
    say(f"{'image':<24} {'shape':<14} {'seconds':>8}")
    for name, shape, seconds in table:
        say(f"{name:<24} {shape:<14} {'' if seconds is None else f'{seconds:8.3f}':>8}")
    sources = _sources(images, args)
    by_source: dict[str, list[str]] = {}
    for name, origin in sources.items():
        by_source.setdefault(origin, []).append(name)
    for origin, names in by_source.items():
        say(f"from {origin}: {', '.join(names)}")
    significant = None
    if "ljung_box_significant" in results:
        mask = results["ljung_box_significant"]
        significant = int(np.count_nonzero(mask))
        say(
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
        deconvolve_neuron(synthetic, out)
        summary_picture(synthetic, out)
    changed = changed_files(inputs)
    if changed:  # its images could mix two versions of it
        raise MovieError(
            f"{shown(changed[0])} changed or went away while it was read; no image was written"
        )
    stop_if_interrupted()  # nothing is written after a Ctrl-C, however it was caught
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
            "version": package_version(),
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


def image_files(images: list[Image]) -> list[str]:
    """The names of the files the job writes for `images`."""
    return [
        f"{image.name}.{kind}"
        for image in images
        for kind in (("npy",) if image.movie_out else ("npy", "png"))
    ]
