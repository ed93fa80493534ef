#!/usr/bin/env python3
"""Rewrites the table of named failure values in varnek/_native.py from the
C header, so that the package names what the header names.

    python3 python/tools/update_error_names.py [include/varnek/varnek.h]
"""
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
ROW = re.compile(r"#define (VARNEK_ERR_\w+) VARNEK_RESULT\((\d+), VARNEK_CAT_(\w+)\)\s*(?:/\*\s*(.*?)\s*\*/)?")


def main() -> int:
    header = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "include" / "varnek" / "varnek.h"
    rows = ROW.findall(header.read_text())
    body = "".join("    (%r, %s, %r, %r),\n" % (name, site, cat, " ".join(words.split()))
                   for name, site, cat, words in rows)
    module = HERE.parent / "varnek" / "_native.py"
    text = module.read_text()
    start = text.index("_NAMED = [\n") + len("_NAMED = [\n")
    end = text.index("]\n", start)
    module.write_text(text[:start] + body + text[end:])
    print("%s: %d named values" % (module, len(rows)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
