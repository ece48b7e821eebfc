"""The trace check: what the harness cannot reproduce it checks on the system calls of a run, as strace
wrote them.
"""
import errno
import ipaddress
import re
import subprocess

from .unit import fail


def syscall_groups():
    out = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager"], capture_output=True, text=True,
                         check=True).stdout
    groups, current = {}, None
    for line in out.split("\n"):
        if line.startswith("@"):
            current = line.split()[0]
            groups[current] = []
        elif current and line.strip() and not line.strip().startswith("#"):
            groups[current].append(line.strip())
        elif not line.strip():
            current = None
    return groups


def expand(names, groups, seen=None):
    seen = set() if seen is None else seen
    out = set()
    for name in names:
        if name.startswith("@"):
            if name in seen:
                continue
            seen.add(name)
            if name not in groups:
                fail(f"unknown system call group {name}")
            out |= expand(groups[name], groups, seen)
        else:
            out.add(name)
    return out


NAMESPACE_FLAGS = {"CLONE_NEWUSER": "user", "CLONE_NEWNS": "mnt", "CLONE_NEWPID": "pid", "CLONE_NEWNET": "net",
                   "CLONE_NEWUTS": "uts", "CLONE_NEWIPC": "ipc", "CLONE_NEWCGROUP": "cgroup", "CLONE_NEWTIME": "time"}
MODE_CALLS = {"chmod", "fchmod", "fchmodat", "fchmodat2", "mkdir", "mkdirat", "mknod", "mknodat", "open", "openat",
              "creat"}
LINE = re.compile(r"^(\d+)\s+(?:<\.\.\. (\w+) resumed>|(\w+)\()(.*)$")


def check_trace(unit, path):
    problems = {}

    def problem(key, text):
        problems.setdefault(key, text)

    groups = syscall_groups()
    filters = unit.words("SystemCallFilter")
    allowed = None
    if filters and not filters[0].startswith("~"):
        allowed = expand(filters + ["@default"], groups)
    denied = expand([f.lstrip("~") for f in filters if f.startswith("~")], groups) if filters and filters[0].startswith("~") else set()
    if unit.flag("ProtectClock"):
        denied |= expand(["@clock"], groups)
    if unit.flag("ProtectKernelModules"):
        denied |= expand(["@module"], groups)
    if unit.flag("PrivateDevices"):
        denied |= expand(["@raw-io"], groups)
    if unit.flag("ProtectHostname"):
        denied |= {"sethostname", "setdomainname"}
    errno_name = unit.get("SystemCallErrorNumber")
    if errno_name and errno_name not in ("kill", "log") and not hasattr(errno, errno_name):
        problem("errno", f"SystemCallErrorNumber={errno_name} is not an errno name")

    namespaces = set(unit.words("RestrictNamespaces")) if unit.get("RestrictNamespaces") else None
    if unit.get("RestrictNamespaces") in (["yes"], ["true"]):
        namespaces = set()
    families = set(unit.words("RestrictAddressFamilies")) if unit.get("RestrictAddressFamilies") else None
    deny_nets = [ipaddress.ip_network(a, strict=False) for a in unit.words("IPAddressDeny")
                 if a not in ("any", "localhost", "link-local", "multicast")]
    if "link-local" in unit.words("IPAddressDeny"):
        deny_nets += [ipaddress.ip_network("169.254.0.0/16"), ipaddress.ip_network("fe80::/10")]
    if "any" in unit.words("IPAddressDeny"):
        deny_nets += [ipaddress.ip_network("0.0.0.0/0"), ipaddress.ip_network("::/0")]

    calls = 0
    for line in open(path, encoding="utf-8", errors="replace"):
        if "runs in 32 bit mode" in line or "runs in x32 mode" in line:
            if unit.get("SystemCallArchitectures") == "native":
                problem("arch", f"a process left the native ABI: {line.strip()}")
            continue
        m = LINE.match(line)
        if not m:
            continue
        if m.group(2):  # the rest of a call already counted
            continue
        name, rest = m.group(3), m.group(4)
        calls += 1
        if (allowed is not None and name not in allowed) or name in denied:
            problem("call " + name, f"SystemCallFilter= refuses {name}: {line.strip()[:200]}")
        if namespaces is not None and name in ("clone", "clone3", "unshare", "setns"):
            flags = set(re.findall(r"CLONE_NEW[A-Z]+", rest))
            kinds = {NAMESPACE_FLAGS[f] for f in flags if f in NAMESPACE_FLAGS}
            if name == "setns" and re.match(r"\d+, 0\)", rest):
                problem("setns 0", f"RestrictNamespaces= refuses setns of any type: {line.strip()[:200]}")
            for kind in kinds - namespaces:
                problem("ns " + kind, f"RestrictNamespaces= refuses a {kind} namespace: {line.strip()[:200]}")
        if families is not None and name in ("socket", "socketpair"):
            family = re.match(r"(AF_\w+|\d+)", rest)
            if family and family.group(1) not in families and not (name == "socketpair" and family.group(1) == "AF_UNIX"):
                problem("family " + family.group(1), f"RestrictAddressFamilies= refuses {family.group(1)}: {line.strip()[:200]}")
        if deny_nets and name in ("connect", "sendto", "sendmsg", "sendmmsg"):
            for text in re.findall(r'inet_addr\("([0-9.]+)"\)|inet_pton\(AF_INET6, "([0-9a-fA-F:.]+)"', rest):
                address = ipaddress.ip_address(text[0] or text[1])
                # An IPv4 address reached through an IPv6 socket leaves as IPv4, and is denied as such.
                mapped = getattr(address, "ipv4_mapped", None)
                if any(address in net or (mapped is not None and mapped in net) for net in deny_nets):
                    problem("ip " + str(address), f"IPAddressDeny= refuses {address}: {line.strip()[:200]}")
        if unit.flag("RestrictSUIDSGID") and name in MODE_CALLS and (name in ("chmod", "fchmod", "fchmodat", "fchmodat2", "mkdir", "mkdirat", "mknod", "mknodat") or "O_CREAT" in rest):
            bare = re.sub(r'"(?:[^"\\]|\\.)*"', '""', rest)
            modes = [int(m, 8) for m in re.findall(r"(?<![\w])0[0-7]{3,6}\b", bare)]
            if "S_ISUID" in bare or "S_ISGID" in bare or any(m & 0o6000 for m in modes):
                problem("suid " + name, f"RestrictSUIDSGID= refuses a set-user/group-ID mode: {line.strip()[:200]}")
        if unit.flag("LockPersonality") and name == "personality":
            arg = rest.split(")")[0]
            if arg not in ("0xffffffff", "PER_LINUX", "0"):
                problem("personality " + arg, f"LockPersonality= refuses personality({arg})")
        if unit.flag("RestrictRealtime") and name in ("sched_setscheduler", "sched_setattr"):
            if re.search(r"SCHED_(FIFO|RR|DEADLINE)", rest):
                problem("realtime", f"RestrictRealtime= refuses: {line.strip()[:200]}")
    if calls == 0:
        problem("empty", f"{path}: no system calls traced")
    return list(problems.values())
