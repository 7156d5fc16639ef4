"""Runs one e2e test class; exit status 77 (CTest's skip) when every test in it was skipped."""

import sys
import unittest

sys.path.insert(0, __import__("os").path.dirname(__file__))


def main():
    suite = unittest.defaultTestLoader.loadTestsFromNames(sys.argv[1:])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun and len(result.skipped) == result.testsRun:
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
