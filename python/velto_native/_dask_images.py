"""summary_images on a Dask movie: every block read once for all requested images.

Each task runs the fused kernel once on one spatial block of the movie (grown by a
one-pixel halo from its neighbours when a correlation image is asked for, nothing
beyond the image border) and returns all requested images of that block stacked;
the images handed back are slices of that one stacked array. Compute them together
(``dask.compute(*images.values())``) so that each block is read once; computing
them one by one runs the tasks again for each.
"""

from __future__ import annotations

import dask.array as da
import numpy as np

from ._checks import resolve_threads
from .dask import prepare_movie
from .images import check_arguments, kernel_images

__all__ = ["summary_images"]

_HALO_IMAGES = ("local_correlation", "neighbour_correlation")


def _block_images(block, names, neighbours, n_exclude, max_lag, threads, halo, block_info=None):
    """All images of one block, stacked as float64 (each float32 image is exact in
    float64), with the halo the block was grown by trimmed off again; shaped
    (images, rows, columns, 1): the time axis stays, one long, so that Dask hands
    the block over as it is instead of joining it into a copy first."""
    top = left = bottom = right = 0
    if halo:
        info = block_info[0]
        (i, j, _), (rows, cols, _) = info["chunk-location"], info["num-chunks"]
        top, left, bottom, right = int(i > 0), int(j > 0), int(i < rows - 1), int(j < cols - 1)
    images = kernel_images(np.asarray(block), 2, names, neighbours, n_exclude, max_lag, threads)
    h, w = block.shape[0] - top - bottom, block.shape[1] - left - right
    out = np.empty((len(names), h, w, 1))
    for k, name in enumerate(names):
        out[k, :, :, 0] = images[name][top : top + h, left : left + w]
    return out


def summary_images(
    movie,
    names,
    *,
    neighbours=8,
    n_exclude=0,
    max_lag=20,
    threads=None,
    rechunk_time: str = "warn",
    chunk_mb=None,
    scratch_dir=None,
) -> dict[str, da.Array]:
    """Lazy summary images of an (H, W, T) Dask movie, bit-identical to
    ``velto_native.summary_images`` on the whole movie, for every chunking.

    Parameters
    ----------
    movie : dask.array.Array or anything ``velto_native.dask.open_movie`` opens
        (H, W, T) movie; the time axis is brought to one chunk (``rechunk_time``
        says how, as in the other functions of ``velto_native.dask``).
    names, neighbours, n_exclude, max_lag
        As in ``velto_native.summary_images``.
    threads : int or None, default None
        Worker threads of each task's kernel call.
    rechunk_time : {"warn", "allow", "raise"}, default "warn"
        What to do with a movie split in time.
    chunk_mb, scratch_dir
        Block size in MB and the scratch folder of a movie split in time, as in
        ``velto_native.dask.prepare_movie``.

    Returns
    -------
    dict of str to dask.array.Array
        One lazy (H, W) image per distinct name, float32 except the float64
        Ljung-Box Q, all slices of one stacked per-block result: compute them
        together with ``dask.compute(*images.values())``.

    Raises
    ------
    ValueError, TypeError
        As ``velto_native.summary_images``, at graph construction.

    Examples
    --------
    >>> import dask, dask.array as da, numpy as np
    >>> from velto_native._dask_images import summary_images
    >>> movie = da.from_array(np.ones((8, 8, 20), np.float32), chunks=(4, 4, 20))
    >>> images = summary_images(movie, ["mean", "neighbour_correlation"])
    >>> mean, corr = dask.compute(*images.values())
    >>> float(mean[0, 0]), float(corr[0, 0])
    (1.0, 0.0)
    """
    chosen, neighbours, n_exclude, max_lag = check_arguments(names, neighbours, n_exclude, max_lag)
    threads = resolve_threads(threads)
    x = prepare_movie(
        movie,
        rechunk_time=rechunk_time,
        chunk_mb=chunk_mb,
        scratch_dir=scratch_dir,
        name="summary_images",
        _stacklevel=3,
    )
    if not chosen:
        return {}
    halo = any(name in _HALO_IMAGES for name in chosen) and x.numblocks[:2] != (1, 1)
    source = da.overlap.overlap(x, depth={0: 1, 1: 1, 2: 0}, boundary="none") if halo else x
    stacked = source.map_blocks(
        _block_images,
        chosen,
        neighbours,
        n_exclude,
        max_lag,
        threads,
        halo,
        new_axis=0,
        chunks=((len(chosen),), x.chunks[0], x.chunks[1], (1,)),
        dtype=np.float64,
        meta=np.empty((0, 0, 0, 0)),
    )[..., 0]
    return {
        name: stacked[k] if name == "ljung_box_q_statistic" else stacked[k].astype(np.float32)
        for k, name in enumerate(chosen)
    }
