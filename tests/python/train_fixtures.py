"""Small training sets and requests for the tests of `_kelvara.train`.

`regression()` is a noiseless linear target of two of four features, so a few
rounds of depth-3 trees already move every metric; rows are few so a test
can train many rounds quickly.
"""

import numpy as np

from kelvara import _kelvara


def regression(rows=64, seed=0, **info):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, 4)).astype(np.float32)
    y = (2.0 * X[:, 0] - X[:, 1]).astype(np.float32)
    return _kelvara.DMatrix.dense(X, float("nan"), {"label": y, **info}), X, y


def params(**extra):
    return _kelvara.Params({"max_depth": 3, **extra})


def request(rounds=3, **keys):
    """A request on `regression()` with `keys` added (or replacing the defaults)."""
    defaults = {"params": params(), "dtrain": regression()[0], "num_boost_round": rounds}
    return {**defaults, **keys}


def squared_error(y):
    """The custom objective of squared error for labels `y` (any shape)."""
    flat = np.asarray(y, dtype=np.float32).ravel()

    def obj(preds):
        return (preds.ravel() - flat).astype(np.float32), np.ones(flat.size, dtype=np.float32)

    return obj
