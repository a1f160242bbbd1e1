# The network tests import the shared helpers from tests/lib (on PYTHONPATH
# under ctest; added here for direct runs).
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "lib"))
