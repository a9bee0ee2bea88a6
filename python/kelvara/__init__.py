"""kelvara: gradient boosting with a native core."""

from . import _kelvara
from ._exceptions import IncompatibleModelError, InvalidDataError, KelvaraError, ModelFormatError

__all__ = ["KelvaraError", "ModelFormatError", "InvalidDataError", "IncompatibleModelError", "InternalFault"]


def __getattr__(name):
    # The internal-fault class is created by the native code on first need.
    if name == "InternalFault":
        from ._support import internal_fault_class

        return internal_fault_class()
    raise AttributeError(f"module 'kelvara' has no attribute {name!r}")
