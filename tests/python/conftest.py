# The package's pure-Python modules are tested from the source tree; they
# need no built extension module.
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
