"""A small synthetic calcium-imaging movie, for the main job, the tests and the examples."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class SyntheticMovie:
    movie: np.ndarray  # (H, W, T) float32
    footprints: np.ndarray  # (N, H, W) float64, each neuron's spatial profile
    calcium: np.ndarray  # (N, T) float64, each neuron's noiseless AR(1) trace
    spikes: np.ndarray  # (N, T) float64, each neuron's event train
    g: float  # the AR(1) decay factor of the traces


def synthetic_movie(
    height: int = 96,
    width: int = 96,
    frames: int = 1000,
    neurons: int = 12,
    g: float = 0.95,
    seed: int = 7,
) -> SyntheticMovie:
    """Neurons as Gaussian footprints with spike-driven AR(1) calcium traces,
    on a slowly varying baseline with Gaussian noise. Fixed seed: reproducible."""
    rng = np.random.default_rng(seed)
    rows, cols = np.mgrid[0:height, 0:width]
    margin = 8
    centres = np.column_stack(
        [
            rng.uniform(margin, height - margin, neurons),
            rng.uniform(margin, width - margin, neurons),
        ]
    )
    radii = rng.uniform(2.5, 4.0, neurons)
    footprints = np.exp(
        -(
            (rows[None] - centres[:, 0, None, None]) ** 2
            + (cols[None] - centres[:, 1, None, None]) ** 2
        )
        / (2 * radii[:, None, None] ** 2)
    )
    spikes = (rng.random((neurons, frames)) < 0.02) * rng.uniform(1.0, 3.0, (neurons, frames))
    calcium = np.zeros_like(spikes)
    for t in range(frames):
        calcium[:, t] = spikes[:, t] + (g * calcium[:, t - 1] if t else 0.0)
    baseline = 1.0 + 0.1 * np.sin(np.linspace(0, 4 * np.pi, frames))
    movie = np.einsum("nhw,nt->hwt", footprints, calcium) + baseline
    movie += rng.normal(0.0, 0.3, movie.shape)
    return SyntheticMovie(movie.astype(np.float32), footprints, calcium, spikes, g)
