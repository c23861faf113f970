"""Stand-in for the main job's output writer (the full one, with locking and
downsampled pictures, replaces this file): images written to temporary names in
the output folder and renamed into place together on commit."""

from __future__ import annotations

import json
import os
from pathlib import Path

import numpy as np

__all__ = ["OutputError", "OutputSet"]


class OutputError(Exception):
    """The output folder cannot hold the results; the message is one line."""


class OutputSet:
    """``with OutputSet(folder) as out:`` checks the folder before the movie is read;
    ``out.add_image`` and ``out.add_figure`` write temporaries, ``out.commit``
    renames them all into place; leaving without commit removes them."""

    def __init__(self, folder) -> None:
        self.folder = Path(folder)
        self._pending: list[tuple[Path, Path]] = []

    def __enter__(self) -> OutputSet:
        try:
            self.folder.mkdir(parents=True, exist_ok=True)
        except OSError as exc:
            raise OutputError(f"cannot create the output folder {self.folder}: {exc}") from None
        if not self.folder.is_dir() or not os.access(self.folder, os.W_OK | os.X_OK):
            raise OutputError(f"the output folder {self.folder} is not a writable folder")
        return self

    def __exit__(self, *exc_info) -> None:
        for temporary, _ in self._pending:
            temporary.unlink(missing_ok=True)
        self._pending.clear()

    def _temporary(self, name: str) -> tuple[Path, Path]:
        final = self.folder / name
        pair = (self.folder / f".{name}.partial", final)
        self._pending.append(pair)
        return pair

    def add_image(self, name: str, image: np.ndarray, title: str, cmap: str) -> None:
        temporary, _ = self._temporary(f"{name}.npy")
        with open(temporary, "wb") as file:
            np.save(file, image)
        self.add_figure(name, _picture(image, title, cmap))

    def add_figure(self, name: str, fig) -> None:
        import matplotlib.pyplot as plt

        temporary, _ = self._temporary(f"{name}.png")
        fig.savefig(temporary, format="png")
        plt.close(fig)

    def commit(self, manifest: dict) -> None:
        temporary, _ = self._temporary("manifest.json")
        temporary.write_text(json.dumps(manifest, indent=2, default=str))
        for temporary, final in self._pending:
            os.replace(temporary, final)
        self._pending.clear()


def _picture(image: np.ndarray, title: str, cmap: str):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(5.5, 4.5), dpi=120)
    if image.size:
        shown = ax.imshow(image, cmap=cmap, interpolation="nearest")
        fig.colorbar(shown, ax=ax)
    ax.set_title(title)
    ax.set_axis_off()
    fig.tight_layout()
    return fig
