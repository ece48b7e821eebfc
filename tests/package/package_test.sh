#!/usr/bin/env bash
# The Debian package as an operator meets it: scripts/package builds it (once) and lintian passes; then
#   - `apt-get install ./quorvane-portfolio-agent_*.deb`: the service user, owners and modes, the unit
#     (installed, not enabled), the two conffiles; `--check` under the unit names what is missing;
#   - the programs the guides use (portfolio-agent-fleet, quorvane-db, quorvane-settings), each --help
#     and manual page naming its own program and the settings it reads;
#   - the operator guide's recipe for trying the package against the stand-in stack, run as written
#     (the stand-ins outside /tmp, the remotes writable through a drop-in), and a one-skill list;
#   - a table of broken set-ups, each failing its own line of --check under the unit; then a ready
#     pre-flight followed by the installed agent under the packaged unit until one skill is built in
#     the bwrap sandbox and published, and a SIGTERM;
#   - the fleet's template unit under unit-emulate as the service user: --check fails without the
#     fleet's table, passes once `quorvane-db create-tables` made it, and `portfolio-agent-fleet --status
#     NAME` shows that instance with the fleet's view of every skill;
#   - an upgrade to the same package with a higher version: the edited conffiles, the state and the
#     service user's files are kept;
#   - `apt-get purge`: nothing of the package left but the system user, which Debian leaves in place
#     (the test removes it itself).
# Needs root, PostgreSQL (QUORVANE_TEST_DATABASE_URL, else a server of its own from scripts/pg-temp) and
# a machine without the package or a `quorvane` user; leaves neither behind.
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
# shellcheck source=scripts/pg-temp
source "$repo/scripts/pg-temp"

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
fleet_db=
pg_url=
cleanup() {
  set +e
  stop_children "$agent_pid" "$stack_pid"
  rm -rf /etc/systemd/system/portfolio-agent.service.d/try.conf /etc/systemd/system/portfolio-agent@.service.d/package-test.conf
  rmdir /etc/systemd/system/portfolio-agent.service.d /etc/systemd/system/portfolio-agent@.service.d 2>/dev/null
  [ -z "$fleet_db" ] || psql -q "$pg_url" -c "DROP DATABASE IF EXISTS $fleet_db" >/dev/null 2>&1
  pg_temp_stop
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
# The same for the fleet instance NAME under the template unit.
under_fleet_unit() {
  local name=$1 drop_in=$2
  shift 2
  exec "$emulate" --unit "$fleet_unit" --instance "$name" --drop-in "$drop_in" -- "$@"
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
getent passwd quorvane-build >/dev/null || fail "the package made no build user"
! grep -n '/opt/' "$fleet_unit" || fail "a path of the manual install is left in the template unit"
[ -z "$(find /etc/systemd/system -name 'portfolio-agent@*' 2>/dev/null)" ] || fail "a fleet instance is enabled"
# Read whole before it is searched: with pipefail, grep -q leaving early would fail the writer.
help_text=$(/usr/bin/portfolio-agent --help 2>&1) || fail "--help failed: $help_text"
grep -q '/var/lib/quorvane/agent' <<<"$help_text" || fail "--help does not name the state: $help_text"
# What the guides use is packaged, and each program's --help and manual page name that program (and,
# for the agents, the fleet's settings among those they read).
for program in portfolio-agent portfolio-agent-fleet quorvane-db quorvane-settings; do
  expect_stat "/usr/bin/$program" "root:root 755"
  help=$("/usr/bin/$program" --help) || fail "$program --help failed"
  [ "$(printf '%s\n' "$help" | sed -n '1s/^\(Usage: [^ ]*\).*/\1/p')" = "Usage: $program" ] ||
    fail "$program --help: $(printf '%s\n' "$help" | head -n 1)"
  page=/usr/share/man/man1/$program.1.gz
  [ -f "$page" ] || fail "no manual page $page"
  manual=$(zcat "$page")
  grep -qx ".B $program" <<<"$(sed -n '/^\.SH SYNOPSIS/,/^\.SH DESCRIPTION/p' <<<"$manual")" ||
    fail "$page's synopsis does not name $program"
  case $program in portfolio-agent*) settings="SKILL_QUEUE DATABASE_URL INSTANCE_ID WS_URL BUILD_SANDBOX" ;;
                   *) settings=DATABASE_URL ;; esac
  for setting in $settings; do
    grep -q "$setting" <<<"$help" || fail "$program --help does not list $setting"
    grep -q "$setting" <<<"$manual" || fail "$program's manual page does not list $setting"
  done
done
# The example environment sets no test hook: a service started from it does not warn.
! grep -nE '^(QUORVANE_TIME_SCALE|QUORVANE_FREELANCER_API_ROOT|QUORVANE_CODING_TOOL_ENV|QUORVANE_CLOCK_START)=' \
  /etc/quorvane/agent.env || fail "the packaged environment file sets a test hook"

# Before the operator's edits, --check under the unit says what is missing and fails.
printf '[Service]\n' >"$work/none.conf"
check_status=0
(under_unit "$work/none.conf" "$work/check-notify.log" --check) >"$work/check-unconfigured.log" 2>&1 || check_status=$?
[ "$check_status" -eq 1 ] || fail "--check of the fresh install exited $check_status"
grep -q '^FAIL  settings: ANTHROPIC_API_KEY is empty' "$work/check-unconfigured.log" || fail "--check does not fail ANTHROPIC_API_KEY"
grep -q '^FAIL  settings: AGENT_API_KEY is empty' "$work/check-unconfigured.log" || fail "--check does not fail AGENT_API_KEY"
[ ! -e /var/lib/quorvane/agent/state.json ] || fail "--check wrote state.json"

# --- The operator guide's recipe: the installed package against the stand-in stack -------------------
# Its lines as written, up to `systemctl daemon-reload`, with four changes: its directory is the test's,
# the build is the given one, the stack starts in the background, and sudo (absent here; the test is
# root) is dropped, or becomes runuser for the service user's commands.
python3 - "$repo/docs/operator-guide.md" "$build" "$work/try" >"$work/recipe.sh" <<'PY' || fail "the guide has no recipe"
import sys
guide, build, try_dir = sys.argv[1:]
lines = open(guide, encoding="utf-8").read().split("\n")
start = next(i for i, l in enumerate(lines) if l.startswith("### Trying the installed package against the stand-in stack"))
commands, current, seen = [], "", False
for line in lines[start + 1:]:
    if not line.startswith("    "):
        if seen and line.strip():
            break
        continue
    seen = True
    text = line[4:]
    if text.lstrip().startswith("#"):
        continue
    current += text.strip() if current else text
    if current.endswith("\\"):
        current = current[:-1] + " "
        continue
    commands.append(current)
    current = ""
out = []
for c in commands:
    if "systemctl daemon-reload" in c:
        break
    c = c.replace("TRY=/var/lib/quorvane-try", "TRY=" + try_dir).replace("build/debug", build)
    c = c.replace("sudo -u quorvane -H ", "runuser -u quorvane -- env -C / HOME=/var/lib/quorvane ").replace("sudo ", "")
    if "quorvane-devstack --env-file" in c:
        out.append(c + ' >"$TRY.stack.log" 2>&1 & echo $! >"$TRY.stack.pid"')
        out.append('for _ in $(seq 200); do grep -qs "^Status page" "$TRY.stack.log" && break; sleep 0.1; done')
        continue
    out.append(c)
else:
    sys.exit("the recipe does not reach systemctl daemon-reload")
print("\n".join(out))
PY
grep -q 'quorvane-devstack' "$work/recipe.sh" || fail "the recipe starts no stack: $(cat "$work/recipe.sh")"
recipe_status=0
(cd "$repo" && exec bash -euo pipefail "$work/recipe.sh") >"$work/recipe.log" 2>&1 || recipe_status=$?
stack_pid=$(cat "$work/try.stack.pid" 2>/dev/null || true)
[ "$recipe_status" -eq 0 ] || fail "the guide's recipe failed: $(cat "$work/recipe.sh" "$work/recipe.log")"
[ -n "$stack_pid" ] && kill -0 "$stack_pid" || fail "the recipe's stack is not running: $(cat "$work/try.stack.log")"
remotes=$work/try/remotes
# The test's own additions: one skill, and the agent's waits shortened.
printf '1. Python\n' >/etc/quorvane/skill.md
echo "QUORVANE_TIME_SCALE=0.02" >>/etc/quorvane/agent.env
cp /etc/quorvane/agent.env "$work/agent.env.edited"
try_conf=/etc/systemd/system/portfolio-agent.service.d/try.conf
[ -f "$try_conf" ] || fail "the recipe wrote no drop-in"

# --- Broken set-ups: each fails its own line of --check ----------------------------------------------
# name ~ what an environment file added by a drop-in sets ~ the FAIL line (a grep pattern)
while IFS= read -r row; do
  [ -n "$row" ] && [ "${row:0:1}" != "#" ] || continue
  name=${row%% ~ *}; rest=${row#* ~ }; assignment=${rest%% ~ *}; expect=${rest#* ~ }
  printf '%s\n' "$assignment" >"$work/row.env"
  printf '[Service]\nReadWritePaths=%s\nEnvironmentFile=%s\n' "$remotes" "$work/row.env" >"$work/row.conf"
  row_status=0
  (under_unit "$work/row.conf" "$work/check-notify.log" --check) >"$work/check-row.log" 2>&1 || row_status=$?
  [ "$row_status" -eq 1 ] || fail "$name: --check exited $row_status: $(cat "$work/check-row.log")"
  grep -q "^$expect" "$work/check-row.log" || fail "$name: no line '$expect': $(cat "$work/check-row.log")"
done <<'ROWS'
empty agent key ~ AGENT_API_KEY= ~ FAIL  settings: AGENT_API_KEY is empty
wrong model key ~ ANTHROPIC_API_KEY=sk-ant-not-the-stack-key ~ FAIL  Messages API: .* refused the model key (HTTP 401)
# unwritable push target: the row of the GitHub checks belongs here (the remotes without ReadWritePaths=)
ROWS

# A ready pre-flight, followed by a published skill (below).
check_status=0
(under_unit "$try_conf" "$work/check-notify.log" --check) >"$work/check.log" 2>&1 || check_status=$?
[ "$check_status" -eq 0 ] || fail "--check of the configured install exited $check_status: $(cat "$work/check.log")"
grep -qx 'Ready to build.' "$work/check.log" || fail "--check did not say ready: $(cat "$work/check.log")"

# --- The installed agent under the unit: one skill built in the sandbox and published ----------------
under_unit "$try_conf" "$work/notify.log" >"$work/agent.log" 2>&1 &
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

# --- The fleet: the template unit under unit-emulate as the service user -----------------------------
# A database of its own on the test's server, without the fleet's table; the instance's settings in a
# drop-in of the template, where --status NAME finds them too.
if [ -n "${QUORVANE_TEST_DATABASE_URL:-}" ]; then
  pg_url=$QUORVANE_TEST_DATABASE_URL
else
  pg_temp_start >"$work/pg.log" 2>&1 || fail "no PostgreSQL: $(cat "$work/pg.log")"
  pg_url=$QUORVANE_TEST_DATABASE_URL
fi
fleet_db=quorvane_package_$$
psql -q "$pg_url" -c "CREATE DATABASE $fleet_db" >"$work/psql.log" 2>&1 || fail "cannot create a database: $(cat "$work/psql.log")"
fleet_url=${pg_url%/*}/$fleet_db
printf 'DATABASE_URL=%s\n' "$fleet_url" >"$work/fleet.env"
chmod 600 "$work/fleet.env"
install -d /etc/systemd/system/portfolio-agent@.service.d
printf '[Service]\nEnvironmentFile=%s\n' "$work/fleet.env" >/etc/systemd/system/portfolio-agent@.service.d/package-test.conf
fleet_conf=/etc/systemd/system/portfolio-agent@.service.d/package-test.conf
fleet_status=0
(under_fleet_unit a "$fleet_conf" --check) >"$work/check-fleet.log" 2>&1 || fleet_status=$?
[ "$fleet_status" -eq 1 ] || fail "fleet without its table: --check exited $fleet_status: $(cat "$work/check-fleet.log")"
grep -q '^FAIL  fleet database: .* has no skill_queue' "$work/check-fleet.log" &&
  grep -q 'run quorvane-db create-tables' "$work/check-fleet.log" ||
  fail "fleet without its table: $(cat "$work/check-fleet.log")"
expect_stat /var/lib/quorvane/instances/a "quorvane:quorvane 750"
DATABASE_URL=$fleet_url /usr/bin/quorvane-db create-tables >"$work/create-tables.log" 2>&1 ||
  fail "quorvane-db create-tables: $(cat "$work/create-tables.log")"
fleet_status=0
(under_fleet_unit a "$fleet_conf" --check) >"$work/check-fleet.log" 2>&1 || fleet_status=$?
[ "$fleet_status" -eq 0 ] || fail "the fleet instance's --check exited $fleet_status: $(cat "$work/check-fleet.log")"
grep -q "^ok    fleet: instance $(hostname)-a" "$work/check-fleet.log" || fail "the instance id: $(cat "$work/check-fleet.log")"
# Another instance finished Python: `--status a` shows the instance's directory and the fleet's view.
psql -q "$fleet_url" -c "INSERT INTO skill_queue (skill, position, state, attempt, owner, repo_name)
                         VALUES ('Python', 1, 'completed', 1, 'elsewhere-b', 'python-demo-skill')" >/dev/null ||
  fail "cannot seed the fleet's list"
(cd / && /usr/bin/portfolio-agent-fleet --status a) >"$work/fleet-status.log" 2>&1 ||
  fail "portfolio-agent-fleet --status a: $(cat "$work/fleet-status.log")"
grep -qx 'Agent directory: /var/lib/quorvane/instances/a' "$work/fleet-status.log" &&
  grep -q '^  completed  Python  \[elsewhere-b\]' "$work/fleet-status.log" ||
  fail "--status a: $(cat "$work/fleet-status.log")"
! grep -q "pending *Python" "$work/fleet-status.log" || fail "--status a shows Python pending: $(cat "$work/fleet-status.log")"
rm -rf /etc/systemd/system/portfolio-agent@.service.d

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

# The operator's try-out ends: its drop-in goes (the package never owned it).
rm -rf /etc/systemd/system/portfolio-agent.service.d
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
