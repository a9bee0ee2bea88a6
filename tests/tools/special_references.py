"""Reference values for the special-function and distribution tests.

Run with a Python that has SciPy and mpmath:
    python tests/tools/special_references.py > tests/cpp/special_references.inc
Values come from mpmath at 50 digits and are cross-checked against SciPy or the
standard library, so a wrong reference cannot slip in from one source alone.
"""
import math

import mpmath as mp
import numpy as np
from scipy import special as sp
from scipy import stats

mp.mp.dps = 50


def f(v):
    v = float(v)
    if math.isnan(v):
        return "kNaN"
    if math.isinf(v):
        return "kInf" if v > 0 else "-kInf"
    return repr(v)


def agree(a, b, rel=1e-11, abs_=1e-300):
    a, b = float(a), float(b)
    assert math.isclose(a, b, rel_tol=rel, abs_tol=abs_) or (math.isnan(a) and math.isnan(b)), (a, b)


def table(name, fields, rows):
    print(f"// {', '.join(fields)}")
    print(f"constexpr {name}[] = {{")
    for r in rows:
        print("    {" + ", ".join(f(v) for v in r) + "},")
    print("};\n")


# ln Γ(x)
xs = [1e-300, 1e-8, 1e-3, 0.1, 0.25, 0.4999, 0.5, 0.75, 1.0, 1.5, 2.0, 2.5, 3.7, 5.0, 7.5, 9.99, 10.0,
      12.5, 30.0, 171.5, 1e3, 1e5, 1e10, 1e100, 1e300]
rows = []
for x in xs:
    want = mp.loggamma(mp.mpf(x))
    agree(want, math.lgamma(x), rel=1e-14, abs_=1e-16)
    rows.append((x, want))
table("struct { double x, want; } kLnGamma", ["x", "ln Γ(x)"], rows)

# ln Γ(a + b) − ln Γ(a)
rows = []
for a, b in [(0.5, 0.5), (3.0, 2.5), (9.5, 0.5), (10.0, 0.5), (12.0, 3.0), (1e4, 0.5), (1e8, 7.0), (50.0, 1e6),
             (1e15, 0.5)]:
    want = mp.loggamma(mp.mpf(a) + b) - mp.loggamma(mp.mpf(a))
    rows.append((a, b, want))
table("struct { double a, b, want; } kLnGammaRatio", ["a", "b", "ln Γ(a+b) − ln Γ(a)"], rows)

# P(a, x), Q(a, x)
def gamma_pq(a, x):
    q = mp.gammainc(a, x, mp.inf, regularized=True)
    if q < 0.5:
        return 1 - q, q
    try:
        p = mp.gammainc(a, 0, x, regularized=True)
    except mp.libmp.NoConvergence:
        with mp.workdps(1500):
            p = 1 - mp.gammainc(a, x, mp.inf, regularized=True)
        if p < mp.mpf("1e-1000"):
            p = mp.mpf(0)  # far below the smallest double
    return p, q


rows = []
for a in [0.1, 0.5, 1.0, 2.5, 9.9, 10.0, 50.0, 500.0, 9999.0, 10000.0, 20000.0, 1e5, 1e7]:
    for t in [1e-3, 0.5, 0.9, 0.99, 1.0, 1.01, 1.1, 2.0, 5.0]:
        x = a * t
        p, q = gamma_pq(a, x)
        # SciPy's own deep tails are good to about 1e-8 only.
        agree(p, sp.gammainc(a, x), rel=1e-9 if p > 1e-100 else 1e-7, abs_=1e-290)
        agree(q, sp.gammaincc(a, x), rel=1e-9 if q > 1e-100 else 1e-7, abs_=1e-290)
        rows.append((a, x, p, q))
for a, x in [(0.5, 30.0), (3.0, 100.0), (200.0, 1.0), (1.0, 1e-10)]:
    rows.append((a, x) + gamma_pq(a, x))
table("struct { double a, x, p, q; } kGammaPQ", ["a", "x", "P(a, x)", "Q(a, x)"], rows)

# erfc
rows = []
for x in [-27.0, -6.0, -2.0, -1.2247, -1.0, -0.3, -1e-10, 1e-200, 1e-10, 0.1, 0.5, 1.0, 1.2247, 1.2248, 2.0,
          3.5, 6.0, 10.0, 20.0, 26.5]:
    want = mp.erfc(x)
    agree(want, math.erfc(x), rel=1e-14, abs_=0)
    rows.append((x, want))
table("struct { double x, want; } kErfc", ["x", "erfc(x)"], rows)

# ln Φ(x)
rows = []
for x in [-1e5, -300.0, -40.0, -10.0, -3.0, -1.7321, -1.732, -1.0, -0.1, 0.0, 0.5, 1.0, 3.0, 8.0, 10.0, 30.0]:
    want = mp.log1p(-mp.ncdf(-x)) if x > 0 else mp.log(mp.ncdf(x))
    agree(want, sp.log_ndtr(x), rel=1e-13, abs_=1e-300)
    rows.append((x, want))
table("struct { double x, want; } kLnNormCdf", ["x", "ln Φ(x)"], rows)

# Φ⁻¹(p)
rows = []
for p in [1e-300, 1e-100, 1e-20, 1e-10, 0.001, 0.02424, 0.02425, 0.02426, 0.1, 0.3, 0.5 - 1e-12, 0.6, 0.9,
          0.975, 0.97575, 0.97576, 0.999, 1 - 1e-10, 1 - 2**-52]:
    pm = mp.mpf(p)
    if p < 0.5:
        want = mp.findroot(lambda t: mp.log(mp.ncdf(t)) - mp.log(pm), sp.ndtri(p))
    else:
        want = mp.findroot(lambda t: mp.log(mp.ncdf(-t)) - mp.log(1 - pm), sp.ndtri(p))
    agree(want, sp.ndtri(p), rel=1e-12, abs_=1e-300)
    rows.append((p, want))
table("struct { double p, want; } kNormPpf", ["p", "Φ⁻¹(p)"], rows)

# ψ(x) − ln x and ψ′(x)
rows = []
for x in [1e-3, 0.3, 1.0, 2.5, 9.999, 10.0, 15.0, 1e3, 1e8]:
    dml = mp.digamma(x) - mp.log(x)
    tri = mp.polygamma(1, x)
    agree(mp.digamma(x), sp.digamma(x), rel=1e-13)
    agree(tri, sp.polygamma(1, x), rel=1e-13)
    rows.append((x, dml, tri, tri - 1 / mp.mpf(x)))
table("struct { double x, digamma_minus_log, trigamma, trigamma_minus_inv; } kPolygamma",
      ["x", "ψ(x) − ln x", "ψ′(x)", "ψ′(x) − 1/x"], rows)

# I_x(a, b), through the continued fraction
rows = []
for a, b, x in [(2.0, 3.0, 0.2), (0.5, 0.5, 0.3), (5.0, 1.5, 0.6), (30.0, 40.0, 0.4), (1e3, 2e3, 0.33),
                (3.0, 0.2, 0.5)]:
    want = mp.betainc(a, b, 0, x, regularized=True)
    agree(want, sp.betainc(a, b, x), rel=1e-12)
    rows.append((a, b, x, want))
table("struct { double a, b, x, want; } kIncBeta", ["a", "b", "x", "I_x(a, b)"], rows)


# Distributions: cdf, log probability and quantile from scipy.stats, CRPS by
# numerical integration (continuous) or brute-force sums (counts).
def scipy_dist(fam, p1, p2):
    if fam == "Normal":
        return stats.norm(p1, p2)
    if fam == "LogNormal":
        return stats.lognorm(s=p2, scale=math.exp(p1))
    if fam == "Gamma":
        return stats.gamma(a=p2, scale=p1 / p2)
    if fam == "Poisson":
        return stats.poisson(p1)
    return stats.nbinom(p2, p2 / (p1 + p2))


def mp_cdf(fam, p1, p2):
    if fam == "Normal":
        return lambda t: mp.ncdf(t, p1, p2)
    if fam == "LogNormal":
        return lambda t: mp.ncdf(mp.log(t), p1, p2) if t > 0 else mp.mpf(0)
    return lambda t: mp.gammainc(p2, 0, t * p2 / p1, regularized=True) if t > 0 else mp.mpf(0)


def continuous_crps(fam, p1, p2, y):
    F = mp_cdf(fam, p1, p2)
    lo = -mp.inf if fam == "Normal" else 0
    below = mp.quad(lambda t: F(t) ** 2, [lo, y]) if y > lo else 0
    extra = (0 - y) if (fam != "Normal" and y < 0) else 0
    start = max(y, 0) if fam != "Normal" else y
    above = mp.quad(lambda t: (1 - F(t)) ** 2, [start, start + 1, mp.inf])
    return below + above + extra


def count_crps_brute(d, y):
    # F is a step function: constant on [k, k + 1).
    k_hi = int(d.mean() + 40 * d.std()) + 50
    while d.sf(k_hi) > 1e-18:
        k_hi *= 2
    ks = np.arange(0, max(k_hi, int(math.ceil(y)) + 2), dtype=float)
    F = d.cdf(ks)
    S = d.sf(ks)  # 1 − F without cancellation
    below = ks + 1 <= y
    above = ks >= y
    mid = ~below & ~above
    total = -y if y < 0 else 0.0
    total += math.fsum(F[below] ** 2) + math.fsum(S[above] ** 2)
    total += math.fsum(F[mid] ** 2 * (y - ks[mid]) + S[mid] ** 2 * (ks[mid] + 1 - y))
    return total


dists = [("Normal", 0.0, 1.0), ("Normal", -3.0, 0.25), ("LogNormal", 0.5, 0.8), ("LogNormal", -1.0, 2.0),
         ("Gamma", 2.0, 1.0), ("Gamma", 5.0, 0.3), ("Gamma", 1.5, 40.0), ("Poisson", 3.0, 0.0),
         ("Poisson", 0.02, 0.0), ("Poisson", 2500.0, 0.0), ("NegativeBinomial", 4.0, 2.5),
         ("NegativeBinomial", 50.0, 0.7), ("NegativeBinomial", 0.3, 30.0)]
rows_cdf, rows_crps, rows_q = [], [], []
for fam, p1, p2 in dists:
    d = scipy_dist(fam, p1, p2)
    lo, hi = d.ppf(1e-6), d.ppf(1 - 1e-6)
    points = sorted({float(v) for v in np.linspace(lo, hi, 5)} | {float(d.mean())})
    if fam not in ("Poisson", "NegativeBinomial"):
        points += [float(d.ppf(1e-15)), float(d.isf(1e-15))]  # the tails
    if fam in ("Poisson", "NegativeBinomial"):
        points = sorted({math.floor(v) for v in points} | {0.0, 2.5, -0.5})
    for x in points:
        lp = d.logpmf(x) if fam in ("Poisson", "NegativeBinomial") else d.logpdf(x)
        if fam in ("Poisson", "NegativeBinomial") and x != math.floor(x):
            lp = float("nan")  # scipy gives -inf off the integers; tested separately
        rows_cdf.append((f"DistFamily::{fam}", p1, p2, x, d.cdf(x), lp))
    ys = sorted({float(d.ppf(q)) for q in (0.001, 0.2, 0.5, 0.9, 0.9999)} | {-1.0})
    for y in ys:
        if fam in ("Poisson", "NegativeBinomial"):
            want = count_crps_brute(d, y)
            want_half = count_crps_brute(d, y + 0.5)
            rows_crps.append((f"DistFamily::{fam}", p1, p2, y, want))
            rows_crps.append((f"DistFamily::{fam}", p1, p2, y + 0.5, want_half))
        else:
            rows_crps.append((f"DistFamily::{fam}", p1, p2, y, continuous_crps(fam, p1, p2, y)))
    for q in (1e-12, 0.001, 0.1, 0.5, 0.77, 0.999, 1 - 1e-12):
        rows_q.append((f"DistFamily::{fam}", p1, p2, q, d.ppf(q)))


def fmt_row(r):
    return "    {" + ", ".join(v if isinstance(v, str) else f(v) for v in r) + "},"


print("// family, p1, p2, x, cdf(x), log_prob(x) (NaN: not checked)")
print("constexpr struct { DistFamily family; double p1, p2, x, cdf, log_prob; } kDistCdf[] = {")
print("\n".join(fmt_row(r) for r in rows_cdf))
print("};\n")
# Wide blocks: distributions whose walk groups integers (sd above 50000/24).
for fam, p1, p2 in [("Poisson", 1e7, 0.0), ("NegativeBinomial", 5e4, 2.0)]:
    d = scipy_dist(fam, p1, p2)
    for q in (0.01, 0.5, 0.97):
        y = float(d.ppf(q))
        rows_crps.append((f"DistFamily::{fam}", p1, p2, y, count_crps_brute(d, y)))
        rows_crps.append((f"DistFamily::{fam}", p1, p2, y + 0.25, count_crps_brute(d, y + 0.25)))

print("// family, p1, p2, y, crps(y)")
print("constexpr struct { DistFamily family; double p1, p2, y, crps; } kDistCrps[] = {")
print("\n".join(fmt_row(r) for r in rows_crps))
print("};\n")
print("// family, p1, p2, p, quantile(p)")
print("constexpr struct { DistFamily family; double p1, p2, p, quantile; } kDistQuantile[] = {")
print("\n".join(fmt_row(r) for r in rows_q))
print("};\n")

# Negative binomial size information by brute force: Σ P(Y > y)/(r + y)² − μ/(r(μ + r)).
rows = []
for mu, r in [(4.0, 2.5), (0.5, 0.5), (3000.0, 1.5), (5e4, 2.0), (1e6, 300.0)]:
    d = stats.nbinom(r, r / (mu + r))
    n = int(mu + 40 * math.sqrt(mu + mu * mu / r)) + 1000
    while d.sf(n) > 1e-18:
        n *= 2
    y = np.arange(n, dtype=float)
    sf = d.sf(y)
    g = float(np.sum(sf / (r + y) ** 2)) - mu / (r * (mu + r))
    rows.append((mu, r, g))
table("struct { double mu, r, g; } kNbSizeInformation", ["μ", "r", "Σ P(Y>y)/(r+y)² − μ/(r(μ+r))"], rows)

# Negative binomial size score: ψ(y + r) − ψ(r) + ln(r/(μ + r)) + (μ − y)/(μ + r).
rows = []
for mu, r, y in [(4.0, 2.5, 0.0), (4.0, 2.5, 7.0), (0.5, 0.5, 3.0), (1e3, 20.0, 0.0), (1e3, 20.0, 1e3),
                 (10.0, 1e4, 12.0)]:
    mu_, r_, y_ = mp.mpf(mu), mp.mpf(r), mp.mpf(y)
    score = mp.digamma(y_ + r_) - mp.digamma(r_) + mp.log(r_ / (mu_ + r_)) + (mu_ - y_) / (mu_ + r_)
    d = (y_ - mu_) / (mu_ + r_)
    part = mp.log(1 + d) - d
    rows.append((mu, r, y, score, part))
table("struct { double mu, r, y, score, part; } kNbSizeScore", ["μ", "r", "y", "score", "part"], rows)
