"""Independent reference for the row-sampling, gradient-based sampling, DART
and Langevin tests (test_training_row_sampling.cpp, test_training_gradient_sampling.cpp,
test_training_dart.cpp, test_training_langevin.cpp).

Models the draws from their description on top of the generator model in
rng_reference.py; 32-bit float arithmetic through NumPy's float32 scalars
(IEEE-754 single precision, correctly rounded), 64-bit through Python floats.
Run: .venv/bin/python tests/cpp/training/training_sampling_reference.py
"""
import math
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "rng"))
from rng_reference import GAMMA, M64, Xoshiro, mix64  # noqa: E402

F = np.float32


def bits(x):
    return struct.unpack("<I", struct.pack("<f", float(F(x))))[0]


def hx32(x):
    return "0x%08X" % bits(x)


# ---------------------------------------------------------------- row sampling


def draw_rows(g, n, keep):
    rows = [j for j in range(n) if g.f64() < keep(j)]
    if not rows and n > 0:
        rows = [g.below(n)]
    return rows


def draw_groups(g, bounds, fraction):
    count = len(bounds) - 1
    kept = [k for k in range(count) if g.f64() < fraction]
    if not kept and count > 0:
        kept = [g.below(count)]
    return [r for k in kept for r in range(bounds[k], bounds[k + 1])]


# ----------------------------------------------------- gradient-based sampling


def scores(pairs, stride, scale):
    n = len(pairs) // stride
    out = []
    with np.errstate(over="ignore", invalid="ignore"):
        for r in range(n):
            s = F(0)
            for j in range(stride):
                g, h = pairs[r * stride + j]
                gs, hs = F(g) * F(scale), F(h) * F(scale)
                s = F(s + (gs * gs + F(0.1) * (hs * hs)))
            out.append(F(np.sqrt(s)))
    return out


def statistics(pairs, stride, k, scale):
    sc = scores(pairs, stride, scale)
    if not all(np.isfinite(s) for s in sc):
        return None
    n = len(sc)
    a = sorted(sc) + [F(np.finfo(np.float32).max)]
    p, run = [], F(0)
    with np.errstate(over="ignore"):
        for i in range(n):
            run = F(run + a[i])
            p.append(run)
    lo, hi, t = 0, n - 1, None
    with np.errstate(over="ignore", divide="ignore", invalid="ignore"):
        while lo <= hi:
            i = lo + (hi - lo) // 2
            c = F(F(k) - F(n - 1 - i))
            if c <= 0:
                lo = i + 1
                continue
            tt = F(p[i] / c)
            if tt > a[i] and a[i + 1] >= tt:
                t = tt
                break
            if a[i] >= tt:
                hi = i - 1
            else:
                lo = i + 1
        if t is None:
            t = F(p[n - 1] / F(k))
    if not np.isfinite(t):
        return None
    return sc, t


def gbs(pairs, stride, g, subsample):
    """(k, threshold, rows, probabilities, gradients) or None (no sample) or 'fail'."""
    n = len(pairs) // stride
    k = int(F(F(subsample) * F(n)))
    if k >= n:
        return None
    base = g.next()
    zero = [(F(0), F(0))] * len(pairs)
    if k == 0:
        return k, None, [], [], zero
    scale = F(1)
    st = statistics(pairs, stride, k, scale)
    if st is None:
        comps = [abs(float(x)) for pr in pairs for x in pr]
        if not all(math.isfinite(c) for c in comps):
            return "fail"
        m = max(comps)
        if m > 1:
            e = 0
            while 2.0**e < m:
                e += 1
            scale = F(2.0**-e)
        st = statistics(pairs, stride, k, scale)
        if st is None:
            return "fail"
    sc, t = st
    floored = float(scale) * float(F(1e-6)) > abs(float(t))
    rows, probs, grads = [], [], list(zero)
    with np.errstate(divide="ignore", over="ignore", invalid="ignore"):
        for b in range(0, n, 4096):
            gen = Xoshiro(base ^ (((b // 4096 + 1) * GAMMA) & M64))
            for r in range(b, min(n, b + 4096)):
                u = F((gen.next() >> 40) * 2.0**-24)
                s = sc[r]
                p = F(F(s / scale) / F(1e-6)) if floored else F(s / t)
                if not (p >= 1 or (p > 0 and u <= p)):
                    continue
                rows.append(r)
                probs.append(p)
                inv = F(F(1) / p)
                for j in range(stride):
                    gg, hh = pairs[r * stride + j]
                    grads[r * stride + j] = (F(gg), F(hh)) if p >= 1 else (F(F(gg) * inv), F(F(hh) * inv))
    if not all(np.isfinite(x) for pr in grads for x in pr):
        return "fail"
    return k, t, rows, probs, grads


def fixture(rows, stride):
    # The pattern the C++ test builds: integers over small divisors, exact in f32.
    out = []
    for i in range(rows * stride):
        out.append((F(((i * 37) % 101 - 50) / 8.0), F(((i * 13) % 17 + 1) / 4.0)))
    return out


def digest(rows, probs, grads):
    """FNV-1a over the kept rows, their probability bits and every gradient bit pattern."""
    h = 0xCBF29CE484222325

    def eat(v):
        nonlocal h
        for _ in range(4):
            h ^= v & 0xFF
            h = (h * 0x100000001B3) & M64
            v >>= 8

    for r in rows:
        eat(r)
    for p in probs:
        eat(bits(p))
    for g, hh in grads:
        eat(bits(g))
        eat(bits(hh))
    return h


# ------------------------------------------------------------------------ DART


def round_seed(seed, iteration, salt):
    return salt ^ seed ^ ((iteration * 0x9E3779B9) & M64)


def drops(g, n_trees, rate, skip, one):
    if skip > 0 and g.f64() < skip:
        return None
    mask = [g.f64() < rate for _ in range(n_trees)]
    if not any(mask):
        if not one:
            return None
        mask[g.below(n_trees)] = True
    return mask


# -------------------------------------------------------------------- Langevin


def splitmix(x):
    return mix64((x + GAMMA) & M64)


def chain(seed, parts):
    h = splitmix(seed)
    for x in parts:
        h = splitmix(h ^ x)
    return h


def normal(key, j):
    u1 = ((splitmix((key + 2 * j * GAMMA) & M64) >> 11) + 1) * 2.0**-53
    u2 = ((splitmix((key + (2 * j + 1) * GAMMA) & M64) >> 11) + 1) * 2.0**-53
    return math.sqrt(-2.0 * math.log(u1)) * math.cos(2 * math.pi * u2)


STR = 0x53474C425F737472
LEF = 0x53474C425F6C6566


def renew(G, H, draw, lam, alpha, mds, mcw, scale):
    if not (H > 0) or H < mcw:
        return F(0)
    L = G + draw * scale * math.sqrt(lam + abs(H))
    L = L - alpha if L > alpha else (L + alpha if L < -alpha else 0.0)
    w = -L / (lam + H)
    if mds != 0 and abs(w) > mds:
        w = math.copysign(mds, w)
    return F(w)


if __name__ == "__main__":
    print("== row sampling")
    g = Xoshiro(12345)
    print("uniform 20 rows 0.3, subsets of 3 trees:",
          [draw_rows(g, 20, lambda j: 0.3) for _ in range(3)], "next 0x%016X" % g.next())
    for seed in range(1000):
        g = Xoshiro(seed)
        draws = [g.f64() for _ in range(5)]
        if all(d >= 0.02 for d in draws):
            g = Xoshiro(seed)
            print("empty uniform 5 rows 0.02 seed", seed, ":", draw_rows(g, 5, lambda j: 0.02),
                  "next 0x%016X" % g.next())
            break
    labels = [1.0 if j % 3 == 0 else 0.0 for j in range(16)]
    g = Xoshiro(777)
    print("balanced 16 rows pos 0.9 neg 0.25:",
          draw_rows(g, 16, lambda j: 0.9 if labels[j] == 1.0 else 0.25), "next 0x%016X" % g.next())
    bounds = [0, 3, 5, 9, 10, 14]
    g = Xoshiro(99)
    print("query groups", bounds, "0.5 x2:", [draw_groups(g, bounds, 0.5) for _ in range(2)],
          "next 0x%016X" % g.next())
    for seed in range(1000):
        g = Xoshiro(seed)
        if all(g.f64() >= 0.05 for _ in range(5)):
            g = Xoshiro(seed)
            print("query none kept 0.05 seed", seed, ":", draw_groups(g, bounds, 0.05), "next 0x%016X" % g.next())
            break

    print("== gradient-based sampling")
    for rows, stride, sub, seed in [(9000, 1, 0.3, 2024), (5000, 2, 0.2, 31)]:
        pairs = fixture(rows, stride)
        g = Xoshiro(seed)
        k, t, kept, probs, grads = gbs(pairs, stride, g, sub)
        print("rows %d stride %d subsample %g seed %d: k %d threshold %s kept %d first %s last %s digest 0x%016X "
              "next 0x%016X" % (rows, stride, sub, seed, k, hx32(t), len(kept), kept[:6], kept[-3:],
                                digest(kept, probs, grads), g.next()))
    # Gradients whose squares overflow f32: the rescale by a power of two.
    pairs = [(F(((i * 7) % 11 - 5) * 1e25), F(1e25 * (1 + i % 3))) for i in range(40)]
    g = Xoshiro(5)
    k, t, kept, probs, grads = gbs(pairs, 1, g, 0.25)
    print("huge: k %d threshold %s kept %s digest 0x%016X" % (k, hx32(t), kept, digest(kept, probs, grads)))

    print("== DART")
    one = F(1) / (F(2) + F(0.3))
    factor = F(2) / (F(0.3) + F(2))
    print("weights eta 0.3 k 2: new", hx32(one), "factor", hx32(factor), "dropped 0.5 ->", hx32(factor * F(0.5)))
    # rate_drop 1, eta 0.3, three rounds: round 1 drops tree 0 (k 1), round 2
    # drops trees 0 and 1 (k 2).
    w = [F(1)]
    for k in (1, 2):
        f = F(F(k) / F(F(0.3) + F(k)))
        w = [F(f * x) for x in w] + [F(F(1) / F(F(k) + F(0.3)))]
    print("rate_drop 1 eta 0.3 three rounds, weights:", [hx32(x) for x in w])
    g = Xoshiro(round_seed(11, 4, 0xDA27))
    print("seed 11 iter 4 skip 0.3 rate 0.4 7 trees:", drops(g, 7, 0.4, 0.3, False), "next 0x%016X" % g.next())
    g = Xoshiro(round_seed(11, 5, 0xDA27))
    print("seed 11 iter 5 rate 0 one_drop 3 trees:", drops(g, 3, 0.0, 0.0, True), "next 0x%016X" % g.next())

    print("== Langevin")
    key = chain(7, [STR, 3])
    print("structure key seed 7 iter 3: 0x%016X" % key,
          "draws 0,1,8192:", [repr(normal(key, j)) for j in (0, 1, 8192)])
    key = chain(7, [LEF, 2, 1])
    scale = math.sqrt(2 / (10000.0 * 0.3))
    lam = float(F(1.0))
    print("leaf key seed 7 iter 2 tree 1: 0x%016X" % key)
    # Node 1 and node 2 leaves of a stump: G, H from the test's gradients.
    for node, G, H in [(1, -6.0, 4.0), (2, 3.5, 3.0)]:
        d = normal(key, node)
        print("  node", node, "draw", repr(d), "value", hx32(renew(G, H, d, lam, 0.0, 0.0, 1.0, scale)),
              "alpha 0.5:", hx32(renew(G, H, d, lam, 0.5, 0.0, 1.0, scale)))
    key2 = chain(7, [LEF, 2, 2])
    print("  tree 2 node 1 value", hx32(renew(-6.0, 4.0, normal(key2, 1), lam, 0.0, 0.0, 1.0, scale)))
    # Vector leaves, 2 outputs: node 1 holds draws 2 and 3.
    print("  vector node 1 values", [hx32(renew(G, H, normal(key, 2 + j), lam, 0.0, 0.0, 1.0, scale))
                                     for j, (G, H) in enumerate([(-6.0, 4.0), (2.0, 4.0)])])
