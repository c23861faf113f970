"""Not built yet."""


def deconvolve(*args, **kwargs):
    raise NotImplementedError("deconvolve is not built yet")

