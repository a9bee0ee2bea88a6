"""A first look at kelvara: what the native module offers so far."""

import kelvara
from kelvara import _kelvara


def main():
    names = list(getattr(_kelvara, "__all__", []))
    print(f"kelvara native module loaded: {len(names)} classes and functions registered")
    for name in names:
        print(f"  {name}")
    print("exceptions:", ", ".join(n for n in kelvara.__all__))


if __name__ == "__main__":
    main()
