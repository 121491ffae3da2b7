// The checks on a module image before anything in it is trusted: the ELF
// header, every section header against the image's length, the section
// names, the symbol table, and the module record's section. Nothing is
// allocated here; a failure frees only the caller's copy.
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/printk.h>
#include <korvu/string.h>

#include "internal.h"

extern "C" {

#define NO_NAME "(missing .modinfo section or name field)"

static const char *info_name(const struct load_info *info) { return info->name ? info->name : NO_NAME; }

/* Reads the module information by offset: it works before any section
 * address is set. */
char *get_next_modinfo(const struct load_info *info, const char *tag, char *prev)
{
	const Elf64_Shdr *infosec = &info->sechdrs[info->index.info];
	size_t taglen = strlen(tag);
	char *start, *end, *p;

	/* Without the section, index 0 names the null section, whose offset
	 * nothing checks: it is never added to the image's address. */
	if (!info->index.info)
		return nullptr;
	start = (char *)info->hdr + infosec->sh_offset;
	end = start + infosec->sh_size;
	if (prev) {
		/* The rest of the previous match, then its NULs. */
		p = prev;
		while (p < end && *p)
			p++;
	} else {
		p = start;
	}
	for (;;) {
		while (p < end && !*p)
			p++;
		if (p >= end)
			return nullptr;
		if ((size_t)(end - p) > taglen && !strncmp(p, tag, taglen) && p[taglen] == '=')
			return p + taglen + 1;
		while (p < end && *p)
			p++;
	}
}

char *get_modinfo(const struct load_info *info, const char *tag) { return get_next_modinfo(info, tag, nullptr); }

/* Whether section i is named name. The checks skip null and no-bits
 * sections, so a name may lie past the name table: such a section has
 * none. The table ends in a NUL, so a name inside it ends inside it. */
static bool section_named(const struct load_info *info, unsigned int i, const char *name)
{
	u32 off = info->sechdrs[i].sh_name;

	return off < info->sechdrs[info->hdr->e_shstrndx].sh_size && !strcmp(info->secstrings + off, name);
}

unsigned int find_any_sec(const struct load_info *info, const char *name)
{
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++)
		if (section_named(info, i, name))
			return i;
	return 0;
}

unsigned int find_sec(const struct load_info *info, const char *name)
{
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		const Elf64_Shdr *shdr = &info->sechdrs[i];

		if ((shdr->sh_flags & SHF_ALLOC) && section_named(info, i, name))
			return i;
	}
	return 0;
}

void *section_addr(const struct load_info *info, const char *name)
{
	return (void *)(unsigned long)info->sechdrs[find_sec(info, name)].sh_addr;
}

void *section_objs(const struct load_info *info, const char *name, size_t object_size, unsigned int *num)
{
	unsigned int sec = find_sec(info, name);

	*num = sec ? (unsigned int)(info->sechdrs[sec].sh_size / object_size) : 0;
	return sec ? (void *)(unsigned long)info->sechdrs[sec].sh_addr : nullptr;
}

/* Whether a span of the image lies inside it, without overflow. */
static bool span_inside(u64 offset, u64 size, unsigned long len)
{
	return offset <= len && size <= len - offset;
}

static int validate_section_offset(const struct load_info *info, const Elf64_Shdr *shdr)
{
	return span_inside(shdr->sh_offset, shdr->sh_size, info->len) ? 0 : -ENOEXEC;
}

static int elf_validity_ehdr(const struct load_info *info)
{
	if (info->len < sizeof(*info->hdr)) {
		pr_err("Invalid ELF header len %lu\n", info->len);
		return -ENOEXEC;
	}
	if (memcmp(info->hdr->e_ident, ELFMAG, SELFMAG)) {
		pr_err("Invalid ELF header magic: != %s\n", ELFMAG);
		return -ENOEXEC;
	}
	if (info->hdr->e_type != ET_REL) {
		pr_err("Invalid ELF header type: %u != %u\n", info->hdr->e_type, ET_REL);
		return -ENOEXEC;
	}
	if (info->hdr->e_machine != EM_X86_64) {
		pr_err("Invalid architecture in ELF header: %u\n", info->hdr->e_machine);
		return -ENOEXEC;
	}
	if (info->hdr->e_shentsize != sizeof(Elf64_Shdr)) {
		pr_err("Invalid ELF section header size\n");
		return -ENOEXEC;
	}
	return 0;
}

static int elf_validity_cache_sechdrs(struct load_info *info)
{
	const Elf64_Ehdr *hdr = info->hdr;

	if (hdr->e_shoff >= info->len ||
	    (u64)hdr->e_shnum * sizeof(Elf64_Shdr) > info->len - hdr->e_shoff) {
		pr_err("Invalid ELF section header overflow\n");
		return -ENOEXEC;
	}
	/* The headers, like the symbols, relocations and the record, are read
	 * where they lie in the image: each must start on its own alignment. */
	if (hdr->e_shoff % alignof(Elf64_Shdr)) {
		pr_err("Invalid ELF section header alignment\n");
		return -ENOEXEC;
	}
	info->sechdrs = (Elf64_Shdr *)((char *)info->hdr + hdr->e_shoff);
	return 0;
}

static int elf_validity_cache_secstrings(struct load_info *info)
{
	const Elf64_Shdr *strhdr;
	const char *secstrings;

	if (info->hdr->e_shstrndx == SHN_UNDEF || info->hdr->e_shstrndx >= info->hdr->e_shnum) {
		pr_err("Invalid ELF section name index: %d || e_shstrndx (%d) >= e_shnum (%d)\n",
		       info->hdr->e_shstrndx, info->hdr->e_shstrndx, info->hdr->e_shnum);
		return -ENOEXEC;
	}
	strhdr = &info->sechdrs[info->hdr->e_shstrndx];
	if (validate_section_offset(info, strhdr) < 0) {
		pr_err("Invalid ELF section hdr(type %u)\n", strhdr->sh_type);
		return -ENOEXEC;
	}
	secstrings = (const char *)info->hdr + strhdr->sh_offset;
	if (strhdr->sh_size == 0) {
		pr_err("empty section name table\n");
		return -ENOEXEC;
	}
	if (secstrings[strhdr->sh_size - 1] != '\0') {
		pr_err("ELF Spec violation: section name table isn't null terminated\n");
		return -ENOEXEC;
	}
	info->secstrings = (char *)secstrings;
	return 0;
}

/* Every name a symbol gives lies in its string table, which ends in a
 * NUL; every relocation names a symbol of the table and a place inside
 * its target section. Later stages read names and write places without
 * bounds of their own. */
static int validate_symbols_and_relocations(const struct load_info *info)
{
	const Elf64_Shdr *symsec = &info->sechdrs[info->index.sym];
	const Elf64_Shdr *strsec = &info->sechdrs[info->index.str];
	const Elf64_Sym *syms = (const Elf64_Sym *)((const char *)info->hdr + symsec->sh_offset);
	u64 nsyms = symsec->sh_size / sizeof(Elf64_Sym);

	if (info->strtab[strsec->sh_size - 1] != '\0') {
		pr_err("%s: symbol string table isn't null terminated\n", info_name(info));
		return -ENOEXEC;
	}
	for (u64 i = 0; i < nsyms; i++) {
		if (syms[i].st_name >= strsec->sh_size) {
			pr_err("%s: symbol %llu has a name past its string table\n", info_name(info),
			       (unsigned long long)i);
			return -ENOEXEC;
		}
	}
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		const Elf64_Shdr *rel = &info->sechdrs[i];
		const Elf64_Rela *r;
		const Elf64_Shdr *target;

		/* Only a relocation section's offset was checked. */
		if (rel->sh_type != SHT_RELA || rel->sh_info >= info->hdr->e_shnum)
			continue;
		r = (const Elf64_Rela *)((const char *)info->hdr + rel->sh_offset);
		target = &info->sechdrs[rel->sh_info];
		if (!(target->sh_flags & SHF_ALLOC))
			continue;
		for (u64 j = 0; j < rel->sh_size / sizeof(*r); j++) {
			/* The widest place written is eight bytes. */
			if (ELF64_R_SYM(r[j].r_info) >= nsyms || r[j].r_offset > target->sh_size ||
			    (target->sh_size - r[j].r_offset < 4 && ELF64_R_TYPE(r[j].r_info) != R_X86_64_NONE)) {
				pr_err("%s: relocation %llu of section %u is out of range\n", info_name(info),
				       (unsigned long long)j, i);
				return -ENOEXEC;
			}
		}
	}
	return 0;
}

int elf_validity_cache_copy(struct load_info *info, int flags)
{
	unsigned int num_sym = 0, num_mod = 0, num_info = 0, info_idx = 0, mod_idx = 0, sym_idx = 0;
	const Elf64_Shdr *shdr;
	int err;

	err = elf_validity_ehdr(info);
	if (err)
		return err;
	err = elf_validity_cache_sechdrs(info);
	if (err)
		return err;
	err = elf_validity_cache_secstrings(info);
	if (err)
		return err;

	shdr = &info->sechdrs[0];
	if (shdr->sh_type != SHT_NULL || shdr->sh_size != 0 || shdr->sh_addr != 0) {
		pr_err("ELF Spec violation: section 0 type(%d)!=SH_NULL or non-zero len or addr\n", shdr->sh_type);
		return -ENOEXEC;
	}

	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		const Elf64_Shdr *sh = &info->sechdrs[i];
		u64 strsz = info->sechdrs[info->hdr->e_shstrndx].sh_size;

		switch (sh->sh_type) {
		case SHT_NULL:
			continue;
		case SHT_NOBITS:
			/* No bytes in the image to check, but its name is read
			 * when the section is laid out and looked up. */
			if ((sh->sh_flags & SHF_ALLOC) && sh->sh_name >= strsz) {
				pr_err("Invalid ELF section name in module (section %u type %u)\n", i, sh->sh_type);
				return -ENOEXEC;
			}
			continue;
		case SHT_SYMTAB:
			if (sh->sh_link == SHN_UNDEF || sh->sh_link >= info->hdr->e_shnum) {
				pr_err("Invalid ELF sh_link!=SHN_UNDEF(%d) or (sh_link(%d) >= hdr->e_shnum(%d)\n",
				       sh->sh_link, sh->sh_link, info->hdr->e_shnum);
				return -ENOEXEC;
			}
			num_sym++;
			sym_idx = i;
			break;
		default:
			break;
		}
		if (validate_section_offset(info, sh) < 0) {
			pr_err("Invalid ELF section in module (section %u type %u)\n", i, sh->sh_type);
			return -ENOEXEC;
		}
		if ((sh->sh_type == SHT_SYMTAB || sh->sh_type == SHT_RELA) && sh->sh_offset % alignof(Elf64_Rela)) {
			pr_err("Invalid ELF section alignment in module (section %u type %u)\n", i, sh->sh_type);
			return -ENOEXEC;
		}
		if (sh->sh_name < strsz) {
			const char *name = info->secstrings + sh->sh_name;

			if (!strcmp(name, ".gnu.linkonce.this_module")) {
				num_mod++;
				mod_idx = i;
			} else if (!strcmp(name, ".modinfo")) {
				num_info++;
				info_idx = i;
			}
		} else if (sh->sh_flags & SHF_ALLOC) {
			pr_err("Invalid ELF section name in module (section %u type %u)\n", i, sh->sh_type);
			return -ENOEXEC;
		}
	}

	if (num_info > 1) {
		pr_err("Only one .modinfo section must exist.\n");
		return -ENOEXEC;
	}
	if (num_info == 1) {
		info->index.info = info_idx;
		info->name = get_modinfo(info, "name");
	}

	if (num_sym != 1) {
		pr_warn("%s: module has no symbols (stripped?)\n", info_name(info));
		return -ENOEXEC;
	}
	info->index.sym = sym_idx;
	info->index.str = info->sechdrs[sym_idx].sh_link;
	/* The string table must hold what the symbols name: checked against
	 * the image here, against every symbol when they are resolved. */
	if (validate_section_offset(info, &info->sechdrs[info->index.str]) < 0 ||
	    !info->sechdrs[info->index.str].sh_size) {
		pr_err("Invalid ELF section in module (section %u type %u)\n", info->index.str,
		       info->sechdrs[info->index.str].sh_type);
		return -ENOEXEC;
	}
	info->strtab = (char *)info->hdr + info->sechdrs[info->index.str].sh_offset;
	err = validate_symbols_and_relocations(info);
	if (err)
		return err;

	if (num_mod != 1) {
		pr_err("module %s: Only one .gnu.linkonce.this_module section must exist.\n", info_name(info));
		return -ENOEXEC;
	}
	shdr = &info->sechdrs[mod_idx];
	if (shdr->sh_type == SHT_NOBITS) {
		pr_err("module %s: .gnu.linkonce.this_module section must have a size set\n", info_name(info));
		return -ENOEXEC;
	}
	if (!(shdr->sh_flags & SHF_ALLOC)) {
		pr_err("module %s: .gnu.linkonce.this_module must occupy memory during process execution\n",
		       info_name(info));
		return -ENOEXEC;
	}
	if (shdr->sh_size != sizeof(struct module)) {
		pr_err("module %s: .gnu.linkonce.this_module section size must match the kernel's built struct module size at run time\n",
		       info_name(info));
		return -ENOEXEC;
	}
	if (shdr->sh_offset % alignof(struct module)) {
		pr_err("module %s: .gnu.linkonce.this_module section is not aligned for the record\n",
		       info_name(info));
		return -ENOEXEC;
	}
	info->index.mod = mod_idx;
	info->mod = (struct module *)((char *)info->hdr + shdr->sh_offset);
	if (!info->name) {
		/* The record's own name, bounded. */
		info->mod->name[MODULE_NAME_LEN - 1] = '\0';
		info->name = info->mod->name;
	}

	info->index.vers = (flags & MODULE_INIT_IGNORE_MODVERSIONS) ? 0 : find_sec(info, "__versions");
	info->index.pcpu = find_sec(info, ".data..percpu");
	return 0;
}

bool same_magic(const char *amagic, const char *bmagic, bool has_crcs)
{
	if (has_crcs) {
		/* The release part is not compared: versions stand for it. */
		amagic += strcspn(amagic, " ");
		bmagic += strcspn(bmagic, " ");
	}
	return strcmp(amagic, bmagic) == 0;
}

} // extern "C"
