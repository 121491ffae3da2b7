// The ELF data a live-patch module keeps past its load: the live-patch
// core relocates such a module's patches late, when the objects they name
// are loaded, and needs the image's headers, section names and symbol
// table for it, while the image itself and the init-time symbol table are
// long gone.
#include <korvu/errno.h>
#include <korvu/module.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "internal.h"

extern "C" {

int copy_module_elf(struct module *mod, struct load_info *info)
{
	struct klp_modinfo *kept;
	unsigned int symndx = info->index.sym;

	kept = (struct klp_modinfo *)kmalloc(sizeof(*kept), GFP_KERNEL);
	if (!kept)
		return -ENOMEM;
	memcpy(&kept->hdr, info->hdr, sizeof(kept->hdr));
	kept->sechdrs = (Elf64_Shdr *)kmemdup(info->sechdrs, sizeof(Elf64_Shdr) * info->hdr->e_shnum, GFP_KERNEL);
	if (!kept->sechdrs)
		goto free_kept;
	kept->secstrings =
		(char *)kmemdup(info->secstrings, info->sechdrs[info->hdr->e_shstrndx].sh_size, GFP_KERNEL);
	if (!kept->secstrings)
		goto free_sechdrs;
	kept->symndx = symndx;
	/* The loaded table lies in init memory: the kept one holds every
	 * symbol of a live-patch module. */
	kept->sechdrs[symndx].sh_addr = (unsigned long)mod->core_kallsyms.symtab;
	mod->klp_info = kept;
	return 0;

free_sechdrs:
	kfree(kept->sechdrs);
free_kept:
	kfree(kept);
	return -ENOMEM;
}

void free_module_elf(struct module *mod)
{
	if (!mod->klp_info)
		return;
	kfree(mod->klp_info->sechdrs);
	kfree(mod->klp_info->secstrings);
	kfree(mod->klp_info);
	mod->klp_info = nullptr;
}

} // extern "C"
