// Looking addresses and names up in modules' symbol tables. During init a
// module's whole ELF symbol table is used, placed in init data; after init
// the reduced copy (core_kallsyms) replaces it, an RCU publication, so a
// lookup that started on the full table finishes safely.
#include <korvu/ctype.h>
#include <korvu/kallsyms.h>
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/preempt.h>
#include <korvu/rculist.h>
#include <korvu/string.h>

#include "internal.h"

extern "C" {

// The result points into the string table and is valid only as long as that table, so lookups copy
// it out before enabling preemption.
static const char *kallsyms_symbol_name(struct mod_kallsyms *kallsyms, unsigned int symnum)
{
	return kallsyms->strtab + kallsyms->symtab[symnum].st_name;
}

/* Names the compiler and assembler make for their own purposes. */
static bool is_mapping_symbol(const char *str)
{
	// ".Ltmp1", "L0x" and "$d" are skipped, while "Lookup" is kept because its second character is
	// not '0'.
	if (str[0] == '.' && str[1] == 'L')
		return true;
	if (str[0] == 'L' && str[1] == '0')
		return true;
	return str[0] == '$';
}

// Scans the whole table, which need not be sorted, for the nearest named symbol at or below addr,
// and for the nearest one above it to work out the size. Callers keep preemption off so that the
// table stays valid.
static const char *find_kallsyms_symbol(struct module *mod, unsigned long addr, unsigned long *size,
					unsigned long *offset)
{
	// Index 0 is the ELF null symbol, so it can stand for "nothing found"; the loop starts at 1.
	unsigned int best = 0;
	unsigned long nextval, bestval;
	// Loaded once, so that the count, symbols and strings come from the same table even if the
	// reduced one is published meanwhile.
	struct mod_kallsyms *kallsyms = rcu_dereference_raw(mod->kallsyms);
	struct module_memory *mod_mem;

	if (within_module_init(addr, mod))
		mod_mem = &mod->mem[MOD_INIT_TEXT];
	else
		mod_mem = &mod->mem[MOD_TEXT];
	// The end of the text region bounds the last symbol. For a region from 0x1000 to 0x2000 with
	// its last symbol at 0x1400, address 0x1450 gives offset 0x50 and size 0xc00.
	nextval = (unsigned long)mod_mem->base + mod_mem->size;
	bestval = kallsyms->symtab[best].st_value;

	for (unsigned int i = 1; i < kallsyms->num_symtab; i++) {
		const Elf64_Sym *sym = &kallsyms->symtab[i];
		unsigned long thisval = sym->st_value;

		// An undefined symbol belongs to something outside the module, so its value is no address
		// here.
		if (sym->st_shndx == SHN_UNDEF)
			continue;
		if (*kallsyms_symbol_name(kallsyms, i) == '\0' || is_mapping_symbol(kallsyms_symbol_name(kallsyms, i)))
			continue;
		// The comparison is strict, so of several symbols at one address the first in the table is
		// reported.
		if (thisval <= addr && thisval > bestval) {
			best = i;
			bestval = thisval;
		}
		if (thisval > addr && thisval < nextval)
			nextval = thisval;
	}
	if (!best)
		return nullptr;
	if (size)
		*size = nextval - bestval;
	if (offset)
		*offset = addr - bestval;
	return kallsyms_symbol_name(kallsyms, best);
}

void *dereference_module_function_descriptor(struct module *mod, void *ptr) { return ptr; }

// Returns the length of the name written to namebuf, or 0 if no module or no symbol covers addr.
// Disabled preemption acts as the RCU read side and keeps the module and its table in place.
int module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset, char **modname,
			  const unsigned char **modbuildid, char *namebuf)
{
	const char *sym;
	int ret = 0;
	struct module *mod;

	preempt_disable();
	mod = __module_address(addr);
	if (mod) {
		if (modname)
			*modname = mod->name;
		if (modbuildid)
			*modbuildid = nullptr;
		sym = find_kallsyms_symbol(mod, addr, size, offset);
		if (sym)
			ret = (int)strscpy(namebuf, sym, KSYM_NAME_LEN);
		// strscpy returns a negative value when it truncates; the length actually stored is then
		// KSYM_NAME_LEN - 1.
		if (ret < 0)
			ret = KSYM_NAME_LEN - 1;
	}
	preempt_enable();
	return ret;
}

int lookup_module_symbol_name(unsigned long addr, char *symname)
{
	struct module *mod;

	preempt_disable();
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		if (within_module(addr, mod)) {
			const char *sym = find_kallsyms_symbol(mod, addr, nullptr, nullptr);

			// This module contains the address, so looking through the others would be pointless.
			if (!sym)
				goto out;
			strscpy(symname, sym, KSYM_NAME_LEN);
			preempt_enable();
			return 0;
		}
	}
out:
	preempt_enable();
	return -ERANGE;
}

// The value is compared as well as the name, so a local symbol that merely shares an exported name
// does not count as exported.
static bool symbol_exported(struct module *mod, const char *name, unsigned long value)
{
	for (unsigned int i = 0; i < mod->num_syms; i++)
		if (!strcmp(kernel_symbol_name(&mod->syms[i]), name))
			return kernel_symbol_value(&mod->syms[i]) == value;
	return false;
}

// symnum numbers the symbols of all formed modules as one sequence. With tables of 10 and 5
// symbols, 12 skips the first table and reads entry 2 of the second, while 15 gives -ERANGE. The
// numbering shifts if modules or their tables change between calls.
int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name, char *module_name,
		       int *exported)
{
	struct module *mod;

	preempt_disable();
	list_for_each_entry_rcu(mod, &modules, list) {
		struct mod_kallsyms *kallsyms;

		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		kallsyms = rcu_dereference_raw(mod->kallsyms);
		if (symnum < kallsyms->num_symtab) {
			const Elf64_Sym *sym = &kallsyms->symtab[symnum];

			*value = sym->st_value;
			*type = kallsyms->typetab[symnum];
			strscpy(name, kallsyms_symbol_name(kallsyms, symnum), KSYM_NAME_LEN);
			strscpy(module_name, mod->name, MODULE_NAME_LEN);
			*exported = symbol_exported(mod, name, *value);
			preempt_enable();
			return 0;
		}
		symnum -= kallsyms->num_symtab;
	}
	preempt_enable();
	return -ERANGE;
}

// Returns 0 for "not found", so a defined symbol whose value is 0 looks the same as a missing one.
unsigned long find_kallsyms_symbol_value(struct module *mod, const char *name)
{
	struct mod_kallsyms *kallsyms = rcu_dereference_raw(mod->kallsyms);

	for (unsigned int i = 0; i < kallsyms->num_symtab; i++) {
		const Elf64_Sym *sym = &kallsyms->symtab[i];

		if (!strcmp(name, kallsyms_symbol_name(kallsyms, i)) && sym->st_shndx != SHN_UNDEF)
			return sym->st_value;
	}
	return 0;
}

unsigned long module_kallsyms_lookup_name(const char *name)
{
	unsigned long ret = 0;
	struct module *mod;
	// "foo:bar" looks for bar in module foo only. The search for the colon is bounded by the
	// longest module name; without a colon in that range the whole string is looked up in each
	// module.
	const char *colon = strnchr(name, MODULE_NAME_LEN, ':');

	preempt_disable();
	if (colon) {
		mod = find_module_all(name, (size_t)(colon - name), false);
		if (mod)
			ret = find_kallsyms_symbol_value(mod, colon + 1);
	} else {
		list_for_each_entry_rcu(mod, &modules, list) {
			if (mod->state == MODULE_STATE_UNFORMED)
				continue;
			ret = find_kallsyms_symbol_value(mod, name);
			// The first module in list order with a nonzero value wins.
			if (ret)
				break;
		}
	}
	preempt_enable();
	return ret;
}

// Calls fn for each defined symbol, of one module or of all when modname is null. A nonzero result
// from fn ends the walk and is returned; a modname that matches nothing gives 0.
int module_kallsyms_on_each_symbol(const char *modname, int (*fn)(void *, const char *, unsigned long),
				   void *data)
{
	struct module *mod;
	int ret = 0;

	// Held while fn runs and released on each return path, so fn must not take module_mutex
	// itself.
	Guard<struct mutex> g(&module_mutex);
	list_for_each_entry(mod, &modules, list) {
		struct mod_kallsyms *kallsyms;

		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		if (modname && strcmp(modname, mod->name))
			continue;
		kallsyms = rcu_dereference_raw(mod->kallsyms);
		for (unsigned int i = 0; i < kallsyms->num_symtab; i++) {
			const Elf64_Sym *sym = &kallsyms->symtab[i];

			if (sym->st_shndx == SHN_UNDEF)
				continue;
			ret = fn(data, kallsyms_symbol_name(kallsyms, i), sym->st_value);
			if (ret)
				return ret;
		}
		if (modname)
			break;
	}
	return ret;
}

} // extern "C"
