/* Loadable modules.
 *
 * Until the module loader: this is the part of the module record and the
 * pinning calls that the library already relies on: a
 * module's memory areas and its exception table, and get/put that treat
 * NULL (the image itself) as always present. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

struct exception_table_entry;
struct notifier_block;
struct orc_entry;
struct srcu_struct;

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
};

struct module_memory {
	void *base;
	unsigned int size;
};

struct module {
	struct module_memory mem[MOD_MEM_NUM_TYPES];
	/* Exception table, sorted at load time. */
	unsigned int num_exentries;
	struct exception_table_entry *extable;
	struct mod_arch_specific arch;
	/* Its statically defined sleepable-RCU domains. */
	unsigned int num_srcu_structs;
	struct srcu_struct **srcu_struct_ptrs;
};

#define THIS_MODULE ((struct module *)nullptr)

/* Until the module loader: no module can be unloaded, so pinning has
 * nothing to count. */
static inline void __module_get(struct module *module) {}
static inline bool try_module_get(struct module *module) { return true; }
static inline void module_put(struct module *module) {}

extern "C" {
/* Prints "Modules linked in:" and the loaded modules, for warnings and
 * oopses. */
void print_modules(void);

/* Asks user space to load the module the format names; 0 when it was
 * asked, a negative error otherwise. Until the module loader: no request can
 * be served. */
__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);

/* Calls nb with MODULE_STATE_COMING before a module's initialisation runs
 * and with MODULE_STATE_GOING when it goes, the module as data. */
int register_module_notifier(struct notifier_block *nb);
}

#define request_module(mod...) __request_module(true, mod)
