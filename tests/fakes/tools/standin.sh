# Shared body of the stand-in tools (`claude`, `gh`), sourced by each with its variable prefix.
# Every knob is an environment variable ${PREFIX}_<KNOB>; all are optional. In the order applied:
#   RECORD            file to append one record of this call to: "call\0cwd=...\0", then
#                     "env:NAME=value\0" (or "env:NAME\0" when unset) for each name in RECORD_ENV,
#                     then "arg=...\0" per argument and "end\0"
#   RECORD_ENV        space-separated variable names to record
#   GRANDCHILD_SLEEP  start `sleep N` in the background; it keeps stdout and stderr open
#   GRANDCHILD_PIDFILE  where to write that grandchild's process id
#   SLEEP             seconds to sleep before doing the rest
#   HANG_ONCE_FILE    when this file exists, the call removes it and hangs (sleeps) until killed: one
#                     hang per file, however many calls race for it
#   WRITE_FILES       lines "path=content" (or just "path"); files created relative to the cwd
#   STDERR_BYTES      write that many "e" bytes to standard error (before STDOUT_BYTES)
#   STDOUT_BYTES      write that many "o" bytes to standard output
#   STDOUT, STDERR    text written as is (printf %s) to each stream
#   SIGNAL            end by sending this signal (e.g. TERM) to itself
#   EXIT              exit status (default 0)



standin_get() {
  eval "standin_value=\${${standin_prefix}_$1-}"
}

standin_record() {
  standin_get RECORD
  [ -n "$standin_value" ] || return 0
  standin_file=$standin_value
  {
    printf 'call\0cwd=%s\0' "$PWD"
    standin_get RECORD_ENV
    for standin_name in $standin_value; do
      case $standin_name in
        *[!A-Za-z0-9_]* | [0-9]* | '') continue ;;
      esac
      if eval "[ \"\${$standin_name+set}\" = set ]"; then
        eval "printf 'env:%s=%s\0' \"\$standin_name\" \"\${$standin_name}\""
      else
        printf 'env:%s\0' "$standin_name"
      fi
    done
    for standin_arg in "$@"; do printf 'arg=%s\0' "$standin_arg"; done
    printf 'end\0'
  } >>"$standin_file"
}

standin_flood() {
  [ -n "$1" ] && [ "$1" -gt 0 ] 2>/dev/null || return 0
  head -c "$1" /dev/zero | tr '\0' "$2"
}

standin_begin() {
  standin_prefix=$1
  shift
  standin_record "$@"

  standin_get GRANDCHILD_SLEEP
  if [ -n "$standin_value" ]; then
    sleep "$standin_value" &
    standin_get GRANDCHILD_PIDFILE
    [ -z "$standin_value" ] || echo $! >"$standin_value"
  fi

  standin_get SLEEP
  [ -z "$standin_value" ] || sleep "$standin_value"

  standin_get HANG_ONCE_FILE
  [ -z "$standin_value" ] || ! rm "$standin_value" 2>/dev/null || exec sleep 86400

  standin_get WRITE_FILES
  if [ -n "$standin_value" ]; then
    printf '%s\n' "$standin_value" | while IFS= read -r standin_line; do
      [ -n "$standin_line" ] || continue
      standin_path=${standin_line%%=*}
      standin_content=
      case $standin_line in *=*) standin_content=${standin_line#*=} ;; esac
      mkdir -p "$(dirname "$standin_path")"
      printf '%s' "$standin_content" >"$standin_path"
    done
  fi
}

standin_end() {
  standin_get STDERR_BYTES
  standin_flood "$standin_value" e >&2
  standin_get STDOUT_BYTES
  standin_flood "$standin_value" o
  standin_get STDOUT
  [ -z "$standin_value" ] || printf '%s' "$standin_value"
  standin_get STDERR
  [ -z "$standin_value" ] || printf '%s' "$standin_value" >&2

  standin_get SIGNAL
  [ -z "$standin_value" ] || kill -s "$standin_value" $$

  standin_get EXIT
  exit "${standin_value:-${standin_status:-0}}"
}
