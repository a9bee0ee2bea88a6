"""The synthetic data sets of the peer benchmark, each made from a fixed seed so
that every process (one per library and thread count) builds the same arrays.

- higgs: 1,000,000 x 28 float features shaped like the Higgs set (normal,
  uniform and a few coarse features with few distinct values); binary labels
  from a logistic draw on a fixed nonlinear score.
- sparse: 100,000 x 2,000 features with 90% of the cells missing, as CSR arrays
  whose absent entries are the missing cells (present values are never 0, so a
  library that reads absent CSR entries as zeros can be told that zero means
  missing); binary labels from a few of the features.
- multiclass: 200,000 x 28 features, 10 classes: the class whose noisy linear
  score of the features is highest.

Each set keeps its last 20% of rows for the held-out scores.
"""

import numpy as np

HELD_OUT = 0.2


def _split(rows):
    return rows - int(rows * HELD_OUT)


def higgs(rows=1_000_000, cols=28, seed=1):
    rng = np.random.default_rng(seed)
    X = np.empty((rows, cols), dtype=np.float32)
    for c in range(cols):
        if c % 7 == 3:
            X[:, c] = np.floor(rng.random(rows, dtype=np.float32) * 8.0)
        elif c % 2 == 0:
            X[:, c] = rng.standard_normal(rows, dtype=np.float32)
        else:
            X[:, c] = rng.random(rows, dtype=np.float32) * 4.0 - 2.0
    s = (X[:, 0] - 0.5 * X[:, 1] + X[:, 2] * X[:, 4] + np.sin(3.0 * X[:, 5]) + 0.25 * X[:, 3]
         - 0.3 * X[:, 6] ** 2 + 0.2 * X[:, cols - 1])
    y = (rng.random(rows) < 1.0 / (1.0 + np.exp(-s))).astype(np.float32)
    n = _split(rows)
    return {"kind": "dense", "train": (X[:n], y[:n]), "test": (X[n:], y[n:]), "n_cols": cols}


def _csr_rows(rng, rows, cols, density, chunk=5_000):
    """CSR arrays with each cell present with probability `density`; values signed, |v| in (0, 1]."""
    indptr = [np.zeros(1, dtype=np.int64)]
    indices = []
    for b in range(0, rows, chunk):
        present = rng.random((min(chunk, rows - b), cols), dtype=np.float32) < density
        r, c = np.nonzero(present)
        indices.append(c.astype(np.int32))
        indptr.append(np.cumsum(present.sum(axis=1), dtype=np.int64) + indptr[-1][-1])
    indptr = np.concatenate(indptr)
    indices = np.concatenate(indices)
    values = (rng.random(indices.size, dtype=np.float32) + np.float32(1e-3)) * rng.choice(
        np.array([-1.0, 1.0], dtype=np.float32), indices.size)
    return indptr, indices, values


def sparse(rows=100_000, cols=2_000, seed=2):
    rng = np.random.default_rng(seed)
    indptr, indices, values = _csr_rows(rng, rows, cols, 0.1)
    # The score reads the first 16 features (0 where missing).
    informative = 16
    dense = np.zeros((rows, informative), dtype=np.float32)
    row_of = np.repeat(np.arange(rows), np.diff(indptr))
    keep = indices < informative
    dense[row_of[keep], indices[keep]] = values[keep]
    s = 3.0 * (dense[:, 0] + dense[:, 1] * dense[:, 2] - dense[:, 3] + np.abs(dense[:, 4:]).sum(axis=1) - 0.3)
    y = (rng.random(rows) < 1.0 / (1.0 + np.exp(-s))).astype(np.float32)
    n = _split(rows)

    def part(b, e):
        lo, hi = indptr[b], indptr[e]
        return (indptr[b:e + 1] - lo, indices[lo:hi], values[lo:hi])

    return {"kind": "csr", "train": (part(0, n), y[:n]), "test": (part(n, rows), y[n:]), "n_cols": cols}


def multiclass(rows=200_000, cols=28, classes=10, seed=3):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((rows, cols), dtype=np.float32)
    W = rng.standard_normal((cols, classes)).astype(np.float32)
    scores = X @ W + np.sin(2.0 * X[:, :classes]) * 2.0 + rng.standard_normal((rows, classes)).astype(np.float32) * 2.0
    y = scores.argmax(axis=1).astype(np.float32)
    n = _split(rows)
    return {"kind": "dense", "train": (X[:n], y[:n]), "test": (X[n:], y[n:]), "n_cols": cols, "classes": classes}


SETS = {"higgs": higgs, "sparse": sparse, "multiclass": multiclass}
