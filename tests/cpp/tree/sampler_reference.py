"""Independent reference for the column-sampler tests in test_tree_sampler.cpp.

Models the draws from their description on top of the generator model in
rng_reference.py: f32 arithmetic by rounding exact double results through
struct, the C library's logf through ctypes, and the IEEE-754 total order by
the sign-magnitude bit trick.
Run: python3 tests/cpp/tree/sampler_reference.py
"""
import ctypes
import ctypes.util
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "rng"))
from rng_reference import Xoshiro  # noqa: E402

libm = ctypes.CDLL(ctypes.util.find_library("m"))
libm.logf.restype = ctypes.c_float
libm.logf.argtypes = [ctypes.c_float]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def total_order(x):
    b = struct.unpack("<i", struct.pack("<f", x))[0]
    return b ^ 0x7FFFFFFF if b < 0 else b


def draw(g, weights, cands, frac):
    n = len(cands)
    frac = f32(frac)
    if n == 0 or frac >= 1:
        return None
    k = int(f32(frac * f32(n)))
    k = min(max(k, 1), n)
    if weights is not None:
        keyed = []
        for v in cands:
            w = weights[v]
            w = f32(1e-6) if w != w else max(w, f32(1e-6))
            u = f32((g.next() >> 40) * 2.0**-24)
            key = float("-inf") if u == 0 else f32(libm.logf(u) / w)
            keyed.append((total_order(key), v))
        keyed.sort(key=lambda kv: -kv[0])  # stable
        chosen = [v for _, v in keyed[:k]]
    else:
        items = list(cands)
        g.shuffle(items)
        chosen = items[:k]
    return sorted(chosen)


class Sampler:
    def __init__(self, n, weights, seed, bytree, bylevel, bynode):
        self.g = Xoshiro(seed)
        self.w = None if weights is None else [f32(x) for x in weights]
        self.bylevel, self.bynode = f32(bylevel), f32(bynode)
        allf = list(range(n))
        d = draw(self.g, self.w, allf, bytree)
        self.tree = allf if d is None else d
        self.levels = []

    def sample(self, depth):
        if self.bylevel >= 1 and self.bynode >= 1:
            return self.tree
        while len(self.levels) <= depth:
            self.levels.append(None)
        if self.levels[depth] is None:
            d = draw(self.g, self.w, self.tree, self.bylevel)
            self.levels[depth] = self.tree if d is None else d
        d = draw(self.g, self.w, self.levels[depth], self.bynode)
        return self.levels[depth] if d is None else d


def show(name, s, depths):
    print(name, "tree:", s.tree)
    for d in depths:
        print("  sample(%d):" % d, s.sample(d))
    print("  levels:", s.levels, "next word: 0x%016X" % s.g.next())


if __name__ == "__main__":
    show("uniform seed 42 n 10 (0.8, 0.5, 0.5)", Sampler(10, None, 42, 0.8, 0.5, 0.5), [0, 1, 1, 3, 2])
    w = [0.0, 1.0, 2.0, 0.5, 0.0, 3.0, 1e6, 1.0]
    show("weighted seed 7 n 8 (0.75, 1, 0.5)", Sampler(8, w, 7, 0.75, 1.0, 0.5), [0, 0, 1])
    show("weighted seed 7 n 8 (0.75, 0.5, 1)", Sampler(8, w, 7, 0.75, 0.5, 1.0), [0, 2])
    g = Xoshiro(3)
    print("draw seed 3 uniform [2,5,7,11,13] 0.5:", draw(g, None, [2, 5, 7, 11, 13], 0.5), "next 0x%016X" % g.next())
    g = Xoshiro(3)
    print("draw seed 3 zero-weights [2,5,7,11,13] 0.5:", draw(g, [0.0] * 14, [2, 5, 7, 11, 13], 0.5),
          "next 0x%016X" % g.next())
    g = Xoshiro(3)
    print("seed 3 word 6: 0x%016X" % [g.next() for _ in range(6)][-1])
