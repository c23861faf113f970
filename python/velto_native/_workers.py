"""The memory of a distributed cluster's workers, and the block size it allows.

A worker holds about `BLOCKS_PER_TASK` blocks at a time (the block a task
computes, its copy grown by the halo, and the blocks waiting for their other
images) and, while a movie split in time is joined, one source chunk. It starts
spilling to disk at `SPILL_FRACTION` of its memory limit, and its interpreter,
Dask and the compiled modules take about `WORKER_OVERHEAD` bytes. So a worker of
limit L has about ``SPILL_FRACTION * L - WORKER_OVERHEAD`` bytes for data, and
the default block is the largest whose `DEFAULT_BLOCKS` copies and a source
chunk fit in that, capped at the size used without a cluster. The default
leaves room for two blocks more than a task needs: measured on 1 GB workers,
they peaked at about five blocks plus 440 MB, beyond the model's four.
"""

from __future__ import annotations

import logging
import sys

from .io.rules import DEFAULT_CHUNK_MB

BLOCKS_PER_TASK = 4
# Blocks the default size is chosen for: a task's need and two blocks' headroom.
DEFAULT_BLOCKS = BLOCKS_PER_TASK + 2
SPILL_FRACTION = 0.6
WORKER_OVERHEAD = 200e6
# The smallest default block, in MB: below it, tasks cost more in scheduling than
# in computing, and a worker this small is refused with its figures instead.
SMALLEST_BLOCK_MB = 1.0

log = logging.getLogger("velto_native.dask")


def worker_memory_limit() -> int | None:
    """The smallest memory limit, in bytes, among the workers of the current
    distributed client; None without a client, or when no worker has a limit."""
    distributed = sys.modules.get("distributed")  # a client means it is imported
    if distributed is None:
        return None
    try:
        client = distributed.default_client()
        workers = client.scheduler_info().get("workers", {})
    except (ValueError, AttributeError, OSError):
        return None
    limits = [int(w.get("memory_limit") or 0) for w in workers.values()]
    limits = [limit for limit in limits if limit > 0]
    return min(limits) if limits else None


def data_budget(limit: int) -> float:
    """Bytes a worker of memory limit `limit` has for the blocks of its tasks."""
    return SPILL_FRACTION * limit - WORKER_OVERHEAD


def task_need(block: int, source: int) -> int:
    """Bytes a worker needs for tasks on blocks of `block` bytes, joined from
    source chunks of `source` bytes (0: no join)."""
    return BLOCKS_PER_TASK * block + source


def default_chunk_mb(limit: int | None, source: int = 0) -> float:
    """The block size, in MB, used when the caller gives none.

    Without a worker memory limit (no distributed client, the threaded or
    process scheduler, workers without a limit): `DEFAULT_CHUNK_MB`. With one:
    the largest size whose `DEFAULT_BLOCKS` blocks fit in the smallest worker's
    data budget, next to a source chunk of `source` bytes, at most `DEFAULT_CHUNK_MB` and at least
    `SMALLEST_BLOCK_MB` (a worker too small even for that is refused later, with
    the figures).

    Examples
    --------
    >>> default_chunk_mb(None)
    128.0
    >>> default_chunk_mb(int(1e9), source=52_428_800)  # 2 x 1 GB workers, (100, 512, 512) uint16
    57.928533333333334
    """
    if limit is None:
        return float(DEFAULT_CHUNK_MB)
    fits = (data_budget(limit) - source) / DEFAULT_BLOCKS / 1e6
    return max(SMALLEST_BLOCK_MB, min(float(DEFAULT_CHUNK_MB), fits))


def resolve_chunk_mb(
    chunk_mb: float | None, name: str, source: int = 0
) -> tuple[float, int | None]:
    """`chunk_mb` as given, or the default for the current workers with a log
    line that shows it; and the workers' memory limit the default followed
    (None when `chunk_mb` was given or no limit is known)."""
    if chunk_mb is not None:
        return chunk_mb, None
    limit = worker_memory_limit()
    chosen = default_chunk_mb(limit, source)
    if limit is not None:
        log.info(
            "%s: blocks of up to %.3g MB (chunk_mb chosen from the smallest worker's "
            "memory limit of %.0f MB)",
            name,
            chosen,
            limit / 1e6,
        )
    return chosen, limit
