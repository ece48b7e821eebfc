"""Supervision, as systemd does it: the cgroups, the notification socket and its watchdog, the stop, what
is left of the service after the main process, the restart decision.
"""
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from .plan import make_plan, remove_dynamic_user
from .trace import check_trace
from .unit import fail, size_value, timespan


def cgroup_setup(unit, name):
    """Creates the service's cgroup(s) with MemoryMax= and TasksMax=; returns (procs files, dirs)."""
    memory = unit.get("MemoryMax")
    tasks = unit.get("TasksMax")
    procs, dirs = [], []
    if os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
        base = f"/sys/fs/cgroup/{name}"
        controllers = open("/sys/fs/cgroup/cgroup.subtree_control").read().split()
        for c in ("memory", "pids"):
            if c not in controllers:
                with open("/sys/fs/cgroup/cgroup.subtree_control", "w") as f:
                    f.write(f"+{c}")
        os.mkdir(base)
        dirs.append(base)
        if memory:
            open(f"{base}/memory.max", "w").write(str(size_value(memory) or "max"))
        if tasks:
            open(f"{base}/pids.max", "w").write(tasks if tasks != "infinity" else "max")
        procs.append(f"{base}/cgroup.procs")
        return procs, dirs
    for controller, key, value in (("memory", "memory.limit_in_bytes", memory), ("pids", "pids.max", tasks)):
        root = f"/sys/fs/cgroup/{controller}"
        if not os.access(root, os.W_OK):
            if value:
                fail(f"{'MemoryMax' if controller == 'memory' else 'TasksMax'}=: no writable {controller} cgroup here")
            continue
        path = f"{root}/{name}"
        os.mkdir(path)
        dirs.append(path)
        if value:
            limit = (size_value(value) if controller == "memory" else value)
            open(f"{path}/{key}", "w").write(str(limit if limit not in (None, "infinity") else -1 if controller == "memory" else "max"))
        procs.append(f"{path}/cgroup.procs")
    return procs, dirs


def cgroup_pids(dirs):
    pids = set()
    for d in dirs:
        try:
            pids |= {int(p) for p in open(f"{d}/cgroup.procs").read().split()}
        except OSError:
            pass
    return pids


def kill_all(dirs):
    """SIGKILL to every process in the cgroups until none is left (a second at most)."""
    for _ in range(50):
        left = cgroup_pids(dirs)
        if not left:
            break
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.02)


def comm(pid):
    try:
        return open(f"/proc/{pid}/comm").read().strip()
    except OSError:
        return ""


def remove_ipc(uid):
    for kind, flag in (("shm", "-m"), ("sem", "-s"), ("msg", "-q")):
        try:
            lines = open(f"/proc/sysvipc/{kind}").read().split("\n")[1:]
        except OSError:
            continue
        header = open(f"/proc/sysvipc/{kind}").readline().split()
        for line in lines:
            fields = line.split()
            if fields and int(fields[header.index("uid")]) == uid:
                subprocess.run(["ipcrm", flag, fields[header.index("shmid" if kind == "shm" else "semid" if kind == "sem" else "msqid")]])
    for root in ("/dev/shm", "/dev/mqueue"):
        for dirpath, _, files in os.walk(root):
            for f in files:
                p = os.path.join(dirpath, f)
                try:
                    if os.lstat(p).st_uid == uid:
                        os.unlink(p)
                except OSError:
                    pass


def make_state_directories(plan):
    """StateDirectory= as systemd makes it: missing parents root's (0755), the directory itself the
    service user's with StateDirectoryMode=; an existing one gets its owner and mode back."""
    for path, mode in plan["state_directories"]:
        os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
        if not os.path.isdir(path):
            os.mkdir(path)
        os.chown(path, plan["uid"], plan["gid"])
        os.chmod(path, mode)


def run(unit, args, command):
    if os.geteuid() != 0:
        fail("run as root: the harness sets up namespaces and switches to the service user")
    workdir = tempfile.mkdtemp(prefix="quorvane-unit.", dir="/run")
    os.chmod(workdir, 0o755)
    try:
        plan = make_plan(unit, args, workdir)
    except BaseException:
        shutil.rmtree(workdir)
        raise
    if args.strace:
        open(args.strace, "w").close()
        os.chown(args.strace, plan["uid"], plan["gid"])
        os.chown(os.path.dirname(os.path.abspath(args.strace)), plan["uid"], plan["gid"])
    log = open(args.notify_log, "a", buffering=1) if args.notify_log else None

    def note(text):
        if log:
            log.write(text + "\n")
        print(f"unit-emulate: {text.lstrip('# ')}", file=sys.stderr, flush=True)

    if args.dry_run:
        print(json.dumps(plan, indent=2))
        shutil.rmtree(workdir)
        remove_dynamic_user(plan)
        return 0

    make_state_directories(plan)
    notify = None
    if "NOTIFY_SOCKET" in plan["env"]:
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(plan["env"]["NOTIFY_SOCKET"])
        os.chmod(plan["env"]["NOTIFY_SOCKET"], 0o666)
        notify.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        notify.setblocking(False)

    name = f"quorvane-unit-{os.getpid()}"
    cg_dirs = []
    try:
        return supervise(unit, args, command, plan, notify, log, note, name, cg_dirs)
    finally:
        # However the harness ends, nothing of the service outlives it.
        kill_all(cg_dirs)
        for d in cg_dirs:
            try:
                os.rmdir(d)
            except OSError as e:
                note(f"# cannot remove cgroup {d}: {e}")
        shutil.rmtree(workdir, ignore_errors=True)
        remove_dynamic_user(plan)


def supervise(unit, args, command, plan, notify, log, note, name, cg_dirs):
    procs, made = cgroup_setup(unit, name)
    cg_dirs.extend(made)
    plan["cgroups"] = procs
    plan_path = os.path.join(plan["workdir"], "plan.json")
    json.dump(plan, open(plan_path, "w"))
    os.chmod(plan_path, 0o600)

    unshare = ["unshare", "--mount", "--propagation", "slave"]
    if plan["private_ipc"]:
        unshare.append("--ipc")
    if plan["protect_hostname"]:
        unshare.append("--uts")
    child = subprocess.Popen(unshare + ["--", sys.executable, command, "--stage2", plan_path],
                             stdin=subprocess.DEVNULL)
    main_pid = child.pid
    note(f"# main pid {main_pid}")

    stop_requested = []
    signal.signal(signal.SIGTERM, lambda *_: stop_requested.append(time.monotonic()))
    signal.signal(signal.SIGINT, lambda *_: stop_requested.append(time.monotonic()))

    watchdog = timespan(unit.get("WatchdogSec", "0"))
    kill_signal = getattr(signal, unit.get("KillSignal", "SIGTERM"))
    stop_timeout = timespan(unit.get("TimeoutStopSec", "90s"))
    last_ping = time.monotonic()
    ready = False
    stop_sent = None
    killed_by_watchdog = False
    status = None
    while status is None:
        if notify:
            while True:
                try:
                    data, ancillary, _, _ = notify.recvmsg(4096, socket.CMSG_SPACE(12))
                except BlockingIOError:
                    break
                sender = None
                for level, kind, payload in ancillary:
                    if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                        sender = struct.unpack("iII", payload[:12])[0]
                if sender != main_pid:
                    note(f"# ignored a notification from pid {sender} (NotifyAccess=main)")
                    continue
                for line in data.decode("utf-8", "replace").split("\n"):
                    if not line:
                        continue
                    if log:
                        log.write(line + "\n")
                    if line == "READY=1" and not ready:
                        ready = True
                        print("unit-emulate: READY=1", file=sys.stderr, flush=True)
                    if line == "WATCHDOG=1":
                        last_ping = time.monotonic()
        if stop_requested and stop_sent is None:
            stop_sent = time.monotonic()
            note(f"# stop: {signal.Signals(kill_signal).name} to the main process")
            os.kill(main_pid, kill_signal)
        if stop_sent is not None and stop_timeout is not None and time.monotonic() - stop_sent > stop_timeout:
            note("# stop timed out: SIGKILL")
            os.kill(main_pid, signal.SIGKILL)
        if watchdog and stop_sent is None and time.monotonic() - last_ping > watchdog and not killed_by_watchdog:
            note("# watchdog timeout: SIGABRT")
            killed_by_watchdog = True
            os.kill(main_pid, signal.SIGABRT)
        status = child.poll()
        if status is None:
            time.sleep(0.005)
    stopped_in = None if stop_sent is None else time.monotonic() - stop_sent

    # KillMode=: what is left of the service goes with the main process.
    kill_mode = unit.get("KillMode", "control-group")
    if kill_mode in ("mixed", "control-group"):
        # The tracer is the harness's, not the service's: it gets a moment to write its last lines.
        for _ in range(100):
            if not any(comm(pid) == "strace" for pid in cgroup_pids(cg_dirs)):
                break
            time.sleep(0.05)
        kill_all(cg_dirs)
    if unit.flag("RemoveIPC"):
        remove_ipc(plan["uid"])

    code = status if status >= 0 else 128 - status
    restart_policy = unit.get("Restart", "no")
    clean = status == 0 or (status < 0 and -status in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGPIPE))
    restart = (not stop_sent) and (restart_policy == "always" or (restart_policy == "on-failure" and (not clean or killed_by_watchdog)))
    how = f"exit status {status}" if status >= 0 else f"signal {signal.Signals(-status).name}"
    note(f"# main process ended: {how}" + (f", {stopped_in * 1000:.0f} ms after the stop" if stopped_in is not None else "")
         + ("; restart: yes after " + unit.get("RestartSec", "100ms") if restart else "; restart: no"))
    if args.strace:
        problems = check_trace(unit, args.strace)
        for p in problems:
            note(f"# trace: {p}")
        note(f"# trace: {'clean' if not problems else f'{len(problems)} violation(s)'}")
        if problems:
            return 3
    return code
