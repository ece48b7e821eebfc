#!/usr/bin/env bash
# The Debian package as an operator meets it: scripts/package builds it (once) and lintian passes; then
#   - `apt-get install ./quorvane-portfolio-agent_*.deb`: the service user, owners and modes, the unit
#     (installed, not enabled), the two conffiles; `--check` under the unit names what is missing;
#   - the operator's edits (environment file from the stand-in stack, a one-skill list, git set up for
#     the service user), then the installed agent under the packaged unit until one skill is built in
#     the bwrap sandbox and published, and a SIGTERM;
#   - an upgrade to the same package with a higher version: the edited conffiles, the state and the
#     service user's files are kept;
#   - `apt-get purge`: nothing of the package left but the system user, which Debian leaves in place
#     (the test removes it itself).
# Needs root and a machine without the package or a `quorvane` user; leaves neither behind.
#
#   tests/package/package_test.sh BUILD_DIR     (BUILD_DIR: where quorvane-devstack is built)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
pkg=quorvane-portfolio-agent
unit=/lib/systemd/system/portfolio-agent.service
fleet_unit=/lib/systemd/system/portfolio-agent@.service
# shellcheck source=tests/support/standin_stack.sh
source "$repo/tests/support/standin_stack.sh"

fail() {
  echo "package test: $*" >&2
  for f in "${work:-/nonexistent}"/*.log; do [ -f "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }; done
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root (it installs a package and gets a system user)"
# An operator's installation is never touched.
! dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -qv '^unknown ok not-installed$' ||
  fail "$pkg is installed (or its configuration is left) on this machine; the test will not touch it"
! id quorvane >/dev/null 2>&1 || fail "a user quorvane exists on this machine; the test will not touch it"
[ ! -e /var/lib/quorvane ] && [ ! -e /etc/quorvane ] || fail "/var/lib/quorvane or /etc/quorvane exists"

work=$(mktemp -d /var/lib/quorvane-pkgtest.XXXXXX)
chmod 755 "$work"
stack_pid=
agent_pid=
cleanup() {
  set +e
  stop_children "$agent_pid" "$stack_pid"
  if dpkg-query -W "$pkg" >/dev/null 2>&1; then dpkg --purge "$pkg" >/dev/null 2>&1; fi
  if id quorvane >/dev/null 2>&1; then
    pkill -KILL -u quorvane 2>/dev/null
    userdel quorvane
    getent group quorvane >/dev/null && groupdel quorvane
  fi
  rm -rf "$work" /var/lib/quorvane /etc/quorvane
}
trap cleanup EXIT

# How systemd would run the installed unit: scripts/unit-emulate reproduces the unit's directives.
# Arguments: drop-in file, notify log, then the agent's arguments. It ends in exec: call it in a
# subshell, so that a background one's process id is the harness's.
emulate=${QUORVANE_UNIT_EMULATE:-$repo/scripts/unit-emulate}
under_unit() {
  local drop_in=$1 notify_log=$2
  shift 2
  exec "$emulate" --unit "$unit" --drop-in "$drop_in" --notify-log "$notify_log" -- "$@"
}

# --- Build (once) ------------------------------------------------------------------------------------
"$repo/scripts/package" --out "$work" >"$work/package.log" 2>&1 || fail "scripts/package failed"
deb=$(tail -n 1 "$work/package.log")
[ -f "$deb" ] || fail "scripts/package named no package: $deb"
version=$(dpkg-deb -f "$deb" Version)

# --- Install -----------------------------------------------------------------------------------------
# Every dependency must be on the machine already (scripts/setup): the test fetches nothing.
apt_install() {
  local others
  others=$(apt-get install -s --no-install-recommends "$1" 2>/dev/null | awk '/^Inst / && $2 != "'"$pkg"'" {print $2}')
  [ -z "$others" ] || fail "installing $1 would fetch: $others (run scripts/setup)"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$1" \
    >>"$work/apt.log" 2>&1 || fail "apt-get install $1 failed"
}
apt_install "$deb"
[ "$(dpkg-query -W -f='${Status} ${Version}' "$pkg")" = "install ok installed $version" ] || fail "not installed"

expect_stat() {  # path, "owner:group mode"
  local got
  got=$(stat -c '%U:%G %a' "$1" 2>/dev/null) || fail "$1 is missing"
  [ "$got" = "$2" ] || fail "$1: $got, expected $2"
}
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd quorvane) || fail "no user quorvane"
[ "$uid" -lt 1000 ] || fail "quorvane is not a system user (uid $uid)"
[ "$home" = /var/lib/quorvane ] || fail "quorvane's home is $home"
[ "$shell" = /usr/sbin/nologin ] || fail "quorvane's shell is $shell"
expect_stat /usr/bin/portfolio-agent "root:root 755"
expect_stat /usr/bin/portfolio-agent-fleet "root:root 755"
expect_stat /var/lib/quorvane "quorvane:quorvane 750"
expect_stat /var/lib/quorvane/agent "quorvane:quorvane 750"
expect_stat /etc/quorvane "root:root 755"
expect_stat /etc/quorvane/agent.env "root:root 600"
expect_stat /etc/quorvane/skill.md "root:root 644"
expect_stat "$unit" "root:root 644"
expect_stat "$fleet_unit" "root:root 644"
conffiles=$(dpkg-query -W -f='${Conffiles}\n' "$pkg" | awk 'NF {print $1}' | sort | tr '\n' ' ')
[ "$conffiles" = "/etc/quorvane/agent.env /etc/quorvane/skill.md " ] || fail "conffiles: $conffiles"
# Nothing of the package under /usr is writable by anyone but root.
while read -r path; do
  [ -e "$path" ] || continue
  [ -z "$(find "$path" -maxdepth 0 \( ! -user root -o -perm /022 \) ! -type l)" ] || fail "$path is writable"
done < <(dpkg -L "$pkg" | grep '^/usr/')
# The unit runs the packaged program in the packaged places, and nothing enables it yet.
grep -qx 'ExecStart=/usr/bin/portfolio-agent' "$unit" || fail "the unit does not run /usr/bin/portfolio-agent"
grep -qx 'WorkingDirectory=/var/lib/quorvane/agent' "$unit" || fail "the unit's working directory"
grep -qx 'User=quorvane' "$unit" || fail "the unit's user"
! grep -n '/opt/' "$unit" /etc/quorvane/agent.env || fail "a path of the manual install is left"
[ -z "$(find /etc/systemd/system -name portfolio-agent.service 2>/dev/null)" ] || fail "the unit is enabled"
# The fleet's template unit: the fleet program, each instance in its own directory under the packaged state.
grep -qx 'ExecStart=/usr/bin/portfolio-agent-fleet' "$fleet_unit" || fail "the template unit does not run the fleet program"
grep -qx 'WorkingDirectory=/var/lib/quorvane/instances/%i' "$fleet_unit" || fail "the template unit's working directory"
grep -qx 'Environment=QUORVANE_SKILL_FILE=/etc/quorvane/skill.md' "$fleet_unit" || fail "the template unit's skill list"
grep -qx 'User=quorvane-%i' "$fleet_unit" || fail "the template unit's user (one per instance)"
grep -qx 'DynamicUser=yes' "$fleet_unit" || fail "the template unit's instances share a user"
getent passwd quorvane-build >/dev/null || fail "the package made no build user"
! grep -n '/opt/' "$fleet_unit" || fail "a path of the manual install is left in the template unit"
[ -z "$(find /etc/systemd/system -name 'portfolio-agent@*' 2>/dev/null)" ] || fail "a fleet instance is enabled"
/usr/bin/portfolio-agent --help | grep -q '/var/lib/quorvane/agent' || fail "--help does not name the state"

# Before the operator's edits, --check under the unit says what is missing and fails.
printf '[Service]\n' >"$work/none.conf"
check_status=0
(under_unit "$work/none.conf" "$work/check-notify.log" --check) >"$work/check-unconfigured.log" 2>&1 || check_status=$?
[ "$check_status" -eq 1 ] || fail "--check of the fresh install exited $check_status"
grep -q 'ANTHROPIC_API_KEY' "$work/check-unconfigured.log" || fail "--check does not name ANTHROPIC_API_KEY"
[ ! -e /var/lib/quorvane/agent/state.json ] || fail "--check wrote state.json"

# --- The operator's edits and the stand-in stack -----------------------------------------------------
remotes=$work/remotes
install -d -o quorvane -g quorvane -m 700 "$remotes"
standins=$work/standins
copy_standins "$standins"
start_stack "$work"
{
  echo
  echo "# The stand-in stack of the package test."
  grep -E '^[A-Z_]+=' "$work/stack.env"
  echo "PATH=$standins/devstack/bin:/usr/local/bin:/usr/bin:/bin"
  echo "QUORVANE_DEVSTACK_REMOTES=$remotes"
  echo "QUORVANE_TIME_SCALE=0.02"
  echo "BUILD_SANDBOX=bwrap"
} >>/etc/quorvane/agent.env
printf '1. Python\n' >/etc/quorvane/skill.md
write_gitconfig /var/lib/quorvane/.gitconfig "Quorvane Package Test" package-test@quorvane.invalid "$remotes"
chown quorvane:quorvane /var/lib/quorvane/.gitconfig
cp /etc/quorvane/agent.env "$work/agent.env.edited"
# The local remotes stand for GitHub: the test's only change to the unit.
printf '[Service]\nReadWritePaths=%s\n' "$remotes" >"$work/remotes.conf"

check_status=0
(under_unit "$work/remotes.conf" "$work/check-notify.log" --check) >"$work/check.log" 2>&1 || check_status=$?
[ "$check_status" -eq 0 ] || fail "--check of the configured install exited $check_status"

# --- The installed agent under the unit: one skill built in the sandbox and published ----------------
under_unit "$work/remotes.conf" "$work/notify.log" >"$work/agent.log" 2>&1 &
agent_pid=$!
wait_recorded /var/lib/quorvane/agent/state.json "$agent_pid" 300 Python
kill -TERM "$agent_pid"
agent_status=0
wait "$agent_pid" || agent_status=$?
agent_pid=
[ "$agent_status" -eq 0 ] || fail "the agent exited $agent_status after SIGTERM"
grep -q 'Build sandbox: bwrap' "$work/agent.log" || fail "the agent did not build in the bwrap sandbox"
grep -q 'Loaded 1 skills from /etc/quorvane/skill.md' "$work/agent.log" || fail "the skill list was not the packaged one"
python3 - /var/lib/quorvane/agent/state.json <<'PY' || fail "state.json: $(cat /var/lib/quorvane/agent/state.json)"
import json, sys
state = json.load(open(sys.argv[1], encoding="utf-8"))
assert state["completed"] == ["Python"] and state["failed"] == [], state
PY
published=$(find "$remotes" -mindepth 2 -maxdepth 2 -name '*.git' -type d | head -n 1)
[ -n "$published" ] && git --git-dir "$published" rev-parse -q --verify main >/dev/null || fail "nothing was published"
[ "$(stat -c %U:%G /var/lib/quorvane/agent/state.json)" = quorvane:quorvane ] || fail "state.json is not the service user's"

# --- Upgrade to a higher version ---------------------------------------------------------------------
# The same files under a higher version stand for the next release: what matters is what dpkg and the
# maintainer scripts do to the operator's files.
newer=$version+1
rm -rf "$work/repack"
dpkg-deb -R "$deb" "$work/repack"
sed -i "s/^Version: .*/Version: $newer/" "$work/repack/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/repack" "$work/${pkg}_${newer}_$(dpkg --print-architecture).deb" >/dev/null
cp /var/lib/quorvane/agent/state.json "$work/state.before"
apt_install "$work/${pkg}_${newer}_$(dpkg --print-architecture).deb"
[ "$(dpkg-query -W -f='${Version}' "$pkg")" = "$newer" ] || fail "the upgrade did not happen"
cmp -s /etc/quorvane/agent.env "$work/agent.env.edited" || fail "the upgrade changed the environment file"
[ "$(cat /etc/quorvane/skill.md)" = "1. Python" ] || fail "the upgrade changed skill.md"
cmp -s /var/lib/quorvane/agent/state.json "$work/state.before" || fail "the upgrade changed state.json"
[ -f /var/lib/quorvane/.gitconfig ] || fail "the upgrade removed the service user's files"
expect_stat /etc/quorvane/agent.env "root:root 600"
expect_stat /var/lib/quorvane/agent "quorvane:quorvane 750"
[ ! -e /etc/quorvane/agent.env.dpkg-dist ] && [ ! -e /etc/quorvane/agent.env.dpkg-new ] || fail "a conffile prompt was left"

# --- Purge -------------------------------------------------------------------------------------------
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$pkg" >>"$work/apt.log" 2>&1 || fail "apt-get purge failed"
dpkg-query -W "$pkg" >/dev/null 2>&1 && fail "dpkg still knows $pkg: $(dpkg-query -W -f='${Status}' "$pkg")"
for path in /usr/bin/portfolio-agent /usr/bin/portfolio-agent-fleet /etc/quorvane /var/lib/quorvane "$unit" "$fleet_unit" \
            /usr/lib/sysusers.d/$pkg.conf /usr/lib/tmpfiles.d/$pkg.conf /usr/share/doc/$pkg; do
  [ ! -e "$path" ] || fail "$path is left after purge"
done
# The system user stays, as Debian leaves system users (files elsewhere may still carry its id).
id quorvane >/dev/null 2>&1 || fail "purge removed the system user"
echo "package test: pass ($version and $newer; $(basename "$published") published)"
