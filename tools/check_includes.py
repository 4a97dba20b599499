#!/usr/bin/env python3
"""Checks the folder boundaries of src/: outside a folder, only its folder header is included.

Every folder src/X is one subsystem with one public header named after it, src/X/X.h, which
includes the folder's other public headers and says which they are. The rule:

  A file outside src/X includes no header of src/X but "X/X.h".

Allowed besides:
  - a folder's own files, its sub-folders' files and its own tests include any header of it;
  - test-only helpers may be included by any file: headers under a testing/ folder
    (store/testing/*) and headers whose name holds "test_util" (platform/runtime_test_util.h,
    parsing/test_util.h, ...);
  - bench/ and tests/e2e are not checked: a benchmark or an end-to-end test may include any header
    of any folder, as that folder's own tests may; tests/fakes and the rest of tests/ are checked.

Sub-folders (store/engine, indexing/pipeline, query/reranker, ...) belong to their parent folder's
boundary: they have no folder header of their own, their headers are internal to the parent
folder, and what outsiders need of them is included by the parent's folder header. A folder
without a folder header (src/main, the program itself) is internal as a whole.

Usage: check_includes.py [ROOT]   (ROOT: the source tree, default the current directory)
Prints one line per violation, "path:line: message", and exits 1 when there is any.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cc", ".cpp", ".inc")
# Trees checked below the root, and the ones left out of them.
CHECKED_TREES = ("src", "tests")
UNCHECKED_TREES = ("tests/e2e",)

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def src_folders(root):
    """The folder names under src/."""
    src = os.path.join(root, "src")
    if not os.path.isdir(src):
        return set()
    return {name for name in os.listdir(src) if os.path.isdir(os.path.join(src, name))}


def folder_header(folder):
    return folder + "/" + folder + ".h"


def owning_folder(rel_path):
    """The src folder a file belongs to ("src/store/engine/keys.cc" -> "store"), or None."""
    parts = rel_path.split("/")
    if len(parts) >= 3 and parts[0] == "src":
        return parts[1]
    return None


def is_test_helper(include):
    parts = include.split("/")
    return "testing" in parts[:-1] or "test_util" in parts[-1]


def violation(rel_path, include, folders, headers_present):
    """Why `rel_path` may not include `include`, or None when it may."""
    folder = include.split("/", 1)[0]
    if "/" not in include or folder not in folders:
        return None
    if owning_folder(rel_path) == folder:
        return None
    if include == folder_header(folder) or is_test_helper(include):
        return None
    if folder in headers_present:
        return '"%s" is internal to src/%s: include "%s"' % (include, folder, folder_header(folder))
    return '"%s" is internal to src/%s, which has no folder header' % (include, folder)


def checked_files(root):
    for tree in CHECKED_TREES:
        top = os.path.join(root, tree)
        for dirpath, dirnames, filenames in os.walk(top):
            rel_dir = os.path.relpath(dirpath, root).replace(os.sep, "/")
            dirnames[:] = sorted(
                d for d in dirnames
                if (rel_dir + "/" + d) not in UNCHECKED_TREES and d != "node_modules")
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield rel_dir + "/" + name


def check_tree(root):
    """Every violation under `root` as (path, line number, message), in path order."""
    folders = src_folders(root)
    headers_present = {f for f in folders if os.path.isfile(os.path.join(root, "src", folder_header(f)))}
    found = []
    for rel_path in checked_files(root):
        with open(os.path.join(root, rel_path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE_RE.match(line)
                if not m:
                    continue
                why = violation(rel_path, m.group(1), folders, headers_present)
                if why:
                    found.append((rel_path, number, why))
    return found


def main(argv):
    root = argv[1] if len(argv) > 1 else "."
    if not os.path.isdir(os.path.join(root, "src")):
        print("check_includes: no src/ under %s" % root, file=sys.stderr)
        return 2
    found = check_tree(root)
    for rel_path, number, why in found:
        print("%s:%d: %s" % (rel_path, number, why))
    if found:
        print("check_includes: %d include(s) cross a folder boundary" % len(found), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
