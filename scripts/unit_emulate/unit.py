"""The unit file: its directives as systemd reads them (drop-ins after the unit), the directives the
harness knows, and systemd's time spans, sizes and environment files.
"""
import re
import resource
import socket

# Every directive the harness knows, with how it honours it: "run" (reproduced when the command runs),
# "trace" (checked on the --strace trace), "run+trace" (both), "unit" (the unit's own metadata: no effect
# on the process). Anything else in the unit is an error.
DIRECTIVES = {
    "Unit.Description": ("unit", "text shown by systemctl"),
    "Unit.Wants": ("unit", "ordering of the boot, not of the process"),
    "Unit.After": ("unit", "ordering of the boot, not of the process"),
    "Install.WantedBy": ("unit", "what `systemctl enable` links"),
    "Install.DefaultInstance": ("unit", "the instance of a template run without --instance"),
    "Service.Type": ("run", "notify: READY=1 is awaited on the notification socket"),
    "Service.WatchdogSec": ("run", "WATCHDOG_USEC is set; a main process silent that long gets SIGABRT"),
    "Service.NotifyAccess": ("run", "main: only the main process's notifications count"),
    "Service.User": ("run", "setpriv --reuid; HOME, USER, LOGNAME, SHELL from the user's entry"),
    "Service.Group": ("run", "setpriv --regid --init-groups"),
    "Service.DynamicUser": ("run", "User= made for the run as a system user with its own group when missing, removed after"),
    "Service.WorkingDirectory": ("run", "env --chdir, as the service user"),
    "Service.StateDirectory": ("run", "/var/lib/NAME made before the start, owned by User=/Group=, and writable"),
    "Service.StateDirectoryMode": ("run", "the mode StateDirectory= gets (default 0755)"),
    "Service.ExecStart": ("run", "the command, exec'd in the same process (the main PID)"),
    "Service.Environment": ("run", "added to the environment"),
    "Service.EnvironmentFile": ("run", "read as systemd reads it, after Environment="),
    "Service.Restart": ("run", "the decision is printed at exit (restart: yes/no)"),
    "Service.RestartSec": ("run", "printed with the restart decision"),
    "Service.KillSignal": ("run", "sent to the main process on stop"),
    "Service.KillMode": ("run", "mixed/control-group: SIGKILL to what is left in the cgroup after the main process"),
    "Service.TimeoutStopSec": ("run", "the main process gets this long to exit, then SIGKILL"),
    "Service.NoNewPrivileges": ("run", "setpriv --no-new-privs"),
    "Service.CapabilityBoundingSet": ("run", "setpriv --bounding-set"),
    "Service.AmbientCapabilities": ("run", "setpriv --ambient-caps"),
    "Service.PrivateTmp": ("run", "tmpfs on /tmp and /var/tmp in the private mount namespace"),
    "Service.PrivateDevices": ("run+trace", "a tmpfs /dev with null, zero, full, random, urandom, tty, pts, shm; @raw-io refused"),
    "Service.PrivateIPC": ("run", "a private IPC namespace"),
    "Service.PrivateMounts": ("run", "a private mount namespace, slave to the host's"),
    "Service.ProtectHome": ("run", "/home, /root and /run/user inaccessible (yes), read-only, or empty tmpfs"),
    "Service.ProtectSystem": ("run", "every mount read-only (strict) except /dev, /proc, /sys and ReadWritePaths="),
    "Service.ReadWritePaths": ("run", "bound onto themselves and left writable; '-' lets one be absent"),
    "Service.ReadOnlyPaths": ("run", "bound onto themselves read-only"),
    "Service.InaccessiblePaths": ("run", "covered by an inaccessible mount"),
    "Service.ProtectControlGroups": ("run", "every cgroup mount under /sys/fs/cgroup read-only"),
    "Service.ProtectKernelModules": ("run+trace", "/usr/lib/modules inaccessible; @module refused"),
    "Service.ProtectClock": ("trace", "@clock refused; no rtc device under a private /dev"),
    "Service.ProtectHostname": ("run+trace", "a private UTS namespace; sethostname/setdomainname refused"),
    "Service.ProtectProc": ("run", "a new /proc with hidepid="),
    "Service.ProtectKernelTunables": ("run", "/proc/sys, /proc/sysrq-trigger and other /proc tunables and /sys read-only"),
    "Service.ProtectKernelLogs": ("run", "/proc/kmsg and /dev/kmsg inaccessible"),
    "Service.RestrictSUIDSGID": ("trace", "no chmod/open/mkdir/mknod that sets S_ISUID or S_ISGID"),
    "Service.RestrictRealtime": ("run+trace", "RLIMIT_RTPRIO 0; no SCHED_FIFO/RR/DEADLINE"),
    "Service.RestrictNamespaces": ("trace", "every clone/clone3/unshare/setns flag in the allowed types"),
    "Service.LockPersonality": ("trace", "personality() only queries or keeps PER_LINUX"),
    "Service.SystemCallArchitectures": ("trace", "native: no process switches to another ABI"),
    "Service.SystemCallFilter": ("trace", "every system call made is in the allow-list (systemd-analyze syscall-filter)"),
    "Service.SystemCallErrorNumber": ("trace", "a valid errno name (the return of refused calls)"),
    "Service.RestrictAddressFamilies": ("trace", "every socket() family in the list"),
    "Service.IPAddressDeny": ("trace", "no connect/sendto/sendmsg to a denied address"),
    "Service.RemoveIPC": ("run", "the user's System V and POSIX IPC objects removed at stop"),
    "Service.UMask": ("run", "umask before exec"),
    "Service.MemoryMax": ("run", "memory cgroup limit (v2 memory.max or v1 memory.limit_in_bytes)"),
    "Service.TasksMax": ("run", "pids cgroup limit (pids.max)"),
    "Service.LimitFSIZE": ("run", "setrlimit RLIMIT_FSIZE"),
    "Service.LimitNOFILE": ("run", "setrlimit RLIMIT_NOFILE"),
    "Service.LimitNPROC": ("run", "setrlimit RLIMIT_NPROC"),
    "Service.LimitCORE": ("run", "setrlimit RLIMIT_CORE"),
}

LIST_DIRECTIVES = {"StateDirectory", "ReadWritePaths", "ReadOnlyPaths", "InaccessiblePaths", "EnvironmentFile", "Environment",
                   "SystemCallFilter", "RestrictAddressFamilies", "IPAddressDeny", "CapabilityBoundingSet",
                   "AmbientCapabilities", "RestrictNamespaces", "Wants", "After", "WantedBy"}


class UnitError(Exception):
    pass


def fail(message):
    raise UnitError(message)


def parse_unit(paths):
    """[(section, key, value)] in file order; drop-ins after the unit, as systemd reads them."""
    entries = []
    for path in paths:
        section = None
        with open(path, encoding="utf-8") as f:
            text = f.read()
        text = re.sub(r"\\\n", " ", text)  # continuation lines
        for number, raw in enumerate(text.split("\n"), 1):
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
                continue
            if "=" not in line or section is None:
                fail(f"{path}:{number}: not a directive: {raw}")
            key, value = line.split("=", 1)
            entries.append((section, key.strip(), value.strip()))
    return entries


def template_name(path):
    """The prefix with its "@" (e.g. portfolio-agent@) of a template unit file NAME@.service; None otherwise."""
    base = path.rsplit("/", 1)[-1]
    return base.split("@", 1)[0] + "@" if re.fullmatch(r"[^@/]+@\.service", base) else None


def expand(value, specifiers):
    """systemd's specifiers in a value: those in `specifiers`, and %% for a per cent sign."""
    def one(match):
        letter = match.group(1)
        if letter == "%":
            return "%"
        if letter not in specifiers:
            fail(f"specifier %{letter} in '{value}' not supported by the harness")
        return specifiers[letter]
    return re.sub(r"%(.)", one, value)


def instance_specifiers(prefix, instance, hostname):
    """%i, %I (the instance, unescaped alike: names are plain), %n, %N, %p and %H."""
    if not re.fullmatch(r"[A-Za-z0-9_.:-]+", instance):
        fail(f"instance name '{instance}': letters, digits and - _ . : only")
    name = f"{prefix}{instance}"
    return {"i": instance, "I": instance, "p": prefix[:-1], "n": name + ".service", "N": name, "H": hostname}


class Unit:
    def __init__(self, paths, instance=None, hostname=None):
        self.paths = paths
        self.entries = parse_unit(paths)
        prefix = template_name(paths[0])
        self.instance = None
        if prefix is not None:
            default = next((v for s, k, v in reversed(self.entries) if (s, k) == ("Install", "DefaultInstance")), None)
            self.instance = instance or default
            if not self.instance:
                fail(f"{paths[0]} is a template: name an instance (--instance NAME) or give it DefaultInstance=")
            specifiers = instance_specifiers(prefix, self.instance, hostname or socket.gethostname())
            self.entries = [(s, k, v if (s, k) == ("Install", "DefaultInstance") else expand(v, specifiers))
                            for s, k, v in self.entries]
        elif instance:
            fail(f"--instance {instance}: {paths[0]} is not a template unit (NAME@.service)")
        unknown = [f"{s}.{k}" for s, k, _ in self.entries if f"{s}.{k}" not in DIRECTIVES]
        if unknown:
            fail("directives neither reproduced nor checked: " + ", ".join(dict.fromkeys(unknown))
                 + " (teach scripts/unit-emulate each one before the unit uses it)")
        self.values = {}
        for section, key, value in self.entries:
            name = f"{section}.{key}"
            if key in LIST_DIRECTIVES:
                if value == "":
                    self.values[name] = []  # an empty assignment resets the list
                else:
                    self.values.setdefault(name, []).append(value)
            else:
                self.values[name] = value

    def get(self, key, default=None):
        return self.values.get("Service." + key, default)

    def words(self, key):
        out = []
        for value in self.get(key, []) or []:
            out.extend(value.split())
        return out

    def flag(self, key):
        value = self.get(key, "no")
        if value in ("yes", "true", "on", "1"):
            return True
        if value in ("no", "false", "off", "0", ""):
            return False
        return value

    def present(self):
        return list(dict.fromkeys(f"{s}.{k}" for s, k, _ in self.entries))


def timespan(text):
    """systemd time span in seconds ("300", "5min", "1h 30s", "infinity")."""
    if text in ("infinity", ""):
        return None
    units = {"us": 1e-6, "usec": 1e-6, "ms": 1e-3, "msec": 1e-3, "s": 1, "sec": 1, "second": 1, "seconds": 1,
             "m": 60, "min": 60, "minute": 60, "minutes": 60, "h": 3600, "hr": 3600, "hour": 3600, "hours": 3600,
             "d": 86400, "day": 86400, "days": 86400}
    total = 0.0
    for number, unit in re.findall(r"([0-9.]+)\s*([a-z]*)", text):
        if unit not in units and unit != "":
            fail(f"bad time span: {text}")
        total += float(number) * units.get(unit, 1)
    return total


def size_value(text, base=1024):
    """systemd size ("4G", "512M", "infinity"): bytes, or None for no limit."""
    if text == "infinity":
        return None
    match = re.fullmatch(r"([0-9]+)([KMGTPE]?)", text)
    if not match:
        fail(f"bad size: {text}")
    return int(match.group(1)) * base ** "_KMGTPE".index(match.group(2) or "_")


def limit_pair(text):
    soft, _, hard = text.partition(":")
    hard = hard or soft
    as_limit = lambda v: resource.RLIM_INFINITY if size_value(v) is None else size_value(v)
    return as_limit(soft), as_limit(hard)


def environment_file(path):
    """KEY=VALUE lines as systemd reads them: comments, blank lines, quotes, no expansion."""
    env = {}
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for raw in text.split("\n"):
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if "=" not in line:
            continue
        key, value = line.split("=", 1)
        key, value = key.strip(), value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
            value = value[1:-1]
            if raw.strip().split("=", 1)[1].strip()[0] == '"':
                value = re.sub(r'\\(["\\$`])', r"\1", value)
        env[key] = value
    return env
