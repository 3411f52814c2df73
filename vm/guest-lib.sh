# SPDX-License-Identifier: GPL-2.0
# Sourced by the guests' scripts (installed as /guest-lib.sh).

# snv_seconds N: N seconds, stretched by the kernel command line's
# snv_slowdown= (a debug kernel's guest runs several times slower).
snv_seconds() {
	slow=$(tr ' ' '\n' </proc/cmdline | sed -n 's/^snv_slowdown=//p')
	echo $(($1 * ${slow:-1}))
}

# snv_guest_load DIR: loads the modules DIR/order names, in its order (the
# host's snv_guest_modules wrote it), skipping any already loaded. A
# module's options come from the kernel command line as NAME.OPTION=VALUE,
# the form a built-in driver takes them in, so one command line serves a
# kernel with the driver built in and one with it as a module.
snv_guest_load() {
	for m in $(cat "$1/order"); do
		[ -d "/sys/module/$(echo "$m" | tr - _)" ] && continue
		opts=$(tr ' ' '\n' </proc/cmdline | sed -n "s/^$m\.//p")
		# shellcheck disable=SC2086
		insmod "$1/$m.ko" $opts || return 1
	done
}
