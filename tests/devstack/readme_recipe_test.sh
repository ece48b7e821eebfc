#!/usr/bin/env bash
# Runs the README's "run an agent against it by hand" recipe as written, from the repository root, with
# three changes only: the build step uses the given build tree, /tmp/ becomes a private directory, and the
# stack and the agent are started in the background so that the test can stop them. Passes when the
# pre-flight check passes and a skill is published to the local remotes.
#
#   tests/devstack/readme_recipe_test.sh BUILD_DIR
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-recipe.XXXXXX")
# A root agent's builds run as an unprivileged user, which must pass through to the agent.
chmod 711 "$work"
stack_pid=
agent_pid=
cleanup() {
  [ -z "$agent_pid" ] || kill -TERM "$agent_pid" 2>/dev/null || true
  [ -z "$stack_pid" ] || kill -TERM "$stack_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The recipe's commands: the indented block after its introduction, continuation lines joined.
python3 - "$repo/README.md" "$build" "$work" >"$work/recipe.sh" <<'PY'
import sys
readme, build, work = sys.argv[1:]
lines = open(readme, encoding="utf-8").read().split("\n")
start = next(i for i, l in enumerate(lines) if "To run an agent against it by hand" in l)
commands, current, seen = [], "", False
for line in lines[start + 1:]:
    if not line.strip():
        if seen:
            break
        continue
    if not line.startswith("    "):
        break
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
    if c.startswith("cmake --preset"):
        continue  # the test runs on an existing build tree
    # The README's /tmp/ paths first: the build tree itself may lie below /tmp.
    c = c.replace("/tmp/", work + "/").replace("build/debug", build)
    if "quorvane-devstack --env-file" in c:
        out.append(c + f' >"{work}/stack.log" 2>&1 & stack_pid=$!')
        out.append(f'for _ in $(seq 200); do grep -qs "^Status page" "{work}/stack.log" && break; sleep 0.1; done')
        continue
    if c.endswith("&& ./portfolio-agent"):
        c = c[: -len("./portfolio-agent")] + f'{{ ./portfolio-agent >"{work}/agent.log" 2>&1 & agent_pid=$!; }}'
    out.append(c)
print("\n".join(out))
PY
grep -q 'portfolio-agent --check' "$work/recipe.sh" || { echo "recipe: no --check step found" >&2; exit 1; }

# A clean user: no git configuration of the developer's, so the identity must come from the recipe.
export HOME="$work/home" GIT_CONFIG_NOSYSTEM=1 GIT_TERMINAL_PROMPT=0
unset GIT_CONFIG_GLOBAL GIT_AUTHOR_NAME GIT_AUTHOR_EMAIL GIT_COMMITTER_NAME GIT_COMMITTER_EMAIL
mkdir -p "$HOME"
cd "$repo"
# shellcheck disable=SC1091
. "$work/recipe.sh"
[ -n "$agent_pid" ] || { echo "recipe: the agent was not started" >&2; exit 1; }

published() {
  for repo_dir in "$work"/remotes/quorvane-systems/*.git; do
    [ -d "$repo_dir" ] && git --git-dir "$repo_dir" rev-parse -q --verify main >/dev/null && return 0
  done
  return 1
}
for _ in $(seq 600); do
  published && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.2
done
if ! published; then
  echo "recipe: nothing was published to $work/remotes" >&2
  tail -n 30 "$work/agent.log" >&2 || true
  exit 1
fi
kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
agent_pid=
[ "$status" -eq 0 ] || { echo "recipe: the agent ended with status $status" >&2; exit 1; }
echo "recipe: published $(ls "$work"/remotes/quorvane-systems)"
