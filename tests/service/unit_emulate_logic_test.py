#!/usr/bin/env python3
"""scripts/unit-emulate's logic, without root: the unit file as systemd reads it, its values (time
spans, sizes, limits, environment files), the plan of a run, and the system call groups of the trace
check. What needs root (the namespaces, the run itself) is tested by unit_emulate_test.sh."""
import argparse
import os
import pwd
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))

from unit_emulate import plan, trace, unit  # noqa: E402  (after the path is set)
from unit_emulate.namespace import under  # noqa: E402


class Files(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def write(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path


class UnitFile(Files):
    def test_reads_sections_continuations_and_comments(self):
        path = self.write("a.service", "# comment\n[Unit]\nDescription=demo\n; also a comment\n\n"
                                       "[Service]\nExecStart=/bin/prog \\\n  --flag\nUser = someone \n")
        self.assertEqual(unit.parse_unit([path]), [("Unit", "Description", "demo"),
                                                   ("Service", "ExecStart", "/bin/prog    --flag"),
                                                   ("Service", "User", "someone")])

    def test_refuses_what_is_no_directive(self):
        for name, text, message in (
                ("no section", "User=x\n", "b.service:1: not a directive: User=x"),
                ("no equals sign", "[Service]\nUser\n", "b.service:2: not a directive: User"),
                ("unknown directive", "[Service]\nMemoryDenyWriteExecute=yes\nUser=x\nMemoryDenyWriteExecute=no\n",
                 "directives neither reproduced nor checked: Service.MemoryDenyWriteExecute (teach")):
            with self.subTest(name):
                path = self.write("b.service", text)
                with self.assertRaises(unit.UnitError) as caught:
                    unit.Unit([path])
                self.assertIn(message, str(caught.exception))

    def test_drop_ins_override_values_and_reset_lists(self):
        main = self.write("c.service", "[Service]\nUser=first\nReadWritePaths=/a /b\nReadWritePaths=/c\n"
                                       "NoNewPrivileges=yes\nPrivateTmp=maybe\n")
        drop_in = self.write("d.conf", "[Service]\nUser=second\nReadWritePaths=\nReadWritePaths=/d\n")
        parsed = unit.Unit([main])
        self.assertEqual(parsed.words("ReadWritePaths"), ["/a", "/b", "/c"])
        self.assertIs(parsed.flag("NoNewPrivileges"), True)
        self.assertIs(parsed.flag("ProtectHome"), False)
        self.assertEqual(parsed.flag("PrivateTmp"), "maybe")
        both = unit.Unit([main, drop_in])
        self.assertEqual(both.get("User"), "second")
        self.assertEqual(both.words("ReadWritePaths"), ["/d"])
        self.assertEqual(both.present(), ["Service.User", "Service.ReadWritePaths", "Service.NoNewPrivileges",
                                          "Service.PrivateTmp"])


class Values(Files):
    def test_time_spans(self):
        for text, seconds in (("300", 300), ("5min", 300), ("1h 30s", 3630), ("100ms", 0.1), ("2d", 172800),
                              ("infinity", None), ("", None)):
            with self.subTest(text):
                if seconds is None:
                    self.assertIsNone(unit.timespan(text))
                else:
                    self.assertAlmostEqual(unit.timespan(text), seconds)
        with self.assertRaises(unit.UnitError):
            unit.timespan("5 parsecs")

    def test_sizes_and_limits(self):
        for text, value in (("123", 123), ("4K", 4096), ("512M", 512 << 20), ("4G", 4 << 30), ("infinity", None)):
            with self.subTest(text):
                self.assertEqual(unit.size_value(text), value)
        for bad in ("4GB", "-1", "1.5G"):
            with self.subTest(bad), self.assertRaises(unit.UnitError):
                unit.size_value(bad)
        infinity = unit.resource.RLIM_INFINITY
        self.assertEqual(unit.limit_pair("1024:4096"), (1024, 4096))
        self.assertEqual(unit.limit_pair("1K"), (1024, 1024))
        self.assertEqual(unit.limit_pair("0:infinity"), (0, infinity))

    def test_environment_file_as_systemd_reads_it(self):
        path = self.write("env", "# comment\n; comment\n\nPLAIN=value\n  SPACED = around  \n"
                                 "DOUBLE=\"a \\\"b\\\" \\$c\"\nSINGLE='a \\\"b'\nNO_EQUALS\nEMPTY=\nLATER=1\nLATER=2\n")
        self.assertEqual(unit.environment_file(path), {
            "PLAIN": "value", "SPACED": "around", "DOUBLE": 'a "b" $c', "SINGLE": 'a \\"b', "EMPTY": "",
            "LATER": "2"})


class Plan(Files):
    def setUp(self):
        super().setUp()
        self.me = pwd.getpwuid(os.getuid())
        self.work = os.path.join(self.dir.name, "work")

    def plan(self, service, exec_args=(), strace=None):
        path = self.write("p.service", "[Service]\nUser=" + self.me.pw_name + "\n" + service)
        args = argparse.Namespace(exec_args=list(exec_args), strace=strace)
        return plan.make_plan(unit.Unit([path]), args, self.work)

    def test_resolves_the_unit_on_this_machine(self):
        env_file = self.write("agent.env", "FROM_FILE=1\nA=overridden\n")
        writable = os.path.join(self.dir.name, "state")
        os.mkdir(writable)
        result = self.plan(
            "Type=notify\nWatchdogSec=30s\nExecStart=/opt/x/agent --serve\nEnvironment=\"A=1\" B=2\n"
            f"EnvironmentFile=-/nonexistent/env\nEnvironmentFile={env_file}\nWorkingDirectory=~\n"
            f"ReadWritePaths=-/nonexistent/dir {writable}\nReadOnlyPaths=-/nonexistent/ro /usr\n"
            "LimitNOFILE=1024:4096\nRestrictRealtime=yes\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_KILL\n"
            "AmbientCapabilities=CAP_NET_BIND_SERVICE\nProtectSystem=true\nProtectHome=tmpfs\nUMask=0077\n"
            "NoNewPrivileges=yes\n",
            exec_args=["--check"], strace=os.path.join(self.dir.name, "trace", "out"))
        self.assertEqual(result["argv"], ["/opt/x/agent", "--serve", "--check"])
        self.assertEqual((result["uid"], result["gid"], result["user"]), (self.me.pw_uid, self.me.pw_gid, self.me.pw_name))
        env = result["env"]
        self.assertEqual((env["A"], env["B"], env["FROM_FILE"]), ("overridden", "2", "1"))
        self.assertEqual((env["HOME"], env["USER"], env["LOGNAME"]), (self.me.pw_dir, self.me.pw_name, self.me.pw_name))
        self.assertEqual(env["NOTIFY_SOCKET"], os.path.join(self.work, "notify"))
        self.assertEqual(env["WATCHDOG_USEC"], "30000000")
        self.assertEqual(len(env["INVOCATION_ID"]), 32)
        self.assertEqual(result["cwd"], self.me.pw_dir)
        self.assertEqual(result["read_write"], [writable, os.path.join(self.dir.name, "trace")])
        self.assertEqual(result["read_only"], ["/usr"])
        self.assertEqual(result["limits"], {"RLIMIT_NOFILE": (1024, 4096), "RLIMIT_RTPRIO": (0, 0)})
        self.assertEqual(result["bounding"], "-all,+net_bind_service,+kill")
        self.assertEqual(result["ambient"], ["CAP_NET_BIND_SERVICE"])
        self.assertEqual((result["protect_system"], result["protect_home"]), ("yes", "tmpfs"))
        self.assertEqual(result["umask"], 0o077)
        self.assertTrue(result["no_new_privs"])
        self.assertFalse(result["private_tmp"])

    def test_defaults_of_a_plain_unit(self):
        result = self.plan("ExecStart=/bin/true\nCapabilityBoundingSet=\n")
        self.assertNotIn("NOTIFY_SOCKET", result["env"])
        self.assertNotIn("WATCHDOG_USEC", result["env"])
        self.assertEqual((result["cwd"], result["umask"], result["bounding"]), ("/", 0o022, "-all"))
        self.assertIsNone(self.plan("ExecStart=/bin/true\n")["bounding"])

    def test_refuses_what_systemd_or_the_harness_cannot_run(self):
        for name, service, message in (
                ("no command", "Type=simple\n", "ExecStart= is missing"),
                ("a prefix", "ExecStart=-/bin/true\n", "ExecStart= prefix - not supported"),
                ("a missing environment file", "ExecStart=/bin/true\nEnvironmentFile=/nonexistent/env\n",
                 "EnvironmentFile=/nonexistent/env: missing"),
                ("a missing writable path", "ExecStart=/bin/true\nReadWritePaths=/nonexistent/dir\n",
                 "ReadWritePaths=/nonexistent/dir: missing"),
                ("ProtectSystem=", "ExecStart=/bin/true\nProtectSystem=bogus\n", "ProtectSystem=bogus not supported"),
                ("ProtectHome=", "ExecStart=/bin/true\nProtectHome=bogus\n", "ProtectHome=bogus not supported"),
                ("ProtectProc=", "ExecStart=/bin/true\nProtectProc=bogus\n", "ProtectProc=bogus not supported"),
                ("KillMode=", "ExecStart=/bin/true\nKillMode=none\n", "KillMode=none not supported"),
                ("NotifyAccess=", "ExecStart=/bin/true\nNotifyAccess=all\n", "NotifyAccess=all not supported")):
            with self.subTest(name), self.assertRaises(unit.UnitError) as caught:
                self.plan(service)
            self.assertIn(message, str(caught.exception))
        path = self.write("nobody.service", "[Service]\nExecStart=/bin/true\n")
        with self.assertRaises(unit.UnitError) as caught:
            plan.make_plan(unit.Unit([path]), argparse.Namespace(exec_args=[], strace=None), self.work)
        self.assertIn("User= is required", str(caught.exception))


class Template(Files):
    """A template unit (NAME@.service): its instance, the specifiers, StateDirectory=."""

    def template(self, text, instance=None):
        path = self.write("t@.service", text)
        return unit.Unit([path], instance=instance, hostname="host1")

    def test_instance_and_specifiers(self):
        text = ("[Service]\nUser=x\nStateDirectory=q/instances/%i\nEnvironment=ID=%H-%i N=%n P=%p\n"
                "WorkingDirectory=/var/lib/q/instances/%I\nExecStart=/bin/echo 100%%\n[Install]\nDefaultInstance=a\n")
        default = self.template(text)
        self.assertEqual(default.instance, "a")
        self.assertEqual(default.words("StateDirectory"), ["q/instances/a"])
        self.assertEqual(default.get("Environment"), ["ID=host1-a N=t@a.service P=t"])
        self.assertEqual(default.get("WorkingDirectory"), "/var/lib/q/instances/a")
        self.assertEqual(default.get("ExecStart"), "/bin/echo 100%")
        self.assertEqual(self.template(text, instance="b-2").words("StateDirectory"), ["q/instances/b-2"])

    def test_refuses_what_it_cannot_name(self):
        for name, text, instance, message in (
                ("no instance", "[Service]\nUser=x\n", None, "name an instance (--instance NAME)"),
                ("an unknown specifier", "[Service]\nUser=%u\n[Install]\nDefaultInstance=a\n", None,
                 "specifier %u"),
                ("a path in the name", "[Service]\nUser=x\n", "../etc", "letters, digits")):
            with self.subTest(name), self.assertRaises(unit.UnitError) as caught:
                self.template(text, instance)
            self.assertIn(message, str(caught.exception))
        plain = self.write("plain.service", "[Service]\nUser=x\n")
        with self.assertRaises(unit.UnitError) as caught:
            unit.Unit([plain], instance="a")
        self.assertIn("not a template unit", str(caught.exception))

    def test_state_directory_is_planned_writable_with_its_mode(self):
        me = pwd.getpwuid(os.getuid()).pw_name
        path = self.write("s@.service", f"[Service]\nUser={me}\nExecStart=/bin/true\nStateDirectory=q/i/%i\n"
                                        "StateDirectoryMode=0750\n")
        result = plan.make_plan(unit.Unit([path], instance="a"), argparse.Namespace(exec_args=[], strace=None), "/w")
        self.assertEqual(result["state_directories"], [["/var/lib/q/i/a", 0o750]])
        self.assertIn("/var/lib/q/i/a", result["read_write"])
        bad = self.write("b@.service", f"[Service]\nUser={me}\nExecStart=/bin/true\nStateDirectory=../etc\n")
        with self.assertRaises(unit.UnitError):
            plan.make_plan(unit.Unit([bad], instance="a"), argparse.Namespace(exec_args=[], strace=None), "/w")


class ShippedUnits(unittest.TestCase):
    """The fleet's template unit is confined exactly as the single agent's unit."""

    DEPLOY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy")
    # What may differ, each for its reason: where the agent's directory is and how it is made, what runs,
    # and the template's own environment and description. Everything else must be equal.
    PER_UNIT = {"Unit.Description", "Service.WorkingDirectory", "Service.ExecStart", "Service.Environment",
                "Service.EnvironmentFile", "Service.StateDirectory", "Service.StateDirectoryMode",
                "Install.DefaultInstance"}

    def directives(self, name):
        entries = unit.parse_unit([os.path.join(self.DEPLOY, name)])
        out = {}
        for section, key, value in entries:
            out.setdefault(f"{section}.{key}", []).append(value)
        return out

    def test_confinement_directives_are_equal(self):
        single = self.directives("portfolio-agent.service")
        template = self.directives("portfolio-agent@.service")
        # The single agent's directory is a ReadWritePaths= entry; an instance's is its StateDirectory=.
        single["Service.ReadWritePaths"] = [v for v in single["Service.ReadWritePaths"] if v != "/opt/quorvane/agent"]
        for name in sorted((set(single) | set(template)) - self.PER_UNIT):
            with self.subTest(name):
                self.assertEqual(template.get(name), single.get(name))
        self.assertIn("100.100.100.200", " ".join(template["Service.IPAddressDeny"]))
        self.assertIn("fd00:ec2::254", " ".join(template["Service.IPAddressDeny"]))

    def test_both_units_are_known_to_the_harness(self):
        for name in ("portfolio-agent.service", "portfolio-agent@.service"):
            with self.subTest(name):
                parsed = unit.Unit([os.path.join(self.DEPLOY, name)], hostname="h")
                self.assertNotIn("%", " ".join(v for _, _, v in parsed.entries))


class TraceGroups(unittest.TestCase):
    def test_groups_expand_recursively_once_each(self):
        groups = {"@a": ["read", "@b"], "@b": ["write", "@a", "@c"], "@c": ["close"]}
        self.assertEqual(trace.expand(["@a", "open"], groups), {"read", "write", "close", "open"})
        with self.assertRaises(unit.UnitError) as caught:
            trace.expand(["@a", "@missing"], groups)
        self.assertIn("unknown system call group @missing", str(caught.exception))

    def test_paths_under_roots(self):
        for path, roots, inside in (("/usr", ["/usr"], True), ("/usr/lib", ["/usr/"], True),
                                    ("/usrlocal", ["/usr"], False), ("/", ["/usr"], False),
                                    ("/sys/fs/cgroup/x", ["/proc", "/sys"], True)):
            with self.subTest(path=path, roots=roots):
                self.assertEqual(under(path, roots), inside)


if __name__ == "__main__":
    unittest.main()
