// Kernel symbol lookup over the image's compressed symbol table.
//
// The table (generated at build time by tools/kallsyms) holds every symbol
// of the image in address order: 32-bit offsets from the start of the text,
// names as strings of one-byte tokens, a marker for every 256th name and an
// index of the symbols in name order. Addresses are found by bisection over
// the offsets, names by bisection over the name index; only the way from a
// marker to a name is a walk, of at most 255 entries.
//
// Loaded modules, BPF programs and ftrace trampolines keep symbols of their
// own; their lookups join here when those subsystems exist.
#include <korvu/bpf.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/ctype.h>
#include <korvu/errno.h>
#include <korvu/ftrace.h>
#include <korvu/kallsyms.h>
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "kallsyms_internal.h"

extern "C" {

static bool is_ksym_inittext(unsigned long addr) { return addr >= ksym_sinittext() && addr < ksym_einittext(); }

/* Whether the image's own table covers the address. */
static bool is_ksym_addr(unsigned long addr)
{
	return (addr >= ksym_stext() && addr < ksym_end()) || is_ksym_inittext(addr);
}

unsigned long kallsyms_sym_address(int idx)
{
	int v = kallsyms_offsets[idx];

	/* Non-negative values are absolute; negative ones count down from
	 * the relative base. */
	if (v >= 0)
		return (unsigned long)v;
	return kallsyms_relative_base - 1 - v;
}

/* The length of a name entry and the bytes of its length prefix. */
static unsigned int entry_len(const u8 *p, unsigned int *prefix)
{
	unsigned int len = p[0];

	if (len & 0x80) {
		*prefix = 2;
		return (len & 0x7f) | ((unsigned int)p[1] << 7);
	}
	*prefix = 1;
	return len;
}

unsigned int kallsyms_expand_symbol(unsigned int off, char *result, size_t maxlen)
{
	const u8 *data = &kallsyms_names[off];
	unsigned int prefix;
	unsigned int len = entry_len(data, &prefix);
	bool skipped_first = false;

	data += prefix;
	off += prefix + len;

	/* The first character of the expanded text is the type letter. */
	while (len--) {
		const char *tptr = &kallsyms_token_table[kallsyms_token_index[*data++]];

		for (; *tptr; tptr++) {
			if (!skipped_first) {
				skipped_first = true;
				continue;
			}
			if (maxlen <= 1)
				goto tail;
			*result++ = *tptr;
			maxlen--;
		}
	}
tail:
	if (maxlen)
		*result = '\0';
	return off;
}

/* The type letter of the entry at off. */
static char kallsyms_get_symbol_type(unsigned int off)
{
	unsigned int prefix;

	entry_len(&kallsyms_names[off], &prefix);
	return kallsyms_token_table[kallsyms_token_index[kallsyms_names[off + prefix]]];
}

unsigned int get_symbol_offset(unsigned long pos)
{
	const u8 *name = &kallsyms_names[kallsyms_markers[pos >> 8]];

	for (unsigned long i = 0; i < (pos & 0xff); i++) {
		unsigned int prefix;
		unsigned int len = entry_len(name, &prefix);

		name += prefix + len;
	}
	return (unsigned int)(name - kallsyms_names);
}

unsigned long get_symbol_pos(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
	unsigned long symbol_start, symbol_end = 0;
	unsigned long low = 0, high = kallsyms_num_syms, mid, i;

	while (high - low > 1) {
		mid = low + (high - low) / 2;
		if (kallsyms_sym_address((int)mid) <= addr)
			low = mid;
		else
			high = mid;
	}

	/* The first of several symbols at one address is the one reported. */
	while (low && kallsyms_sym_address((int)low - 1) == kallsyms_sym_address((int)low))
		low--;
	symbol_start = kallsyms_sym_address((int)low);

	for (i = low + 1; i < kallsyms_num_syms; i++) {
		if (kallsyms_sym_address((int)i) > symbol_start) {
			symbol_end = kallsyms_sym_address((int)i);
			break;
		}
	}
	if (!symbol_end)
		symbol_end = is_ksym_inittext(addr) ? ksym_einittext() : ksym_end();

	if (symbolsize)
		*symbolsize = symbol_end - symbol_start;
	if (offset)
		*offset = addr - symbol_start;
	return low;
}

int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
	char namebuf[KSYM_NAME_LEN];

	if (is_ksym_addr(addr) && kallsyms_num_syms) {
		get_symbol_pos(addr, symbolsize, offset);
		return 1;
	}
	/* BPF programs join here with their subsystem. */
	return !!module_address_lookup(addr, symbolsize, offset, nullptr, nullptr, namebuf);
}

int kallsyms_lookup_buildid(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			    const char **modname, const unsigned char **modbuildid, char *namebuf)
{
	namebuf[KSYM_NAME_LEN - 1] = 0;
	namebuf[0] = 0;

	if (is_ksym_addr(addr) && kallsyms_num_syms) {
		unsigned long pos = get_symbol_pos(addr, symbolsize, offset);

		kallsyms_expand_symbol(get_symbol_offset(pos), namebuf, KSYM_NAME_LEN);
		if (modname)
			*modname = nullptr;
		if (modbuildid)
			*modbuildid = nullptr;
		return (int)strlen(namebuf);
	}
	/* Then the modules, and last the freed module init functions
	 * function tracing keeps; BPF programs join here with their
	 * subsystem. */
	int ret = module_address_lookup(addr, symbolsize, offset, (char **)modname, modbuildid, namebuf);

	if (!ret)
		ret = ftrace_mod_address_lookup(addr, symbolsize, offset, (char **)modname, modbuildid, namebuf);
	return ret;
}

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			    const char **modname, char *namebuf)
{
	int len = kallsyms_lookup_buildid(addr, symbolsize, offset, modname, nullptr, namebuf);

	return len ? namebuf : nullptr;
}

int lookup_symbol_name(unsigned long addr, char *symname)
{
	symname[0] = '\0';
	symname[KSYM_NAME_LEN - 1] = '\0';

	/* Until vsyscall emulation: no gate page. */
	if (is_ksym_addr(addr) && kallsyms_num_syms) {
		unsigned long pos = get_symbol_pos(addr, nullptr, nullptr);

		kallsyms_expand_symbol(get_symbol_offset(pos), symname, KSYM_NAME_LEN);
		return 0;
	}
	return lookup_module_symbol_name(addr, symname);
}

/* ---- names to addresses ---- */

/* The index of the symbol of rank i in name order. */
static unsigned int get_symbol_seq(unsigned int i)
{
	const u8 *p = &kallsyms_seqs_of_names[3 * i];

	return (unsigned int)p[0] << 16 | (unsigned int)p[1] << 8 | p[2];
}

int kallsyms_lookup_names(const char *name, unsigned int *start, unsigned int *end)
{
	char namebuf[KSYM_NAME_LEN];
	int low = 0, high = (int)kallsyms_num_syms - 1, mid = 0, ret;
	unsigned int i;

	while (low <= high) {
		mid = low + (high - low) / 2;
		kallsyms_expand_symbol(get_symbol_offset(get_symbol_seq(mid)), namebuf, sizeof(namebuf));
		ret = strcmp(name, namebuf);
		if (ret > 0)
			low = mid + 1;
		else if (ret < 0)
			high = mid - 1;
		else
			break;
	}
	if (low > high)
		return -ESRCH;

	low = mid;
	while (low) {
		kallsyms_expand_symbol(get_symbol_offset(get_symbol_seq(low - 1)), namebuf, sizeof(namebuf));
		if (strcmp(name, namebuf))
			break;
		low--;
	}
	*start = (unsigned int)low;

	if (end) {
		for (i = (unsigned int)mid + 1; i < kallsyms_num_syms; i++) {
			kallsyms_expand_symbol(get_symbol_offset(get_symbol_seq(i)), namebuf, sizeof(namebuf));
			if (strcmp(name, namebuf))
				break;
		}
		*end = i - 1;
	}
	return 0;
}

unsigned long kallsyms_lookup_name(const char *name)
{
	unsigned int i;

	if (!*name)
		return 0;
	if (!kallsyms_lookup_names(name, &i, nullptr))
		return kallsyms_sym_address((int)get_symbol_seq(i));
	return module_kallsyms_lookup_name(name);
}

/* Callers may sleep between symbols; the processor is given up there once
 * the scheduler exists. */
int kallsyms_on_each_symbol(int (*fn)(void *data, const char *name, unsigned long addr), void *data)
{
	char namebuf[KSYM_NAME_LEN];
	unsigned int off = 0;
	int ret;

	for (unsigned int i = 0; i < kallsyms_num_syms; i++) {
		off = kallsyms_expand_symbol(off, namebuf, sizeof(namebuf));
		ret = fn(data, namebuf, kallsyms_sym_address((int)i));
		if (ret)
			return ret;
	}
	return 0;
}

int kallsyms_on_each_match_symbol(int (*fn)(void *data, unsigned long addr), const char *name, void *data)
{
	unsigned int start, end;
	int ret;

	if (kallsyms_lookup_names(name, &start, &end))
		return 0;
	for (unsigned int i = start; i <= end; i++) {
		ret = fn(data, kallsyms_sym_address((int)get_symbol_seq(i)));
		if (ret)
			return ret;
	}
	return 0;
}

/* ---- symbols as text ---- */

/*
 * name+offset/size, with " [module]" for module symbols. A back-trace
 * address is a return address: the call it belongs to lies before it, so
 * address - 1 is looked up (symbol_offset -1) while the offset shown is
 * that of the address itself.
 */
static int __sprint_symbol(char *buffer, unsigned long address, int symbol_offset, int add_offset)
{
	const char *modname;
	unsigned long offset, size;
	int len;

	address += symbol_offset;
	len = kallsyms_lookup_buildid(address, &size, &offset, &modname, nullptr, buffer);
	if (!len)
		return sprintf(buffer, "0x%lx", address - symbol_offset);

	offset -= symbol_offset;
	if (add_offset)
		len += sprintf(buffer + len, "+%#lx/%#lx", offset, size);
	if (modname)
		len += sprintf(buffer + len, " [%s]", modname);
	return len;
}

int sprint_symbol(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, 0, 1); }

/* Modules record no build ID, and the image's own is never shown. */
int sprint_symbol_build_id(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, 0, 1); }

int sprint_symbol_no_offset(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, 0, 0); }

int sprint_backtrace(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, -1, 1); }

int sprint_backtrace_build_id(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, -1, 1);
}

/* ---- who may see addresses ---- */

/*
 * "kptr_restrict" 0 shows addresses to everyone when the performance
 * events allow kernel profiling (until performance events, their default
 * forbids it), else as for 1; 1 to holders of the syslog capability; 2 to
 * nobody. The capability is tested in the credentials given, without an
 * audit record.
 */
bool kallsyms_show_value(const struct cred *cred)
{
	switch (kptr_restrict) {
	case 0:
	case 1:
		return (cred->cap_effective.val >> CAP_SYSLOG) & 1;
	default:
		return false;
	}
}

/* ---- the walk over all symbols ---- */

static void reset_iter(struct kallsym_iter *iter, loff_t new_pos)
{
	iter->name[0] = '\0';
	iter->nameoff = get_symbol_offset((unsigned long)new_pos);
	iter->pos = new_pos;
	if (new_pos == 0) {
		iter->pos_mod_end = 0;
		iter->pos_ftrace_mod_end = 0;
		iter->pos_bpf_end = 0;
	}
}

/* Reads the core symbol at the iterator and moves it to the next one. */
static unsigned int get_ksymbol_core(struct kallsym_iter *iter)
{
	unsigned int off = iter->nameoff;

	iter->module_name[0] = '\0';
	iter->value = kallsyms_sym_address((int)iter->pos);
	iter->type = kallsyms_get_symbol_type(off);
	off = kallsyms_expand_symbol(off, iter->name, sizeof(iter->name));
	return off - iter->nameoff;
}

/* The symbol of a JIT-compiled BPF program at the iterator; none past
 * the last, which ends the BPF range there. */
static int get_ksymbol_bpf(struct kallsym_iter *iter)
{
	strscpy(iter->module_name, "bpf", sizeof(iter->module_name));
	iter->exported = 0;
	if (bpf_get_kallsym((unsigned int)(iter->pos - iter->pos_ftrace_mod_end), &iter->value, &iter->type,
			    iter->name) < 0) {
		iter->pos_bpf_end = iter->pos;
		return 0;
	}
	return 1;
}

/* The function tracer's symbols at the iterator; none past the last,
 * which ends its range there. */
static int get_ksymbol_ftrace_mod(struct kallsym_iter *iter)
{
	if (ftrace_mod_get_kallsym((unsigned int)(iter->pos - iter->pos_mod_end), &iter->value, &iter->type,
				   iter->name, iter->module_name, &iter->exported) < 0) {
		iter->pos_ftrace_mod_end = iter->pos;
		return 0;
	}
	return 1;
}

int update_iter(struct kallsym_iter *iter, loff_t pos)
{
	if (pos >= (loff_t)kallsyms_num_syms) {
		/* Module symbols are not listed yet (their range is empty);
		 * the function tracer's follow the core symbols, then BPF
		 * programs, then (once they exist) kprobe pages. */
		iter->pos = pos;
		iter->pos_mod_end = (loff_t)kallsyms_num_syms;
		if ((!iter->pos_ftrace_mod_end || iter->pos_ftrace_mod_end > pos) && get_ksymbol_ftrace_mod(iter))
			return 1;
		if ((!iter->pos_bpf_end || iter->pos_bpf_end > pos) && get_ksymbol_bpf(iter))
			return 1;
		return 0;
	}
	if (pos != iter->pos)
		reset_iter(iter, pos);
	iter->nameoff += get_ksymbol_core(iter);
	iter->pos++;
	return 1;
}

int kallsyms_format_line(const struct kallsym_iter *iter, char *buf, size_t size)
{
	unsigned long value = iter->show_value ? iter->value : 0;
	char type = iter->type;

	if (!iter->name[0])
		return 0;
	if (iter->module_name[0]) {
		/* Module symbols show exported ones in upper case. */
		type = iter->exported ? (char)toupper(type) : (char)tolower(type);
		return scnprintf(buf, size, "%016lx %c %s\t[%s]\n", value, type, iter->name, iter->module_name);
	}
	return scnprintf(buf, size, "%016lx %c %s\n", value, type, iter->name);
}

} // extern "C"
