// Finding the module an address belongs to, without locks: every
// non-empty region of every module is in a latch tree keyed by its range,
// and a bounds check turns away most addresses before the tree is
// searched. Writers hold module_mutex; the bounds only ever widen.
#include <korvu/extable.h>
#include <korvu/module.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/rbtree_latch.h>
#include <korvu/rculist.h>

#include "internal.h"

extern "C" {

// Starting with addr_min at the top and addr_max at 0 makes every lookup fail the bounds test
// until the first insert. Removal leaves the bounds alone, so an address inside them can still
// belong to no module.
static struct mod_tree_root {
	struct latch_tree_root root;
	unsigned long addr_min;
	unsigned long addr_max;
} mod_tree = {
	.root = {},
	.addr_min = -1UL,
	.addr_max = 0,
};

// The tree is ordered by the region's live base, so base must not change while its node is linked.
static unsigned long __mod_tree_val(struct latch_tree_node *n)
{
	struct module_memory *mod_mem = container_of(n, struct module_memory, mtn.node);

	return (unsigned long)mod_mem->base;
}

static unsigned long __mod_tree_size(struct latch_tree_node *n)
{
	struct module_memory *mod_mem = container_of(n, struct module_memory, mtn.node);

	return mod_mem->size;
}

static bool mod_tree_less(struct latch_tree_node *a, struct latch_tree_node *b)
{
	return __mod_tree_val(a) < __mod_tree_val(b);
}

// Ranges are half-open: with base 0x1000 and size 0x200, 0x11ff matches and 0x1200 compares as
// above.
static int mod_tree_comp(void *key, struct latch_tree_node *n)
{
	unsigned long val = (unsigned long)key;
	unsigned long start = __mod_tree_val(n), end = start + __mod_tree_size(n);

	if (val < start)
		return -1;
	if (val >= end)
		return 1;
	return 0;
}

static const struct latch_tree_ops mod_tree_ops = {
	.less = mod_tree_less,
	.comp = mod_tree_comp,
};

static void __mod_update_bounds(enum mod_mem_type type, void *base, unsigned int size)
{
	unsigned long min = (unsigned long)base, max = min + size;

	if (min < mod_tree.addr_min)
		mod_tree.addr_min = min;
	if (max > mod_tree.addr_max)
		mod_tree.addr_max = max;
}

/* Caller holds module_mutex. */
void mod_tree_insert(struct module *mod)
{
	for (int t = 0; t < MOD_MEM_NUM_TYPES; t++) {
		struct module_memory *mem = &mod->mem[t];

		// Set before the node is linked, because a lockless reader may find it at once and
		// mod_find reads this pointer.
		mem->mtn.mod = mod;
		if (!mem->size)
			continue;
		// Widened before the insert: __module_address would miss a linked region that lies outside
		// the bounds.
		__mod_update_bounds((enum mod_mem_type)t, mem->base, mem->size);
		latch_tree_insert(&mem->mtn.node, &mod_tree.root, &mod_tree_ops);
	}
}

// Relies on the init types being consecutive in the enum. mod_tree_remove tests the same sizes, so
// an erased region's size must be zero by then or its node would be erased twice.
void mod_tree_remove_init(struct module *mod)
{
	for (int t = MOD_INIT_TEXT; t <= MOD_INIT_RODATA; t++)
		if (mod->mem[t].size)
			latch_tree_erase(&mod->mem[t].mtn.node, &mod_tree.root, &mod_tree_ops);
}

// free_module calls this under module_mutex, then waits in synchronize_rcu before freeing the
// memory, so readers still in the tree can finish.
void mod_tree_remove(struct module *mod)
{
	for (int t = 0; t < MOD_MEM_NUM_TYPES; t++)
		if (mod->mem[t].size)
			latch_tree_erase(&mod->mem[t].mtn.node, &mod_tree.root, &mod_tree_ops);
}

struct module *mod_find(unsigned long addr)
{
	struct latch_tree_node *ltn = latch_tree_find((void *)addr, &mod_tree.root, &mod_tree_ops);

	if (!ltn)
		return nullptr;
	return container_of(ltn, struct mod_tree_node, node)->mod;
}

// The caller keeps preemption off while it uses the result, or otherwise holds the module in
// place. free_module marks a module unformed before unlinking it, which hides it here while its
// nodes are still in the tree.
struct module *__module_address(unsigned long addr)
{
	struct module *mod;

	// addr_max is one past the last byte, so an address equal to it passes here and is left to the
	// tree to reject.
	if (addr >= mod_tree.addr_min && addr <= mod_tree.addr_max) {
		mod = mod_find(addr);
		if (mod && mod->state != MODULE_STATE_UNFORMED)
			return mod;
	}
	return nullptr;
}

bool is_module_address(unsigned long addr)
{
	bool ret;

	preempt_disable();
	ret = __module_address(addr) != nullptr;
	preempt_enable();
	return ret;
}

struct module *__module_text_address(unsigned long addr)
{
	struct module *mod = __module_address(addr);

	if (mod && !within_module_mem_type(addr, mod, MOD_TEXT) && !within_module_mem_type(addr, mod, MOD_INIT_TEXT))
		mod = nullptr;
	return mod;
}

bool is_module_text_address(unsigned long addr)
{
	bool ret;

	preempt_disable();
	ret = __module_text_address(addr) != nullptr;
	preempt_enable();
	return ret;
}

// The entry returned lies in the module's own table and outlives the preemption-off section, so
// something else must keep the module loaded while it is used.
const struct exception_table_entry *search_module_extables(unsigned long addr)
{
	const struct exception_table_entry *e = nullptr;
	struct module *mod;

	preempt_disable();
	mod = __module_address(addr);
	if (mod && mod->num_exentries)
		e = search_extable(mod->extable, mod->num_exentries, addr);
	preempt_enable();
	return e;
}

// Per-CPU areas are not in the tree, hence the walk over every module and possible CPU. On a match
// can_addr, if given, gets the same offset in CPU 0's copy: 0x10 into CPU 3's copy becomes CPU 0's
// start plus 0x10. Without a match it is left untouched.
bool __is_module_percpu_address(unsigned long addr, unsigned long *can_addr)
{
	struct module *mod;
	unsigned int cpu;

	preempt_disable();
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED || !mod->percpu_size)
			continue;
		for_each_possible_cpu(cpu) {
			void *start = per_cpu_ptr(mod->percpu, cpu);
			void *va = (void *)addr;

			if (va >= start && va < (u8 *)start + mod->percpu_size) {
				if (can_addr) {
					*can_addr = (unsigned long)((u8 *)va - (u8 *)start);
					*can_addr += (unsigned long)per_cpu_ptr(mod->percpu, 0); /* the boot processor */
				}
				preempt_enable();
				return true;
			}
		}
	}
	preempt_enable();
	return false;
}

bool is_module_percpu_address(unsigned long addr) { return __is_module_percpu_address(addr, nullptr); }

} // extern "C"
