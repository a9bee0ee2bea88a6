"""Shared by the peer fixture scripts: f32 values as the fixture manifests
hold them, and random feature columns."""
import numpy as np

NAN = np.float32("nan")


def f32_value(v):
    # JSON has no NaN or infinity: null for NaN, text for the infinities.
    if np.isnan(v):
        return None
    return float(v) if np.isfinite(v) else ("inf" if v > 0 else "-inf")


def f32_list(a):
    return [f32_value(v) for v in np.asarray(a, dtype=np.float32).ravel()]


def features(rng, rows, cols):
    return rng.normal(size=(rows, cols)).astype(np.float32)
