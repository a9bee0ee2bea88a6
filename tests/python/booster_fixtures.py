"""Hand-built models for the Booster tests and a NumPy oracle of their margins.

`stump_booster(**recipe)` loads a model of stumps built in native code (see
python/src/support/models.cpp): tree t splits feature t % features at 0.5 (NaN
goes left) into leaves +(t + 1) / 10 (left) and -(t + 1) / 10 (right), so every
tree leaves its own trace in the margins.
"""

import numpy as np

from kelvara import _kelvara, _support


def stump_bytes(**recipe):
    return _support.model_bytes(recipe)


def stump_booster(**recipe):
    return _kelvara.Booster.load(stump_bytes(**recipe), "binary")


def stump_margins(X, trees, outputs=1, parallel=1, base=None):
    """rows x outputs margins of the scalar trees `trees` (tree ids) of a stump model."""
    if base is None:
        base = [0.5 - 0.25 * o for o in range(outputs)]
    margins = np.tile(np.asarray(base, dtype=np.float32), (X.shape[0], 1))
    for t in trees:
        value = np.float32(t + 1) / np.float32(10)
        column = X[:, t % X.shape[1]]
        left = np.isnan(column) | (column < np.float32(0.5))
        margins[:, (t // parallel) % outputs] += np.where(left, value, -value).astype(np.float32)
    return margins


def dense(X, **info):
    return _kelvara.DMatrix.dense(np.ascontiguousarray(X, dtype=np.float32), float("nan"), info or None)


def features(rows, cols, seed=0):
    """Uniform [0, 1) features, so each stump sends about half the rows each way."""
    return np.random.default_rng(seed).random((rows, cols), dtype=np.float32)
