# SPDX-License-Identifier: GPL-2.0
# Sourced by every VM test on the host.

# snv_guest_faults LOG: prints, with line numbers, every line of the guest's
# serial log in which its kernel reports a fault; nothing for a clean log.
# Oopses, BUGs (KASAN's reports and sleeping in atomic context among them),
# warnings (lockdep's reports among them), list corruption, hung tasks,
# RCU misuse and panics: a debug kernel's checkers report through these.
snv_guest_faults() {
  grep -naE 'Oops|BUG:|kernel BUG|WARNING:|Call Trace|general protection fault|Kernel panic|KASAN|UBSAN|list_(add|del) corruption|list corruption|possible circular locking|possible recursive locking|inconsistent lock state|DEBUG_LOCKS_WARN_ON|sleeping function called from invalid context|INFO: task .* blocked|blocked for more than|suspicious RCU usage|hung_task' "$1" || true
}

# snv_vm_fail NAME LOG WHY: says why the VM test NAME failed, shows the
# guest's serial log and exits 1.
snv_vm_fail() {
  echo "$1: FAIL: $3"
  echo "----- guest serial log -----"
  cat "$2" 2>/dev/null || echo "(no log)"
  echo "----- end of guest serial log -----"
  exit 1
}

# snv_vm_verdict NAME LOG STATUS LIMIT MARKER: fails NAME unless qemu (exit
# STATUS) powered the guest off within LIMIT s, wrote LOG, the guest's
# kernel reported no fault in it and its last "MARKER:" line is
# "MARKER: PASS".
snv_vm_verdict() {
  local name=$1 log=$2 status=$3 limit=$4 marker=$5 faults verdict
  [ "$status" -eq 124 ] && snv_vm_fail "$name" "$log" "the guest did not power off within $limit s"
  [ -s "$log" ] || snv_vm_fail "$name" "$log" "qemu wrote no serial log (exit $status)"
  faults=$(snv_guest_faults "$log")
  [ -z "$faults" ] || snv_vm_fail "$name" "$log" "the kernel reported faults:"$'\n'"$faults"
  verdict=$(grep -a "$marker:" "$log" | tail -n 1 | tr -d '\r' || true)
  [ "$verdict" = "$marker: PASS" ] || snv_vm_fail "$name" "$log" "guest verdict: ${verdict:-none}"
}
