"""Exception classes raised by kelvara's native module."""


class KelvaraError(Exception):
    """A request kelvara refused or could not carry out."""


class ModelFormatError(KelvaraError):
    """Bytes that do not hold a valid model in the expected format."""


class InvalidDataError(KelvaraError):
    """Data or metadata that a model, objective or metric cannot use."""


class IncompatibleModelError(KelvaraError):
    """A model that does not fit the request (features, outputs, kind)."""


__all__ = ["KelvaraError", "ModelFormatError", "InvalidDataError", "IncompatibleModelError"]
