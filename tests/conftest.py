import numpy as np
import pytest
import support


@pytest.fixture(scope="session")
def preload(tmp_path_factory):
    """Path of the compiled fault-injection preload library."""
    return support.build_preload(tmp_path_factory.mktemp("preload"))


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)
