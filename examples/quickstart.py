"""A first look at kelvara: train a model, evaluate it, save it, load it back.

It makes a synthetic regression data set, keeps a fifth of the rows aside for
validation, trains boosted trees until the validation error stops improving,
compares the model with the simplest guess (the mean label), checks that the
saved model predicts exactly as the one in memory, cross-validates the same
settings over shuffled folds of the training rows, draws the label from a
conditional diffusion model and new rows from a forest flow generator.
"""

import numpy as np

from kelvara import _kelvara


def make_data(n_rows=2000, n_features=6, seed=7):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, n_features)).astype(np.float32)
    # A smooth effect, an interaction and noise; the other features are distractors.
    y = 2.0 * np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.3 * rng.normal(size=n_rows)
    return x, y.astype(np.float32)


def rmse(predicted, actual):
    return float(np.sqrt(np.mean((predicted - actual) ** 2)))


def main():
    x, y = make_data()
    n_train = len(y) * 4 // 5
    dtrain = _kelvara.DMatrix.dense(x[:n_train], float("nan"), {"label": y[:n_train]})
    dvalid = _kelvara.DMatrix.dense(x[n_train:], float("nan"), {"label": y[n_train:]})
    print(f"data: {dtrain.num_row} training and {dvalid.num_row} validation rows, {dtrain.num_col} features")

    params = _kelvara.Params({"objective": "reg:squarederror", "learning_rate": 0.1, "max_depth": 4,
                              "eval_metric": "rmse"})

    def on_round(iteration, scores):
        if iteration % 50 == 0:
            shown = ", ".join(f"{data} {metric} {value:.4f}" for data, metric, value in scores)
            print(f"  round {iteration:3d}: {shown}")

    booster, best_score = _kelvara.train({
        "params": params, "dtrain": dtrain, "num_boost_round": 1000,
        "evals": [(dtrain, "train"), (dvalid, "valid")], "early_stopping_rounds": 20, "on_round": on_round})
    print(f"trained {booster.num_boosted_rounds} rounds; stopped 20 rounds after the best, round "
          f"{booster.best_iteration} (validation rmse {best_score:.4f})")

    # Predictions use the rounds up to the best one.
    predicted = booster.predict(dvalid, "value")
    actual = y[n_train:]
    print(f"validation rmse {rmse(predicted, actual):.4f}; always guessing the mean label: "
          f"{rmse(np.full_like(actual, y[:n_train].mean()), actual):.4f}")

    saved = booster.save("binary")
    loaded = _kelvara.Booster.load(saved, "auto")
    same = np.array_equal(loaded.predict(dvalid, "value"), predicted)
    print(f"saved the model ({len(saved)} bytes) and loaded it back: same predictions: {same}")
    for row in range(3):
        print(f"  row {row}: predicted {predicted[row]:+.3f}, actual {actual[row]:+.3f}")

    # Five shuffled folds of the training rows; each round's error is averaged over the folds.
    folds = _kelvara.k_fold(dtrain.num_row, 5, 0)
    (metric, means, stds), = _kelvara.cv(params, dtrain, 1000, folds, early_stopping_rounds=20)
    print(f"5-fold cross-validation: best at round {len(means) - 1}, {metric} {means[-1]:.4f} "
          f"(std {stds[-1]:.4f} over the folds)")

    # A conditional diffusion model of the label: draws of y given x, summarised per row.
    request = _kelvara.DiffusionParams.preset("treeffuser")
    request["training"] = _kelvara.Params(request["training"])
    request["num_boost_round"] = 200
    generator = _kelvara.DiffusionModel.fit(_kelvara.DiffusionParams(request), dtrain)
    draws = generator.sample(dvalid, 100, 0)
    low, high = _kelvara.samples_quantiles(draws[:3], [0.1, 0.9]).transpose(1, 0, 2)[:, :, 0]
    crps = _kelvara.samples_crps(draws, np.ascontiguousarray(actual)).mean()
    print(f"diffusion model: 100 draws per validation row, mean CRPS {crps:.4f}")
    for row in range(3):
        print(f"  row {row}: 80% of draws in [{low[row]:+.3f}, {high[row]:+.3f}], actual {actual[row]:+.3f}")

    # A forest flow generator of whole rows (three features and the label): new
    # rows that follow the training table, here with fewer noise levels and
    # copies than the preset so that the example stays quick.
    table = np.column_stack([x[:n_train, :3], y[:n_train]])
    request = _kelvara.ForestParams.preset("forest_flow")
    request["training"] = _kelvara.Params(request["training"])
    request.update(n_t=10, duplicate_k=10)
    forest = _kelvara.ForestModel.fit(_kelvara.ForestParams(request), _kelvara.DMatrix.dense(table, float("nan"), None))
    rows, _ = forest.sample(1000, 0)
    print("forest flow: 1000 new rows; column means " + ", ".join(f"{m:+.2f}" for m in rows.mean(axis=0)) +
          " (training " + ", ".join(f"{m:+.2f}" for m in table.mean(axis=0)) + ")")


if __name__ == "__main__":
    main()
