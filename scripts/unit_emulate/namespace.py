"""Stage 2, in the service's own mount namespace as root: the mounts, limits and umask the plan asks for,
then the service user's command in this very process (the main PID).
"""
import json
import os
import re
import resource
import subprocess

from .unit import fail


def sh(*argv):
    subprocess.run(argv, check=True)


def mount_points():
    points = []
    for line in open("/proc/self/mountinfo", encoding="utf-8"):
        fields = line.split()
        point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), fields[4])
        points.append((point, fields[5]))
    return points


def under(path, roots):
    return any(path == r or path.startswith(r.rstrip("/") + "/") for r in roots)


def remount(point, options, writable):
    """Read-only or writable, other flags kept. A mount hidden by one made above (under a hidden /home,
    a covered /proc) cannot be reached and needs nothing; verify_read_only() finds any other miss."""
    keep = [o for o in options.split(",") if o not in ("rw", "ro")]
    subprocess.run(["mount", "-o", ",".join(["remount", "bind", "rw" if writable else "ro"] + keep), point],
                   stderr=subprocess.DEVNULL, check=False)


def visible_mounts():
    """The mount seen at each path: the last one mounted there."""
    seen = {}
    for point, options in mount_points():
        seen[point] = options
    return seen


def verify_read_only(covered, exempt):
    for point, options in visible_mounts().items():
        if under(point, covered) and not under(point, exempt) and point not in exempt and "ro" not in options.split(","):
            if os.path.exists(point) and os.path.ismount(point):
                fail(f"ProtectSystem=: could not make {point} read-only")


def inaccessible(path):
    if os.path.isdir(path):
        sh("mount", "-t", "tmpfs", "-o", "mode=000,ro,nosuid,nodev,noexec", "inaccessible", path)
    elif os.path.exists(path):
        sh("mount", "--bind", "-o", "ro", "/dev/null" if not os.path.isdir(path) else path, path)


def private_dev():
    sh("mount", "-t", "tmpfs", "-o", "mode=755,nosuid,noexec,strictatime", "tmpfs", "/dev")
    for name, major, minor in (("null", 1, 3), ("zero", 1, 5), ("full", 1, 7), ("random", 1, 8),
                               ("urandom", 1, 9), ("tty", 5, 0)):
        os.mknod(f"/dev/{name}", 0o666 | 0o020000, os.makedev(major, minor))
        os.chmod(f"/dev/{name}", 0o666)
    os.mkdir("/dev/pts", 0o755)
    sh("mount", "-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=620,nosuid,noexec", "devpts", "/dev/pts")
    os.symlink("pts/ptmx", "/dev/ptmx")
    os.mkdir("/dev/shm", 0o1777)
    sh("mount", "-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmpfs", "/dev/shm")
    os.symlink("/proc/self/fd", "/dev/fd")
    for number, name in enumerate(("stdin", "stdout", "stderr")):
        os.symlink(f"/proc/self/fd/{number}", f"/dev/{name}")


def stage2(plan_path):
    plan = json.load(open(plan_path, encoding="utf-8"))
    for procs in plan.get("cgroups", []):
        with open(procs, "w") as f:
            f.write(str(os.getpid()))

    if plan["private_tmp"]:
        for path in ("/tmp", "/var/tmp"):
            sh("mount", "-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmpfs", path)
    for path in plan["read_write"] + plan["read_only"]:
        sh("mount", "--bind", path, path)
    if plan["protect_home"] != "no":
        for path in ("/home", "/root", "/run/user"):
            if not os.path.isdir(path):
                continue
            if plan["protect_home"] == "yes":
                inaccessible(path)
            elif plan["protect_home"] == "tmpfs":
                sh("mount", "-t", "tmpfs", "-o", "mode=755,ro,nosuid,nodev", "tmpfs", path)
            else:
                sh("mount", "--rbind", path, path)
    if plan["protect_kernel_modules"]:
        for path in sorted({os.path.realpath(p) for p in ("/usr/lib/modules", "/lib/modules") if os.path.isdir(p)}):
            inaccessible(path)
    for path in plan["inaccessible"]:
        inaccessible(path)
    if plan["private_devices"]:
        private_dev()
    if plan["protect_proc"] != "default":
        sh("mount", "-t", "proc", "-o", f"nosuid,nodev,noexec,hidepid={plan['protect_proc']}", "proc", "/proc")
    if plan["protect_kernel_tunables"]:
        for path in ("/proc/sys", "/proc/sysrq-trigger", "/proc/irq", "/proc/bus", "/proc/fs", "/proc/acpi",
                     "/proc/latency_stats", "/proc/mtrr", "/proc/timer_list", "/sys"):
            if os.path.exists(path):
                sh("mount", "--rbind", path, path)
                for point, options in mount_points():
                    if under(point, [path]):
                        remount(point, options, writable=False)
    if plan["protect_kernel_logs"]:
        for path in ("/proc/kmsg", "/dev/kmsg"):
            if os.path.exists(path):
                sh("mount", "--bind", "-o", "ro", "/dev/null", path)
                remount(path, "ro,nosuid,nodev,noexec", writable=False)

    # Read-only last, over everything above: strict covers every mount but the API trees and the
    # writable paths; yes covers /usr and the boot loader, full /etc too.
    api = ["/dev", "/proc", "/sys"]
    writable = plan["read_write"] + (["/tmp", "/var/tmp"] if plan["private_tmp"] else [])
    if plan["protect_system"] == "strict":
        for point, options in mount_points():
            if under(point, api) or point in writable:
                continue
            remount(point, options, writable=False)
    elif plan["protect_system"] in ("yes", "full"):
        roots = ["/usr", "/boot", "/efi"] + (["/etc"] if plan["protect_system"] == "full" else [])
        for root in roots:
            if os.path.isdir(root):
                sh("mount", "--rbind", root, root)
        for point, options in mount_points():
            if under(point, roots):
                remount(point, options, writable=False)
    for point, options in mount_points():
        if point in plan["read_only"]:
            remount(point, options, writable=False)
        elif point in plan["read_write"]:
            remount(point, options, writable=True)
    if plan["protect_control_groups"]:
        for point, options in mount_points():
            if under(point, ["/sys/fs/cgroup"]):
                remount(point, options, writable=False)
    if plan["protect_system"] == "strict":
        verify_read_only(["/"], api + writable)
    if plan["protect_control_groups"]:
        verify_read_only(["/sys/fs/cgroup"], [])

    for which, (soft, hard) in plan["limits"].items():
        resource.setrlimit(getattr(resource, which), (soft, hard))
    os.umask(plan["umask"])

    env = dict(plan["env"])
    if "WATCHDOG_USEC" in env:
        env["WATCHDOG_PID"] = str(os.getpid())  # the exec chain keeps this process id
    argv = ["setpriv", f"--reuid={plan['uid']}", f"--regid={plan['gid']}", "--init-groups"]
    if plan["no_new_privs"]:
        argv.append("--no-new-privs")
    if plan["bounding"] is not None:
        argv.append(f"--bounding-set={plan['bounding']}")
    argv += ["--inh-caps=-all", "--ambient-caps=" + ("-all" if not plan["ambient"] else
                                                      ",".join("+" + c.lower().removeprefix("cap_") for c in plan["ambient"]))]
    cwd = plan["cwd"]
    argv += ["--", "env", "-i", f"--chdir={cwd}"] + [f"{k}={v}" for k, v in env.items()]
    if plan["strace"]:
        # -D: the tracer is a grandchild, so the service keeps this process id (the main PID).
        argv += ["strace", "-D", "-f", "-qq", "-s", "256", "-o", plan["strace"]]
    argv += ["--"] + plan["argv"] if plan["strace"] else plan["argv"]
    os.execvp(argv[0], argv)
