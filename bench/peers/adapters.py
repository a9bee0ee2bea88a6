"""One adapter per library: from the data set's NumPy arrays to a trained model
(`train`, timed as a whole, the library's own data matrix and binning included)
and to held-out probabilities (`predict`, not timed).

Matched settings: histogram method with 256 bins, learning rate 0.1, L2
regularisation 1, minimum child hessian 1, no row or column sampling.
Depth-wise growth to depth 8 is XGBoost's hist; LightGBM grows leaf-wise, and
with 256 leaves and depth 8 it ends at the same full-depth trees, since a
node's best split does not depend on the order in which nodes are split.
Loss-guided growth is 255 leaves without a depth limit for every library.
"""

import numpy as np


class Kelvara:
    name = "kelvara"

    def __init__(self, threads):
        from kelvara import _kelvara
        self.k = _kelvara
        self.threads = threads

    def _matrix(self, data, kind, n_cols, label=None):
        info = {} if label is None else {"label": label}
        if kind == "csr":
            indptr, indices, values = data
            return self.k.DMatrix.csr((indptr.astype(np.int64), indices.astype(np.int64), values), n_cols, info)
        return self.k.DMatrix.dense(data, float("nan"), info)

    def _params(self, ds, policy):
        params = {"tree_method": "hist", "max_bin": 256, "learning_rate": 0.1, "reg_lambda": 1.0,
                  "min_child_weight": 1.0, "nthread": self.threads}
        if "classes" in ds:
            params.update({"objective": "multi:softprob", "num_class": ds["classes"]})
        else:
            params["objective"] = "binary:logistic"
        if policy == "depthwise":
            params.update({"grow_policy": "depthwise", "max_depth": 8})
        else:
            params.update({"grow_policy": "lossguide", "max_leaves": 255, "max_depth": 0})
        return self.k.Params(params)

    def train(self, ds, policy, rounds):
        X, y = ds["train"]
        d = self._matrix(X, ds["kind"], ds["n_cols"], y)
        booster, _ = self.k.train({"params": self._params(ds, policy), "dtrain": d, "num_boost_round": rounds})
        return booster

    def phases(self, ds, policy, rounds):
        """The same training as `train`, timed phase by phase (seconds): the
        data matrix (the copy of the caller's arrays), then the trainer's own
        record (see `kelvara._support.train_phases`)."""
        import time
        from kelvara import _support
        X, y = ds["train"]
        start = time.perf_counter()
        d = self._matrix(X, ds["kind"], ds["n_cols"], y)
        matrix = time.perf_counter() - start
        return {"matrix": matrix, **_support.train_phases(self._params(ds, policy), d, rounds)}

    def predict(self, model, ds):
        X, _ = ds["test"]
        p = np.asarray(model.predict(self._matrix(X, ds["kind"], ds["n_cols"]), "value"))
        return p.reshape(len(ds["test"][1]), -1) if "classes" in ds else p


class XGBoost:
    name = "xgboost"

    def __init__(self, threads):
        import xgboost
        self.xgb = xgboost
        self.threads = threads

    def _matrix(self, data, kind, n_cols, label=None):
        if kind == "csr":
            import scipy.sparse
            indptr, indices, values = data
            data = scipy.sparse.csr_matrix((values, indices, indptr), shape=(len(indptr) - 1, n_cols))
        return self.xgb.DMatrix(data, label=label, missing=np.nan, nthread=self.threads)

    def train(self, ds, policy, rounds):
        X, y = ds["train"]
        params = {"tree_method": "hist", "max_bin": 256, "eta": 0.1, "lambda": 1.0, "min_child_weight": 1.0,
                  "nthread": self.threads, "verbosity": 0}
        if "classes" in ds:
            params.update({"objective": "multi:softprob", "num_class": ds["classes"]})
        else:
            params["objective"] = "binary:logistic"
        if policy == "depthwise":
            params.update({"grow_policy": "depthwise", "max_depth": 8})
        else:
            params.update({"grow_policy": "lossguide", "max_leaves": 255, "max_depth": 0})
        d = self._matrix(X, ds["kind"], ds["n_cols"], y)
        return self.xgb.train(params, d, num_boost_round=rounds)

    def predict(self, model, ds):
        X, _ = ds["test"]
        return model.predict(self._matrix(X, ds["kind"], ds["n_cols"]))


class LightGBM:
    name = "lightgbm"

    def __init__(self, threads):
        import lightgbm
        self.lgb = lightgbm
        self.threads = threads

    def _matrix(self, data, kind, n_cols):
        if kind == "csr":
            import scipy.sparse
            indptr, indices, values = data
            return scipy.sparse.csr_matrix((values, indices, indptr), shape=(len(indptr) - 1, n_cols))
        return data

    def train(self, ds, policy, rounds):
        X, y = ds["train"]
        params = {"max_bin": 256, "learning_rate": 0.1, "lambda_l2": 1.0, "min_sum_hessian_in_leaf": 1.0,
                  "min_data_in_leaf": 1, "num_threads": self.threads, "verbose": -1,
                  # Absent CSR entries are the missing cells (present values are never 0).
                  "zero_as_missing": ds["kind"] == "csr"}
        if "classes" in ds:
            params.update({"objective": "multiclass", "num_class": ds["classes"]})
        else:
            params["objective"] = "binary"
        if policy == "depthwise":
            params.update({"num_leaves": 256, "max_depth": 8})
        else:
            params.update({"num_leaves": 255, "max_depth": -1})
        d = self.lgb.Dataset(self._matrix(X, ds["kind"], ds["n_cols"]), label=y, params={"max_bin": 256})
        return self.lgb.train(params, d, num_boost_round=rounds)

    def predict(self, model, ds):
        X, _ = ds["test"]
        return model.predict(self._matrix(X, ds["kind"], ds["n_cols"]), num_threads=self.threads)


LIBRARIES = {"kelvara": Kelvara, "xgboost": XGBoost, "lightgbm": LightGBM}
