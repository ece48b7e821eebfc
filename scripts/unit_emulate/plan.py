"""The plan of a run: what the unit asks for, resolved on this machine (the user, the environment, the
paths, the limits), as stage 2 carries it out in the new namespaces.
"""
import grp
import os
import pwd
import subprocess
import uuid

from .unit import fail, limit_pair, timespan, environment_file


def dynamic(unit):
    return (unit.get("DynamicUser") or "no").lower() in ("yes", "true", "1", "on")


def user_entry(unit):
    """The service user's entry. With DynamicUser= systemd makes the user for the run: the harness makes
    a system user of that name with a group of its own when there is none (removed after the run)."""
    name = unit.get("User")
    if not name:
        fail("User= is required (the harness runs the service as that user)")
    try:
        return pwd.getpwnam(name), False
    except KeyError:
        if not dynamic(unit):
            fail(f"User={name}: no such user")
    made = subprocess.run(["useradd", "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                           "--shell", "/usr/sbin/nologin", name], capture_output=True, text=True)
    if made.returncode != 0:
        fail(f"DynamicUser=yes: cannot make the user {name}: {made.stderr.strip()}")
    return pwd.getpwnam(name), True


def remove_dynamic_user(plan):
    if plan.get("dynamic_user"):
        subprocess.run(["userdel", plan["user"]], capture_output=True)


def existing_paths(directive, paths):
    """The paths that exist; a missing one is an error unless a leading '-' makes it optional."""
    out = []
    for path in paths:
        optional = path.startswith("-")
        path = path.lstrip("-")
        if not os.path.exists(path):
            if optional:
                continue
            fail(f"{directive}={path}: missing (systemd would refuse to start)")
        out.append(path)
    return out


def make_plan(unit, args, workdir):
    user, made_user = user_entry(unit)
    group = grp.getgrnam(unit.get("Group")) if unit.get("Group") else grp.getgrgid(user.pw_gid)
    exec_start = unit.get("ExecStart")
    if not exec_start:
        fail("ExecStart= is missing")
    argv = exec_start.split()
    if argv[0][0] in "-@+!:":
        fail(f"ExecStart= prefix {argv[0][0]} not supported by the harness")
    argv += args.exec_args

    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
           "HOME": user.pw_dir, "USER": user.pw_name, "LOGNAME": user.pw_name, "SHELL": user.pw_shell,
           "INVOCATION_ID": uuid.uuid4().hex}
    for assignment in unit.get("Environment", []) or []:
        for word in assignment.split():
            key, _, value = word.strip('"').partition("=")
            env[key] = value
    for path in existing_paths("EnvironmentFile", unit.get("EnvironmentFile", []) or []):
        env.update(environment_file(path))
    if unit.get("Type", "simple") == "notify" or unit.get("WatchdogSec"):
        env["NOTIFY_SOCKET"] = os.path.join(workdir, "notify")
    watchdog = timespan(unit.get("WatchdogSec", "0"))
    if watchdog:
        env["WATCHDOG_USEC"] = str(int(watchdog * 1e6))

    cwd = unit.get("WorkingDirectory", "/")
    cwd_optional = cwd.startswith("-")
    cwd = cwd.lstrip("-")
    if cwd == "~":
        cwd = user.pw_dir

    # StateDirectory= is made before the start (supervise.py) and is writable like ReadWritePaths=.
    state_mode = int(unit.get("StateDirectoryMode", "0755"), 8)
    state_dirs = []
    for name in unit.words("StateDirectory"):
        if name.startswith("/") or ".." in name.split("/"):
            fail(f"StateDirectory={name}: a relative path below /var/lib")
        state_dirs.append(os.path.join("/var/lib", name))
    rw = existing_paths("ReadWritePaths", unit.words("ReadWritePaths")) + state_dirs
    if args.strace:
        rw.append(os.path.dirname(os.path.abspath(args.strace)))  # the harness's own trace, not the unit's

    limits = {}
    for key, which in (("LimitFSIZE", "RLIMIT_FSIZE"), ("LimitNOFILE", "RLIMIT_NOFILE"),
                       ("LimitNPROC", "RLIMIT_NPROC"), ("LimitCORE", "RLIMIT_CORE")):
        if unit.get(key):
            limits[which] = limit_pair(unit.get(key))
    if unit.flag("RestrictRealtime"):
        limits["RLIMIT_RTPRIO"] = (0, 0)

    protect_system = unit.get("ProtectSystem", "no")
    if protect_system not in ("no", "yes", "full", "strict", "true", "false"):
        fail(f"ProtectSystem={protect_system} not supported")
    protect_home = unit.get("ProtectHome", "no")
    if protect_home not in ("no", "yes", "read-only", "tmpfs", "true", "false"):
        fail(f"ProtectHome={protect_home} not supported")
    protect_proc = unit.get("ProtectProc", "default")
    if protect_proc not in ("default", "invisible", "noaccess", "ptraceable"):
        fail(f"ProtectProc={protect_proc} not supported")
    kill_mode = unit.get("KillMode", "control-group")
    if kill_mode not in ("control-group", "mixed", "process"):
        fail(f"KillMode={kill_mode} not supported")
    notify_access = unit.get("NotifyAccess", "main")
    if notify_access != "main":
        fail(f"NotifyAccess={notify_access} not supported (only main)")

    caps = unit.get("CapabilityBoundingSet")
    bounding = None if caps is None else ("-all" if not " ".join(caps).strip() else
                                           "-all," + ",".join("+" + c.lower().removeprefix("cap_") for c in unit.words("CapabilityBoundingSet")))
    ambient = unit.words("AmbientCapabilities")

    return {
        "uid": user.pw_uid, "gid": group.gr_gid, "user": user.pw_name, "dynamic_user": made_user,
        "argv": argv, "env": env, "cwd": cwd, "cwd_optional": cwd_optional,
        "umask": int(unit.get("UMask", "0022"), 8),
        "no_new_privs": unit.flag("NoNewPrivileges") is True,
        "bounding": bounding, "ambient": ambient,
        "private_tmp": unit.flag("PrivateTmp") is True,
        "private_devices": unit.flag("PrivateDevices") is True,
        "private_ipc": unit.flag("PrivateIPC") is True,
        "protect_hostname": unit.flag("ProtectHostname") is True,
        "protect_home": {"true": "yes", "false": "no"}.get(protect_home, protect_home),
        "protect_system": {"true": "yes", "false": "no"}.get(protect_system, protect_system),
        "protect_control_groups": unit.flag("ProtectControlGroups") is True,
        "protect_kernel_modules": unit.flag("ProtectKernelModules") is True,
        "protect_proc": protect_proc,
        "protect_kernel_tunables": unit.flag("ProtectKernelTunables") is True,
        "protect_kernel_logs": unit.flag("ProtectKernelLogs") is True,
        "read_write": rw,
        "state_directories": [[path, state_mode] for path in state_dirs],
        "read_only": [p.lstrip("-") for p in unit.words("ReadOnlyPaths") if os.path.exists(p.lstrip("-"))],
        "inaccessible": [p.lstrip("-") for p in unit.words("InaccessiblePaths") if os.path.exists(p.lstrip("-"))],
        "limits": limits,
        "strace": os.path.abspath(args.strace) if args.strace else None,
        "workdir": workdir,
    }
