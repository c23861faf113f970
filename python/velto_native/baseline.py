"""Not built yet."""


def running_half_sample_mode(*args, **kwargs):
    raise NotImplementedError("running_half_sample_mode is not built yet")


def delta_f_over_f(*args, **kwargs):
    raise NotImplementedError("delta_f_over_f is not built yet")
