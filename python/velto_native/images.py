"""Not built yet."""


def summary_images(*args, **kwargs):
    raise NotImplementedError("summary_images is not built yet")

