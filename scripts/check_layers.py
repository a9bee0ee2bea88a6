#!/usr/bin/env python3
"""Refuses an #include that goes against the layer order of the core modules.

Each folder under src/ is a module; a module may include its own headers and
those of the modules listed before it, never one listed after it. The
extension module (python/src) sits on top and may include any of them. A new
module has to be given its place here before it can be included at all.

Usage: check_layers.py [ROOT]   (ROOT defaults to the repository holding this script)
       check_layers.py --self-test (the check refuses the upward include in tests/layers/upward)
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
    "rng",
    "simd",
    "data",
    "objective",
    "metric",
    "config",
    "tree",
    "model",
    "ebm",
    "training",
    "conformal",
    "inference",
    "diffusion",
]
RANK = {name: i for i, name in enumerate(LAYERS)}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = {".hpp", ".cpp", ".h", ".inc"}


def problems(root: pathlib.Path):
    src = root / "src"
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
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            first = target.split("/", 1)[0]
            if "/" not in target:
                continue  # a file next to this one
            if first not in RANK:
                if (src / target).exists():
                    yield f"src/{rel}:{number}: includes {target} from module `{first}`, which has no place in the layer order"
                continue
            if RANK[first] > RANK[module]:
                yield (f"src/{rel}:{number}: `{module}` may not include {target}: "
                       f"`{first}` is a higher layer than `{module}`")


def self_test(repo: pathlib.Path):
    found = list(problems(repo / "tests" / "layers" / "upward"))
    expected = "src/data/rows.hpp:5: `data` may not include model/model.hpp: `model` is a higher layer than `data`"
    if found != [expected]:
        print(f"self-test: expected exactly [{expected!r}], got {found!r}")
        return 1
    print("self-test: the upward include is refused")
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
