"""The job's console: standard output line by line, and Ctrl-C between steps."""

from __future__ import annotations

import contextlib
import os
import sys

from velto_native._checks import one_line


class Stdout:
    """Standard output as the job writes to it: once its reader has gone (a pager
    quit, `| head`), nothing more is printed and the job goes on to write its
    images. Each line is flushed, so a closed pipe shows at once."""

    gone = False

    @classmethod
    def say(cls, line: str) -> None:
        if cls.gone:
            return
        try:
            print(one_line(line), flush=True)
        except BrokenPipeError:
            cls.gone = True
            # Later flushes (at exit too) then write to /dev/null, without a word.
            with contextlib.suppress(OSError, ValueError, AttributeError):
                devnull = os.open(os.devnull, os.O_WRONLY)
                os.dup2(devnull, sys.stdout.fileno())
                os.close(devnull)


say = Stdout.say


class Interrupts:
    """Ctrl-C during the job. The interpreter drops a KeyboardInterrupt that
    lands in a callback (a weak reference's, a finalizer's, an import lock's),
    printing "Exception ignored"; the job's own handler also records it here,
    and the job looks at the record between images, between bands and before it
    writes anything, so such a Ctrl-C still stops it."""

    seen = False


def on_sigint(signum, frame) -> None:
    Interrupts.seen = True
    raise KeyboardInterrupt


def stop_if_interrupted() -> None:
    if Interrupts.seen:
        raise KeyboardInterrupt
