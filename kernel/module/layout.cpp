// Packing a module's allocated sections into its seven memory regions
// (text, data, read-only data, read-only-after-init data and the three init
// counterparts), allocating and filling them, and giving each region its
// page protection. A section's place is kept in its header's entry-size
// field during layout: the region in bits 60-63, the offset below.
#include <arch/set_memory.h>
#include <korvu/errno.h>
#include <korvu/execmem.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/printk.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>

#include "internal.h"

extern "C" {

// Turns section headers into a memory plan, carries the plan out and then locks the result down.
// layout_sections and module_get_offset_and_type only add up region sizes and write each section's
// place into its header; move_module then allocates the regions, copies the contents and points
// the headers at the new addresses. The module_enable functions come last, because copying and
// relocating need writable memory. The size and base in mod->mem are the state that all these
// steps share.
#define SH_ENTSIZE_TYPE_BITS 4
#define SH_ENTSIZE_TYPE_SHIFT (64 - SH_ENTSIZE_TYPE_BITS)
#define SH_ENTSIZE_TYPE_MASK ((1UL << SH_ENTSIZE_TYPE_BITS) - 1)
#define SH_ENTSIZE_OFFSET_MASK ((1UL << (64 - SH_ENTSIZE_TYPE_BITS)) - 1)

bool module_init_section(const char *name) { return strstarts(name, ".init"); }

bool module_init_layout_section(const char *name) { return module_init_section(name); }

bool module_exit_section(const char *name) { return strstarts(name, ".exit"); }

// Refuses the whole module if one section is both writable and executable, since the regions have
// no place for such a mix.
int module_enforce_rwx_sections(Elf64_Ehdr *hdr, Elf64_Shdr *sechdrs, char *secstrings, struct module *mod)
{
	for (unsigned int i = 0; i < hdr->e_shnum; i++) {
		if ((sechdrs[i].sh_flags & (SHF_WRITE | SHF_EXECINSTR)) == (SHF_WRITE | SHF_EXECINSTR)) {
			pr_err("%s: section %s (index %d) has invalid WRITE|EXEC flags\n", mod->name,
			       secstrings + sechdrs[i].sh_name, i);
			return -ENOEXEC;
		}
	}
	return 0;
}

// Appends the section to the region and returns its place in the form kept in the header. With
// 0x105 bytes used, alignment 16 and a section of 0x20 bytes, the offset is 0x110 and the region
// grows to 0x130; the region number is then put above the offset. An alignment of 0 counts as 1.
long module_get_offset_and_type(struct module *mod, enum mod_mem_type type, Elf64_Shdr *sechdr,
				unsigned int section)
{
	unsigned long align = sechdr->sh_addralign ? sechdr->sh_addralign : 1;
	long offset = (long)ALIGN((unsigned long)mod->mem[type].size, align);

	mod->mem[type].size = (unsigned int)(offset + sechdr->sh_size);
	return offset | ((long)(type & SH_ENTSIZE_TYPE_MASK) << SH_ENTSIZE_TYPE_SHIFT);
}

static void __layout_sections(struct module *mod, struct load_info *info, bool is_init)
{
	// The order decides, as a section goes to the first row it matches. Read-only-after-init
	// sections that are also writable would match the plain data row too, so their row has to
	// stand before it.
	static const unsigned long masks[][2] = {
		/* required flags, excluded flags */
		{SHF_EXECINSTR | SHF_ALLOC, 0},
		{SHF_ALLOC, SHF_WRITE},
		{SHF_RO_AFTER_INIT | SHF_ALLOC, 0},
		{SHF_WRITE | SHF_ALLOC, 0},
		{SHF_ALLOC, 0},
	};
	static const int core_m_to_mem_type[] = {MOD_TEXT, MOD_RODATA, MOD_RO_AFTER_INIT, MOD_DATA, MOD_DATA};
	static const int init_m_to_mem_type[] = {MOD_INIT_TEXT, MOD_INIT_RODATA, MOD_INVALID, MOD_INIT_DATA,
						 MOD_INIT_DATA};

	for (unsigned int m = 0; m < ARRAY_SIZE(masks); m++) {
		enum mod_mem_type type = (enum mod_mem_type)(is_init ? init_m_to_mem_type[m] : core_m_to_mem_type[m]);

		for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
			Elf64_Shdr *s = &info->sechdrs[i];
			const char *sname = info->secstrings + s->sh_name;

			// An entry size other than ~0UL means an earlier row has already placed the section.
			// The name prefix alone decides whether it belongs to the init or the core pass.
			if ((s->sh_flags & masks[m][0]) != masks[m][0] || (s->sh_flags & masks[m][1]) ||
			    s->sh_entsize != ~0UL || is_init != module_init_layout_section(sname))
				continue;
			// The init side has no read-only-after-init region, so such a section lands in init
			// data, as do the later matches of this row.
			if (WARN_ON_ONCE(type == MOD_INVALID))
				type = MOD_INIT_DATA;
			s->sh_entsize = (unsigned long)module_get_offset_and_type(mod, type, s, i);
			pr_debug("\t%s\n", sname);
		}
	}
}

void layout_sections(struct module *mod, struct load_info *info)
{
	// ~0UL marks a section as not placed; move_module and is_core_symbol pass over sections that
	// still carry it.
	for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
		info->sechdrs[i].sh_entsize = ~0UL;
	pr_debug("Core section allocation order for %s:\n", mod->name);
	__layout_sections(mod, info, false);
	pr_debug("Init section allocation order for %s:\n", mod->name);
	__layout_sections(mod, info, true);
}

static int module_memory_alloc(struct module *mod, enum mod_mem_type type)
{
	unsigned int size = PAGE_ALIGN(mod->mem[type].size);
	enum execmem_type execmem_type = mod_mem_type_is_text(type) ? EXECMEM_MODULE_TEXT : EXECMEM_MODULE_DATA;
	void *ptr;

	// The rounded size is stored back, so that module_set_memory can turn it into a page count
	// without losing a partial last page.
	mod->mem[type].size = size;
	ptr = execmem_alloc(execmem_type, size);
	if (!ptr)
		return -ENOMEM;
	// SHT_NOBITS sections are never copied in, so this is what gives them their zeroed contents.
	memset(ptr, 0, size);
	mod->mem[type].base = ptr;
	return 0;
}

static void module_memory_free(struct module *mod, enum mod_mem_type type)
{
	execmem_free(mod->mem[type].base);
}

void free_mod_mem(struct module *mod)
{
	// A size of 0 marks a region that was never allocated or whose init memory do_init_module has
	// handed over for freeing.
	for (int t = 0; t < MOD_MEM_NUM_TYPES; t++) {
		/* The record lives in MOD_DATA: it goes last. */
		if (t == MOD_DATA || !mod->mem[t].size)
			continue;
		module_memory_free(mod, (enum mod_mem_type)t);
	}
	module_memory_free(mod, MOD_DATA);
}

int move_module(struct module *mod, struct load_info *info)
{
	int t, ret;

	for (t = 0; t < MOD_MEM_NUM_TYPES; t++) {
		if (!mod->mem[t].size) {
			mod->mem[t].base = nullptr;
			continue;
		}
		ret = module_memory_alloc(mod, (enum mod_mem_type)t);
		if (ret)
			goto out_enomem;
	}

	pr_debug("Final section addresses for %s:\n", mod->name);
	for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
		Elf64_Shdr *shdr = &info->sechdrs[i];
		enum mod_mem_type type;
		void *dest;

		if (!(shdr->sh_flags & SHF_ALLOC) || shdr->sh_entsize == ~0UL)
			continue;
		type = (enum mod_mem_type)(shdr->sh_entsize >> SH_ENTSIZE_TYPE_SHIFT);
		dest = (u8 *)mod->mem[type].base + (shdr->sh_entsize & SH_ENTSIZE_OFFSET_MASK);
		// Until the assignment below, sh_addr still points into the temporary image, so the copy
		// has to come first. Afterwards users of the header, such as the relocation code, see the
		// final address.
		if (shdr->sh_type != SHT_NOBITS)
			memcpy(dest, (void *)(unsigned long)shdr->sh_addr, shdr->sh_size);
		shdr->sh_addr = (unsigned long)dest;
		pr_debug("\t0x%lx 0x%.8lx %s\n", (long)shdr->sh_addr, (long)shdr->sh_size,
			 info->secstrings + shdr->sh_name);
	}
	return 0;
out_enomem:
	// Region t is the one that failed and owns nothing, so the undoing starts one below it.
	for (t--; t >= 0; t--)
		if (mod->mem[t].base)
			module_memory_free(mod, (enum mod_mem_type)t);
	return -ENOMEM;
}

/* ---- protections ---- */

typedef int (*set_memory_fn)(unsigned long addr, int numpages);

/* The area goes back to default permissions, and the translations are
 * flushed, when it is freed. */
static void set_vm_flush_reset_perms(void *addr)
{
	struct vm_struct *vm = find_vm_area(addr);

	if (vm)
		vm->flags |= VM_RESET_PERMS;
}

static int module_set_memory(const struct module *mod, enum mod_mem_type type, set_memory_fn fn)
{
	const struct module_memory *mem = &mod->mem[type];

	// An empty region has a null base and counts as success.
	if (!mem->base)
		return 0;
	set_vm_flush_reset_perms(mem->base);
	return fn((unsigned long)mem->base, (int)(mem->size >> PAGE_SHIFT));
}

int module_enable_text_rox(const struct module *mod)
{
	int ret = module_set_memory(mod, MOD_TEXT, set_memory_rox);

	return ret ? ret : module_set_memory(mod, MOD_INIT_TEXT, set_memory_rox);
}

// Runs twice in a load: with after_init false before the init function, which may still write the
// read-only-after-init data, and with true once it has succeeded. When rodata_enabled is off
// nothing changes and 0 is returned.
int module_enable_rodata_ro(const struct module *mod, bool after_init)
{
	int ret;

	if (!rodata_enabled)
		return 0;
	ret = module_set_memory(mod, MOD_RODATA, set_memory_ro);
	if (!ret)
		ret = module_set_memory(mod, MOD_INIT_RODATA, set_memory_ro);
	if (!ret && after_init)
		ret = module_set_memory(mod, MOD_RO_AFTER_INIT, set_memory_ro);
	return ret;
}

// Covers the data regions only; the two text regions get their protection from
// module_enable_text_rox.
int module_enable_data_nx(const struct module *mod)
{
	static const enum mod_mem_type data_types[] = {MOD_DATA, MOD_RODATA, MOD_RO_AFTER_INIT, MOD_INIT_DATA,
						       MOD_INIT_RODATA};

	for (enum mod_mem_type t : data_types) {
		int ret = module_set_memory(mod, t, set_memory_nx);

		if (ret)
			return ret;
	}
	return 0;
}

} // extern "C"
