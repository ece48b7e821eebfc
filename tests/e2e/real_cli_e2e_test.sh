#!/usr/bin/env bash
# The agent with the real claude CLI end to end: installed under a prefix outside /tmp, run as root
# (`root`) or as a service user made for the test (`user`), against the stand-in stack, whose scripted
# Messages API has the CLI write the projects with its own tools. Nothing leaves the machine.
#   run 1: a modification instruction whose text starts with "-" applied to a left-over project; one
#          skill built, its test failing, repaired and published; one stopped by the turn limit and one
#          by the per-run budget, each failed with the CLI's reason and its tokens in the ledger;
#   Every build runs with BUILD_EGRESS=none: the model is reached through the agent, which adds the key.
#   run 2: the CLI's key refused: the skill stays pending, builds pause with the reason (log, --status),
#          and once the key is good again the agent builds it after its back-off.
#
#   tests/e2e/real_cli_e2e_test.sh BUILD_DIR root|user
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
mode=$2
# shellcheck source=tests/support/standin_stack.sh
source "$repo/tests/support/standin_stack.sh"
# The newest tested version of the CLI (coding-cli-versions.txt), where scripts/setup installs it.
claude_version=$(grep -E '^[0-9]+(\.[0-9]+)*$' "$repo/coding-cli-versions.txt" | sort -V | tail -n 1)
real_claude=${QUORVANE_REAL_CLAUDE:-/opt/quorvane/claude-code-$claude_version/claude}

fail() {
  echo "real-cli e2e ($mode): $*" >&2
  for f in "${work:-/nonexistent}"/*.log; do [ -f "$f" ] && { echo "--- $f" >&2; tail -n 60 "$f" >&2; }; done
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root (it creates a prefix under /opt and a user)"
[ -x "$real_claude" ] || fail "no claude CLI at $real_claude: run scripts/setup"
case $mode in root | user) ;; *) fail "mode is root or user" ;; esac

prefix=$(mktemp -d /opt/quorvane-realcli.XXXXXX)
tag=${prefix##*.}
user=root
[ "$mode" = root ] || user=qvcli-$(printf '%s' "$tag" | tr 'A-Z' 'a-z')
work=$prefix/work
stack_pid=
agent_pid=
cleanup() {
  set +e
  stop_children "$agent_pid" "$stack_pid"
  if [ "$user" != root ] && id "$user" >/dev/null 2>&1; then
    pkill -KILL -u "$user" 2>/dev/null
    userdel "$user" >/dev/null 2>&1
  fi
  rm -rf "$prefix"
}
trap cleanup EXIT

chmod 755 "$prefix"
cmake --install "$build" --prefix "$prefix" --component agent >/dev/null
home=$prefix/home
install -d -m 755 "$work" "$home"
if [ "$user" != root ]; then
  useradd --system --no-create-home --home-dir "$home" --shell /usr/sbin/nologin "$user"
  chown "$user:$user" "$home"
  chown "root:$user" "$prefix/agent" && chmod 1775 "$prefix/agent"
fi
remotes=$prefix/remotes
install -d -o "$user" -g "$user" -m 755 "$remotes" "$prefix/agent/projects"
standins=$prefix/standins
copy_standins "$standins"
write_gitconfig "$home/.gitconfig" "Quorvane CLI E2E" cli-e2e@quorvane.invalid "$remotes"
chown "$user:$user" "$home/.gitconfig"

# The CLI gets a wrong key of its own: only the agent's, added on the way out, may reach the stack (the
# stack refuses the CLI's requests by its own switch in run 2).
tools=$prefix/tools
install -d -m 755 "$tools"
cat >"$tools/claude" <<EOF
#!/bin/sh
ANTHROPIC_API_KEY=\$(cat "$tools/cli-key") exec "$real_claude" "\$@"
EOF
chmod 755 "$tools/claude"

start_stack "$work"
stack_url=$(sed -n 's/^DEVSTACK_URL=//p' "$work/stack.env")
agent_key=$(sed -n 's/^AGENT_API_KEY=//p' "$work/stack.env")
printf 'sk-ant-not-the-stack-key' >"$tools/cli-key"
chmod 644 "$tools/cli-key"

# Runs a command as the agent runs (its user, environment and directory) in place of the calling shell:
# call it in a subshell, or in the background, where $! is then the command itself.
as_agent() {
  # The CLI's own directory is on PATH too: the build sandbox shows PATH's directories, and the wrapper
  # runs the CLI from there.
  local vars=(HOME="$home" PATH="$tools:$(dirname "$real_claude"):$standins/devstack/bin:/usr/local/bin:/usr/bin:/bin"
    LANG=C.UTF-8
    QUORVANE_DEVSTACK_REMOTES="$remotes" QUORVANE_TIME_SCALE=0.02 BUILD_BUDGET_USD=2 BUILD_EGRESS=none
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1 DISABLE_ERROR_REPORTING=1
    CLAUDE_CODE_MAX_RETRIES=0)
  while IFS= read -r line; do vars+=("$line"); done < <(grep -E '^[A-Z_]+=' "$work/stack.env")
  cd "$prefix/agent"
  if [ "$user" = root ]; then
    exec env -i "${vars[@]}" "$@"
  else
    exec setpriv --reuid="$user" --regid="$user" --init-groups env -i "${vars[@]}" "$@"
  fi
}
api() {
  curl -fsS -H "X-Agent-Key: $agent_key" -H 'Content-Type: application/json' "$@"
}

# A left-over project (an earlier build's directory, its repository cloned from its remote) with an
# instruction queued whose text starts with "-".
seed=$work/seed
install -d "$seed"
git -C "$seed" init -q -b main
printf '# leftover\n' >"$seed/README.md"
printf '#!/bin/sh\ncat\n' >"$seed/wordfreq.sh"
git -C "$seed" add -A
git -C "$seed" -c user.name=seed -c user.email=seed@quorvane.invalid commit -q -m seed
install -d -o "$user" -g "$user" "$remotes/quorvane-systems"
git clone -q --bare "$seed" "$remotes/quorvane-systems/leftover-skill.git"
chown -R "$user:$user" "$remotes"
(as_agent git clone -q "$remotes/quorvane-systems/leftover-skill.git" "$prefix/agent/projects/leftover-skill")
api -X POST -d '{"name": "leftover-skill", "title": "Left over", "description": "x", "skill": "Shell", "tech_stack": ["sh"], "status": "built"}' \
  "$stack_url/api/v1/portfolio" >/dev/null
api -X POST -d '{"name": "leftover-skill", "instruction": "- add a dark mode\n- fix the footer"}' \
  "$stack_url/api/v1/portfolio/instructions" >/dev/null

# --- run 1 ---------------------------------------------------------------------------------------------
printf '1. Python\n2. Shell that never stops\n3. Data that costs a fortune\n' >"$prefix/skill.md"
(as_agent ./portfolio-agent --check) >"$work/check.log" 2>&1 || fail "--check failed"
as_agent ./portfolio-agent >"$work/agent1.log" 2>&1 &
agent_pid=$!
wait_recorded "$prefix/agent/state.json" "$agent_pid" 600 Python "Shell that never stops" "Data that costs a fortune"
kill -TERM "$agent_pid"
wait "$agent_pid" || fail "the agent did not stop cleanly"
agent_pid=

python3 - "$prefix/agent" "$stack_url" "$remotes" "$work/agent1.log" <<'PY' || fail "run 1 is not as it should be"
import json, subprocess, sys, urllib.request
agent, stack_url, remotes, log_file = sys.argv[1:]
problems = []
def check(ok, what):
    if not ok:
        problems.append(what)
state = json.load(open(f"{agent}/state.json"))
check(state["completed"] == ["Python"], f"completed: {state['completed']}")
check(sorted(state["failed"]) == ["Data that costs a fortune", "Shell that never stops"], f"failed: {state['failed']}")
log = open(log_file, encoding="utf-8").read()
check("Tests failed" in log and "Tests passed (round 1 of 2)" in log, "no repair round in the log")
check("Reached maximum number of turns (50)" in log, "the turn limit's reason is not in the log")
check("Claude build stopped: the per-build budget of $2.00 (build_budget_usd) was reached" in log,
      "the budget stop is not in the log")
stack = json.load(urllib.request.urlopen(f"{stack_url}/api/devstack/state"))
records = {p["name"]: p for p in stack["projects"]}
turns = records.get("shell-that-never-stops-starter-skill", {})
check(turns.get("status") == "failed" and "Reached maximum number of turns (50)" in (turns.get("error_message") or ""),
      f"turn-limit record: {turns.get('status')} {turns.get('error_message')!r}")
fortune = records.get("data-that-costs-a-fortune-starter-skill", {})
check(fortune.get("status") == "failed" and "per-build budget" in (fortune.get("error_message") or ""),
      f"budget record: {fortune.get('status')} {fortune.get('error_message')!r}")
left = records.get("leftover-skill", {})
check(left.get("instruction_status") == "completed" and not left.get("error_message"),
      f"instruction: {left.get('instruction_status')} {left.get('error_message')!r}")
changes = subprocess.run(["git", "-c", "safe.directory=*", "--git-dir", f"{remotes}/quorvane-systems/leftover-skill.git", "show", "main:CHANGES.md"],
                         capture_output=True, text=True).stdout
check("- add a dark mode" in changes, f"CHANGES.md in the remote: {changes!r}")
ledger = [json.loads(l) for l in open(f"{agent}/ledger.jsonl")]
def entries(project, stage):
    return [e for e in ledger if e["project"] == project and e["stage"] == stage]
fortune_build = entries("data-that-costs-a-fortune-starter-skill", "build")
check(len(fortune_build) == 1 and fortune_build[0]["outcome"] == "budget" and fortune_build[0]["input_tokens"] >= 1000000
      and fortune_build[0]["cost_usd"] > 2, f"budget ledger entry: {fortune_build}")
turn_build = entries("shell-that-never-stops-starter-skill", "build")
check(len(turn_build) == 1 and turn_build[0]["outcome"] == "failed" and turn_build[0]["input_tokens"] > 0,
      f"turn-limit ledger entry: {turn_build}")
python = [e for e in ledger if e["skill"] == "Python" and e["stage"] in ("build", "repair")]
check([e["outcome"] for e in python] == ["ok", "ok"] and all(e["cost_usd"] > 0 for e in python),
      f"Python's build and repair: {python}")
check(any(e["stage"] == "instruction" and e["outcome"] == "ok" for e in ledger), "no instruction in the ledger")
if problems:
    print("\n".join(problems), file=sys.stderr)
    sys.exit(1)
PY
python_repo=$(ls -d "$remotes"/quorvane-systems/python-*.git)
clone=$work/python-clone
# The test reads the service user's repositories as root: git trusts them only through a global setting.
printf '[safe]\n\tdirectory = *\n' >"$work/root-gitconfig"
GIT_CONFIG_GLOBAL="$work/root-gitconfig" git clone -q "$python_repo" "$clone"
(cd "$clone" && make -s test >/dev/null) || fail "the published Python project's test fails"

# --- run 2: the CLI's key refused ----------------------------------------------------------------------
# The build holds only a placeholder, the agent adds the key: the stack refuses the CLI's requests.
curl -fsS -X POST -d '{"revoked": true}' "$stack_url/api/devstack/coding-key" >/dev/null
printf '4. Go\n' >>"$prefix/skill.md"
as_agent ./portfolio-agent >"$work/agent2.log" 2>&1 &
agent_pid=$!
for _ in $(seq 600); do
  grep -q "Builds paused: the coding CLI could not use the model API" "$work/agent2.log" && break
  kill -0 "$agent_pid" 2>/dev/null || fail "the agent ended"
  sleep 0.2
done
grep -q "Builds paused: the coding CLI could not use the model API (Invalid API key" "$work/agent2.log" ||
  fail "no pause with the CLI's reason"
status=$(as_agent ./portfolio-agent --status)
grep -q "Builds paused: the model API is unavailable: Invalid API key" <<<"$status" || fail "--status: $status"
grep -q "pending      Go" <<<"$status" || fail "Go is not pending: $status"
! grep -q "Go" <<<"$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["failed"])' "$prefix/agent/state.json")" ||
  fail "Go was recorded failed"
grep -q "Tests failed\|repair round" <(sed -n '/=== Building portfolio project for: Go/,$p' "$work/agent2.log") &&
  fail "a refused key led to a repair round"
curl -fsS -X POST -d '{"revoked": false}' "$stack_url/api/devstack/coding-key" >/dev/null
wait_recorded "$prefix/agent/state.json" "$agent_pid" 300 Go
kill -TERM "$agent_pid"
wait "$agent_pid" || fail "the agent did not stop cleanly"
agent_pid=
grep -q '"Go"' <(python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))["completed"]))' \
  "$prefix/agent/state.json") || fail "Go was not built once the key was good again"
grep -q "Model API: trying builds again" "$work/agent2.log" || fail "no resume line"
echo "real-cli e2e ($mode): passed"
