"""Runs a service's command as systemd would run it from its unit file, on a machine without systemd as
PID 1: what a root process can reproduce it reproduces (user, groups, environment, working directory,
umask, no-new-privileges, capability bounding set, the mount namespace with its read-only, private and
hidden paths, limits, cgroup limits, the notification socket with its watchdog, the stop), and what it
cannot it checks on a system call trace of the run (--strace). A directive it neither reproduces nor
checks is an error: nobody can add an untested directive to the unit.

  scripts/unit-emulate [--unit FILE] [--instance NAME] [--drop-in FILE]... [--notify-log FILE]
                       [--strace DIR/FILE] [--dry-run] [-- ARG...]
  scripts/unit-emulate --check-trace FILE [--unit FILE] [--drop-in FILE]...
  scripts/unit-emulate --table [--unit FILE]

ARGs are appended to ExecStart= (e.g. -- --check). Run as root. A template unit (NAME@.service) runs
as --instance NAME, else as its DefaultInstance=; %i, %I, %n, %N, %p and %H are expanded in its values. The unit defaults to the one beside an
installed copy (share/quorvane/), else deploy/portfolio-agent.service. --strace's directory is the
harness's own: it is given to the service user and left writable under the unit. SIGTERM or SIGINT to this program is
`systemctl stop`: KillSignal= to the main process, TimeoutStopSec= to end, then KillMode=. Exit status:
the main process's (128+N for a signal); 3 when the trace breaks a directive; 2 for a unit it cannot run.
--notify-log gets one line per notification the main process sends (READY=1, STATUS=..., WATCHDOG=1,
STOPPING=1), and the harness's own events as "# ..." lines.
"""
import argparse
import os
import sys

from .namespace import stage2
from .supervise import run
from .trace import check_trace
from .unit import DIRECTIVES, Unit, UnitError


def default_unit(here):
    """The unit beside an installed copy (share/quorvane/), else the checkout's."""
    return next(p for p in (os.path.join(here, "portfolio-agent.service"),
                            os.path.join(here, "..", "deploy", "portfolio-agent.service"))
                if os.path.exists(p) or p.endswith(os.path.join("deploy", "portfolio-agent.service")))


def main(command):
    """The command line of `command` (the absolute path of scripts/unit-emulate, which stage 2 runs again)."""
    if len(sys.argv) == 3 and sys.argv[1] == "--stage2":
        stage2(sys.argv[2])
        return 1
    parser = argparse.ArgumentParser(add_help=True, usage=__doc__)
    parser.add_argument("--unit", default=default_unit(os.path.dirname(command)))
    parser.add_argument("--instance")
    parser.add_argument("--drop-in", action="append", default=[])
    parser.add_argument("--notify-log")
    parser.add_argument("--strace")
    parser.add_argument("--check-trace")
    parser.add_argument("--table", action="store_true")
    parser.add_argument("--dry-run", action="store_true")
    parser.add_argument("exec_args", nargs="*")
    args = parser.parse_args()
    try:
        unit = Unit([args.unit] + args.drop_in, instance=args.instance)
        if args.table:
            for name in unit.present():
                how, what = DIRECTIVES[name]
                print(f"{name.split('.', 1)[1]:<26} {how:<10} {what}")
            return 0
        if args.check_trace:
            problems = check_trace(unit, args.check_trace)
            for p in problems:
                print(f"unit-emulate: trace: {p}", file=sys.stderr)
            print(f"unit-emulate: trace: {'clean' if not problems else f'{len(problems)} violation(s)'}", file=sys.stderr)
            return 3 if problems else 0
        return run(unit, args, command)
    except UnitError as e:
        print(f"unit-emulate: {e}", file=sys.stderr)
        return 2
