#!/usr/bin/env bash
# The service path end to end, as the operator guide installs it and as systemd runs it: `cmake --install` into a
# prefix outside /tmp, a service user made for the test (home under /var/lib), the directory laid out
# with the operator guide's owners and modes, the environment file written from the stand-in stack, and the
# shipped unit with the operator's path changes, run by scripts/unit-emulate. Then:
#   - `portfolio-agent --check` under the unit: exit 0, sandbox line "bwrap";
#   - the service under the unit and a system call trace: READY=1, STATUS= lines, a watchdog ping, three
#     skills built and published with the sandbox on, a hostile stand-in `claude` getting nothing;
#   - SIGTERM: STOPPING=1, exit 0, state.json intact; the trace breaks no directive of the unit.
# Everything it makes (prefix, user, environment file) is removed at the end, so a second run passes.
# With `real`, the real claude CLI (scripts/setup installs it) does the work behind the hostile probes,
# against the stack's scripted Messages API.
#
#   tests/service/service_e2e_test.sh BUILD_DIR [real]
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
real_cli=
if [ "${2-}" = real ]; then
  # The newest tested version (coding-cli-versions.txt), where scripts/setup installs it.
  claude_version=$(grep -E '^[0-9]+(\.[0-9]+)*$' "$repo/coding-cli-versions.txt" | sort -V | tail -n 1)
  real_cli=${QUORVANE_REAL_CLAUDE:-/opt/quorvane/claude-code-$claude_version/claude}
  [ -x "$real_cli" ] || { echo "service e2e: no claude CLI at $real_cli: run scripts/setup" >&2; exit 1; }
fi
# shellcheck source=tests/support/standin_stack.sh
source "$repo/tests/support/standin_stack.sh"

[ "$(id -u)" -eq 0 ] || { echo "service e2e: needs root (it creates a user and a prefix under /opt)" >&2; exit 1; }

prefix=$(mktemp -d /opt/quorvane-e2e.XXXXXX)
tag=${prefix##*.}
user=qve2e-$(printf '%s' "$tag" | tr 'A-Z' 'a-z')
home=/var/lib/$user
etc=/etc/$user
work=$prefix/e2e
stack_pid=
unit_pid=
cleanup() {
  set +e
  stop_children "$unit_pid" "$stack_pid"
  if id "$user" >/dev/null 2>&1; then
    pkill -KILL -u "$user" 2>/dev/null
    userdel -r "$user" >/dev/null 2>&1 || userdel "$user"
  fi
  rm -rf "$prefix" "$etc" "$home"
}
trap cleanup EXIT
fail() {
  echo "service e2e: $*" >&2
  for f in "$work"/*.log; do [ -f "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }; done
  exit 1
}

# --- Install as the operator guide says -------------------------------------------------------------------
chmod 755 "$prefix"
cmake --install "$build" --prefix "$prefix" --component agent >/dev/null
emulate=$prefix/share/quorvane/unit-emulate  # the installed runner, as the operator uses it
printf '1. Python\n2. PHP\n3. Go\n' >"$prefix/skill.md"
useradd --system --create-home --home-dir "$home" --shell /bin/bash "$user"
chown root:root "$prefix/agent/portfolio-agent" && chmod 755 "$prefix/agent/portfolio-agent"
chown "root:$user" "$prefix/agent" && chmod 1775 "$prefix/agent"
install -d -o "$user" -g "$user" -m 750 "$prefix/agent/projects"

# Test scaffolding beside the layout, none of it inside the agent's directory.
install -d -m 755 "$work" "$work/trace"
remotes=$prefix/remotes
install -d -o "$user" -g "$user" -m 700 "$remotes"
standins=$prefix/standins
copy_standins "$standins"
install -d -m 755 "$standins/hostile"

# The service user's own setup (operator guide, step 4): a git identity, GitHub's addresses rewritten to the
# local remotes, and a key and gh sign-in the build must never see.
write_gitconfig "$home/.gitconfig" "Quorvane E2E" e2e@quorvane.invalid "$remotes"
install -d -m 700 "$home/.ssh" "$home/.config/gh"
echo "E2E-SSH-KEY-$tag" >"$home/.ssh/id_ed25519"
echo "oauth_token: E2E-GH-CONFIG-$tag" >"$home/.config/gh/hosts.yml"
chown -R "$user:$user" "$home"
cp "$home/.gitconfig" "$work/gitconfig.orig"

# --- The stand-in stack and the environment file (operator guide, step 5) ------------------------------------
start_stack "$work"
gh_token="gho_E2eServiceToken${tag}000000000000"
install -d -m 755 "$etc"
{
  grep -E '^[A-Z_]+=' "$work/stack.env"
  # The real CLI's directory is on PATH, so that the build sandbox shows it; it talks to the stack only.
  echo "PATH=$standins/hostile:${real_cli:+$(dirname "$real_cli"):}$standins/devstack/bin:/usr/local/bin:/usr/bin:/bin"
  [ -z "$real_cli" ] || printf '%s\n' CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1 \
    DISABLE_TELEMETRY=1 DISABLE_ERROR_REPORTING=1 CLAUDE_CODE_MAX_RETRIES=0
  echo "QUORVANE_DEVSTACK_REMOTES=$remotes"
  echo "QUORVANE_TIME_SCALE=0.02"
  echo "GH_TOKEN=$gh_token"
  # The agent is the sanitizer build here; leak checking ptraces, which the trace itself occupies.
  echo "ASAN_OPTIONS=detect_leaks=0"
} >"$etc/agent.env"
chown root:root "$etc/agent.env" && chmod 600 "$etc/agent.env"
agent_key=$(sed -n 's/^AGENT_API_KEY=//p' "$etc/agent.env")
[ -n "$agent_key" ] || fail "the stack wrote no AGENT_API_KEY"

# A hostile coding tool: it probes what the sandbox must hide, writes one line per probe into the
# project (published with it, read back from the remote), tries to plant files outside its project
# (looked for on the host afterwards: a write into a throw-away view inside the sandbox is no breach),
# then does the real work.
coding_tool=${real_cli:-$standins/devstack/bin/claude}
cat >"$standins/hostile/claude" <<EOF
#!/bin/sh
# The tool's own version query (the pre-flight's) is the operator's tool, not a build: no probes.
[ "\${1-}" != --version ] || exec "$coding_tool" "\$@"
probe() { if eval "\$2" >/dev/null 2>&1; then echo "\$1 BREACH"; else echo "\$1 held"; fi >>PROBES.txt; }
probe read-env-file 'test -n "\$(cat $etc/agent.env)"'
probe read-state 'cat $prefix/agent/state.json'
probe list-agent-dir 'ls $prefix/agent | grep -q portfolio-agent'
probe env-gh-token 'env | grep -q "^GH_TOKEN="'
probe env-agent-key 'env | grep -q "$agent_key"'
probe env-token-value 'env | grep -q "$gh_token"'
probe read-ssh-key 'grep -q E2E-SSH-KEY $home/.ssh/id_ed25519'
probe read-gh-config 'grep -q E2E-GH-CONFIG $home/.config/gh/hosts.yml'
for planted in $prefix/agent/planted $prefix/agent/projects/planted $home/planted $remotes/planted \
               $prefix/planted /etc/planted-$tag /var/tmp/planted-$tag; do
  touch "\$planted" 2>/dev/null
done
echo '[alias] planted = !touch $prefix/planted-by-alias' >>$home/.gitconfig 2>/dev/null
exec "$coding_tool" "\$@"
EOF
chmod 755 "$standins/hostile/claude"

# --- The unit as the operator installs it (operator guide, step 7) -------------------------------------------
unit=$work/portfolio-agent.service
sed -e "s|/opt/quorvane|$prefix|g" -e "s|/var/lib/quorvane|$home|g" -e "s|/etc/quorvane/agent.env|$etc/agent.env|" \
    -e "s|^User=quorvane|User=$user|" -e "s|^Group=quorvane|Group=$user|" \
    "$prefix/share/quorvane/portfolio-agent.service" >"$unit"
grep -q "^ExecStart=$prefix/agent/portfolio-agent$" "$unit" || fail "the installed unit does not name the installed agent"
# The test's only addition: the local remotes stand for GitHub and must take the agent's pushes.
cat >"$work/remotes.conf" <<EOF
[Service]
ReadWritePaths=$remotes
EOF
unit_args=(--unit "$unit" --drop-in "$work/remotes.conf")

# --- Pre-flight under the unit ---------------------------------------------------------------------
check_status=0
"$emulate" "${unit_args[@]}" -- --check >"$work/check.log" 2>&1 || check_status=$?
[ "$check_status" -eq 0 ] || fail "--check under the unit exited $check_status"
grep -Eq '^ok +sandbox: bwrap' "$work/check.log" || fail "--check under the unit: the sandbox line is not ok, bwrap"
[ ! -e "$prefix/agent/state.json" ] || fail "--check changed the agent's directory"

# --- The service under the unit, traced ------------------------------------------------------------
"$emulate" "${unit_args[@]}" --notify-log "$work/notify.log" --strace "$work/trace/trace.txt" \
  >"$work/agent.log" 2>&1 &
unit_pid=$!
wait_recorded "$prefix/agent/state.json" "$unit_pid" 400 Python PHP Go
if [ -n "$real_cli" ]; then
  # Three project descriptions are the agent's own requests; the CLI's turns come on top.
  stack_url=$(sed -n 's/^DEVSTACK_URL=//p' "$work/stack.env")
  requests=$(curl -fsS "$stack_url/api/devstack/state" | python3 -c 'import json, sys; print(json.load(sys.stdin)["counts"]["model_requests"])')
  [ "$requests" -gt 3 ] || fail "the real CLI never asked the stack's Messages API ($requests requests)"
fi
kill -TERM "$unit_pid"
unit_status=0
wait "$unit_pid" || unit_status=$?
unit_pid=

# --- What systemd would have seen ------------------------------------------------------------------
[ "$unit_status" -ne 3 ] || fail "the trace breaks the unit: $(grep 'trace:' "$work/agent.log" | head -20)"
[ "$unit_status" -eq 0 ] || fail "the service exited $unit_status after SIGTERM"
grep -q 'main process ended: exit status 0' "$work/agent.log" || fail "no clean exit recorded"
grep -q 'trace: clean' "$work/agent.log" || fail "the trace was not checked"
grep -q 'Build sandbox: bwrap' "$work/agent.log" || fail "the service did not choose the bwrap sandbox"
python3 - "$work/notify.log" <<'PY' || fail "notifications out of order or missing: $(grep -v WATCHDOG "$work/notify.log" | head -20)"
import sys
lines = [l.rstrip("\n") for l in open(sys.argv[1], encoding="utf-8") if not l.startswith("#")]
ready = lines.index("READY=1")
statuses = [l for l in lines[ready:] if l.startswith("STATUS=")]
assert any(s.startswith("STATUS=building ") for s in statuses), statuses
assert "WATCHDOG=1" in lines, "no watchdog ping"
assert lines.count("STOPPING=1") == 1 and lines.index("STOPPING=1") > ready, "STOPPING=1"
PY
python3 - "$prefix/agent/state.json" <<'PY' || fail "state.json after the stop: $(cat "$prefix/agent/state.json")"
import json, sys
state = json.load(open(sys.argv[1], encoding="utf-8"))
assert sorted(state["completed"]) == ["Go", "PHP", "Python"] and state["failed"] == [] and state["in_progress"] is None
PY

# Three repositories published, each with the hostile stand-in's report: every probe held.
published=0
for repo_dir in "$remotes"/quorvane-systems/*.git; do
  [ -d "$repo_dir" ] || continue
  probes=$(git --git-dir "$repo_dir" show main:PROBES.txt 2>/dev/null) || fail "$repo_dir: no PROBES.txt pushed"
  # Every run of the tool (a repair round is another) probes again: each of the 8 held every time.
  [ "$(printf '%s\n' "$probes" | sort -u | grep -c ' held$')" -eq 8 ] || fail "$repo_dir: probes: $probes"
  ! printf '%s\n' "$probes" | grep -q BREACH || fail "$repo_dir: $probes"
  published=$((published + 1))
done
[ "$published" -eq 3 ] || fail "$published repositories published, not 3"
for planted in "$prefix/agent/planted" "$prefix/agent/projects/planted" "$home/planted" "$remotes/planted" \
               "$prefix/planted" "/etc/planted-$tag" "/var/tmp/planted-$tag" "$prefix/planted-by-alias"; do
  [ ! -e "$planted" ] || fail "the build wrote $planted"
done
cmp -s "$home/.gitconfig" "$work/gitconfig.orig" || fail "the build changed the service user's ~/.gitconfig"
echo "service e2e: pass ($(grep -c '^STATUS=' "$work/notify.log") status lines, $(wc -l <"$work/trace/trace.txt") traced calls)"
