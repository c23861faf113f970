"""Not built yet."""


def ljung_box_p_value(*args, **kwargs):
    raise NotImplementedError("ljung_box_p_value is not built yet")
