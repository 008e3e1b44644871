"""What the Windows suites under Wine share: their command line, the skip when a tool is
missing, the programs they start (ended however a suite ends: the wineserver made their sockets
in this run's network namespace, and one left behind would keep the next run's off its own),
and the failures gathered by name and reported at the end."""
import argparse
import shutil
import subprocess
import sys

_started = []


def parse_args():
    """The .exe, the Wine prefix and cmake/wine-run.sh, which runs a program in that prefix."""
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--wine-run", required=True)
    return parser.parse_args()


def missing_tools(*tools):
    """The ctest skip line naming what is missing, or None when every tool is there."""
    missing = [t for t in tools if not shutil.which(t)]
    if not missing:
        return None
    return f"SKIPPED: no {', '.join(missing)} (scripts/deps/debian-test-windows.txt)"


class Failures:
    def __init__(self):
        self.lines = []

    def check(self, name, got, want):
        if got != want:
            self.lines.append(f"{name}: got {got!r}, want {want!r}")

    def add(self, line):
        self.lines.append(line)

    def report(self, suite):
        """Prints each failure and the verdict; the exit status."""
        for line in self.lines:
            print(f"FAIL {line}", file=sys.stderr)
        print(f"{suite}: {'failed' if self.lines else 'passed'}")
        return 1 if self.lines else 0


def start(args, *program_args):
    """The .exe under Wine with its standard streams piped; killed by kill_started()."""
    proc = subprocess.Popen([args.wine_run, args.prefix, *program_args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    _started.append(proc)
    return proc


def kill_started():
    for proc in _started:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
