"""Loads the models this library exported for XGBoost (tests/data/xgboost/
exports, kept up to date by the C++ test XgboostExports.MatchCommittedFiles)
into the real XGBoost and checks that it predicts the margins and values we
recorded beside them, within f32 rounding.

Run with a Python that has xgboost (the xgboost-cpu package) and NumPy:
    python tests/tools/check_xgboost_exports.py [tests/data/xgboost/exports]
Prints one line per model and exits with 1 when any prediction differs.
"""
import json
import pathlib
import sys

import numpy as np
import xgboost as xgb


def f32_array(values):
    return np.array([np.nan if v is None else v for v in values], dtype=np.float32)


def close(ours, theirs, scale=1.0):
    ours = np.asarray(ours, dtype=np.float32).ravel()
    theirs = np.asarray(theirs, dtype=np.float32).ravel()
    if ours.shape != theirs.shape:
        return False, f"shapes {ours.shape} and {theirs.shape}"
    tol = 8 * np.finfo(np.float32).eps * np.maximum(np.maximum(np.abs(ours), scale), 1.0)
    diff = np.abs(ours - theirs)
    bad = ~((diff <= tol) | (np.isnan(ours) & np.isnan(theirs)))
    if bad.any():
        i = int(np.argmax(bad))
        return False, f"{bad.sum()} differ, first at {i}: ours {ours[i]!r}, XGBoost {theirs[i]!r}"
    return True, f"max difference {float(diff.max()) if diff.size else 0.0:.3g}"


def main(folder):
    folder = pathlib.Path(folder)
    manifest = json.loads((folder / "cases.json").read_text())
    failures = 0
    print(f"xgboost {xgb.__version__}")
    for name, entry in manifest.items():
        booster = xgb.Booster(model_file=str(folder / name))
        rows = np.array([f32_array(r) for r in entry["rows"]], dtype=np.float32)
        d = xgb.DMatrix(rows, missing=np.nan)
        margin_ok, margin_note = close(entry["margin"], f32_array([float(v) for v in
                                                                   booster.predict(d, output_margin=True).ravel()]))
        value_ok, value_note = close(entry["value"], booster.predict(d).ravel())
        ok = margin_ok and value_ok
        failures += not ok
        print(f"{'ok  ' if ok else 'FAIL'} {name}: margins {margin_note}; values {value_note}")
    print(f"{len(manifest) - failures} of {len(manifest)} exports predict as recorded")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "tests/data/xgboost/exports"))
