# Sourced by test.sh (and its test): stage NAME COMMAND... runs COMMAND in
# this shell, its time kept; summary, the EXIT trap, prints each stage's
# own time, the one that failed marked, and the whole's.
times="" stage_name="" stage_from=0
# Stopped by a signal (a CI time-out, Ctrl-C), the summary's status is the
# signal's, as the shell would report it, not the last command's.
trap 'exit 130' INT
trap 'exit 143' TERM
stage() {
  stage_name=$1 stage_from=$SECONDS
  shift
  "$@"
  stage_took ""
  stage_name=""
}
stage_took() {
  local took=$((SECONDS - stage_from))
  times+=$(printf '%4d:%02d  %s%s' $((took / 60)) $((took % 60)) "$stage_name" "$1")$'\n'
}
summary() {
  local status=$?
  [ -z "$stage_name" ] || stage_took " (failed)"
  echo
  echo "test.sh: the time of each stage (minutes:seconds)"
  printf '%s' "$times"
  printf '%4d:%02d  in all, status %d\n' $((SECONDS / 60)) $((SECONDS % 60)) "$status"
}
