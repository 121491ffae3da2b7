// Swap accounting of memory groups: a slot written for a group's folio is
// charged to the group's swap counter and its owner recorded in the slot's
// owner map (swap_cgroup.cpp); the charge stays with the slot until it is
// freed. A folio read back is charged to the group recorded for its slot,
// so the group that swapped the memory out pays for it again.
//
// On a legacy hierarchy the second counter counts memory plus swap: a
// folio's charge moves to its slot when it leaves the swap cache, and a
// slot's charge is dropped once the page read back is charged.
#include <korvu/cgroup.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/memcontrol.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/swap.h>

#include "memcontrol-internal.h"

extern "C" {

int __mem_cgroup_try_charge_swap(struct folio *folio, swp_entry_t entry)
{
	const unsigned int nr_pages = (unsigned int)folio_nr_pages(folio);
	struct page_counter *counter;
	struct mem_cgroup *memcg;

	if (!memcg_on_dfl())
		return 0;
	memcg = folio_memcg(folio);
	if (!memcg)
		return 0;
	if (!entry.val) {
		memcg_memory_event(memcg, MEMCG_SWAP_FAIL);
		return 0;
	}
	/* A group gone offline hands its slots to the nearest live ancestor. */
	memcg = mem_cgroup_id_get_online(memcg);
	if (!memcg_is_root(memcg) && !page_counter_try_charge(&memcg->swap, nr_pages, &counter)) {
		memcg_memory_event(memcg, MEMCG_SWAP_MAX);
		memcg_memory_event(memcg, MEMCG_SWAP_FAIL);
		mem_cgroup_id_put_many(memcg, 1);
		return -ENOMEM;
	}
	/* One id reference per slot. */
	if (nr_pages > 1)
		mem_cgroup_id_get_many(memcg, nr_pages - 1);
	swap_cgroup_record(entry, mem_cgroup_id(memcg), nr_pages);
	mod_memcg_state(memcg, MEMCG_SWAP, (int)nr_pages);
	return 0;
}

void __mem_cgroup_uncharge_swap(swp_entry_t entry, unsigned int nr_pages)
{
	const unsigned short id = swap_cgroup_record(entry, 0, nr_pages);
	struct mem_cgroup *memcg;

	rcu_read_lock();
	memcg = mem_cgroup_from_id(id);
	if (memcg) {
		if (!memcg_is_root(memcg))
			page_counter_uncharge(memcg_on_dfl() ? &memcg->swap : &memcg->memsw, nr_pages);
		mod_memcg_state(memcg, MEMCG_SWAP, -(int)nr_pages);
		mem_cgroup_id_put_many(memcg, nr_pages);
	}
	rcu_read_unlock();
}

int mem_cgroup_swapin_charge_folio(struct folio *folio, struct mm_struct *mm, gfp_t gfp, swp_entry_t entry)
{
	struct mem_cgroup *memcg;
	int ret;

	if (mem_cgroup_disabled())
		return 0;
	const unsigned short id = lookup_swap_cgroup_id(entry);

	rcu_read_lock();
	memcg = mem_cgroup_from_id(id);
	if (!memcg || !css_tryget_online(&memcg->css))
		memcg = nullptr;
	rcu_read_unlock();
	/* The recorded owner is gone: the faulting address space pays. */
	if (!memcg)
		memcg = get_mem_cgroup_from_mm(mm);
	ret = charge_memcg(folio, memcg, gfp);
	css_put(&memcg->css);
	return ret;
}

void mem_cgroup_swapin_uncharge_swap(swp_entry_t entry, unsigned int nr_pages)
{
	/* On the unified hierarchy the slot keeps its charge until it is
	 * freed; on a legacy one the page's memory-plus-swap charge covers it. */
	if (mem_cgroup_disabled() || memcg_on_dfl())
		return;
	__mem_cgroup_uncharge_swap(entry, nr_pages);
}

void mem_cgroup_swapout(struct folio *folio, swp_entry_t entry)
{
	struct mem_cgroup *memcg, *swap_memcg;
	unsigned int nr_entries;

	if (mem_cgroup_disabled() || memcg_on_dfl())
		return;
	memcg = folio_memcg(folio);
	if (!memcg)
		return;
	swap_memcg = mem_cgroup_id_get_online(memcg);
	nr_entries = (unsigned int)folio_nr_pages(folio);
	if (nr_entries > 1)
		mem_cgroup_id_get_many(swap_memcg, nr_entries - 1);
	swap_cgroup_record(entry, mem_cgroup_id(swap_memcg), nr_entries);
	mod_memcg_state(swap_memcg, MEMCG_SWAP, (int)nr_entries);
	folio->memcg_data = 0;
	if (!memcg_is_root(memcg))
		page_counter_uncharge(&memcg->memory, nr_entries);
	if (swap_memcg != memcg) {
		if (!memcg_is_root(swap_memcg))
			page_counter_charge(&swap_memcg->memsw, nr_entries);
		page_counter_uncharge(&memcg->memsw, nr_entries);
	}
	css_put(&memcg->css);
}

bool mem_cgroup_swap_full(struct folio *folio)
{
	struct mem_cgroup *memcg;

	if (get_nr_swap_pages() * 2 < total_swap_pages)
		return true;
	if (mem_cgroup_disabled() || !memcg_on_dfl())
		return false;
	memcg = folio_memcg(folio);
	if (!memcg)
		return false;
	for (; !memcg_is_root(memcg); memcg = parent_memcg(memcg)) {
		const unsigned long usage = page_counter_read(&memcg->swap);

		if (usage * 2 >= READ_ONCE(memcg->swap.high) || usage * 2 >= READ_ONCE(memcg->swap.max))
			return true;
	}
	return false;
}

long mem_cgroup_get_nr_swap_pages(struct mem_cgroup *memcg)
{
	long nr_swap_pages = get_nr_swap_pages();

	if (mem_cgroup_disabled() || !memcg_on_dfl() || !memcg)
		return nr_swap_pages;
	for (; !memcg_is_root(memcg); memcg = parent_memcg(memcg)) {
		const long left = (long)READ_ONCE(memcg->swap.max) - (long)page_counter_read(&memcg->swap);

		nr_swap_pages = min(nr_swap_pages, left);
	}
	return nr_swap_pages;
}

/* Accounting cannot be turned off any more: the option only warns. */
int setup_swap_account(char *s)
{
	bool res;

	if (!kstrtobool(s, &res) && !res)
		pr_warn_once("The swapaccount=0 commandline option is deprecated in favor of configuring swap control "
			     "via cgroupfs. Please report your usecase to mm@lists.korvu.invalid if you depend on this "
			     "functionality.\n");
	return 1;
}

} // extern "C"

__setup("swapaccount=", setup_swap_account);
