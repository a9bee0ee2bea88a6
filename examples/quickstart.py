"""A first look at kelvara: what the native module offers so far.

It builds a small regression data set, wraps it in a data matrix with labels
and weights, takes a row subset and reads the metadata back, then validates a
set of XGBoost-style training parameters.
"""

import numpy as np

import kelvara
from kelvara import _kelvara


def make_data(n_rows=200, n_features=4, seed=7):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, n_features)).astype(np.float32)
    y = (2.0 * x[:, 0] - x[:, 1] + 0.1 * rng.normal(size=n_rows)).astype(np.float32)
    return x, y


def main():
    names = list(getattr(_kelvara, "__all__", []))
    print(f"kelvara native module: {len(names)} classes and functions: {', '.join(names)}")

    x, y = make_data()
    weights = np.ones(len(y), dtype=np.float32)
    data = _kelvara.DMatrix.dense(x, float("nan"), {"label": y, "weight": weights})
    print(f"data matrix: {data.num_row} rows x {data.num_col} features, label mean {data.label.mean():.4f}")

    head = data.select_rows(np.arange(10, dtype=np.int64))
    print(f"first 10 rows: {head.num_row} rows, labels {np.round(head.label[:3], 3)} ...")

    try:
        _kelvara.DMatrix.dense(x, float("nan"), {"weight": np.zeros(len(y), dtype=np.float32)})
    except kelvara.InvalidDataError as err:
        print(f"refused as expected: {err}")

    params = _kelvara.Params({"objective": "reg:squarederror", "learning_rate": 0.1, "max_depth": 4,
                              "eval_metric": "rmse"})
    flat = params.to_dict()
    print("validated parameters:", {key: flat[key] for key in ("objective", "eta", "max_depth", "eval_metric")})
    try:
        _kelvara.Params({"max_dept": 4})
    except kelvara.KelvaraError as err:
        print(f"refused as expected: {err}")


if __name__ == "__main__":
    main()
