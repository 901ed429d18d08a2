"""The benchmarks' old name for the test kit, tests/system/morvik_system.py (one kit: use it)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import morvik_system as ms  # noqa: E402,F401
from morvik_system import *  # noqa: E402,F401,F403
