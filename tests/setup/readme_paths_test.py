#!/usr/bin/env python3
"""Every file or folder of the tree that README.md names in backquotes (`tools/sample/...`)
exists. Paths of an installed system (/usr/...), of an install prefix (bin/, share/...) and of
the user's own folder (./--help) are not the tree's and are passed over.

usage: readme_paths_test.py SOURCE_DIR
"""

import os
import re
import sys

INSTALLED = ("/", "./", "bin/", "share/", "build/")

source = sys.argv[1]
with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
    readme = f.read()
named = sorted(set(re.findall(r"`([\w.-]+/[\w./-]*)`", readme)))
missing = [path for path in named
           if not path.startswith(INSTALLED) and not os.path.exists(os.path.join(source, path))]
for path in missing:
    print(f"FAILED: README.md names {path}, which is not in the tree")
print(f"{len(named) - len(missing)} passed, {len(missing)} failed")
sys.exit(1 if missing else 0)
