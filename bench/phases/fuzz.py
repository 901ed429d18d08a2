"""The fuzzers for a minute each (only on request)."""
import os
import subprocess

import procs
from procs import log

SECONDS = 60


def run(ctx, column=None):
    script = os.path.join(procs.ROOT, "tests", "fuzz", "run_fuzz.sh")
    log("fuzz, %d s per parser" % SECONDS)
    r = subprocess.run(["bash", script, str(SECONDS)], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, cwd=procs.ROOT)
    lines = [l for l in (r.stdout + r.stderr).splitlines()
             if l.startswith("run_fuzz:") and ("clean" in l or "FAIL" in l or "fail" in l)]
    ctx.results.fuzz = {"lines": lines, "status": r.returncode, "seconds": SECONDS}
