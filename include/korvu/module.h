/* Loadable modules: relocatable ELF images the running kernel links into
 * itself, and their record.
 *
 * The record of a module lives inside the module's own data memory: it
 * is the image's ".gnu.linkonce.this_module" section, copied there, so its
 * size is checked against the image at load. A module moves from
 * MODULE_STATE_UNFORMED (name reserved) through COMING (symbols visible,
 * notifiers told) to LIVE (init done), and to GOING when it fails or is
 * unloaded; every end of a load and every unload wakes module_wq. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/compiler.h>
#include <korvu/kobject.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/rbtree_latch.h>
#include <korvu/types.h>
#include <uapi/korvu/elfcore.h>

struct exception_table_entry;
struct notifier_block;
struct orc_entry;
struct srcu_struct;
struct kernel_param;
struct kernel_symbol;
struct module_attribute;
struct module_sect_attrs;
struct module_notes_attrs;
struct module_param_attrs;
struct bug_entry;
struct completion;
struct jump_entry;
struct static_call_site;
struct tracepoint;
struct klp_modinfo;
struct trace_event_call;
struct trace_eval_map;
struct bpf_raw_event_map;
struct error_injection_entry;
struct _ddebug;
struct ddebug_class_map;

#define MODULE_NAME_LEN 56
/* The module loader helper's path, writable through kernel.modprobe. */
#define KMOD_PATH_LEN 256

/* A module's life; the same numbers are the events of the module
 * notifier chain. */
enum module_state {
	MODULE_STATE_LIVE = 0,
	MODULE_STATE_COMING = 1,
	MODULE_STATE_GOING = 2,
	MODULE_STATE_UNFORMED = 3,
};

/* What the architecture keeps of a module: its unwind tables, sorted when
 * the module is finalised. */
struct mod_arch_specific {
	unsigned int num_orcs;
	int *orc_unwind_ip;
	struct orc_entry *orc_unwind;
};

enum mod_mem_type {
	MOD_TEXT = 0,
	MOD_DATA,
	MOD_RODATA,
	MOD_RO_AFTER_INIT,
	MOD_INIT_TEXT,
	MOD_INIT_DATA,
	MOD_INIT_RODATA,
	MOD_MEM_NUM_TYPES,
	MOD_INVALID = -1,
};

#define mod_mem_type_is_init(type) ((type) >= MOD_INIT_TEXT && (type) <= MOD_INIT_RODATA)
#define mod_mem_type_is_text(type) ((type) == MOD_TEXT || (type) == MOD_INIT_TEXT)

/* The address-tree node of one region of a module. */
struct mod_tree_node {
	struct module *mod;
	struct latch_tree_node node;
};

struct module_memory {
	void *base;
	unsigned int size;
	struct mod_tree_node mtn;
};

/* /sys/module/NAME. */
struct module_kobject {
	struct kobject kobj;
	struct module *mod;
	struct kobject *drivers_dir;
	struct module_param_attrs *mp;
	struct completion *kobj_completion;
};

/* What a live-patch module keeps of its image after loading, for the
 * live-patch core's late relocations: the image's init copy is gone by
 * then. The symbol table's header points at the kept full table. */
struct klp_modinfo {
	Elf64_Ehdr hdr;
	Elf64_Shdr *sechdrs;
	char *secstrings;
	unsigned int symndx;
};

/* One symbol table of a module: the full one during init, the kept one
 * (core_kallsyms) after. */
struct mod_kallsyms {
	struct elf64_sym *symtab;
	unsigned int num_symtab;
	char *strtab;
	char *typetab;
};

struct _ddebug_info {
	struct _ddebug *descs;
	struct ddebug_class_map *classes;
	unsigned int num_descs;
	unsigned int num_classes;
};

struct module {
	enum module_state state;
	struct list_head list;
	char name[MODULE_NAME_LEN];
	struct module_kobject mkobj;
	struct module_attribute *modinfo_attrs;
	const char *version;
	const char *srcversion;
	struct kobject *holders_dir;

	const struct kernel_symbol *syms;
	const s32 *crcs;
	unsigned int num_syms;

	struct mutex param_lock;
	struct kernel_param *kp;
	unsigned int num_kp;

	unsigned int num_gpl_syms;
	const struct kernel_symbol *gpl_syms;
	const s32 *gpl_crcs;

	bool sig_ok;
	bool async_probe_requested;

	unsigned int num_exentries;
	struct exception_table_entry *extable;

	int (*init)(void);

	struct module_memory mem[MOD_MEM_NUM_TYPES];

	struct mod_arch_specific arch;

	unsigned long taints;

	unsigned int num_bugs;
	struct list_head bug_list;
	struct bug_entry *bug_table;

	struct mod_kallsyms *kallsyms;
	struct mod_kallsyms core_kallsyms;

	struct module_sect_attrs *sect_attrs;
	struct module_notes_attrs *notes_attrs;

	char *args;

	void *percpu;
	unsigned int percpu_size;

	void *noinstr_text_start;
	unsigned int noinstr_text_size;

	unsigned int num_tracepoints;
	int *tracepoints_ptrs;

	unsigned int num_srcu_structs;
	struct srcu_struct **srcu_struct_ptrs;

	unsigned int num_bpf_raw_events;
	struct bpf_raw_event_map *bpf_raw_events;

	unsigned int btf_data_size;
	unsigned int btf_base_data_size;
	void *btf_data;
	void *btf_base_data;

	struct jump_entry *jump_entries;
	unsigned int num_jump_entries;

	unsigned int num_trace_bprintk_fmt;
	const char **trace_bprintk_fmt_start;

	struct trace_event_call **trace_events;
	unsigned int num_trace_events;
	struct trace_eval_map **trace_evals;
	unsigned int num_trace_evals;

	unsigned int num_ftrace_callsites;
	unsigned long *ftrace_callsites;

	void *kprobes_text_start;
	unsigned int kprobes_text_size;
	unsigned long *kprobe_blacklist;
	unsigned int num_kprobe_blacklist;

	int num_static_call_sites;
	struct static_call_site *static_call_sites;

	bool klp;
	bool klp_alive;
	struct klp_modinfo *klp_info;

	struct list_head source_list;
	struct list_head target_list;

	void (*exit)(void);

	atomic_t refcnt;

	int its_num_pages;
	void **its_page_array;

	struct _ddebug_info dyndbg_info;
};

/* The image's record of itself is no module: NULL. */
#ifndef THIS_MODULE
#ifdef KORVU_MODULE
extern "C" struct module __this_module;
#define THIS_MODULE (&__this_module)
#else
#define THIS_MODULE ((struct module *)nullptr)
#endif
#endif

/* One exported symbol, in the image's or a module's "__ksymtab" or
 * "__ksymtab_gpl": three offsets, each from its own field. */
struct kernel_symbol {
	int value_offset;
	int name_offset;
	int namespace_offset;
};
static_assert(sizeof(struct kernel_symbol) == 12);

/* One entry of a module's "__versions": the CRC it was built against. */
struct modversion_info {
	u64 crc;
	char name[MODULE_NAME_LEN];
};
static_assert(sizeof(struct modversion_info) == 64);

/* A module-information attribute of /sys/module/NAME. */
struct module_attribute {
	struct attribute attr;
	ssize_t (*show)(struct module_attribute *, struct module_kobject *, char *);
	ssize_t (*store)(struct module_attribute *, struct module_kobject *, const char *, size_t count);
	void (*setup)(struct module *, const char *);
	int (*test)(struct module *);
	void (*free)(struct module *);
};

/* The version of a built-in module, shown as /sys/module/NAME/version;
 * the records sit in a table of their own. */
struct module_version_attribute {
	struct module_attribute mattr;
	const char *module_name;
	const char *version;
};

/* A dependency edge: source uses target. */
struct module_use {
	struct list_head source_list;
	struct list_head target_list;
	struct module *source, *target;
};

extern "C" {
extern const struct module_version_attribute __start___modver[] __table_start("__modver"),
	__stop___modver[] __table_end("__modver");
ssize_t __modver_version_show(struct module_attribute *mattr, struct module_kobject *mk, char *buf);
/* /sys/module/name, made when missing: referenced (kobject_put when done),
 * or NULL when it cannot be made. */
struct module_kobject *lookup_or_create_module_kobject(const char *name);
/* Adds the file name for kp (whose perm is non-zero) to mk's "parameters"
 * group: 0 or -ENOMEM. */
int add_sysfs_param(struct module_kobject *mk, const struct kernel_param *kp, const char *name);

extern struct list_head modules;
extern struct mutex module_mutex;
extern int modules_disabled;
extern char modprobe_path[KMOD_PATH_LEN];

int register_module_notifier(struct notifier_block *nb);
int unregister_module_notifier(struct notifier_block *nb);

struct module *find_module(const char *name);
struct module *find_module_all(const char *name, size_t len, bool even_unformed);

/* Address lookups: callers disable preemption or hold module_mutex. */
struct module *__module_address(unsigned long addr);
struct module *__module_text_address(unsigned long addr);
bool is_module_address(unsigned long addr);
bool is_module_text_address(unsigned long addr);
bool is_module_percpu_address(unsigned long addr);
bool __is_module_percpu_address(unsigned long addr, unsigned long *can_addr);
const struct exception_table_entry *search_module_extables(unsigned long addr);

bool try_module_get(struct module *module);
void __module_get(struct module *module);
void module_put(struct module *module);
int module_refcount(struct module *mod);
[[noreturn]] void __module_put_and_kthread_exit(struct module *mod, long code);

void *__symbol_get(const char *symbol);
void __symbol_put(const char *symbol);
void symbol_put_addr(void *addr);

/* Prints "Modules linked in:" and the loaded modules, for warnings and
 * oopses. */
void print_modules(void);

/* Asks user space (the modprobe helper) to load the module the format
 * names: 0 once asked (or, waiting, the helper's exit status), a negative
 * error otherwise. The facility may still be missing afterwards. */
__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);

/* Symbol lookups within modules, for the kernel-wide symbol service. */
int module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset, char **modname,
			  const unsigned char **modbuildid, char *namebuf);
int lookup_module_symbol_name(unsigned long addr, char *symname);
int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name, char *module_name,
		       int *exported);
unsigned long module_kallsyms_lookup_name(const char *name);
unsigned long find_kallsyms_symbol_value(struct module *mod, const char *name);
int module_kallsyms_on_each_symbol(const char *modname, int (*fn)(void *, const char *, unsigned long),
				   void *data);
void *dereference_module_function_descriptor(struct module *mod, void *ptr);

/* The letters of the taints a module can carry, and its flags string. */
int module_flags_taint(unsigned long taints, char *buf);
char *module_flags(struct module *mod, char *buf, bool show_state);

/* The layout checksum module images are built against. */
void module_layout(void);
void flush_module_init_free_work(void);
bool is_module_sig_enforced(void);
void set_module_sig_enforced(void);
}

static inline bool within_module_mem_type(unsigned long addr, const struct module *mod, enum mod_mem_type type)
{
	unsigned long base = (unsigned long)mod->mem[type].base;

	return addr >= base && addr < base + mod->mem[type].size;
}

static inline bool within_module_core(unsigned long addr, const struct module *mod)
{
	for (int t = MOD_TEXT; t <= MOD_RO_AFTER_INIT; t++)
		if (within_module_mem_type(addr, mod, (enum mod_mem_type)t))
			return true;
	return false;
}

static inline bool within_module_init(unsigned long addr, const struct module *mod)
{
	for (int t = MOD_INIT_TEXT; t <= MOD_INIT_RODATA; t++)
		if (within_module_mem_type(addr, mod, (enum mod_mem_type)t))
			return true;
	return false;
}

static inline bool within_module(unsigned long addr, const struct module *mod)
{
	return within_module_init(addr, mod) || within_module_core(addr, mod);
}

static inline bool module_is_live(struct module *mod) { return mod->state != MODULE_STATE_GOING; }

#define request_module(mod...) __request_module(true, mod)
#define request_module_nowait(mod...) __request_module(false, mod)

#define symbol_get(x) ((__typeof__(&x))(__symbol_get(#x)))
#define symbol_put(x) __symbol_put(#x)

#define module_name(mod) ((mod) ? (mod)->name : "kernel")

/* Module definitions. Built into the image, a module's init function is
 * an initcall and its exit function is never called; built as a module,
 * they become the init_module and cleanup_module the loader calls, and
 * the information strings go to ".modinfo". */
#define __MODULE_INFO_ID2(a, b) a##b
#define __MODULE_INFO_ID(a, b) __MODULE_INFO_ID2(a, b)
#ifdef KORVU_MODULE
#define MODULE_INFO(tag, info)                                                                  \
	static const char __MODULE_INFO_ID(__modinfo_##tag, __COUNTER__)[] __used                \
		__attribute__((__section__(".modinfo"), __aligned__(1))) = #tag "=" info
#define module_init(fn)                                                                         \
	extern "C" int init_module(void);                                                       \
	extern "C" int init_module(void) { return fn(); }
#define module_exit(fn)                                                                         \
	extern "C" void cleanup_module(void);                                                   \
	extern "C" void cleanup_module(void) { fn(); }
#else
#define MODULE_INFO(tag, info) static_assert(true, "")
#define module_init(fn) device_initcall(fn)
#define module_exit(fn) static_assert(true, "")
#endif
#define MODULE_LICENSE(_license) MODULE_INFO(license, _license)
#define MODULE_AUTHOR(_author) MODULE_INFO(author, _author)
#define MODULE_DESCRIPTION(_description) MODULE_INFO(description, _description)
#define MODULE_ALIAS(_alias) MODULE_INFO(alias, _alias)
#define MODULE_VERSION(_version) MODULE_INFO(version, _version)
#define MODULE_PARM_DESC(_parm, desc) MODULE_INFO(parm, #_parm ":" desc)
