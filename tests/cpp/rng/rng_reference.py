"""Independent reference for the generator tests in test_rng_sequences.cpp.

Written from the published algorithm descriptions (SplitMix64, xoshiro256++,
Lemire's multiply-high bounded draw, Fisher-Yates, Box-Muller) with Python's
arbitrary-precision integers, sharing no code with the C++ generator.
Run: python3 tests/cpp/rng/rng_reference.py
"""
import math

M64 = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15


def mix64(z):
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9 & M64
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB & M64
    return z ^ (z >> 31)


def splitmix_outputs(seed, n):
    out, state = [], seed
    for _ in range(n):
        state = (state + GAMMA) & M64
        out.append(mix64(state))
    return out


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & M64


class Xoshiro:
    def __init__(self, seed=None, state=None):
        self.s = list(state) if state is not None else splitmix_outputs(seed, 4)

    def next(self):
        s = self.s
        result = (rotl((s[0] + s[3]) & M64, 23) + s[0]) & M64
        t = (s[1] << 17) & M64
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
        return result

    def f64(self):
        return (self.next() >> 11) / 2.0**53

    def below(self, n):
        m = self.next() * n
        if (m & M64) < n:
            threshold = (2**64 - n) % n
            while (m & M64) < threshold:
                m = self.next() * n
        return m >> 64

    def shuffle(self, items):
        for i in range(len(items) - 1, 0, -1):
            j = self.below(i + 1)
            items[i], items[j] = items[j], items[i]

    def normals(self, count):
        out = []
        while len(out) < count:
            u1, u2 = self.f64(), self.f64()
            r = math.sqrt(-2.0 * math.log(1.0 - u1))
            out += [r * math.cos(2 * math.pi * u2), r * math.sin(2 * math.pi * u2)]
        return out[:count]


def hx(v):
    return "0x%016XULL" % v


if __name__ == "__main__":
    print("Rng(0) state:", [hx(v) for v in Xoshiro(0).s])
    for seed in (0, 42, 0xFFFFFFFFFFFFFFFF):
        g = Xoshiro(seed)
        print("Rng(%d) next_u64:" % seed, [hx(g.next()) for _ in range(5)])
    g = Xoshiro(2024)
    print("Rng(2024) below(6) x8:", [g.below(6) for _ in range(8)])
    g = Xoshiro(2024)
    n = (1 << 63) + 1
    draws = [g.below(n) for _ in range(6)]
    print("Rng(2024) below(2^63+1) x6:", [hx(v) for v in draws], "state after:", [hx(v) for v in g.s])
    g = Xoshiro(7)
    items = list(range(10))
    g.shuffle(items)
    print("Rng(7) shuffle(0..9):", items)
    g = Xoshiro(99)
    print("Rng(99) normals x5:", [repr(v) for v in g.normals(5)])
    g = Xoshiro(5)
    print("Rng(5) fork then next_u64:", hx(Xoshiro(g.next()).next()))
