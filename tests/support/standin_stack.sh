# shellcheck shell=bash disable=SC2154  # repo and build come from the caller
# Sourced by the shell tests that run an installed agent against the stand-in stack: the stand-ins
# copied where a service user can run them, the stack started, the service user's git set-up, and the
# wait until state.json records the skills. The caller sets `repo` (the checkout) and `build` (where
# quorvane-devstack is built) and defines `fail MESSAGE`.

# copy_standins DIR: the stand-in claude and gh in DIR/devstack/bin, readable by every user, in the
# layout their shared body is found by (a checkout under /root is hidden by the unit's ProtectHome=).
copy_standins() {
  local dir=$1
  install -d -m 755 "$dir/devstack/bin" "$dir/tests/fakes/tools"
  cp -P "$repo/devstack/bin/claude" "$repo/devstack/bin/gh" "$repo/devstack/bin/standin.sh" "$dir/devstack/bin/"
  cp "$repo/tests/fakes/tools/standin.sh" "$repo/tests/fakes/tools/gh" "$dir/tests/fakes/tools/"
  chmod -R a+rX "$dir"
}

# stop_children PID...: each process this shell started (an empty PID is skipped) asked to stop with
# SIGTERM, and its end awaited; for the tests' clean-up traps.
stop_children() {
  local pid
  for pid in "$@"; do
    [ -z "$pid" ] || { kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
  done
}

# start_stack WORK: the stack in the background, its process id in stack_pid, its settings in
# WORK/stack.env and its log in WORK/devstack.log; returns once its status page is up.
start_stack() {
  local work=$1
  (cd "$work" && exec "$build/devstack/quorvane-devstack" --env-file "$work/stack.env" >"$work/devstack.log" 2>&1) &
  stack_pid=$!
  for _ in $(seq 200); do
    [ -f "$work/stack.env" ] && grep -q '^Status page' "$work/devstack.log" && return 0
    kill -0 "$stack_pid" 2>/dev/null || fail "the stack ended"
    sleep 0.1
  done
  fail "the stack did not start"
}

# write_gitconfig FILE NAME EMAIL REMOTES: the service user's identity, with GitHub's addresses
# rewritten to the local bare remotes under REMOTES.
write_gitconfig() {
  cat >"$1" <<EOF
[user]
	name = $2
	email = $3
[init]
	defaultBranch = main
[url "$4/"]
	insteadOf = git@github.com:
	insteadOf = https://github.com/
EOF
}

# wait_recorded STATE_FILE PID SECONDS SKILL...: until every SKILL is completed or failed and no build
# is in progress; fails when process PID ends first or SECONDS pass.
wait_recorded() {
  local state=$1 pid=$2 deadline=$((SECONDS + $3))
  shift 3
  until python3 - "$state" "$@" <<'PY'
import json, sys
try:
    state = json.load(open(sys.argv[1], encoding="utf-8"))
except (OSError, ValueError):
    sys.exit(1)
done = set(state.get("completed", [])) | set(state.get("failed", []))
sys.exit(0 if set(sys.argv[2:]) <= done and not state.get("in_progress") else 1)
PY
  do
    kill -0 "$pid" 2>/dev/null || fail "the agent ended early"
    [ "$SECONDS" -lt "$deadline" ] || fail "not every skill was recorded in time ($*)"
    sleep 0.5
  done
}
