"""The demo on the built-in synthetic movie: one neuron's trace deconvolved
(oasis_ar1.png) and the summary images side by side (summary_images.png)."""

from __future__ import annotations

import time

import numpy as np

import velto_native as vn
from velto_native.cli.console import say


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


def deconvolve_neuron(synthetic, out) -> None:
    """Deconvolves the most active neuron's trace and writes oasis_ar1.png: the
    data, the fitted trace and the events found beside the true ones."""
    from velto_native.image_figure import deconvolution_figure

    neuron = int(np.argmax(np.count_nonzero(synthetic.spikes, axis=1)))
    y = _neuron_trace(synthetic, neuron)
    start = time.perf_counter()
    # g, noise and baseline estimated from y, g refined by the fit (the
    # autocovariance estimate runs low on a trace this busy, and a fast decay
    # lifts b to fill the tails); events above the automatic threshold, sized
    # and placed without the penalty's shrinkage.
    fit = vn.deconvolve(y, s_min="auto", optimize_g=True)
    seconds = time.perf_counter() - start

    fig = deconvolution_figure(
        y,
        fit,
        synthetic.spikes[neuron],
        title=f'deconvolve(s_min="auto", optimize_g=True), neuron {neuron}',
        true_g=synthetic.g,
    )
    out.add_figure("oasis_ar1", fig)
    say(f"{'deconvolve (neuron ' + str(neuron) + ')':<24} {str(y.shape):<14} {seconds:>8.3f}")


def summary_picture(synthetic, out) -> None:
    """The synthetic movie's summary images side by side, as summary_images.png."""
    from velto_native.image_figure import summary_figure
    from velto_native.images import IMAGE_NAMES

    images = vn.summary_images(synthetic.movie, IMAGE_NAMES)
    h, w, t = synthetic.movie.shape
    out.add_figure(
        "summary_images", summary_figure(images, title=f"synthetic movie, {h} x {w} x {t}")
    )
