"""The main job: compute the images of a movie and write each as .npy and PNG.

    python -m velto_native [MOVIE ...] [--out DIR] [--only NAME[,NAME...]]
                           [--n-exclude N] [--max-lag L] [--time-axis {first,last}]
                           [--channels N] [--channel C] [--planes M] [--plane Z]
                           [--dataset PATH]
                           [--shape T,H,W --dtype DTYPE] [--allow-short] [--fill-missing]
                           [--chunked] [--chunk-mb MB]

MOVIE is a .npy file, a TIFF file, a folder of TIFFs, an HDF5/NWB file, a Zarr
array or a raw binary file; several paths are joined along time in the order
given. With no file, a built-in synthetic calcium-imaging movie is used, and one
of its neurons' traces is also deconvolved into oasis_ar1.png. Movies larger
than memory are computed in bands of full rows, each band read once for all
images.

`python -m velto_native` runs `main`. The parts: `arguments` (the options, their
checks before the movie is read, the exit status of every outcome), `job` (the
image registry, the in-memory and band-by-band paths, the manifest), `demo` (the
synthetic movie's extra pictures) and `console` (standard output and Ctrl-C).
"""

from velto_native.cli.arguments import main

__all__ = ["main"]
