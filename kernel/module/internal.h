/* What the files of the module loader share. */
#pragma once

#include <korvu/byteorder.h>
#include <korvu/module.h>
#include <korvu/panic.h>
#include <korvu/tracepoint.h>
#include <korvu/wait.h>
#include <trace/events/module.h>
#include <uapi/korvu/module_elf.h>

/* finit_module flags. */
#define MODULE_INIT_IGNORE_MODVERSIONS 1
#define MODULE_INIT_IGNORE_VERMAGIC 2
/* The flags are separate bits and can be combined: 5 means a compressed file whose symbol versions
   are ignored. */
#define MODULE_INIT_COMPRESSED_FILE 4

/* Twenty-two letters and a terminator. */
#define MODULE_FLAGS_BUF_SIZE (TAINT_FLAGS_COUNT + 4)

/* The kernel's version magic, compared with an image's "vermagic". */
#define MODULE_VERMAGIC_SUFFIX " SMP preempt mod_unload modversions "

struct page;

/* The loader's working record of one load, on the caller's stack. */
struct load_info {
	/* Not a copy: it points into the image's .modinfo section or, failing that, at the name in the
	   image's module record. It must not outlive what it points into. */
	const char *name;
	/* Set by elf_validity_cache_copy to the record inside the image, once the section's size and
	   alignment have been checked. */
	struct module *mod;
	/* Start of the image, and the base to which section offsets are added. For a compressed file
	   it is the vmap address of pages. */
	Elf64_Ehdr *hdr;
	/* Length of the image in bytes, against which section offsets and sizes are checked. */
	unsigned long len;
	Elf64_Shdr *sechdrs;
	/* Both tables lie in the image and are checked to end in a NUL, so a name that starts inside
	   one also ends inside it. */
	char *secstrings, *strtab;
	unsigned long symoffs, stroffs, init_typeoffs, core_typeoffs;
	bool sig_ok;
	unsigned long mod_kallsyms_init_off;
	/* Filled for compressed files: max_pages is the number of slots, used_pages the number holding
	   a page, and used_pages never exceeds max_pages. */
	struct page **pages;
	unsigned int max_pages;
	unsigned int used_pages;
	struct {
		/* Section header numbers, where 0 means absent because section 0 is the null section.
		   After a successful check sym, str and mod are nonzero; vers is also 0 when the load
		   flags ignore versions. */
		unsigned int sym, str, mod, vers, info, pcpu;
	} index;
};

struct find_symbol_arg {
	const char *name;
	bool warn;
	struct module *owner;
	const s32 *crc;
	const struct kernel_symbol *sym;
};

/* The offset counts from the address of its own field: a field at 0x1000 holding 0x200 gives
   0x1200. An entry must therefore be read in place, as a copy elsewhere would resolve to a
   different address. */
static inline unsigned long kernel_symbol_value(const struct kernel_symbol *sym)
{
	return (unsigned long)&sym->value_offset + sym->value_offset;
}

/* The base here is the name_offset field, not the start of the entry. */
static inline const char *kernel_symbol_name(const struct kernel_symbol *sym)
{
	return (const char *)((unsigned long)&sym->name_offset + sym->name_offset);
}

/* A module's parameter files: the "parameters" group, whose pointer array
 * (num + 1 slots, the last NULL) points into attrs. */
struct param_attribute {
	/* Embedded rather than pointed to, so code handed just the attribute can get back to the
	   enclosing struct and its param. */
	struct module_attribute mattr;
	const struct kernel_param *param;
};

/* attrs is a flexible array, so the allocation must add room for its elements to sizeof. Because
   the group's array points into attrs, the block cannot be moved once that is built. */
struct module_param_attrs {
	unsigned int num;
	struct attribute_group grp;
	struct param_attribute attrs[];
};

extern "C" {
extern wait_queue_head_t module_wq;
extern struct blocking_notifier_head module_notify_list;
extern const struct kernel_symbol __start___ksymtab[], __stop___ksymtab[];
extern const struct kernel_symbol __start___ksymtab_gpl[], __stop___ksymtab_gpl[];
extern const s32 __start___kcrctab[], __start___kcrctab_gpl[];
extern struct module_attribute *const modinfo_attrs[];
/* The array above is declared without a size, so sizeof cannot give its length and users need this
   count. */
extern const size_t modinfo_attrs_count;
extern struct kset *module_kset;

/* Image checks (elf.cpp). */
int elf_validity_cache_copy(struct load_info *info, int flags);
/* Considers only sections flagged SHF_ALLOC and returns 0 if none has the name. */
unsigned int find_sec(const struct load_info *info, const char *name);
/* Like find_sec, but also finds sections that are not loaded, at the price that the result may
   have no address in memory. */
unsigned int find_any_sec(const struct load_info *info, const char *name);
char *get_modinfo(const struct load_info *info, const char *tag);
/* prev is null for the first match, or the pointer returned last time. The result points at the
   value after "tag=", inside the image. */
char *get_next_modinfo(const struct load_info *info, const char *tag, char *prev);
/* With has_crcs the text before the first space is skipped, so "1.0 SMP" and "1.1 SMP" match;
   without it the strings must be identical. */
bool same_magic(const char *amagic, const char *bmagic, bool has_crcs);
/* A missing section gives null and *num of 0. A trailing partial object is not counted: 100 bytes
   of 24-byte objects give 4. The address comes from sh_addr, so it is useful only after section
   addresses have been set. */
void *section_objs(const struct load_info *info, const char *name, size_t object_size, unsigned int *num);
/* A missing section resolves to section 0, whose address the image check requires to be 0, so the
   result is null. */
void *section_addr(const struct load_info *info, const char *name);

/* Layout, protections and the address tree (layout.cpp, tree_lookup.cpp). */
bool module_init_section(const char *name);
bool module_init_layout_section(const char *name);
bool module_exit_section(const char *name);
int module_enforce_rwx_sections(Elf64_Ehdr *hdr, Elf64_Shdr *sechdrs, char *secstrings, struct module *mod);
long module_get_offset_and_type(struct module *mod, enum mod_mem_type type, Elf64_Shdr *sechdr,
				unsigned int section);
void layout_sections(struct module *mod, struct load_info *info);
int move_module(struct module *mod, struct load_info *info);
void free_mod_mem(struct module *mod);
int module_enable_rodata_ro(const struct module *mod, bool after_init);
int module_enable_data_nx(const struct module *mod);
int module_enable_text_rox(const struct module *mod);
void mod_tree_insert(struct module *mod);
void mod_tree_remove_init(struct module *mod);
void mod_tree_remove(struct module *mod);
struct module *mod_find(unsigned long addr);

/* Symbols and versions (symbols.cpp, version.cpp). */
bool find_symbol(struct find_symbol_arg *fsa);
int check_version(const struct load_info *info, const char *symname, struct module *mod, const s32 *crc);
int check_modstruct_version(const struct load_info *info, struct module *mod);
int ref_module(struct module *a, struct module *b);
int simplify_symbols(struct module *mod, const struct load_info *info);
int verify_exported_symbols(struct module *mod);
void module_unload_free(struct module *mod);


/* The module's symbol tables (kallsyms.cpp). */
void layout_symtab(struct module *mod, struct load_info *info);
void add_kallsyms(struct module *mod, const struct load_info *info);
void init_build_id(struct module *mod, const struct load_info *info);

/* x86 relocation and finalisation (arch/x86/kernel/module.cpp). */
int apply_relocate_add(Elf64_Shdr *sechdrs, const char *strtab, unsigned int symindex, unsigned int relsec,
		       struct module *mod);
void clear_relocate_add(Elf64_Shdr *sechdrs, const char *strtab, unsigned int symindex, unsigned int relsec,
			struct module *mod);
int module_finalize(const Elf64_Ehdr *hdr, const Elf64_Shdr *sechdrs, struct module *mod);
void module_arch_cleanup(struct module *mod);

/* A live-patch module's kept ELF data (livepatch.cpp). */
int copy_module_elf(struct module *mod, struct load_info *info);
void free_module_elf(struct module *mod);

/* Signatures and compressed files (signing.cpp, decompress.cpp). */
int module_sig_check(struct load_info *info, int flags);
int mod_verify_sig(const void *mod, struct load_info *info);
/* The record before a signature's marker; its length is big-endian. */
struct module_signature {
	u8 algo;
	u8 hash;
	u8 id_type;
	u8 signer_len;
	u8 key_id_len;
	/* Five single bytes and these three make eight, which puts sig_len on a four-byte boundary and
	   the whole record at 12 bytes. */
	u8 __pad[3];
	__be32 sig_len;
};
/* The record is laid over bytes from a file, so a change in its size would break the reading of
   signed modules. */
static_assert(sizeof(struct module_signature) == 12);
int mod_check_sig(const struct module_signature *ms, size_t file_len, const char *name);
/* On success info->hdr and info->len describe the mapped image, and the caller must release it
   with module_decompress_cleanup. On failure everything has already been released. */
int module_decompress(struct load_info *info, const void *buf, size_t size);
void module_decompress_cleanup(struct load_info *info);

/* Taints (load.cpp, symbols.cpp). */
int try_to_force_load(struct module *mod, const char *reason);
void add_taint_module(struct module *mod, unsigned int flag, int lockdep_ok);

/* Unloading (unload.cpp). */
void free_module(struct module *mod);
extern struct list_head unloaded_tainted_modules;
void print_unloaded_tainted_modules(void);
void module_record_unloaded(struct module *mod);

/* sysfs and /proc (sysfs.cpp, procfs.cpp, tainting.cpp). */
int mod_sysfs_setup(struct module *mod, const struct load_info *info, struct kernel_param *kparam,
		    unsigned int num_params);
void mod_sysfs_teardown(struct module *mod);
void module_flags_taint_letters(unsigned long taints, char *buf);
int module_param_sysfs_setup(struct module *mod, const struct kernel_param *kparam, unsigned int num_params);
void module_param_sysfs_remove(struct module *mod);
}
