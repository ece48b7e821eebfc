#!/usr/bin/env bash
# scripts/unit-emulate refuses what it cannot honour and its trace check catches each kind of breach:
#   - the shipped unit: every directive known (--table);
#   - a directive it neither reproduces nor checks: exit 2, named;
#   - a table of one-line traces, each breaking one directive of the shipped unit, and one clean trace;
#   - bubblewrap started as the unit starts the agent (as `nobody`): it starts under the shipped unit,
#     and fails under the unit with ProtectKernelTunables=yes, as it does under systemd;
#   - the fleet's template unit: its default instance and a named one, %i and %H expanded, the
#     instance's StateDirectory= made for the service user with its mode and writable under the unit.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
emulate=$repo/scripts/unit-emulate
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-unit-emulate.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
bad() { echo "unit-emulate test: $*" >&2; failed=1; }

"$emulate" --table >"$work/table.txt" || bad "--table on the shipped unit failed"
grep -q '^SystemCallFilter  *trace' "$work/table.txt" || bad "--table does not show how SystemCallFilter= is checked"

printf '[Service]\nMemoryDenyWriteExecute=yes\n' >"$work/unknown.conf"
status=0
"$emulate" --drop-in "$work/unknown.conf" --table >/dev/null 2>"$work/unknown.err" || status=$?
[ "$status" -eq 2 ] || bad "an unknown directive: exit $status, not 2"
grep -q 'Service.MemoryDenyWriteExecute' "$work/unknown.err" || bad "the unknown directive is not named: $(cat "$work/unknown.err")"

# name ~ trace line ~ what the report must say ("" for a clean trace)
while IFS= read -r row; do
  name=${row%% ~ *}; rest=${row#* ~ }; line=${rest%% ~*}; expect=${rest#* ~}; [ "$expect" != "$rest" ] || expect=
  expect=${expect# }
  [ -n "$name" ] || continue
  printf '%s\n' '100 execve("/opt/x/agent/portfolio-agent", ["portfolio-agent"], 0x7ffc /* 9 vars */) = 0' "$line" \
    >"$work/trace.txt"
  status=0
  "$emulate" --check-trace "$work/trace.txt" 2>"$work/report.txt" || status=$?
  if [ -z "$expect" ]; then
    [ "$status" -eq 0 ] || bad "$name: a clean trace failed: $(cat "$work/report.txt")"
  else
    [ "$status" -eq 3 ] || bad "$name: exit $status, not 3"
    grep -q -- "$expect" "$work/report.txt" || bad "$name: report lacks '$expect': $(cat "$work/report.txt")"
  fi
done <<'TABLE'
clean ~ 101 clone3({flags=CLONE_NEWUSER|CLONE_NEWNS|CLONE_NEWPID, exit_signal=SIGCHLD, stack=NULL, stack_size=0}, 88) = 102 ~
clean mount ~ 102 mount("tmpfs", "/newroot/tmp", "tmpfs", MS_NOSUID|MS_NODEV, "mode=0755") = 0 ~
clean socket ~ 101 socket(AF_INET, SOCK_STREAM|SOCK_CLOEXEC, IPPROTO_TCP) = 5 ~
filtered call ~ 101 ptrace(PTRACE_ATTACH, 7) = 0 ~ SystemCallFilter= refuses ptrace
clock ~ 101 clock_settime(CLOCK_REALTIME, {tv_sec=0, tv_nsec=0}) = 0 ~ refuses clock_settime
module ~ 101 init_module(0x7f, 10, "") = -1 EPERM (Operation not permitted) ~ refuses init_module
raw io ~ 101 ioperm(0x80, 1, 1) = 0 ~ refuses ioperm
unknown call ~ 101 syscall_0x1c8(0, 0) = -1 ENOSYS (Function not implemented) ~ refuses syscall_0x1c8
clean net namespace ~ 101 unshare(CLONE_NEWNET) = 0 ~
uts namespace ~ 101 unshare(CLONE_NEWUTS) = 0 ~ refuses a uts namespace
ipc namespace ~ 101 clone(child_stack=NULL, flags=CLONE_NEWIPC|SIGCHLD) = 103 ~ refuses a ipc namespace
setns any ~ 101 setns(3, 0) = 0 ~ setns of any type
packet socket ~ 101 socket(AF_PACKET, SOCK_RAW, 768) = 5 ~ RestrictAddressFamilies= refuses AF_PACKET
metadata v4 ~ 101 connect(5, {sa_family=AF_INET, sin_port=htons(80), sin_addr=inet_addr("169.254.169.254")}, 16) = 0 ~ IPAddressDeny= refuses 169.254.169.254
metadata v6 ~ 101 sendto(5, "x", 1, 0, {sa_family=AF_INET6, sin6_port=htons(80), sin6_flowinfo=htonl(0), inet_pton(AF_INET6, "fe80::1", &sin6_addr), sin6_scope_id=0}, 28) = 1 ~ IPAddressDeny= refuses fe80::1
metadata alibaba ~ 101 connect(5, {sa_family=AF_INET, sin_port=htons(80), sin_addr=inet_addr("100.100.100.200")}, 16) = 0 ~ IPAddressDeny= refuses 100.100.100.200
metadata aws v6 ~ 101 connect(5, {sa_family=AF_INET6, sin6_port=htons(80), sin6_flowinfo=htonl(0), inet_pton(AF_INET6, "fd00:ec2::254", &sin6_addr), sin6_scope_id=0}, 28) = 0 ~ IPAddressDeny= refuses fd00:ec2::254
metadata mapped ~ 101 connect(5, {sa_family=AF_INET6, sin6_port=htons(80), sin6_flowinfo=htonl(0), inet_pton(AF_INET6, "::ffff:100.100.100.200", &sin6_addr), sin6_scope_id=0}, 28) = 0 ~ IPAddressDeny= refuses ::ffff:6464:64c8
clean neighbour ~ 101 connect(5, {sa_family=AF_INET, sin_port=htons(80), sin_addr=inet_addr("100.100.100.201")}, 16) = 0 ~
setuid bit ~ 101 chmod("/opt/x/agent/projects/p/run", 04755) = 0 ~ RestrictSUIDSGID=
setgid dir ~ 101 mkdir("/opt/x/agent/projects/p/d", S_ISGID|0775) = 0 ~ RestrictSUIDSGID=
setuid create ~ 101 openat(AT_FDCWD, "/opt/x/agent/projects/p/s", O_WRONLY|O_CREAT|O_EXCL, 06755) = 3 ~ RestrictSUIDSGID=
personality ~ 101 personality(PER_LINUX32) = 0 ~ LockPersonality= refuses
realtime ~ 101 sched_setscheduler(0, SCHED_FIFO, [1]) = 0 ~ RestrictRealtime= refuses
32-bit ~ [ Process PID=104 runs in 32 bit mode. ] ~ left the native ABI
TABLE
# bwrap under the unit, the sandbox's own arguments at their simplest.
[ "$(id -u)" -eq 0 ] || { echo "unit-emulate test: needs root for the bwrap cases" >&2; exit 1; }
cat >"$work/nobody.conf" <<EOF2
[Service]
User=nobody
Group=nogroup
WorkingDirectory=/
EnvironmentFile=
ReadWritePaths=
ExecStart=/usr/bin/bwrap --unshare-user --unshare-pid --ro-bind / / --proc /proc --dev /dev --tmpfs /tmp /bin/echo sandbox-started
EOF2
printf '[Service]\nProtectKernelTunables=yes\n' >"$work/tunables.conf"
out=$("$emulate" --drop-in "$work/nobody.conf" 2>&1) || bad "bwrap under the shipped unit failed: $out"
printf '%s\n' "$out" | grep -qx sandbox-started || bad "bwrap under the shipped unit: $out"
status=0
out=$("$emulate" --drop-in "$work/nobody.conf" --drop-in "$work/tunables.conf" 2>&1) || status=$?
[ "$status" -ne 0 ] && printf '%s\n' "$out" | grep -q "Can't mount proc" ||
  bad "bwrap under ProtectKernelTunables=yes did not fail as under systemd: $out"

# The template unit, as `nobody`, its state directory moved where the test may make and remove it.
template=$repo/deploy/portfolio-agent@.service
state_root=quorvane-emulate-test.$$
trap 'rm -rf "$work" "/var/lib/$state_root"' EXIT
cat >"$work/instance.conf" <<EOF2
[Service]
User=nobody
Group=nogroup
EnvironmentFile=
StateDirectory=
StateDirectory=$state_root/instances/%i
WorkingDirectory=/var/lib/$state_root/instances/%i
ExecStart=/usr/bin/touch /var/lib/$state_root/instances/%i/written-by-%i
EOF2
"$emulate" --unit "$template" --table >/dev/null || bad "--table on the template unit failed"
printf '[Service]\nUser=nobody\nGroup=nogroup\nEnvironmentFile=\n' >"$work/nobody-only.conf"
plan=$("$emulate" --unit "$template" --drop-in "$work/nobody-only.conf" --dry-run 2>&1) || bad "--dry-run of the template's default instance: $plan"
printf '%s\n' "$plan" | grep -q "\"INSTANCE_ID\": \"$(hostname)-a\"" || bad "the default instance's id: $plan"
printf '%s\n' "$plan" | grep -q '"/var/lib/quorvane/instances/a"' || bad "the default instance's directory: $plan"
for instance in a b-2; do
  args=(--unit "$template" --drop-in "$work/instance.conf")
  [ "$instance" = a ] || args+=(--instance "$instance")
  out=$("$emulate" "${args[@]}" 2>&1) || bad "instance $instance under the template unit failed: $out"
  dir=/var/lib/$state_root/instances/$instance
  [ "$(stat -c '%U %a' "$dir" 2>/dev/null)" = "nobody 750" ] || bad "instance $instance: $dir is $(stat -c '%U %a' "$dir" 2>&1)"
  [ "$(stat -c %U "$dir/written-by-$instance" 2>/dev/null)" = nobody ] || bad "instance $instance could not write its directory: $out"
done
exit "$failed"
