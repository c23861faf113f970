"""Chunked array stores: HDF5 (NWB included) through h5py, Zarr v2 and v3.

A chunk absent on disk would read as the store's fill value: that is an error
unless `fill_missing` accepts it, and then the main job's table says so. A chunk
that fails to decode is an error naming it.
"""

from __future__ import annotations

import itertools
import os

import numpy as np

from .rules import BadArgument, MovieError, settle_time_axis
from .stored import StoredMovie

__all__ = ["Hdf5Movie", "ZarrMovie"]


def _line(exc: BaseException) -> str:
    return " ".join(str(exc).split())[:200] or type(exc).__name__


def _check_movie_shape(where: str, shape, dtype) -> None:
    if len(shape) != 3:
        raise MovieError(f"{where} holds an array of shape {tuple(shape)}, expected a 3-D movie")
    dtype = np.dtype(dtype)
    if dtype.hasobject or not (np.issubdtype(dtype, np.number) or dtype == np.bool_):
        raise MovieError(f"{where} holds {dtype} data, expected numbers")


def _chunk_grid(shape, chunks):
    return [range(-(-n // c)) if c else range(0) for n, c in zip(shape, chunks, strict=True)]


def _key_chunks(key, shape, chunks):
    """The chunk coordinates that the block `key` touches."""
    ranges = []
    for k, n, c in zip(key, shape, chunks, strict=True):
        start, stop, _ = k.indices(n) if isinstance(k, slice) else (k, k + 1, 1)
        ranges.append(range(start // c, -(-stop // c)) if stop > start else range(0))
    return itertools.product(*ranges)


class Hdf5Movie(StoredMovie):
    """A 3-D dataset of an HDF5 file, opened for each read (h5py objects do not
    pickle), so workers of a cluster read it themselves."""

    kind = "HDF5"

    def __init__(self, path, dataset=None, time_axis=None, fill_missing=False) -> None:
        import h5py

        where = os.fspath(path)
        try:
            file = h5py.File(where, "r")
        except Exception as exc:
            raise MovieError(f"{where} is not a readable HDF5 file ({_line(exc)})") from None
        with file:
            name = dataset if dataset is not None else self._only_movie(file, where)
            node = file.get(name)
            if not isinstance(node, h5py.Dataset):
                raise BadArgument(f"{where}: no dataset {name!r} in the file")
            _check_movie_shape(f"{where}:{name}", node.shape, node.dtype)
            axis = settle_time_axis(node.shape, time_axis, f"{where}:{name}")
            super().__init__(path, node.shape, node.dtype, axis)
            self.dataset = node.name
            self.chunks = node.chunks
            self._check_storage(node, where, fill_missing)

    @staticmethod
    def _only_movie(file, where: str) -> str:
        import h5py

        found = []
        file.visititems(
            lambda name, node: (
                found.append((name, node.shape))
                if isinstance(node, h5py.Dataset) and len(node.shape) == 3
                else None
            )
        )
        if len(found) == 1:
            return found[0][0]
        listed = ", ".join(f"/{name} {shape}" for name, shape in found) or "none"
        raise BadArgument(
            f"{where}: pass --dataset to choose the movie; 3-D datasets in the file: {listed}"
        )

    def _check_storage(self, node, where, fill_missing) -> None:
        size = os.path.getsize(where)
        if node.chunks is None:
            offset = node.id.get_offset()
            if node.size and (offset is None or offset + node.id.get_storage_size() > size):
                raise MovieError(
                    f"{where}:{self.dataset} declares {node.shape} {node.dtype} but the file is "
                    "too short to hold it"
                )
            if node.size and node.id.get_storage_size() < node.size * node.dtype.itemsize:
                raise MovieError(f"{where}:{self.dataset}: the file is too short to hold it")
            return
        expected = 1
        for extent in (len(r) for r in _chunk_grid(node.shape, node.chunks)):
            expected *= extent
        stored = node.id.get_num_chunks()
        if stored < expected:
            if not fill_missing:
                present = set()
                for i in range(stored):
                    info = node.id.get_chunk_info(i)
                    present.add(
                        tuple(o // c for o, c in zip(info.chunk_offset, node.chunks, strict=True))
                    )
                missing = next(
                    c
                    for c in itertools.product(*_chunk_grid(node.shape, node.chunks))
                    if c not in present
                )
                raise MovieError(
                    f"{where}:{self.dataset}: chunk {missing} ({expected - stored} of {expected}) "
                    "is absent from the file (--fill-missing reads absent chunks as the fill "
                    "value)"
                )
            self.notes.append(
                f"{expected - stored} of {expected} chunks absent, read as the fill value "
                f"{node.fillvalue} (--fill-missing)"
            )

    def __getitem__(self, key) -> np.ndarray:
        import h5py

        with h5py.File(self.path, "r") as file:
            node = file[self.dataset]
            try:
                return np.asarray(node[key])
            except Exception as exc:
                raise MovieError(
                    f"{self.path}:{self.dataset}: block {key} could not be read ({_line(exc)})"
                ) from None

    def describe(self) -> str:
        layout = "time first (T, H, W)" if self.time_axis == 0 else "time last (H, W, T)"
        return f"HDF5 dataset {self.dataset}, {layout}"


class ZarrMovie(StoredMovie):
    """A Zarr array (v2 or v3 format), kept open: Zarr arrays pickle."""

    kind = "Zarr"

    def __init__(self, source, time_axis=None, fill_missing=False) -> None:
        import zarr

        if isinstance(source, str | os.PathLike):
            where = os.fspath(source)
            try:
                array = zarr.open_array(where, mode="r")
            except Exception as exc:
                raise MovieError(f"{where} is not a readable Zarr movie ({_line(exc)})") from None
        else:
            array, where = source, str(getattr(source, "store_path", "Zarr array"))
        _check_movie_shape(where, array.shape, array.dtype)
        axis = settle_time_axis(array.shape, time_axis, where)
        super().__init__(where, array.shape, array.dtype, axis)
        self.array = array
        self.chunks = tuple(array.chunks)
        self._check_chunks(fill_missing)

    def _check_chunks(self, fill_missing) -> None:
        total = self.array.nchunks
        stored = self.array.nchunks_initialized
        if stored >= total:
            return
        if fill_missing:
            self.notes.append(
                f"{total - stored} of {total} chunks absent, read as the fill value "
                f"{self.array.fill_value} (--fill-missing)"
            )
            return
        missing = next(
            (
                c
                for c in itertools.product(*_chunk_grid(self.shape, self.chunks))
                if not self._chunk_key_exists(c)
            ),
            None,
        )
        raise MovieError(
            f"{self.path}: chunk {missing} ({total - stored} of {total}) is absent from the "
            "store (--fill-missing reads absent chunks as the fill value)"
        )

    def _chunk_key_exists(self, coords) -> bool:
        from zarr.core.sync import sync

        key = self.array.metadata.encode_chunk_key(coords)
        path = f"{self.array.path}/{key}" if self.array.path else key
        return bool(sync(self.array.store.exists(path)))

    def __dask_tokenize__(self):
        return ("velto-zarr", self.path, self.shape, str(self.dtype))

    def __getitem__(self, key) -> np.ndarray:
        try:
            return np.asarray(self.array[key])
        except Exception as exc:
            bad = self._bad_chunk(key)
            raise MovieError(
                f"{self.path}: chunk {bad} could not be decoded ({_line(exc)})"
            ) from None

    def _bad_chunk(self, key):
        if not isinstance(key, tuple):
            key = (key,)
        key = key + (slice(None),) * (3 - len(key))
        for coords in _key_chunks(key, self.shape, self.chunks):
            try:
                self.array.get_block_selection(coords)
            except Exception:
                return coords
        return "?"

    def describe(self) -> str:
        layout = "time first (T, H, W)" if self.time_axis == 0 else "time last (H, W, T)"
        return f"Zarr, {layout}"
