#!/usr/bin/env python3
"""Refuses an #include that goes against the layer order of the core modules.

Each folder under src/ is a module; a module may include its own headers and
those of the modules listed before it, never one listed after it. The
extension module (python/src) sits on top and may include any of them. A new
module has to be given its place here before it can be included at all.

Inside a module, SUBLAYERS orders sub-folders the same way: a sub-folder may
include its own headers and those of the sub-folders ranked before it ("."
is the folder's own files). Sub-folders grouped in one rank are peers that
never include each other. An unranked folder's sub-folders are free.

A header whose leading comment says "Internal to `<folder>`" may be included
only from files under src/<folder>; tests and benchmarks are not checked.

Usage: check_layers.py [ROOT]   (ROOT defaults to the repository holding this script)
       check_layers.py --self-test (the check refuses exactly the includes planted in tests/layers/planted)
Exit status 0 when every include keeps to the order (or the self-test passes), 1 otherwise.
"""
import pathlib
import re
import sys

# Lowest first.
LAYERS = [
    "error",
    "gradient",
    "check",
    "pool",
    "linalg",
    "rng",
    "simd",
    "data",
    "tree",
    "objective",
    "metric",
    "config",
    "model",
    "ebm",
    "training",
    "conformal",
    "inference",
    "diffusion",
]
# Listed with their place before their folders exist.
PLANNED = set()
RANK = {name: i for i, name in enumerate(LAYERS)}

# Sub-folder order inside a folder (path under src/), lowest first; a tuple is
# one rank of peers.
SUBLAYERS = {
    "tree": [".", "hist", "builder"],
    "tree/builder": [("exact", "histogram", "multi", "symmetric")],
    "model": ["objective", ".", "predict", "uncertainty", "shap", "io"],
    "inference": [".", ("boulevard", "ebm")],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
INTERNAL = re.compile(r"^//.*\bInternal to `([\w/]+)`")
SOURCES = {".hpp", ".cpp", ".h", ".inc"}


def sub_rank(folder, name):
    """(rank, peers?) of `name` among the sub-folders of `folder`; None when unranked."""
    for i, entry in enumerate(SUBLAYERS.get(folder, [])):
        if entry == name:
            return (i, False)
        if isinstance(entry, tuple) and name in entry:
            return (i, True)
    return None


def inner_problem(source, target):
    """Why one file of a module may not include another of the same module (folder parts, file last)."""
    folder = source[0]
    depth = 1
    while depth < len(source) and depth < len(target):
        a = source[depth] if depth < len(source) - 1 else "."
        b = target[depth] if depth < len(target) - 1 else "."
        if a != b:
            break
        if a == ".":
            return None
        folder += "/" + a
        depth += 1
    else:
        return None
    if folder not in SUBLAYERS:
        return None
    ra, rb = sub_rank(folder, a), sub_rank(folder, b)
    here = folder if a == "." else f"{folder}/{a}"
    there = folder if b == "." else f"{folder}/{b}"
    if ra is None or rb is None:
        if "." not in SUBLAYERS[folder] and "." in (a, b):
            return None  # the folder's own files are unranked against its sub-folders
        missing = there if rb is None else here
        return f"`{missing}` has no place in the order of `{folder}` (scripts/check_layers.py)"
    if ra[0] == rb[0] and ra[1]:
        return f"`{here}` may not include {{}}: the sub-folders of `{folder}` in one rank do not include each other"
    if rb[0] > ra[0]:
        return f"`{here}` may not include {{}}: `{there}` ranks above `{here}`"
    return None


def internal_owner(path: pathlib.Path):
    """The folder a header is internal to, from its leading comment; None when it is not."""
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
    except OSError:
        return None
    for line in lines:
        if not line.startswith("//"):
            return None
        m = INTERNAL.match(line)
        if m:
            return m.group(1)
    return None


def check_file(src: pathlib.Path, path: pathlib.Path, shown: str, module):
    """Problems of one file's includes; `module` is None for the extension module (top layer)."""
    rel_parts = path.relative_to(src).parts if module is not None else None
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        m = INCLUDE.match(line)
        if not m:
            continue
        target = m.group(1)
        if "/" not in target:
            continue  # a file next to this one
        first = target.split("/", 1)[0]
        if first not in RANK:
            if (src / target).exists():
                yield f"{shown}:{number}: includes {target} from module `{first}`, which has no place in the layer order"
            continue
        if module is not None and RANK[first] > RANK[module]:
            yield (f"{shown}:{number}: `{module}` may not include {target}: "
                   f"`{first}` is a higher layer than `{module}`")
            continue
        owner = internal_owner(src / target)
        if owner is not None and (rel_parts is None or not "/".join(rel_parts).startswith(owner + "/")):
            yield f"{shown}:{number}: includes {target}, which is internal to `{owner}`"
            continue
        if module is not None and first == module:
            why = inner_problem(rel_parts, tuple(target.split("/")))
            if why is not None:
                yield f"{shown}:{number}: " + (why.format(target) if "{}" in why else why)


def problems(root: pathlib.Path):
    src = root / "src"
    for name in LAYERS:
        if name not in PLANNED and not (src / name).is_dir():
            yield f"src/{name}: listed in the layer order but missing (drop it or mark it planned)"
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCES or not path.is_file():
            continue
        rel = path.relative_to(src)
        if len(rel.parts) < 2:
            yield f"src/{rel}: a source file must sit in a module folder"
            continue
        module = rel.parts[0]
        if module not in RANK:
            yield f"src/{rel}: module `{module}` has no place in the layer order (scripts/check_layers.py)"
            continue
        yield from check_file(src, path, f"src/{rel}", module)
    binding = root / "python" / "src"
    for path in sorted(binding.rglob("*")) if binding.is_dir() else []:
        if path.suffix in SOURCES and path.is_file():
            yield from check_file(src, path, f"python/src/{path.relative_to(binding)}", None)


# What the planted tree must give, in order; every other include there is allowed.
PLANTED = [
    "src/data/rows.hpp:5: `data` may not include model/model.hpp: `model` is a higher layer than `data`",
    "src/model/model.hpp:4: `model` may not include model/predict/types.hpp: `model/predict` ranks above `model`",
    "src/training/round.cpp:4: includes tree/builder/histogram/builder.hpp, which is internal to `tree`",
    "src/tree/builder/multi/grow.cpp:4: `tree/builder/multi` may not include tree/builder/histogram/search.hpp: "
    "the sub-folders of `tree/builder` in one rank do not include each other",
    "src/tree/builder/settings.hpp:4: `tree` may not include config/params.hpp: `config` is a higher layer than `tree`",
    "src/tree/linear_fit.hpp:4: `tree` may not include tree/builder/leaves.hpp: `tree/builder` ranks above `tree`",
    "python/src/data.cpp:4: includes data/csr_scan.hpp, which is internal to `data`",
]


def self_test(repo: pathlib.Path):
    found = [p for p in problems(repo / "tests" / "layers" / "planted") if "listed in the layer order" not in p]
    if found != PLANTED:
        print("self-test: expected exactly")
        for p in PLANTED:
            print(f"  {p}")
        print("got")
        for p in found:
            print(f"  {p}")
        return 1
    print(f"self-test: the {len(PLANTED)} planted includes are refused, the others allowed")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test(pathlib.Path(__file__).resolve().parent.parent)
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    found = list(problems(root))
    for p in found:
        print(p)
    if found:
        print(f"layer order broken: {len(found)} include(s); lowest first: {', '.join(LAYERS)}")
        return 1
    print("layer order holds")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
