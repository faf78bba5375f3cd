# Times the phases of a script: `phase NAME command...` runs the command and records its wall time
# and the CPU time (user and system) of everything it started; `phase_report` prints the table.
# Sourced by scripts/test and scripts/measure-build.

zd_phase_names=()
zd_phase_rows=()
zd_times_file=$(mktemp)
trap 'rm -f "$zd_times_file"' EXIT

# Sets zd_cpu to the CPU seconds ("user system") that this shell's finished children have used.
# `times` has to run in this shell itself: a command substitution's child would report its own.
zd_children_cpu() {
  times >"$zd_times_file"
  zd_cpu=$(tail -1 "$zd_times_file" | awk '{
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); t[i] = p[1] * 60 + p[2] }
    printf "%.2f %.2f", t[1], t[2]
  }')
}

phase() {
  local name=$1
  shift
  local start end cpu0 status=0
  zd_children_cpu
  cpu0=$zd_cpu
  start=$(date +%s.%N)
  "$@" || status=$?
  end=$(date +%s.%N)
  zd_children_cpu
  zd_phase_names+=("$name")
  zd_phase_rows+=("$(awk -v s="$start" -v e="$end" -v c0="$cpu0" -v c1="$zd_cpu" -v st="$status" 'BEGIN {
    split(c0, a, " "); split(c1, b, " ")
    printf "%.1f %.1f %.1f %s", e - s, b[1] - a[1], b[2] - a[2], st
  }')")
  return "$status"
}

phase_report() {
  local i wall user sys status total_wall=0 total_user=0 total_sys=0
  printf '\n%-10s %9s %9s %9s\n' phase "wall s" "user s" "sys s"
  for i in "${!zd_phase_names[@]}"; do
    read -r wall user sys status <<<"${zd_phase_rows[$i]}"
    printf '%-10s %9.1f %9.1f %9.1f %s\n' "${zd_phase_names[$i]}" "$wall" "$user" "$sys" \
      "$([[ $status == 0 ]] || echo "(failed: $status)")"
    read -r total_wall total_user total_sys < <(awk -v w="$total_wall" -v u="$total_user" -v s="$total_sys" \
      -v a="$wall" -v b="$user" -v c="$sys" 'BEGIN { print w + a, u + b, s + c }')
  done
  printf '%-10s %9.1f %9.1f %9.1f\n' total "$total_wall" "$total_user" "$total_sys"
}
