"""The command line of a demo step run on its own, inside a private Wine prefix made by the
caller ($WINEPREFIX, see scripts/wine-prefix.sh): --build DIR, --register."""
import argparse
import os
import shutil
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import morvik_system as ms  # noqa: E402


def run_alone(description, tag, step):
    """step(exe, base_dir) -> the list of what did not work; prints it, returns the exit code."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--register", action="store_true", help="register the build's Morvik.dll first")
    args = parser.parse_args()
    if args.register:
        ms.register_dll(os.path.join(args.build, "module", "Morvik.dll"), "Morvik")
    base = tempfile.mkdtemp(prefix="morvik-%s-" % tag)
    try:
        shortfalls = step(os.path.join(args.build, "tools", "host", "morvikhost.exe"), base)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    for s in shortfalls:
        print("NOT MET: " + s)
    return 1 if shortfalls else 0
