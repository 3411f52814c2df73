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
