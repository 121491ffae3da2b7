// Laying out a module's symbol tables while it loads: the full table and
// its names go to init data, the kept copy (the symbols of allocated,
// non-init sections, with their type letters) to the data region.
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/string.h>

#include "internal.h"

extern "C" {

// Sizes and later fills a module's two symbol tables, the full one and the kept one. layout_symtab
// runs before the regions have memory, so it only grows region sizes and records offsets in
// load_info; add_kallsyms runs once the sections have moved and turns those offsets into pointers.
// Both pick the kept symbols with the same test, since the room reserved by the first must fit
// what the second writes. elf_type derives a symbol's letter from its binding, section index and
// section flags, in an order where the first match wins.
static char elf_type(const Elf64_Sym *sym, const struct load_info *info)
{
	const Elf64_Shdr *sechdrs = info->sechdrs;

	if (ELF64_ST_BIND(sym->st_info) == STB_WEAK)
		return ELF64_ST_TYPE(sym->st_info) == STT_OBJECT ? 'v' : 'w';
	if (sym->st_shndx == SHN_UNDEF)
		return 'U';
	// SHN_ABS lies above SHN_LORESERVE, so it must be tested before the range check below or it
	// would come out as '?'. Both range checks come before the first use of the index into the
	// headers.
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
	// The per-cpu section lost its SHF_ALLOC flag before layout, so the flag test below would drop
	// its symbols.
	if (src->st_shndx == pcpundx)
		return true;
	sec = sechdrs + src->st_shndx;
	// An unplaced section yields 15 here, which is no region; the ~0UL test below stops before
	// that value is used.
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
		// Entry 0 is the ELF null symbol, which is_core_symbol refuses because it has no section.
		if (i == 0 || mod->klp ||
		    is_core_symbol(src + i, info->sechdrs, info->hdr->e_shnum, info->index.pcpu)) {
			strtab_size += (unsigned int)strlen(sym_name(info, src + i)) + 1;
			ndst++;
		}
	}

	// With 100 bytes of data so far, alignment 8 and three kept symbols named "", "foo" and
	// "bar_x": the 24-byte entries start at 104, the names at 176 (1 + 4 + 6 = 11 bytes), the type
	// letters at 187, and the region ends at 190.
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
	// The type letters directly follow the names, so this difference is the exact name space
	// counted in layout_symtab. The copy below stops rather than run into the letters.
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
			// The names are packed anew, so the offset from the full table no longer fits: after
			// "" at 0 and "foo" at 1, the next name starts at 5.
			dst[ndst++].st_name = (Elf64_Word)(s - mod->core_kallsyms.strtab);
			memcpy(s, name, len);
			s += len;
		}
	}
	// Lookups use the full table until do_init_module switches this pointer to core_kallsyms.
	WRITE_ONCE(mod->kallsyms, kallsyms);
	mod->core_kallsyms.num_symtab = ndst;
}

void init_build_id(struct module *mod, const struct load_info *info) {}

} // extern "C"
