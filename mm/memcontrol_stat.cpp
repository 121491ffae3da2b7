// Statistics of memory groups: per-CPU deltas written by the hot paths,
// absorbed into exact hierarchical and local totals by the cgroup core's
// recursive flush, and the memory.stat and memory.numa_stat texts.
//
// Writers run with interrupts off on their CPU and touch only per-CPU
// arrays, plus one shared atomic per 64 pages of change per CPU and level.
// Readers see what was last flushed: a flush runs when enough updates
// piled up, every two seconds, or rate-limited for hot readers.
#include <korvu/cpumask.h>
#include <korvu/jiffies.h>
#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/percpu.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/vmstat.h>

#include "memcontrol-internal.h"
#include "slab.h"

/* The node items tracked per group, in their dense order. */
static const unsigned int memcg_node_stat_items[NR_MEMCG_NODE_STAT_ITEMS] = {
	NR_INACTIVE_ANON,	  NR_ACTIVE_ANON,	    NR_INACTIVE_FILE,	     NR_ACTIVE_FILE,
	NR_UNEVICTABLE,		  NR_SLAB_RECLAIMABLE_B,    NR_SLAB_UNRECLAIMABLE_B, WORKINGSET_REFAULT_ANON,
	WORKINGSET_REFAULT_FILE,  WORKINGSET_ACTIVATE_ANON, WORKINGSET_ACTIVATE_FILE, WORKINGSET_RESTORE_ANON,
	WORKINGSET_RESTORE_FILE,  WORKINGSET_NODERECLAIM,   NR_ANON_MAPPED,	     NR_FILE_MAPPED,
	NR_FILE_PAGES,		  NR_FILE_DIRTY,	    NR_WRITEBACK,	     NR_SHMEM,
	NR_SHMEM_THPS,		  NR_FILE_THPS,		    NR_ANON_THPS,	     NR_KERNEL_STACK_KB,
	NR_PAGETABLE,		  NR_SECONDARY_PAGETABLE,   NR_SWAPCACHE,	     PGPROMOTE_SUCCESS,
	PGDEMOTE_KSWAPD,	  PGDEMOTE_DIRECT,	    PGDEMOTE_KHUGEPAGED,
};

// These follow the node items in the dense order, so MEMCG_SOCK, second here, gets index
// NR_MEMCG_NODE_STAT_ITEMS + 1.
static const unsigned int memcg_stat_items[] = {
	MEMCG_SWAP, MEMCG_SOCK, MEMCG_PERCPU_B, MEMCG_VMALLOC, MEMCG_KMEM, MEMCG_ZSWAP_B, MEMCG_ZSWAPPED,
};
// Stops the build when an item is added to a list without resizing the state arrays that the dense
// index addresses.
static_assert(ARRAY_SIZE(memcg_node_stat_items) + ARRAY_SIZE(memcg_stat_items) == MEMCG_VMSTAT_SIZE);

/* The VM events tracked per group, in their dense order, with the names
 * memory.stat gives them. */
static const unsigned int memcg_vm_event_stat[NR_MEMCG_EVENTS] = {
	PGSCAN_KSWAPD,	  PGSCAN_DIRECT,   PGSCAN_KHUGEPAGED, PGSTEAL_KSWAPD,	  PGSTEAL_DIRECT,     PGSTEAL_KHUGEPAGED,
	PGFAULT,	  PGMAJFAULT,	   PGREFILL,	      PGACTIVATE,	  PGDEACTIVATE,	      PGLAZYFREE,
	PGLAZYFREED,	  SWPIN_ZERO,	   SWPOUT_ZERO,	      THP_FAULT_ALLOC,	  THP_COLLAPSE_ALLOC, THP_SWPOUT,
	THP_SWPOUT_FALLBACK, NUMA_PAGE_MIGRATE, NUMA_PTE_UPDATES, NUMA_HINT_FAULTS,
};
// Matched with memcg_vm_event_stat by position alone: an event added or moved there needs the same
// change here, or memory.stat shows counts under the wrong names.
static const char *const memcg_vm_event_names[NR_MEMCG_EVENTS] = {
	"pgscan_kswapd",   "pgscan_direct",	 "pgscan_khugepaged", "pgsteal_kswapd",   "pgsteal_direct",
	"pgsteal_khugepaged", "pgfault",	 "pgmajfault",	      "pgrefill",	  "pgactivate",
	"pgdeactivate",	   "pglazyfree",	 "pglazyfreed",	      "swpin_zero",	  "swpout_zero",
	"thp_fault_alloc", "thp_collapse_alloc", "thp_swpout",	      "thp_swpout_fallback", "numa_pages_migrated",
	"numa_pte_updates", "numa_hint_faults",
};

#define NR_SHARED_ITEMS ((int)MEMCG_NR_STAT)
// Maps an item number to its dense index. 0xff marks an item that is not tracked, so dense indexes
// must stay below 255.
static u8 mem_cgroup_stats_index[NR_SHARED_ITEMS];
static u8 mem_cgroup_events_index[NR_VM_EVENT_ITEMS];
// Pins the size of the item number space, so a change to the enums is noticed at build time.
static_assert(NR_SHARED_ITEMS == 54);

/* The flush thresholds: per CPU and level, then per group. */
#define MEMCG_UPDATE_BATCH 64
// Time in jiffies of the last flush that began at the root; flushes of other groups leave it
// alone.
static unsigned long flush_last_time;
static void flush_memcg_stats_dwork(struct work_struct *w);
static DECLARE_DELAYED_WORK(stats_flush_dwork, flush_memcg_stats_dwork);
#define FLUSH_TIME (2UL * HZ)

extern "C" {

// Must run before the first update or read. Until then the static tables hold zeros, which would
// send every item to index 0 instead of marking it untracked.
void memcg_stats_init_tables(void)
{
	memset(mem_cgroup_stats_index, 0xff, sizeof(mem_cgroup_stats_index));
	memset(mem_cgroup_events_index, 0xff, sizeof(mem_cgroup_events_index));
	for (unsigned int i = 0; i < ARRAY_SIZE(memcg_node_stat_items); i++)
		mem_cgroup_stats_index[memcg_node_stat_items[i]] = (u8)i;
	for (unsigned int i = 0; i < ARRAY_SIZE(memcg_stat_items); i++)
		mem_cgroup_stats_index[memcg_stat_items[i]] = (u8)(NR_MEMCG_NODE_STAT_ITEMS + i);
	for (unsigned int i = 0; i < NR_MEMCG_EVENTS; i++)
		mem_cgroup_events_index[memcg_vm_event_stat[i]] = (u8)i;
}

// Turns an item number into its place in the dense arrays, or -1 when it is out of range or not
// tracked. Callers must test for -1 before indexing.
int memcg_stat_index(int item)
{
	if (item < 0 || item >= NR_SHARED_ITEMS)
		return -1;
	return mem_cgroup_stats_index[item] == 0xff ? -1 : mem_cgroup_stats_index[item];
}

int memcg_event_index(int event)
{
	if (event < 0 || event >= (int)NR_VM_EVENT_ITEMS)
		return -1;
	return mem_cgroup_events_index[event] == 0xff ? -1 : mem_cgroup_events_index[event];
}

// The parent's per-CPU area must exist already, as its addresses are stored here. When the per-CPU
// allocation fails, vmstats stays attached to the group and is left for memcg_stats_free.
int memcg_stats_alloc(struct mem_cgroup *memcg, struct mem_cgroup *parent)
{
	unsigned int cpu;

	memcg->vmstats = (struct memcg_vmstats *)kzalloc(sizeof(*memcg->vmstats), GFP_KERNEL_ACCOUNT);
	if (!memcg->vmstats)
		return -ENOMEM;
	memcg->vmstats_percpu = alloc_percpu_gfp(struct memcg_vmstats_percpu, GFP_KERNEL_ACCOUNT);
	if (!memcg->vmstats_percpu)
		return -ENOMEM;
	for_each_possible_cpu(cpu) {
		struct memcg_vmstats_percpu *statc = per_cpu_ptr(memcg->vmstats_percpu, cpu);

		// Links each CPU's copy to the parent's copy for the same CPU, so the climb in
		// memcg_rstat_updated stays within one CPU's data. The root has no parent and ends the
		// climb.
		statc->parent = parent ? per_cpu_ptr(parent->vmstats_percpu, cpu) : nullptr;
		statc->vmstats = memcg->vmstats;
	}
	return 0;
}

void memcg_stats_free(struct mem_cgroup *memcg)
{
	free_percpu(memcg->vmstats_percpu);
	kfree(memcg->vmstats);
}

int memcg_stats_alloc_node(struct mem_cgroup_per_node *pn)
{
	pn->lruvec_stats = (struct lruvec_stats *)kzalloc(sizeof(*pn->lruvec_stats), GFP_KERNEL_ACCOUNT);
	if (!pn->lruvec_stats)
		return -ENOMEM;
	pn->lruvec_stats_percpu = alloc_percpu_gfp(struct lruvec_stats_percpu, GFP_KERNEL_ACCOUNT);
	if (!pn->lruvec_stats_percpu) {
		kfree(pn->lruvec_stats);
		// Unlike memcg_stats_alloc, this undoes its own half-finished work; the null keeps a later
		// memcg_stats_free_node from freeing the block twice.
		pn->lruvec_stats = nullptr;
		return -ENOMEM;
	}
	return 0;
}

void memcg_stats_free_node(struct mem_cgroup_per_node *pn)
{
	free_percpu(pn->lruvec_stats_percpu);
	kfree(pn->lruvec_stats);
}

// Queues only the first run; the work then queues itself again.
void memcg_stats_start_flush(void) { queue_delayed_work(system_unbound_wq, &stats_flush_dwork, FLUSH_TIME); }

} // extern "C"

/* The unit a state item is kept in: bytes, KiB or pages. */
static int memcg_page_state_unit(int item)
{
	switch (item) {
	case MEMCG_PERCPU_B:
	case MEMCG_ZSWAP_B:
	case NR_SLAB_RECLAIMABLE_B:
	case NR_SLAB_UNRECLAIMABLE_B:
		return 1;
	case NR_KERNEL_STACK_KB:
		return 1024;
	// Items that count events, such as WORKINGSET_NODERECLAIM, land here too, so one event weighs
	// as much as one page in the flush accounting. memcg_page_state_output_unit corrects this for
	// output.
	default:
		return (int)PAGE_SIZE;
	}
}

/* A change in pages for the flush accounting: sub-page changes count as
 * one page. */
static int memcg_state_val_in_pages(int idx, int val)
{
	int unit = memcg_page_state_unit(idx);
	long pages;

	if (!val || unit == (int)PAGE_SIZE)
		return val < 0 ? -val : val;
	// With 4 KiB pages, 10000 bytes count as 2 pages, 16 KiB of stack as 4, and 100 bytes round to
	// 0 and are raised to 1. The product is taken in long because an int could overflow.
	pages = (long)(val < 0 ? -val : val) * unit / (long)PAGE_SIZE;
	return pages ? (int)pages : 1;
}

static bool memcg_vmstats_needs_flush(struct memcg_vmstats *vmstats)
{
	// The threshold grows with the machine: with 8 CPUs online, a flush is due once more than 512
	// pages of change have been reported.
	return (u64)atomic64_read(&vmstats->stats_updates) > (u64)MEMCG_UPDATE_BATCH * num_online_cpus();
}

/* Interrupts are off. */
static void memcg_rstat_updated(struct mem_cgroup *memcg, int val)
{
	struct memcg_vmstats_percpu *statc;
	int cpu = smp_processor_id();

	// A zero change leaves nothing to flush, so the group is not put on the flush list for it.
	if (!val)
		return;
	// Tells the cgroup core that this group has changes on this CPU, so that a flush will visit
	// the pair.
	cgroup_rstat_updated(memcg->css.cgroup, cpu);
	statc = this_cpu_ptr(memcg->vmstats_percpu);
	// Adds the change at every level up to the root, since a reader of any ancestor needs to know
	// that its totals are stale. A CPU at 60 that gets 10 more reaches 70, hands all 70 to the
	// shared count and starts again from 0.
	for (; statc; statc = statc->parent) {
		unsigned int stats_updates = READ_ONCE(statc->stats_updates) + (unsigned int)(val < 0 ? -val : val);

		WRITE_ONCE(statc->stats_updates, stats_updates);
		if (stats_updates < MEMCG_UPDATE_BATCH)
			continue;
		/* A group already due for a flush leaves the shared atomic alone. */
		if (!memcg_vmstats_needs_flush(statc->vmstats))
			atomic64_add(stats_updates, &statc->vmstats->stats_updates);
		WRITE_ONCE(statc->stats_updates, 0);
	}
}

// Warns once about an item that is not tracked and hands the -1 on, so callers can drop the update
// or read 0.
static int memcg_stats_index_checked(const char *fn, int idx)
{
	int i = memcg_stat_index(idx);

	if (i < 0)
		WARN_ONCE(1, "%s: missing stat item %d\n", fn, idx);
	return i;
}

extern "C" {

// Interrupts must be off: the per-CPU adds are plain read-modify-write steps, and an interrupt
// that updates the same counter in between would have its change lost.
void __mod_memcg_state(struct mem_cgroup *memcg, int idx, int val)
{
	int i;

	if (mem_cgroup_disabled() || !memcg)
		return;
	i = memcg_stats_index_checked(__func__, idx);
	if (i < 0)
		return;
	__this_cpu_add(memcg->vmstats_percpu->state[i], val);
	// The counter moves in the item's own unit, while the flush accounting is told about pages.
	memcg_rstat_updated(memcg, memcg_state_val_in_pages(idx, val));
}

void mod_memcg_state(struct mem_cgroup *memcg, int idx, int val)
{
	unsigned long flags;

	local_irq_save(flags);
	__mod_memcg_state(memcg, idx, val);
	local_irq_restore(flags);
}

// Keeps two counts of one change, for the group as a whole and for its share of this node, under
// the same dense index. Node items come first in that order, so the index fits both arrays. The
// flush accounting hears of the change once.
void __mod_memcg_lruvec_state(struct lruvec *lruvec, enum node_stat_item idx, int val)
{
	struct mem_cgroup_per_node *pn;
	struct mem_cgroup *memcg;
	int i;

	if (mem_cgroup_disabled())
		return;
	pn = lruvec_pn(lruvec);
	if (!pn)
		return;
	i = memcg_stats_index_checked(__func__, (int)idx);
	if (i < 0)
		return;
	memcg = pn->memcg;
	__this_cpu_add(memcg->vmstats_percpu->state[i], val);
	__this_cpu_add(pn->lruvec_stats_percpu->state[i], val);
	memcg_rstat_updated(memcg, memcg_state_val_in_pages((int)idx, val));
}

void __mod_lruvec_state(struct lruvec *lruvec, enum node_stat_item idx, int val)
{
	// The node's own counter moves whether or not memory groups are enabled.
	__mod_node_page_state(lruvec->pgdat, idx, val);
	if (!mem_cgroup_disabled())
		__mod_memcg_lruvec_state(lruvec, idx, val);
}

void mod_lruvec_state(struct lruvec *lruvec, enum node_stat_item idx, int val)
{
	unsigned long flags;

	local_irq_save(flags);
	__mod_lruvec_state(lruvec, idx, val);
	local_irq_restore(flags);
}

void __lruvec_stat_mod_folio(struct folio *folio, enum node_stat_item idx, int val)
{
	struct pglist_data *pgdat = NODE_DATA(folio_nid(folio));
	struct mem_cgroup *memcg;

	// RCU keeps the folio's group from being freed while its counters are updated. A folio without
	// a group is counted on its node alone.
	rcu_read_lock();
	memcg = folio_memcg(folio);
	if (!memcg)
		__mod_node_page_state(pgdat, idx, val);
	else
		__mod_lruvec_state(mem_cgroup_lruvec(memcg, pgdat), idx, val);
	rcu_read_unlock();
}

void lruvec_stat_mod_folio(struct folio *folio, enum node_stat_item idx, int val)
{
	unsigned long flags;

	local_irq_save(flags);
	__lruvec_stat_mod_folio(folio, idx, val);
	local_irq_restore(flags);
}

void __mod_lruvec_kmem_state(void *p, enum node_stat_item idx, int val)
{
	struct pglist_data *pgdat = page_pgdat(virt_to_page(p));
	struct mem_cgroup *memcg;

	rcu_read_lock();
	// mem_cgroup_from_slab_obj returns null for now, so the change goes to the node's counter
	// only.
	memcg = mem_cgroup_from_slab_obj(p);
	if (!memcg)
		__mod_node_page_state(pgdat, idx, val);
	else
		__mod_lruvec_state(mem_cgroup_lruvec(memcg, pgdat), idx, val);
	rcu_read_unlock();
}

// Despite its underscores this turns interrupts off by itself, unlike the state updaters with such
// names.
void __count_memcg_events(struct mem_cgroup *memcg, int idx, unsigned long count)
{
	unsigned long flags;
	int i;

	if (mem_cgroup_disabled() || !memcg)
		return;
	i = memcg_event_index(idx);
	if (i < 0) {
		WARN_ONCE(1, "%s: missing stat item %d\n", __func__, idx);
		return;
	}
	local_irq_save(flags);
	__this_cpu_add(memcg->vmstats_percpu->events[i], count);
	memcg_rstat_updated(memcg, (int)count);
	local_irq_restore(flags);
}

// Returns the total of the group and its descendants as of the last flush, in the unit the item is
// kept in. Call a flush function first if fresh numbers matter.
unsigned long memcg_page_state(struct mem_cgroup *memcg, int idx)
{
	int i = memcg_stats_index_checked(__func__, idx);
	long x;

	if (i < 0 || !memcg)
		return 0;
	x = READ_ONCE(memcg->vmstats->state[i]);
	// A total can dip below zero for a while. If one CPU adds 10 pages and another removes them,
	// flushing the second CPU first leaves -10, which is shown as 0.
	return x < 0 ? 0 : (unsigned long)x;
}

// Covers only changes made directly to this group, without those of its descendants.
unsigned long memcg_page_state_local(struct mem_cgroup *memcg, int idx)
{
	int i = memcg_stats_index_checked(__func__, idx);
	long x;

	if (i < 0 || !memcg)
		return 0;
	x = READ_ONCE(memcg->vmstats->state_local[i]);
	return x < 0 ? 0 : (unsigned long)x;
}

// Event totals are unsigned and need no clamp. An event that is not tracked reads as 0 without the
// warning that state items give.
unsigned long memcg_events(struct mem_cgroup *memcg, int event)
{
	int i = memcg_event_index(event);

	if (i < 0 || !memcg)
		return 0;
	return READ_ONCE(memcg->vmstats->events[i]);
}

unsigned long memcg_events_local(struct mem_cgroup *memcg, int event)
{
	int i = memcg_event_index(event);

	if (i < 0 || !memcg)
		return 0;
	return READ_ONCE(memcg->vmstats->events_local[i]);
}

unsigned long lruvec_page_state(struct lruvec *lruvec, enum node_stat_item idx)
{
	struct mem_cgroup_per_node *pn;
	int i;
	long x;

	/* The node's own lruvec is the root group's: the node counts it. */
	if (mem_cgroup_disabled() || lruvec == &lruvec->pgdat->__lruvec)
		return node_page_state(lruvec->pgdat, idx);
	pn = lruvec_pn(lruvec);
	i = memcg_stats_index_checked(__func__, (int)idx);
	if (!pn || i < 0)
		return 0;
	x = READ_ONCE(pn->lruvec_stats->state[i]);
	return x < 0 ? 0 : (unsigned long)x;
}

// For the root's lruvec this gives the same node-wide number as lruvec_page_state; only for other
// groups does it leave the descendants out.
unsigned long lruvec_page_state_local(struct lruvec *lruvec, enum node_stat_item idx)
{
	struct mem_cgroup_per_node *pn;
	int i;
	long x;

	/* The node's own lruvec is the root group's: the node counts it. */
	if (mem_cgroup_disabled() || lruvec == &lruvec->pgdat->__lruvec)
		return node_page_state(lruvec->pgdat, idx);
	pn = lruvec_pn(lruvec);
	i = memcg_stats_index_checked(__func__, (int)idx);
	if (!pn || i < 0)
		return 0;
	x = READ_ONCE(pn->lruvec_stats->state_local[i]);
	return x < 0 ? 0 : (unsigned long)x;
}

// Gives the factor that makes a value fit for output: 1 for the items listed, which count pages or
// events and are shown as plain numbers, and otherwise the kept unit, which turns the value into
// bytes. Three refaults print as 3, while three anon pages print as 12288 with 4 KiB pages.
int memcg_page_state_output_unit(int item)
{
	switch (item) {
	case WORKINGSET_REFAULT_ANON:
	case WORKINGSET_REFAULT_FILE:
	case WORKINGSET_ACTIVATE_ANON:
	case WORKINGSET_ACTIVATE_FILE:
	case WORKINGSET_RESTORE_ANON:
	case WORKINGSET_RESTORE_FILE:
	case WORKINGSET_NODERECLAIM:
	case PGPROMOTE_SUCCESS:
	case PGDEMOTE_KSWAPD:
	case PGDEMOTE_DIRECT:
	case PGDEMOTE_KHUGEPAGED:
		return 1;
	default:
		return memcg_page_state_unit(item);
	}
}

unsigned long memcg_page_state_output(struct mem_cgroup *memcg, int item)
{
	return memcg_page_state(memcg, item) * (unsigned long)memcg_page_state_output_unit(item);
}

unsigned long memcg_page_state_local_output(struct mem_cgroup *memcg, int item)
{
	return memcg_page_state_local(memcg, item) * (unsigned long)memcg_page_state_output_unit(item);
}

} // extern "C"

/* ---- flushing ---- */

static void do_flush_stats(struct mem_cgroup *memcg)
{
	// Only a flush from the root covers the whole tree, so only that one moves the time which the
	// rate-limited readers look at.
	if (memcg_is_root(memcg))
		WRITE_ONCE(flush_last_time, jiffies);
	cgroup_rstat_flush(memcg->css.cgroup);
}

extern "C" {

void mem_cgroup_flush_stats(struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled())
		return;
	if (!memcg)
		memcg = root_mem_cgroup;
	// Below the threshold the reader accepts slightly old totals and saves the cost of a flush.
	if (memcg_vmstats_needs_flush(memcg->vmstats))
		do_flush_stats(memcg);
}

void mem_cgroup_flush_stats_ratelimited(struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled())
		return;
	/* Only when the last flush of the root is older than twice the period. */
	if (time_after64(get_jiffies_64(), (u64)READ_ONCE(flush_last_time) + 2 * FLUSH_TIME))
		mem_cgroup_flush_stats(memcg);
}

} // extern "C"

// Flushes the whole tree without looking at the threshold, so small changes also show up in time.
// The next run is queued after the flush is done, so a slow flush delays the following one and
// they do not pile up.
static void flush_memcg_stats_dwork(struct work_struct *w)
{
	do_flush_stats(root_mem_cgroup);
	queue_delayed_work(system_unbound_wq, &stats_flush_dwork, FLUSH_TIME);
}

/* Absorbs one table of one CPU: pending from children, then this CPU's
 * change since the previous flush. */
template <typename T>
static void flush_table(int n, T *total, T *local, T *pending, T *ppending, T *cpu_state, T *cpu_prev)
{
	// With 5 pending from children and this CPU's count gone from 9 to 12, local grows by 3 while
	// total and the parent's pending grow by 8. The parent picks that up in its own flush, so
	// children have to be flushed before their parents. The additions are plain, so flushes that
	// share a parent must not run at the same time.
	for (int i = 0; i < n; i++) {
		T delta = pending[i];

		if (delta)
			pending[i] = 0;
		if (cpu_state[i] != cpu_prev[i]) {
			T cpu_delta = cpu_state[i] - cpu_prev[i];

			cpu_prev[i] = cpu_state[i];
			delta += cpu_delta;
			if (local)
				local[i] += cpu_delta;
		}
		// A child's -4 and this group's own +4 cancel out; then neither the total nor the parent
		// is written, though local has changed.
		if (delta) {
			total[i] += delta;
			if (ppending)
				ppending[i] += delta;
		}
	}
}

// Called for one group and one CPU. It absorbs the group's state, its events and then its per-node
// states, passing each change to the matching pending array of the parent; the root has no parent
// and passes nothing on.
extern "C" void mem_cgroup_css_rstat_flush(struct cgroup_subsys_state *css, int cpu)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css_inline(css);
	struct mem_cgroup *parent = parent_memcg(memcg);
	struct memcg_vmstats_percpu *statc = per_cpu_ptr(memcg->vmstats_percpu, cpu);
	struct memcg_vmstats *v = memcg->vmstats;
	int nid;

	flush_table<long>(MEMCG_VMSTAT_SIZE, v->state, v->state_local, v->state_pending,
			  parent ? parent->vmstats->state_pending : nullptr, statc->state, statc->state_prev);
	flush_table<unsigned long>(NR_MEMCG_EVENTS, v->events, v->events_local, v->events_pending,
				   parent ? parent->vmstats->events_pending : nullptr, statc->events,
				   statc->events_prev);

	for_each_node_state(nid, N_MEMORY) {
		struct mem_cgroup_per_node *pn = memcg->nodeinfo[nid];
		struct lruvec_stats *ls = pn->lruvec_stats;
		struct lruvec_stats_percpu *lstatc = per_cpu_ptr(pn->lruvec_stats_percpu, cpu);

		flush_table<long>(NR_MEMCG_NODE_STAT_ITEMS, ls->state, ls->state_local, ls->state_pending,
				  parent ? parent->nodeinfo[nid]->lruvec_stats->state_pending : nullptr, lstatc->state,
				  lstatc->state_prev);
	}
	// The changes these counts stood for have been absorbed, so the group is no longer due for a
	// flush.
	WRITE_ONCE(statc->stats_updates, 0);
	// Reading first avoids writing to a shared cache line when the count is zero already, as this
	// runs once per CPU.
	if (atomic64_read(&v->stats_updates))
		atomic64_set(&v->stats_updates, 0);
}

/* ---- memory.stat and memory.numa_stat ---- */

namespace {
struct memory_stat {
	const char *name;
	// Either a node item or a memcg item; both share one number space, and values from
	// NR_VM_NODE_STAT_ITEMS up have no per-node count.
	unsigned int idx;
};
} // namespace

// The order here is the order of lines in both files. An item listed here must also be in the
// dense tables, or it reads as 0.
static const struct memory_stat memory_stats[] = {
	{"anon", NR_ANON_MAPPED},
	{"file", NR_FILE_PAGES},
	{"kernel", MEMCG_KMEM},
	{"kernel_stack", NR_KERNEL_STACK_KB},
	{"pagetables", NR_PAGETABLE},
	{"sec_pagetables", NR_SECONDARY_PAGETABLE},
	{"percpu", MEMCG_PERCPU_B},
	{"sock", MEMCG_SOCK},
	{"vmalloc", MEMCG_VMALLOC},
	{"shmem", NR_SHMEM},
	{"file_mapped", NR_FILE_MAPPED},
	{"file_dirty", NR_FILE_DIRTY},
	{"file_writeback", NR_WRITEBACK},
	{"swapcached", NR_SWAPCACHE},
	{"anon_thp", NR_ANON_THPS},
	{"file_thp", NR_FILE_THPS},
	{"shmem_thp", NR_SHMEM_THPS},
	{"inactive_anon", NR_INACTIVE_ANON},
	{"active_anon", NR_ACTIVE_ANON},
	{"inactive_file", NR_INACTIVE_FILE},
	{"active_file", NR_ACTIVE_FILE},
	{"unevictable", NR_UNEVICTABLE},
	{"slab_reclaimable", NR_SLAB_RECLAIMABLE_B},
	{"slab_unreclaimable", NR_SLAB_UNRECLAIMABLE_B},
	{"workingset_refault_anon", WORKINGSET_REFAULT_ANON},
	{"workingset_refault_file", WORKINGSET_REFAULT_FILE},
	{"workingset_activate_anon", WORKINGSET_ACTIVATE_ANON},
	{"workingset_activate_file", WORKINGSET_ACTIVATE_FILE},
	{"workingset_restore_anon", WORKINGSET_RESTORE_ANON},
	{"workingset_restore_file", WORKINGSET_RESTORE_FILE},
	{"workingset_nodereclaim", WORKINGSET_NODERECLAIM},
	{"pgdemote_kswapd", PGDEMOTE_KSWAPD},
	{"pgdemote_direct", PGDEMOTE_DIRECT},
	{"pgdemote_khugepaged", PGDEMOTE_KHUGEPAGED},
	{"pgpromote_success", PGPROMOTE_SUCCESS},
};

namespace {
/* A bounded text buffer: what does not fit is dropped and remembered. */
struct stat_buf {
	char *buf;
	size_t size;
	// Length without the terminator. It stays below size, so there is always room for the closing
	// zero.
	size_t len;
	bool overflow;

	void printf(const char *fmt, ...) __printf(2, 3)
	{
		va_list args;
		int n;

		// Once a line has been dropped, later ones are dropped too, even if they would fit, so the
		// text is an unbroken start of the full output.
		if (overflow)
			return;
		va_start(args, fmt);
		n = vsnprintf(buf + len, size - len, fmt, args);
		va_end(args);
		// vsnprintf returns the length it wanted, so a result equal to the room left means that
		// the terminator did not fit. With 6 bytes left, a line of 5 fits and one of 6 is cut off
		// again at len, leaving no partial line.
		if (n < 0 || (size_t)n >= size - len) {
			overflow = true;
			buf[len] = '\0';
			return;
		}
		len += (size_t)n;
	}
};
} // namespace

// Fills buf with the whole memory.stat text and returns its length. Used by memory_stat_show and
// by the out-of-memory report; size must be at least 1, as the terminator is written first.
extern "C" int memory_stat_format(struct mem_cgroup *memcg, char *buf, size_t size)
{
	struct stat_buf s = {buf, size, 0, false};

	buf[0] = '\0';
	mem_cgroup_flush_stats(memcg);
	for (const auto &st : memory_stats) {
		unsigned long long size_v = memcg_page_state_output(memcg, (int)st.idx);

		s.printf("%s %llu\n", st.name, size_v);
		// size_v holds the unreclaimable part at this point, so adding the reclaimable part gives
		// the combined "slab" line.
		if (st.idx == NR_SLAB_UNRECLAIMABLE_B) {
			size_v += memcg_page_state_output(memcg, NR_SLAB_RECLAIMABLE_B);
			s.printf("slab %llu\n", size_v);
		}
	}
	s.printf("pgscan %lu\n", memcg_events(memcg, PGSCAN_KSWAPD) + memcg_events(memcg, PGSCAN_DIRECT) +
					 memcg_events(memcg, PGSCAN_KHUGEPAGED));
	s.printf("pgsteal %lu\n", memcg_events(memcg, PGSTEAL_KSWAPD) + memcg_events(memcg, PGSTEAL_DIRECT) +
					  memcg_events(memcg, PGSTEAL_KHUGEPAGED));
	for (int i = 0; i < NR_MEMCG_EVENTS; i++)
		s.printf("%s %lu\n", memcg_vm_event_names[i], memcg_events(memcg, (int)memcg_vm_event_stat[i]));
	if (s.overflow)
		pr_warn_once("%s: Warning, stat buffer overflow, please report\n", "memory_stat_format");
	return (int)s.len;
}

extern "C" int memory_stat_show(struct seq_file *m, void *v)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css_inline(seq_css(m));
	char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);

	if (!buf)
		return -ENOMEM;
	// The text is built in a buffer of one page, so output beyond that is cut at a line end and a
	// warning is logged once.
	memory_stat_format(memcg, buf, PAGE_SIZE);
	seq_puts(m, buf);
	kfree(buf);
	return 0;
}

extern "C" int memory_numa_stat_show(struct seq_file *m, void *v)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css_inline(seq_css(m));

	mem_cgroup_flush_stats(memcg);
	for (const auto &st : memory_stats) {
		int nid;

		// Items kept only per group have no split by node and get no line.
		if (st.idx >= NR_VM_NODE_STAT_ITEMS)
			continue;
		seq_printf(m, "%s", st.name);
		for_each_node_state(nid, N_MEMORY) {
			struct lruvec *lruvec = mem_cgroup_lruvec(memcg, NODE_DATA(nid));
			struct mem_cgroup_per_node *pn = memcg->nodeinfo[nid];
			int i = memcg_stat_index((int)st.idx);
			// The dense index is valid for the node arrays as well, because node items come first.
			// Negative values are clamped below, as in memcg_page_state.
			long x = pn && i >= 0 ? READ_ONCE(pn->lruvec_stats->state[i]) : 0;

			(void)lruvec;
			// Builds lines such as "anon N0=20480 N1=0", in the same units as memory.stat.
			seq_printf(m, " N%d=%llu", nid,
				   (unsigned long long)(x < 0 ? 0 : x) * (unsigned long long)memcg_page_state_output_unit((int)st.idx));
		}
		seq_putc(m, '\n');
	}
	return 0;
}
