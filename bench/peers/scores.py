"""Held-out scores, computed the same way for every library's probabilities."""

import numpy as np

EPS = 1e-15


def auc(y, p):
    """Area under the ROC curve by the rank sum, tied scores taking their mean rank."""
    p = np.asarray(p, dtype=np.float64)
    order = np.argsort(p, kind="mergesort")
    sorted_p = p[order]
    ranks = np.empty(len(p), dtype=np.float64)
    starts = np.flatnonzero(np.r_[True, sorted_p[1:] != sorted_p[:-1]])
    ends = np.r_[starts[1:], len(p)]
    mean_rank = (starts + ends - 1) / 2.0 + 1.0
    ranks[order] = np.repeat(mean_rank, ends - starts)
    pos = y > 0.5
    n_pos = pos.sum()
    n_neg = len(y) - n_pos
    return float((ranks[pos].sum() - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg))


def logloss(y, p):
    p = np.clip(np.asarray(p, dtype=np.float64), EPS, 1.0 - EPS)
    return float(-np.mean(y * np.log(p) + (1.0 - y) * np.log(1.0 - p)))


def mlogloss(y, p):
    p = np.clip(np.asarray(p, dtype=np.float64), EPS, 1.0)
    return float(-np.mean(np.log(p[np.arange(len(y)), y.astype(np.int64)])))


def accuracy(y, p):
    return float(np.mean(np.asarray(p).argmax(axis=1) == y.astype(np.int64)))


def held_out(y, p, multiclass):
    """(first score, second score): (accuracy, mlogloss) for classes, else (AUC, logloss)."""
    if multiclass:
        return accuracy(y, p), mlogloss(y, p)
    return auc(y, p), logloss(y, p)
