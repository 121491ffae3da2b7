// The processor's part of the file load: the x86-64 relocations of the
// purgatory object at the place it was given, and what a file-loaded
// image holds beyond the generic buffers (the crash dump header).
#include <korvu/errno.h>
#include <korvu/kexec.h>
#include <korvu/printk.h>
#include <korvu/unaligned.h>
#include <korvu/slab.h>

#include <uapi/korvu/module_elf.h>

#undef pr_fmt
#define pr_fmt(fmt) "kexec: " fmt

extern "C" {

int arch_kexec_apply_relocations_add(struct purgatory_info *pi, Elf64_Shdr *section, const Elf64_Shdr *relsec,
				     const Elf64_Shdr *symtabsec)
{
	const char *base = (const char *)pi->ehdr;
	const Elf64_Shdr *sechdrs = (const Elf64_Shdr *)(base + pi->ehdr->e_shoff);
	const Elf64_Rela *rel = (const Elf64_Rela *)(base + relsec->sh_offset);
	const Elf64_Sym *syms = (const Elf64_Sym *)(base + symtabsec->sh_offset);
	const char *strtab = base + sechdrs[symtabsec->sh_link].sh_offset;
	const char *shstrtab = base + sechdrs[pi->ehdr->e_shstrndx].sh_offset;

	pr_debug("Applying relocate section %s to %u\n", shstrtab + relsec->sh_name, relsec->sh_info);
	for (unsigned long i = 0; i < relsec->sh_size / sizeof(*rel); i++) {
		char *location = (char *)pi->purgatory_buf + section->sh_offset + rel[i].r_offset;
		unsigned long address = section->sh_addr + rel[i].r_offset;
		const Elf64_Sym *sym = &syms[ELF64_R_SYM(rel[i].r_info)];
		unsigned long type = ELF64_R_TYPE(rel[i].r_info);
		const char *name;
		unsigned long sec_base, value;

		if (sym->st_name)
			name = strtab + sym->st_name;
		else if (sym->st_shndx < pi->ehdr->e_shnum)
			name = shstrtab + sechdrs[sym->st_shndx].sh_name;
		else
			name = "";
		pr_debug("Symbol: %s info: %02x shndx: %02x value=%llx size: %llx\n", name, sym->st_info,
			 sym->st_shndx, (unsigned long long)sym->st_value, (unsigned long long)sym->st_size);

		if (sym->st_shndx == SHN_UNDEF) {
			pr_err("Undefined symbol: %s\n", name);
			return -ENOEXEC;
		}
		if (sym->st_shndx == SHN_COMMON) {
			pr_err("symbol '%s' in common section\n", name);
			return -ENOEXEC;
		}
		if (sym->st_shndx == SHN_ABS) {
			sec_base = 0;
		} else if (sym->st_shndx >= pi->ehdr->e_shnum) {
			pr_err("Invalid section %d for symbol %s\n", sym->st_shndx, name);
			return -ENOEXEC;
		} else {
			sec_base = pi->sechdrs[sym->st_shndx].sh_addr;
		}
		value = sym->st_value + sec_base + rel[i].r_addend;

		switch (type) {
		case R_X86_64_NONE:
			break;
		case R_X86_64_64:
			put_unaligned_le64(value, location);
			break;
		case R_X86_64_32:
			put_unaligned_le32((u32)value, location);
			if (value != (u32)value)
				goto overflow;
			break;
		case R_X86_64_32S:
			put_unaligned_le32((u32)value, location);
			if ((s64)value != (s32)value)
				goto overflow;
			break;
		case R_X86_64_PC32:
		case R_X86_64_PLT32:
			put_unaligned_le32((u32)(value - address), location);
			break;
		default:
			pr_err("Unknown rela relocation: %llu\n", (unsigned long long)type);
			return -ENOEXEC;
		}
		continue;
overflow:
		pr_err("Overflow in relocation type %d value 0x%lx\n", (int)type, value);
		return -ENOEXEC;
	}
	return 0;
}

void arch_kimage_file_post_load_cleanup(struct kimage *image)
{
	kvfree(image->elf_headers);
	image->elf_headers = nullptr;
	image->elf_headers_sz = 0;
	kexec_image_post_load_cleanup_default(image);
}

} // extern "C"
