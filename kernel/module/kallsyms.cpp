// A module's symbols for address and name lookups. During init its whole
// ELF symbol table is used, placed in init data; after init a reduced copy
// (core_kallsyms, in the module's data) replaces it: the symbols of
// allocated, non-init sections, data included.
#include <korvu/ctype.h>
#include <korvu/kallsyms.h>
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/preempt.h>
#include <korvu/rculist.h>
#include <korvu/string.h>

#include "internal.h"

extern "C" {



static char elf_type(const Elf64_Sym *sym, const struct load_info *info)
{
	const Elf64_Shdr *sechdrs = info->sechdrs;

	if (ELF64_ST_BIND(sym->st_info) == STB_WEAK)
		return ELF64_ST_TYPE(sym->st_info) == STT_OBJECT ? 'v' : 'w';
	if (sym->st_shndx == SHN_UNDEF)
		return 'U';
	if (sym->st_shndx == SHN_ABS || sym->st_shndx == info->index.pcpu)
		return 'a';
	if (sym->st_shndx >= SHN_LORESERVE)
		return '?';
	if (sym->st_shndx >= info->hdr->e_shnum)
		return '?';
	if (sechdrs[sym->st_shndx].sh_flags & SHF_EXECINSTR)
		return 't';
	if ((sechdrs[sym->st_shndx].sh_flags & SHF_ALLOC) && sechdrs[sym->st_shndx].sh_type != SHT_NOBITS) {
		if (!(sechdrs[sym->st_shndx].sh_flags & SHF_WRITE))
			return 'r';
		return 'd';
	}
	if (sechdrs[sym->st_shndx].sh_type == SHT_NOBITS)
		return 'b';
	if (strstarts(info->secstrings + sechdrs[sym->st_shndx].sh_name, ".debug"))
		return 'n';
	return '?';
}

static bool is_core_symbol(const Elf64_Sym *src, const Elf64_Shdr *sechdrs, unsigned int shnum,
			   unsigned int pcpundx)
{
	const Elf64_Shdr *sec;
	enum mod_mem_type type;

	if (src->st_shndx == SHN_UNDEF || src->st_shndx >= shnum || !src->st_name)
		return false;
	if (src->st_shndx == pcpundx)
		return true;
	sec = sechdrs + src->st_shndx;
	type = (enum mod_mem_type)(sec->sh_entsize >> 60);
	if (!(sec->sh_flags & SHF_ALLOC) || sec->sh_entsize == ~0UL || mod_mem_type_is_init(type))
		return false;
	return true;
}

/* The name of symbol i, or "" when its offset lies outside the table. */
static const char *sym_name(const struct load_info *info, const Elf64_Sym *sym)
{
	const Elf64_Shdr *strsect = &info->sechdrs[info->index.str];

	return sym->st_name < strsect->sh_size ? info->strtab + sym->st_name : "";
}

void layout_symtab(struct module *mod, struct load_info *info)
{
	Elf64_Shdr *symsect = info->sechdrs + info->index.sym;
	Elf64_Shdr *strsect = info->sechdrs + info->index.str;
	const Elf64_Sym *src;
	unsigned int i, nsrc, ndst, strtab_size = 0;
	struct module_memory *mod_mem_data = &mod->mem[MOD_DATA];
	struct module_memory *mod_mem_init_data = &mod->mem[MOD_INIT_DATA];

	/* The full table and its names go to init data. */
	symsect->sh_flags |= SHF_ALLOC;
	symsect->sh_entsize = (unsigned long)module_get_offset_and_type(mod, MOD_INIT_DATA, symsect, info->index.sym);

	src = (const Elf64_Sym *)((char *)info->hdr + symsect->sh_offset);
	nsrc = (unsigned int)(symsect->sh_size / sizeof(*src));

	for (ndst = i = 0; i < nsrc; i++) {
		if (i == 0 || mod->klp ||
		    is_core_symbol(src + i, info->sechdrs, info->hdr->e_shnum, info->index.pcpu)) {
			strtab_size += (unsigned int)strlen(sym_name(info, src + i)) + 1;
			ndst++;
		}
	}

	info->symoffs = ALIGN(mod_mem_data->size, symsect->sh_addralign ? symsect->sh_addralign : 1);
	info->stroffs = mod_mem_data->size = (unsigned int)(info->symoffs + ndst * sizeof(Elf64_Sym));
	mod_mem_data->size += strtab_size;
	info->core_typeoffs = mod_mem_data->size;
	mod_mem_data->size += ndst;

	strsect->sh_flags |= SHF_ALLOC;
	strsect->sh_entsize = (unsigned long)module_get_offset_and_type(mod, MOD_INIT_DATA, strsect, info->index.str);

	mod_mem_init_data->size = ALIGN(mod_mem_init_data->size, __alignof__(struct mod_kallsyms));
	info->mod_kallsyms_init_off = mod_mem_init_data->size;
	mod_mem_init_data->size += sizeof(struct mod_kallsyms);
	info->init_typeoffs = mod_mem_init_data->size;
	mod_mem_init_data->size += nsrc;
}

void add_kallsyms(struct module *mod, const struct load_info *info)
{
	unsigned int i, ndst;
	const Elf64_Sym *src;
	Elf64_Sym *dst;
	char *s;
	Elf64_Shdr *symsec = &info->sechdrs[info->index.sym];
	void *data_base = mod->mem[MOD_DATA].base;
	void *init_data_base = mod->mem[MOD_INIT_DATA].base;
	struct mod_kallsyms *kallsyms;
	unsigned long strtab_size;
	char *strend;

	kallsyms = (struct mod_kallsyms *)((u8 *)init_data_base + info->mod_kallsyms_init_off);
	kallsyms->symtab = (Elf64_Sym *)(unsigned long)symsec->sh_addr;
	kallsyms->num_symtab = (unsigned int)(symsec->sh_size / sizeof(Elf64_Sym));
	kallsyms->strtab = (char *)(unsigned long)info->sechdrs[info->index.str].sh_addr;
	kallsyms->typetab = (char *)init_data_base + info->init_typeoffs;

	mod->core_kallsyms.symtab = dst = (Elf64_Sym *)((u8 *)data_base + info->symoffs);
	mod->core_kallsyms.strtab = s = (char *)data_base + info->stroffs;
	mod->core_kallsyms.typetab = (char *)data_base + info->core_typeoffs;
	strtab_size = info->core_typeoffs - info->stroffs;
	strend = s + strtab_size;
	src = kallsyms->symtab;
	for (ndst = i = 0; i < kallsyms->num_symtab; i++) {
		const char *name = src[i].st_name < info->sechdrs[info->index.str].sh_size
					   ? kallsyms->strtab + src[i].st_name
					   : "";

		kallsyms->typetab[i] = elf_type(src + i, info);
		if (i == 0 || mod->klp ||
		    is_core_symbol(src + i, info->sechdrs, info->hdr->e_shnum, info->index.pcpu)) {
			size_t len = strlen(name) + 1;

			if (s + len > strend)
				break;
			mod->core_kallsyms.typetab[ndst] = kallsyms->typetab[i];
			dst[ndst] = src[i];
			dst[ndst++].st_name = (Elf64_Word)(s - mod->core_kallsyms.strtab);
			memcpy(s, name, len);
			s += len;
		}
	}
	WRITE_ONCE(mod->kallsyms, kallsyms);
	mod->core_kallsyms.num_symtab = ndst;
}

void init_build_id(struct module *mod, const struct load_info *info) {}

static const char *kallsyms_symbol_name(struct mod_kallsyms *kallsyms, unsigned int symnum)
{
	return kallsyms->strtab + kallsyms->symtab[symnum].st_name;
}

/* Names the compiler and assembler make for their own purposes. */
static bool is_mapping_symbol(const char *str)
{
	if (str[0] == '.' && str[1] == 'L')
		return true;
	if (str[0] == 'L' && str[1] == '0')
		return true;
	return str[0] == '$';
}

static const char *find_kallsyms_symbol(struct module *mod, unsigned long addr, unsigned long *size,
					unsigned long *offset)
{
	unsigned int best = 0;
	unsigned long nextval, bestval;
	struct mod_kallsyms *kallsyms = rcu_dereference_raw(mod->kallsyms);
	struct module_memory *mod_mem;

	if (within_module_init(addr, mod))
		mod_mem = &mod->mem[MOD_INIT_TEXT];
	else
		mod_mem = &mod->mem[MOD_TEXT];
	nextval = (unsigned long)mod_mem->base + mod_mem->size;
	bestval = kallsyms->symtab[best].st_value;

	for (unsigned int i = 1; i < kallsyms->num_symtab; i++) {
		const Elf64_Sym *sym = &kallsyms->symtab[i];
		unsigned long thisval = sym->st_value;

		if (sym->st_shndx == SHN_UNDEF)
			continue;
		if (*kallsyms_symbol_name(kallsyms, i) == '\0' || is_mapping_symbol(kallsyms_symbol_name(kallsyms, i)))
			continue;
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

static bool symbol_exported(struct module *mod, const char *name, unsigned long value)
{
	for (unsigned int i = 0; i < mod->num_syms; i++)
		if (!strcmp(kernel_symbol_name(&mod->syms[i]), name))
			return kernel_symbol_value(&mod->syms[i]) == value;
	return false;
}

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
			if (ret)
				break;
		}
	}
	preempt_enable();
	return ret;
}

int module_kallsyms_on_each_symbol(const char *modname, int (*fn)(void *, const char *, unsigned long),
				   void *data)
{
	struct module *mod;
	int ret = 0;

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
