// SPDX-License-Identifier: GPL-2.0
/*
 * Kernel symbols: naming an address and its offset into its symbol, from
 * the kernel's symbol table (kallsyms). Modules cannot look symbols up by
 * address directly (kallsyms_lookup_size_offset is not exported, on 5.15 or
 * 6.1), so both go through the exported printing helpers.
 */
#include <linux/errno.h>
#include <linux/kallsyms.h>
#include <linux/kernel.h>
#include <linux/string.h>

#define KAPI_IMPL
#include "kapi.h"

/* "%ps": the name alone, with " [module]" after a module's symbol; the bare
 * address in hex when no symbol holds it. */
void kapi_symbol_name(unsigned long addr, char *buf, kapi_size_t len)
{
	snprintf(buf, len, "%ps", (void *)addr);
}

/*
 * sprint_symbol writes "name+0xoffset/0xsize", and " [module]" after a
 * module's symbol; for an address no symbol holds, only the address, with
 * no '+'. A zero offset prints as "0".
 */
int kapi_symbol_offset(unsigned long addr, unsigned long *offset)
{
	char text[KSYM_SYMBOL_LEN];
	char *plus, *slash;

	sprint_symbol(text, addr);
	plus = strchr(text, '+');
	if (!plus)
		return -ENOENT;
	slash = strchr(plus, '/');
	if (!slash)
		return -ENOENT;
	*slash = '\0';
	if (kstrtoul(plus + 1, 0, offset))
		return -ENOENT;
	return 0;
}
