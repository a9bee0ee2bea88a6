import pytest

import kelvara
from kelvara import _kelvara


@pytest.fixture(scope="session")
def kv():
    return _kelvara


@pytest.fixture(scope="session")
def fault_class():
    return kelvara.InternalFault
