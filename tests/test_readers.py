"""The main job reads movies as labs write them: every format gives the in-memory
images bit for bit, the time axis is never guessed, and bad arguments or malformed
files end in one line (exit status 2 or 1) with nothing written."""

from __future__ import annotations

import json
import os
import struct
import sys
import time
import tracemalloc

import h5py
import numpy as np
import pytest
import tifffile
import velto_native as vn
import zarr
from bits import assert_same_bits
from velto_native.__main__ import main
from velto_native.cli.job import IMAGES
from velto_native.io import BadArgument, open_movie

T, H, W = 40, 7, 6
LAGS = ["--n-exclude", "1", "--max-lag", "9"]


def _movie(dtype=np.float32, seed=1) -> np.ndarray:
    """A (T, H, W) movie: noise and a shared signal; a NaN and an infinity for floats."""
    rng = np.random.default_rng(seed)
    movie = rng.standard_normal((T, H, W)) * 40 + np.cumsum(rng.standard_normal(T))[:, None, None]
    if np.dtype(dtype).kind == "f":
        movie[5, 2, 3] = np.nan
        movie[7, 0, 0] = np.inf
        return movie.astype(dtype)
    return (movie + 300).astype(dtype)


def _expected(movie: np.ndarray) -> dict[str, np.ndarray]:
    return {
        "local_correlation": vn.local_correlation(movie, time_axis=0),
        "half_sample_mode": vn.half_sample_mode(movie, time_axis=0),
        "ljung_box_q_statistic": vn.ljung_box_q_statistic(movie, 1, 9, time_axis=0),
    }


# Each writer stores a movie the way its usual tool does and returns the job's
# arguments and the (T, H, W) movie the images must come from.
def _tiff_per_frame(d):
    movie = _movie(np.uint16)
    with tifffile.TiffWriter(d / "m.tif") as writer:
        for frame in movie:
            writer.write(frame)
    return [d / "m.tif"], movie


def _imagej_tcyx(d):
    movie = _movie(np.uint16)
    stack = np.stack([movie // 2, movie], 1)
    tifffile.imwrite(d / "m.tif", stack, imagej=True, metadata={"axes": "TCYX"})
    return [d / "m.tif", "--channel", "1"], movie


def _ome_tzcyx(d):
    movie = _movie(np.uint16)
    stack = np.stack([np.stack([movie + 1, movie + 2], 1), np.stack([movie, movie + 3], 1)], 1)
    tifffile.imwrite(d / "m.ome.tif", stack, ome=True, metadata={"axes": "TZCYX"})
    return [d / "m.ome.tif", "--plane", "1", "--channel", "0"], movie


def _bigtiff_zlib(d):
    movie = _movie(np.int16)
    tifffile.imwrite(d / "m.tif", movie, bigtiff=True, compression="zlib")
    return [d / "m.tif"], movie


def _zlib_strips(d):
    movie = _movie(np.uint16)
    tifffile.imwrite(d / "m.tif", movie, compression="zlib", rowsperstrip=3)  # 3 + 3 + 1 rows
    return [d / "m.tif"], movie


def _folder_of_tiffs(d):
    movie = _movie(np.uint16)
    (d / "run").mkdir()
    for k, piece in enumerate(np.array_split(movie, 12)):  # f_1 ... f_12: f_2 before f_10
        tifffile.imwrite(d / "run" / f"f_{k + 1}.tif", piece, photometric="minisblack")
    return [d / "run"], movie


def _several_files(d):
    movie = _movie(np.float32)
    tifffile.imwrite(d / "part_10.tif", movie[:25])
    tifffile.imwrite(d / "part_2.tif", movie[25:])
    return [d / "part_10.tif", d / "part_2.tif"], movie  # joined as given, not sorted


def _hdf5_dataset(d):
    movie = _movie(np.float32)
    with h5py.File(d / "m.h5", "w") as file:
        file.create_dataset("acq/movie", data=movie, chunks=(T, 4, 3))
        file.create_dataset("acq/other", data=movie[:, :2])
    return [d / "m.h5", "--dataset", "/acq/movie"], movie


def _nwb_only_movie(d):
    movie = _movie(np.int16)
    with h5py.File(d / "m.nwb", "w") as file:
        file.create_dataset("acquisition/TwoPhotonSeries/data", data=movie)
        file.create_dataset("acquisition/TwoPhotonSeries/timestamps", data=np.arange(T) / 30)
    return [d / "m.nwb"], movie


def _zarr(version):
    def write(d):
        movie = _movie(np.float32)
        zarr.create_array(d / "m.zarr", data=movie, chunks=(T, 4, 4), zarr_format=version)
        return [d / "m.zarr"], movie

    return write


def _raw_int16(d):
    movie = _movie(np.int16)
    movie.tofile(d / "m.bin")
    return [d / "m.bin", "--shape", f"{T},{H},{W}", "--dtype", "int16"], movie


def _npy_time_first(d):
    movie = _movie(np.uint16)
    np.save(d / "m.npy", movie)
    return [d / "m.npy"], movie


def _npy_time_last(d):
    movie = _movie(np.float64)
    np.save(d / "m.npy", np.ascontiguousarray(np.moveaxis(movie, 0, -1)))
    return [d / "m.npy"], movie


# ScanImage keeps its frame data in every page's Software tag and each frame's
# numbers in its description; tifffile guesses such files' pages from evenly spaced
# entries and misses the last.
def _scanimage_software(channels: int) -> str:
    saved = "[1;2]" if channels == 2 else "1"
    lines = [f"SI.hChannels.channelSave = {saved}", "SI.hStackManager.numSlices = 1"]
    return "\n".join([*lines, "SI.VERSION_MAJOR = 2021"])


def _scanimage(channels: int):
    def write(d):
        movie = _movie(np.int16)
        pages = np.stack([movie - 7, movie], 1)[:, 2 - channels :].reshape(-1, H, W)
        with tifffile.TiffWriter(d / "m.tif") as writer:
            for k, page in enumerate(pages):
                description = f"frameNumbers = {k // channels + 1:06d}\nacquisitionNumbers = 1"
                software = _scanimage_software(channels)
                writer.write(page, software=software, description=description, metadata=None)
        return [d / "m.tif", *(["--channel", "1"] if channels == 2 else [])], movie

    return write


def _big_endian_tiff(how):
    def write(d):
        movie = _movie(np.uint16)
        if how == "page by page":
            with tifffile.TiffWriter(d / "m.tif", byteorder=">") as writer:
                for frame in movie:
                    writer.write(frame, contiguous=False, metadata=None)
        else:
            extra = {"imagej": True, "metadata": {"axes": "TYX"}} if how == "ImageJ" else {}
            tifffile.imwrite(d / "m.tif", movie, byteorder=">", **extra)
        return [d / "m.tif"], movie

    return write


def _interleaved_pages(d):
    """2 channels x 3 planes, pages in acquisition order, no metadata to say so."""
    movie = _movie(np.uint16)
    pages = np.stack([movie + 100 * k for k in range(6)], 1).reshape(-1, H, W)
    pages[5::6] = movie  # plane 2, channel 1
    with tifffile.TiffWriter(d / "m.tif") as writer:
        for page in pages:
            writer.write(page, contiguous=False, metadata=None)
    args = ["--channels", "2", "--channel", "1", "--planes", "3", "--plane", "2"]
    return [d / "m.tif", *args], movie


def _imagej_page_by_page(d):
    """tifffile's ImageJ writer declares pages written one by one as channels."""
    movie = _movie(np.uint16)
    with tifffile.TiffWriter(d / "m.tif", imagej=True) as writer:
        for frame in movie:
            writer.write(frame, contiguous=True)
    return [d / "m.tif", "--channels", "1"], movie


def _npy_big_endian(d):
    movie = _movie(np.float32)
    np.save(d / "m.npy", movie.astype(">f4"))
    return [d / "m.npy"], movie


def _raw_big_endian(d):
    movie = _movie(np.int16)
    movie.astype(">i2").tofile(d / "m.raw")
    return [d / "m.raw", "--shape", f"{T},{H},{W}", "--dtype", ">i2"], movie


def _hdf5_storage(kind):
    def write(d):
        movie = _movie(np.float32)
        with h5py.File(d / "m.h5", "w") as file:
            if kind == "external link":
                with h5py.File(d / "target.h5", "w") as target:
                    target.create_dataset("deep/movie", data=movie)
                file["movie"] = h5py.ExternalLink("target.h5", "/deep/movie")
            elif kind == "virtual dataset":
                layout = h5py.VirtualLayout(shape=movie.shape, dtype=movie.dtype)
                for k, part in enumerate(np.array_split(np.arange(T), 2)):
                    with h5py.File(d / f"part{k}.h5", "w") as source:
                        source.create_dataset("data", data=movie[part])
                    shape = (len(part), H, W)
                    layout[part[0] : part[-1] + 1] = h5py.VirtualSource(
                        f"part{k}.h5", "data", shape=shape
                    )
                file.create_virtual_dataset("movie", layout, fillvalue=-1)
            elif kind == "compact":
                dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
                dcpl.set_layout(h5py.h5d.COMPACT)
                file.create_dataset("movie", data=movie, dcpl=dcpl)
            else:  # raw samples in a file beside it, named relative to it
                movie.tofile(d / "m.raw")
                file.create_dataset(
                    "movie", movie.shape, movie.dtype, external=[("m.raw", 0, movie.nbytes)]
                )
        return [d / "m.h5"], movie

    return write


FORMATS = {
    "TIFF, one write per frame": _tiff_per_frame,
    "ImageJ TCYX, --channel": _imagej_tcyx,
    "OME-TIFF TZCYX, --plane --channel": _ome_tzcyx,
    "BigTIFF, zlib": _bigtiff_zlib,
    "zlib TIFF in strips": _zlib_strips,
    "folder of TIFFs, natural order": _folder_of_tiffs,
    "several files": _several_files,
    "HDF5, --dataset": _hdf5_dataset,
    "NWB, its only 3-D dataset": _nwb_only_movie,
    "Zarr v2": _zarr(2),
    "Zarr v3": _zarr(3),
    "raw int16": _raw_int16,
    ".npy memory map, time first": _npy_time_first,
    ".npy, time last": _npy_time_last,
    "ScanImage pages, counted whole": _scanimage(1),
    "ScanImage, 2 channels saved, --channel": _scanimage(2),
    "big-endian TIFF stack": _big_endian_tiff("stack"),
    "big-endian ImageJ": _big_endian_tiff("ImageJ"),
    "big-endian TIFF, page by page": _big_endian_tiff("page by page"),
    "pages interleaved, --channels --planes": _interleaved_pages,
    "ImageJ written page by page, --channels 1": _imagej_page_by_page,
    "big-endian .npy": _npy_big_endian,
    "big-endian raw": _raw_big_endian,
    "HDF5 external link": _hdf5_storage("external link"),
    "HDF5 virtual dataset": _hdf5_storage("virtual dataset"),
    "HDF5 compact dataset": _hdf5_storage("compact"),
    "HDF5 external raw storage": _hdf5_storage("external raw"),
}


@pytest.mark.parametrize("chunked", [False, True], ids=["in memory", "block by block"])
@pytest.mark.parametrize("write", FORMATS.values(), ids=FORMATS.keys())
def test_every_format_gives_the_in_memory_images(tmp_path, write, chunked, capsys):
    args, movie = write(tmp_path)
    extra = ["--chunked", "--chunk-mb", "0.001"] if chunked else []  # several blocks
    out = tmp_path / "out"
    assert main([*map(str, args), "--out", str(out), *LAGS, *extra]) == 0
    for name, image in _expected(movie).items():
        assert_same_bits(np.load(out / f"{name}.npy"), image, name)
    printed = capsys.readouterr().out
    assert f"{H} x {W} pixels, {T} frames" in printed
    assert "layout: " in printed


@pytest.mark.parametrize("write", FORMATS.values(), ids=FORMATS.keys())
def test_open_movie_takes_the_jobs_options_as_keywords(tmp_path, write):
    args, movie = write(tmp_path)
    paths = [arg for arg in args if isinstance(arg, os.PathLike)]
    options = _options([arg for arg in args if not isinstance(arg, os.PathLike)])
    opened = open_movie(paths[0] if len(paths) == 1 else paths, chunk_mb=0.0005, **options)
    assert_same_bits(opened.compute(), np.moveaxis(movie, 0, -1))


def test_only_computes_the_images_named(tmp_path, capsys):
    np.save(tmp_path / "m.npy", _movie())
    out = tmp_path / "out"
    assert main([str(tmp_path / "m.npy"), "--out", str(out), "--only", "half_sample_mode"]) == 0
    assert sorted(p.name for p in out.glob("*.npy")) == ["half_sample_mode.npy"]


# ------------------------------------------------------------------ layout


# Shapes that say nothing: no end axis at least 4 times each other one (the first
# two as the issue found them read time last; the last is a header alone, 2.6 GB).
UNDECIDED = {
    "cube": (20, 20, 20),
    "first and last alike": (30, 9, 30),
    "middle longest": (5, 40, 5),
    "a short time-first trial": (100, 128, 160),
    "just under 4 times": (47, 12, 3),
    "camera frames wider than the recording is long": (1000, 1024, 1280),
}


@pytest.mark.parametrize("shape", UNDECIDED.values(), ids=UNDECIDED.keys())
def test_layouts_nothing_decides_are_refused(tmp_path, shape, capsys):
    if np.prod(shape) > 10**7:
        (tmp_path / "m.npy").write_bytes(_npy_header(shape, "<u2"))
    else:
        np.save(tmp_path / "m.npy", np.zeros(shape, np.uint16))
    out = tmp_path / "out"
    assert main([str(tmp_path / "m.npy"), "--out", str(out)]) == 2
    error = capsys.readouterr().err
    assert error.count("\n") == 1 and "--time-axis" in error
    assert not any(out.glob("*"))
    with pytest.raises(BadArgument, match="time_axis='first' or 'last'"):
        open_movie(tmp_path / "m.npy")


# A (T, H, W) = (12, 10, 11) movie, whose shape says nothing, stored with what
# says where time is; the writer returns the job's arguments, the movie and the
# words the layout line must hold.
TIMED = (12, 10, 11)


def _timed(dtype=np.float32):
    return _movie(dtype)[: TIMED[0]].repeat(2, axis=1).repeat(2, axis=2)[:, :10, :11]


def _layout_npy(axis):
    def write(d):
        movie = _timed()
        np.save(d / "m.npy", movie if axis == "first" else np.moveaxis(movie, 0, -1).copy())
        return [d / "m.npy", "--time-axis", axis], movie, f"--time-axis {axis}"

    return write


def _layout_hdf5(how):
    def write(d):
        movie = _timed()
        with h5py.File(d / "m.h5", "w") as file:
            if how == "labels":
                data = file.create_dataset("mov", data=movie)
                for dim, label in zip(data.dims, ("t", "y", "x"), strict=True):
                    dim.label = label
                words = "HDF5 dimension labels"
            elif how == "scales":
                data = file.create_dataset("mov", data=np.moveaxis(movie, 0, -1))
                scale = file.create_dataset("frame_times", data=np.arange(TIMED[0]) / 30)
                scale.make_scale("time")
                data.dims[2].attach_scale(scale)
                words = "HDF5 dimension scales"
            else:  # an NWB acquisition series, attributes as pynwb writes them
                file.attrs["nwb_version"] = "2.7.0"
                series = file.create_group("acquisition/TwoPhotonSeries")
                series.attrs["neurodata_type"] = "TwoPhotonSeries"
                series.attrs["namespace"] = "core"
                series.create_dataset("data", data=movie)
                series.create_dataset("timestamps", data=np.arange(TIMED[0]) / 30)
                words = "NWB"
        return [d / "m.h5"], movie, words

    return write


def _layout_zarr(how):
    def write(d):
        movie = _timed()
        last = np.moveaxis(movie, 0, -1).copy()
        if how == "v3 dimension_names":
            names = ["y", "x", "time"]
            zarr.create_array(d / "m.zarr", data=last, chunks=last.shape, dimension_names=names)
            return [d / "m.zarr"], movie, "Zarr dimension_names"
        if how == "v2 _ARRAY_DIMENSIONS":
            array = zarr.create_array(d / "m.zarr", data=movie, chunks=(4, 10, 11), zarr_format=2)
            array.attrs["_ARRAY_DIMENSIONS"] = ["t", "y", "x"]
            return [d / "m.zarr"], movie, "_ARRAY_DIMENSIONS"
        version = 2 if how == "OME-NGFF 0.4 image" else 3
        group = zarr.open_group(d / "m.ome.zarr", mode="w", zarr_format=version)
        axes = [{"name": "y", "type": "space"}, {"name": "x", "type": "space"}]
        axes.append({"name": "t", "type": "time", "unit": "second"})
        image = {"axes": axes, "datasets": [{"path": "0"}, {"path": "1"}]}
        group.attrs.update(
            {"multiscales": [{"version": "0.4", **image}]}
            if version == 2
            else {"ome": {"version": "0.5", "multiscales": [image]}}
        )
        group.create_array("0", data=last, chunks=last.shape)
        group.create_array("1", data=last[::2, ::2], chunks=last[::2, ::2].shape)
        path = d / "m.ome.zarr" if version == 2 else d / "m.ome.zarr" / "0"
        return [path], movie, "OME-NGFF axes"

    return write


def _layout_tiff(d):
    movie = _timed(np.uint16)
    tifffile.imwrite(d / "m.tif", movie)
    return [d / "m.tif"], movie, "the TIFF pages"


def _layout_raw(d):
    movie = _timed(np.uint16)
    movie.tofile(d / "m.raw")
    return [d / "m.raw", "--shape", "12,10,11", "--dtype", "uint16"], movie, "--shape T,H,W"


def _layout_shape(d):
    movie = np.random.default_rng(3).standard_normal((40, 10, 10)).astype(np.float32)
    np.save(d / "m.npy", movie)
    return [d / "m.npy"], movie, "the shape (40, 10, 10)"


LAYOUT_SOURCES = {
    "--time-axis first": _layout_npy("first"),
    "--time-axis last": _layout_npy("last"),
    "HDF5 dimension labels": _layout_hdf5("labels"),
    "HDF5 dimension scale named time": _layout_hdf5("scales"),
    "NWB series data": _layout_hdf5("nwb"),
    "Zarr v3 dimension_names": _layout_zarr("v3 dimension_names"),
    "Zarr v2 _ARRAY_DIMENSIONS": _layout_zarr("v2 _ARRAY_DIMENSIONS"),
    "OME-NGFF 0.4 image group": _layout_zarr("OME-NGFF 0.4 image"),
    "OME-NGFF 0.5 level 0": _layout_zarr("OME-NGFF 0.5 level"),
    "TIFF pages": _layout_tiff,
    "raw --shape": _layout_raw,
    "shape: an end axis exactly 4 times the others": _layout_shape,
}


@pytest.mark.parametrize("write", LAYOUT_SOURCES.values(), ids=LAYOUT_SOURCES.keys())
def test_the_layout_line_names_what_decided_it(tmp_path, write, capsys):
    args, movie, words = write(tmp_path)
    out = tmp_path / "out"
    assert main([*map(str, args), "--out", str(out), *LAGS]) == 0
    printed = capsys.readouterr().out.splitlines()
    layout = next(line for line in printed if line.startswith("layout"))
    assert words in layout, layout
    assert words in json.loads((out / "velto-manifest.json").read_text())["layout"]
    for name, image in _expected(movie).items():
        assert_same_bits(np.load(out / f"{name}.npy"), image, name)
    opened = open_movie(args[0], **_options(args[1:]))
    assert_same_bits(opened.compute(), np.moveaxis(movie, 0, -1))


def _options(args) -> dict:
    """The job's options as keyword arguments of open_movie."""
    options = {}
    for flag, value in zip(args[::2], args[1::2], strict=True):
        name = flag.lstrip("-").replace("-", "_")
        options[name] = int(value) if value.isdigit() else value
    return options


def test_time_axis_against_the_file_is_refused(tmp_path, capsys):
    args, _, _ = _layout_hdf5("labels")(tmp_path)
    assert main([str(args[0]), "--out", str(tmp_path / "out"), "--time-axis", "last"]) == 2
    error = capsys.readouterr().err
    assert error.count("\n") == 1 and "HDF5 dimension labels" in error
    assert "drop --time-axis" in error


# ------------------------------------------------- bad arguments, hostile files


def _npy_header(shape, dtype="<f4") -> bytes:
    header = repr({"descr": dtype, "fortran_order": False, "shape": shape}).encode()
    header += b" " * (-(len(header) + 11) % 64) + b"\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header


def _tiff_declaring(width: int, length: int) -> bytes:
    """A 200-byte TIFF whose one zlib page declares `length` x `width` uint16."""
    tags = [(256, 4, width), (257, 4, length), (258, 3, 16), (259, 3, 8), (262, 3, 1)]
    tags += [(273, 4, 8 + 2 + 12 * 8 + 4), (277, 3, 1), (278, 4, length), (279, 4, 16)]
    ifd = struct.pack("<H", len(tags))
    for tag, kind, value in tags:
        ifd += struct.pack("<HHI", tag, kind, 1) + struct.pack("<I", value)
    return b"II*\x00" + struct.pack("<I", 8) + ifd + struct.pack("<I", 0) + bytes(16)


def _cut(path, fraction):
    size = path.stat().st_size
    with open(path, "r+b") as file:
        file.truncate(int(size * fraction))


def _zarr_chunk(d, damage):
    zarr.create_array(d / "m.zarr", data=_movie(), chunks=(T, 4, 3), zarr_format=3)
    chunk = d / "m.zarr" / "c" / "0" / "1" / "1"
    if damage == "remove":
        chunk.unlink()
    else:
        chunk.write_bytes(b"\x00garbage" * 10)
    return [d / "m.zarr"]


def _setup(kind):
    """Writes one hostile input into a folder; returns the job's arguments."""

    def make(d):
        movie = _movie(np.uint16)
        if kind == "truncated npy":
            np.save(d / "m.npy", movie)
            _cut(d / "m.npy", 0.6)
            return [d / "m.npy"]
        if kind == "0-byte npy":
            (d / "m.npy").write_bytes(b"")
            return [d / "m.npy"]
        if kind == "negative dimension in npy":
            (d / "m.npy").write_bytes(_npy_header((-5, 4, 3)))
            return [d / "m.npy"]
        if kind == "huge npy header":
            (d / "m.npy").write_bytes(_npy_header((2**40, 2**20, 2**20)))
            return [d / "m.npy"]
        if kind == "huge npy with a zero axis":
            (d / "m.npy").write_bytes(_npy_header((2**20, 2**20, 0)))
            return [d / "m.npy", "--time-axis", "last"]
        if kind == "truncated TIFF":
            tifffile.imwrite(d / "m.tif", movie)  # the pages' data, then their tags
            _cut(d / "m.tif", 0.2)  # mid-page
            return [d / "m.tif"]
        if kind == "truncated zlib TIFF":
            with tifffile.TiffWriter(d / "m.tif") as writer:
                writer.write(_movie(np.uint16), compression="zlib")
            _cut(d / "m.tif", 0.5)
            return [d / "m.tif"]
        if kind == "TIFF metadata claiming more frames than pages":
            tifffile.imwrite(d / "m.tif", movie, imagej=True, metadata={"axes": "TYX"})
            data = (d / "m.tif").read_bytes()
            (d / "m.tif").write_bytes(data.replace(b"images=40", b"images=99", 1))
            return [d / "m.tif"]
        if kind == "TIFF declaring 2^20 x 2^20":
            (d / "m.tif").write_bytes(_tiff_declaring(2**20, 2**20))
            return [d / "m.tif"]
        if kind == "not a TIFF":
            (d / "m.tif").write_bytes(b"hello")
            return [d / "m.tif"]
        if kind == "missing Zarr chunk":
            return _zarr_chunk(d, "remove")
        if kind == "corrupt Zarr chunk":
            return _zarr_chunk(d, "corrupt")
        if kind == "absent HDF5 chunk":
            with h5py.File(d / "m.h5", "w") as file:
                data = file.create_dataset("movie", (T, H, W), np.float32, chunks=(T, 4, 3))
                data[:, :, :3] = 1.0
                data[:, 4:, 3:] = 2.0  # chunk (0, 0, 1) never written
            return [d / "m.h5"]
        if kind == "2-D HDF5 dataset":
            with h5py.File(d / "m.h5", "w") as file:
                file.create_dataset("frame", data=movie[0])
            return [d / "m.h5", "--dataset", "frame"]
        if kind == "raw size mismatch":
            movie.tofile(d / "m.bin")
            return [d / "m.bin", "--shape", f"{T + 1},{H},{W}", "--dtype", "uint16"]
        if kind == "files that disagree":
            tifffile.imwrite(d / "a.tif", movie)
            tifffile.imwrite(d / "b.tif", movie[:, :, :-1])
            return [d / "a.tif", d / "b.tif"]
        if kind == "symlink loop":
            os.symlink(d / "loop.npy", d / "loop.npy")
            return [d / "loop.npy"]
        if kind == "missing file":
            return [d / "absent.npy"]
        raise AssertionError(kind)

    return make


def _reading(kind):
    """Writes a file whose reading needs the caller's word, or cannot be done."""

    def make(d):
        if kind.startswith("interleaved"):  # 240 pages: 2 channels x 3 planes x 40
            path = _interleaved_pages(d)[0][0]
            given = {
                "interleaved, no --channel": ["--channels", "2", "--planes", "3", "--plane", "2"],
                "interleaved in groups of 7": ["--channels", "7", "--channel", "0"],
            }
            return [path, *given[kind]]
        if kind == "ImageJ page by page":
            return _imagej_page_by_page(d)[0][:1]
        if kind == "ScanImage slices":
            with tifffile.TiffWriter(d / "m.tif") as writer:
                for frame in _movie(np.int16):
                    software = _scanimage_software(1).replace("numSlices = 1", "numSlices = 4")
                    writer.write(frame, software=software, metadata=None)
            return [d / "m.tif"]
        if kind == "Zarr time in the middle":
            names = ["y", "t", "x"]
            zarr.create_array(d / "m.zarr", data=_movie(), chunks=(T, H, W), dimension_names=names)
            return [d / "m.zarr"]
        args, _ = _hdf5_storage(kind)(d)
        if kind == "external raw":
            (d / "m.raw").unlink()
        elif kind == "virtual dataset":
            (d / "part1.h5").unlink()
        else:
            (d / "target.h5").unlink()
        return args

    return make


def _file(name, arguments):
    def make(d):
        np.save(d / "m.npy", _movie())
        with tifffile.TiffWriter(d / "ij.tif", imagej=True) as writer:
            writer.write(np.zeros((4, 2, H, W), np.uint16), metadata={"axes": "TCYX"})
        return [d / name, *arguments]

    return make


# name -> (writer, exit status, words of the one-line message)
HOSTILE = {
    "--n-exclude -3": (_file("m.npy", ["--n-exclude", "-3"]), 2, "--n-exclude"),
    "--max-lag 2^31": (_file("m.npy", ["--max-lag", str(2**31)]), 2, "--max-lag"),
    "--channel -1": (_file("ij.tif", ["--channel", "-1"]), 2, "--channel"),
    "--channel out of range": (_file("ij.tif", ["--channel", "2"]), 2, "out of range"),
    "channels without --channel": (_file("ij.tif", []), 2, "C=2"),
    "--plane without a Z axis": (_file("ij.tif", ["--channel", "0", "--plane", "1"]), 2, "no Z"),
    "--shape of two numbers": (_file("m.npy", ["--shape", "3,4", "--dtype", "int16"]), 2, "T,H,W"),
    "--dtype not a number type": (
        _file("m.npy", ["--shape", "1,2,3", "--dtype", "U3"]),
        2,
        "--dtype",
    ),
    "--shape without --dtype": (_file("m.npy", ["--shape", "1,2,3"]), 2, "--dtype"),
    "--only unknown": (_file("m.npy", ["--only", "median"]), 2, "choose among"),
    "--time-axis on a TIFF": (_file("ij.tif", ["--time-axis", "last"]), 2, "TIFF pages"),
    "--channel on a .npy": (_file("m.npy", ["--channel", "1"]), 2, "does not apply"),
    "--dataset on a TIFF": (_file("ij.tif", ["--dataset", "x"]), 2, "does not apply"),
    "--channels 0": (_file("ij.tif", ["--channels", "0"]), 2, "--channels must be 1 or more"),
    "--channels on a .npy": (_file("m.npy", ["--channels", "2"]), 2, "does not apply"),
    "interleaved pages, no --channel": (
        _reading("interleaved, no --channel"),
        2,
        "pass --channel to choose one of the 2",
    ),
    "interleaved pages, --channel out of range": (
        _file("ij.tif", ["--channels", "2", "--channel", "2"]),
        2,
        "out of range",
    ),
    "pages not a whole number of groups": (
        _reading("interleaved in groups of 7"),
        1,
        "--allow-short",
    ),
    "ImageJ written page by page, no --channels": (
        _reading("ImageJ page by page"),
        2,
        "--channels 1 if every page is a frame",
    ),
    "ScanImage slices without --planes": (_reading("ScanImage slices"), 2, "--planes"),
    "Zarr dimension names with time in the middle": (
        _reading("Zarr time in the middle"),
        2,
        "middle",
    ),
    "HDF5 external raw file missing": (_reading("external raw"), 1, "raw data file m.raw"),
    "HDF5 virtual source missing": (_reading("virtual dataset"), 1, "--fill-missing"),
    "HDF5 external link to nothing": (_reading("external link"), 1, "m.h5"),
    "truncated npy": (_setup("truncated npy"), 1, "--allow-short"),
    "0-byte npy": (_setup("0-byte npy"), 1, "not a readable .npy"),
    "negative dimension in npy": (_setup("negative dimension in npy"), 1, "not a readable .npy"),
    "huge npy header": (_setup("huge npy header"), 1, "but holds 0 bytes"),
    "truncated TIFF": (_setup("truncated TIFF"), 1, "truncated"),
    "truncated zlib TIFF": (_setup("truncated zlib TIFF"), 1, "page"),
    "TIFF metadata claiming more frames than pages": (
        _setup("TIFF metadata claiming more frames than pages"),
        1,
        "99",
    ),
    "TIFF declaring 2^20 x 2^20": (_setup("TIFF declaring 2^20 x 2^20"), 1, "of memory available"),
    "not a TIFF": (_setup("not a TIFF"), 1, "not a readable TIFF"),
    "missing Zarr chunk": (_setup("missing Zarr chunk"), 1, "chunk (0, 1, 1)"),
    "corrupt Zarr chunk": (_setup("corrupt Zarr chunk"), 1, "chunk (0, 1, 1)"),
    "absent HDF5 chunk": (_setup("absent HDF5 chunk"), 1, "chunk (0, 0, 1)"),
    "2-D HDF5 dataset": (_setup("2-D HDF5 dataset"), 1, "expected a 3-D movie"),
    "raw size mismatch": (_setup("raw size mismatch"), 1, "holds"),
    "files that disagree": (_setup("files that disagree"), 1, "b.tif"),
    "symlink loop": (_setup("symlink loop"), 1, "loop.npy"),
    "missing file": (_setup("missing file"), 1, "no such file"),
}


@pytest.mark.parametrize("make, status, words", HOSTILE.values(), ids=HOSTILE.keys())
def test_bad_arguments_and_hostile_files_end_in_one_line(tmp_path, make, status, words, capsys):
    """Within 10 s and 64 MiB of Python-visible allocations, nothing written."""
    args = make(tmp_path)
    out = tmp_path / "out"
    tracemalloc.start()
    start = time.perf_counter()
    try:
        assert main([*map(str, args), "--out", str(out)]) == status
    finally:
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    assert time.perf_counter() - start < 10
    assert peak < 64 << 20
    captured = capsys.readouterr()
    assert captured.err.count("\n") == 1 and captured.err.startswith("error: "), captured.err
    assert words in captured.err
    assert not out.exists() or not any(out.iterdir())


DOCUMENTED = {
    "truncated npy, --allow-short": (
        _setup("truncated npy"),
        ["--allow-short"],
        "frames: 23 of 40",
    ),
    "missing Zarr chunk, --fill-missing": (
        _setup("missing Zarr chunk"),
        ["--fill-missing"],
        "1 of 4 chunks absent",
    ),
    "absent HDF5 chunk, --fill-missing": (
        _setup("absent HDF5 chunk"),
        ["--fill-missing"],
        "1 of 4 chunks absent",
    ),
    "pages not a whole number of groups, --allow-short": (
        _reading("interleaved in groups of 7"),
        ["--allow-short"],
        "frames: 34; its 240 pages are not a whole number of groups of 7 channels",
    ),
    "HDF5 virtual source missing, --fill-missing": (
        _reading("virtual dataset"),
        ["--fill-missing"],
        "its source file part1.h5 is missing or unreadable, read as the fill value -1.0",
    ),
    "2^20 x 2^20 x 0 npy": (_setup("huge npy with a zero axis"), [], None),
}


@pytest.mark.parametrize("make, extra, note", DOCUMENTED.values(), ids=DOCUMENTED.keys())
def test_documented_results_say_what_was_read(tmp_path, make, extra, note, capsys):
    args = make(tmp_path)
    out = tmp_path / "out"
    if note is None:  # no samples: images of each function's empty-trace value
        args = [args[0], "--time-axis", "first"]
    start = time.perf_counter()
    assert main([*map(str, args), "--out", str(out), *extra]) == 0
    assert time.perf_counter() - start < 10
    printed = capsys.readouterr().out
    if note is not None:
        assert note in printed
    else:
        assert "no samples" in printed
        assert np.load(out / "half_sample_mode.npy", mmap_mode="r").shape == (2**20, 0)


# ------------------------------------------- every frame accounted for


def _next_page_field(data: bytes, entry: int) -> int:
    """Where the next-page offset of the classic little-endian page entry at `entry` is."""
    return entry + 2 + 12 * struct.unpack_from("<H", data, entry)[0]


def _short(kind):
    """Writes a movie the way its tool does, then damages it as files get damaged;
    returns the job's arguments, the whole movie and how many frames are known to
    be complete (None: as many as the job reports)."""

    def make(d):
        movie = _movie(np.uint16)
        path = d / "m.tif"
        if kind in ("npy", "raw"):
            path = d / f"m.{kind}"
            np.save(path, movie) if kind == "npy" else movie.tofile(path)
            _cut(path, 0.6)
            extra = ["--shape", f"{T},{H},{W}", "--dtype", "uint16"] if kind == "raw" else []
            return [path, *extra], movie, None
        if kind.startswith("pages"):  # page by page, no metadata: only the chain counts
            with tifffile.TiffWriter(path) as writer:
                for frame in movie:
                    writer.write(frame, contiguous=False, metadata=None)
            entries = [page.offset for page in tifffile.TiffFile(path).pages]
            data = bytearray(path.read_bytes())
            target = {"past the end": len(data) + 99, "at itself": entries[25]}.get(
                kind.split(", ")[1],
                entries[9],  # "back": to an earlier page
            )
            # tifffile stops a loop where it finds it, so fewer pages may be read.
            complete = None if kind.endswith("back") else 26
            if kind.endswith("cut short"):
                _cut(path, 0.6)
                return [path], movie, None
            struct.pack_into("<I", data, _next_page_field(data, entries[25]), target)
            path.write_bytes(bytes(data))
            return [path], movie, complete
        if kind == "ImageJ stack":
            tifffile.imwrite(path, movie, imagej=True, metadata={"axes": "TYX"})
        elif kind == "shaped stack":
            tifffile.imwrite(path, movie)
        elif kind == "zlib, a strip per page":
            tifffile.imwrite(path, movie, compression="zlib", rowsperstrip=H)
        else:  # zlib in strips of 3 rows
            tifffile.imwrite(path, movie, compression="zlib", rowsperstrip=3)
        _cut(path, 0.3)  # into the samples (the page entries follow them)
        return [path], movie, None

    return make


SHORT = {
    ".npy cut short": _short("npy"),
    "raw cut short": _short("raw"),
    "TIFF pages cut short": _short("pages, cut short"),
    "TIFF next-page offset past the end": _short("pages, past the end"),
    "TIFF next-page offset at itself": _short("pages, at itself"),
    "TIFF next-page offset back to an earlier page": _short("pages, back"),
    "ImageJ stack cut short": _short("ImageJ stack"),
    "shaped stack cut short": _short("shaped stack"),
    "zlib TIFF, a strip per page, cut short": _short("zlib, a strip per page"),
    "zlib TIFF in strips, cut short": _short("zlib in strips"),
}


@pytest.mark.parametrize("chunked", [False, True], ids=["in memory", "block by block"])
@pytest.mark.parametrize("make", SHORT.values(), ids=SHORT.keys())
def test_short_files_stop_or_give_their_complete_frames(tmp_path, make, chunked, capsys, caplog):
    """Without --allow-short: one line, exit 1. With it: the images of the complete
    frames, and a note saying how many; tifffile's own warnings are not muted."""
    args, movie, complete = make(tmp_path)
    out = tmp_path / "out"
    extra = ["--chunked", "--chunk-mb", "0.0005"] if chunked else []
    assert main([*map(str, args), "--out", str(out), *LAGS, *extra]) == 1
    error = capsys.readouterr().err
    assert error.count("\n") == 1 and "--allow-short" in error, error
    assert main([*map(str, args), "--out", str(out), *LAGS, *extra, "--allow-short"]) == 0
    printed = capsys.readouterr().out.splitlines()
    notes = [line for line in printed if line.startswith("note: frames: ")]
    read = int(notes[0].split("frames: ")[1].split()[0].rstrip(";"))
    assert 0 < read < T and read == (complete or read), notes
    for name, image in _expected(movie[:read]).items():
        assert_same_bits(np.load(out / f"{name}.npy"), image, name)
    if "next-page offset" in " ".join(notes) and "points past" in " ".join(notes):
        assert any(record.name == "tifffile" for record in caplog.records)


def test_scanimage_pages_are_all_counted(tmp_path):
    """tifffile alone counts one page fewer in such a file; the movie has them all."""
    args, movie = _scanimage(1)(tmp_path)
    assert len(tifffile.TiffFile(args[0]).pages) == T - 1  # the fault this reader avoids
    assert_same_bits(open_movie(args[0]).compute(), np.moveaxis(movie, 0, -1))


# ------------------------------------------------------------------ order


@pytest.mark.parametrize("listing", [sorted, lambda names: sorted(names, reverse=True)])
def test_a_folder_is_read_in_natural_order_whatever_its_listing(tmp_path, monkeypatch, listing):
    """f_2 and f_02 tie in natural order: their full names decide, not the listing."""
    movie = _movie(np.uint16)
    names = ["f_1.tif", "f_02.tif", "f_2.tif", "f_10.tif"]  # the order to read
    (tmp_path / "run").mkdir()
    for name, piece in zip(names, np.array_split(movie, 4), strict=True):
        tifffile.imwrite(tmp_path / "run" / name, piece)
    listed = type(tmp_path).iterdir
    monkeypatch.setattr(type(tmp_path), "iterdir", lambda self: iter(listing(listed(self))))
    out = tmp_path / "out"
    assert main([str(tmp_path / "run"), "--out", str(out), *LAGS]) == 0
    manifest = json.loads((out / "velto-manifest.json").read_text())
    assert [os.path.basename(path) for path in manifest["input_files"]] == names
    for name, image in _expected(movie).items():
        assert_same_bits(np.load(out / f"{name}.npy"), image, name)


def test_paths_are_joined_and_recorded_in_the_order_given(tmp_path, capsys):
    args, movie = _several_files(tmp_path)  # part_10 before part_2
    out = tmp_path / "out"
    assert main([*map(str, args), "--out", str(out)]) == 0
    assert "files, in the order read: part_10.tif, part_2.tif" in capsys.readouterr().out
    manifest = json.loads((out / "velto-manifest.json").read_text())
    assert manifest["input_files"] == manifest["input"] == [os.path.abspath(p) for p in args]
    assert_same_bits(open_movie(args).compute(), np.moveaxis(movie, 0, -1))


LAG_WARNINGS = {
    "--max-lag 0": (["--max-lag", "0"], "0 everywhere"),
    "--max-lag above T": (["--max-lag", "5000"], "NaN at every pixel"),
    "--n-exclude beyond T": (["--n-exclude", "60", "--max-lag", "70"], "0 everywhere"),
}


@pytest.mark.parametrize("lags, words", LAG_WARNINGS.values(), ids=LAG_WARNINGS.keys())
def test_trivial_lag_ranges_warn_in_one_line(tmp_path, lags, words, capsys):
    np.save(tmp_path / "m.npy", _movie())
    assert main([str(tmp_path / "m.npy"), "--out", str(tmp_path / "out"), *lags]) == 0
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("warning: ") and words in err


def test_registry_names_are_the_only_choices():
    assert [image.name for image in IMAGES][:3] == list(_expected(_movie()))


@pytest.mark.parametrize("write", [_npy_time_first, _zlib_strips], ids=[".npy", "zlib TIFF strips"])
def test_block_by_block_reads_each_block_once_for_all_images(tmp_path, write, monkeypatch):
    from velto_native.io import open_source

    args, movie = write(tmp_path)
    reader = type(open_source(args[0]))
    reads = []
    original = reader.__getitem__

    def counted(self, key):
        reads.append(repr(key))
        return original(self, key)

    monkeypatch.setattr(reader, "__getitem__", counted)
    out = tmp_path / "out"
    assert main([str(args[0]), "--out", str(out), "--chunked", "--chunk-mb", "0.001", *LAGS]) == 0
    assert len(reads) > 1 and len(reads) == len(set(reads))  # several blocks, each read once
    for name, image in _expected(movie).items():
        assert_same_bits(np.load(out / f"{name}.npy"), image, name)


@pytest.mark.parametrize(
    "module, name", [("h5py", "m.h5"), ("tifffile", "m.tif"), ("zarr", "m.zarr")]
)
def test_a_missing_optional_package_names_the_extra(tmp_path, monkeypatch, capsys, module, name):
    monkeypatch.setitem(sys.modules, module, None)  # import fails
    (tmp_path / name).write_bytes(b"")
    assert main([str(tmp_path / name), "--out", str(tmp_path / "out")]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and f"needs {module}: pip install 'velto-native[dask]'" in err
