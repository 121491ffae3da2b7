// In-kernel tests of memory control groups: charges of a group held
// under its limit, failing or forced past it by the allocation flags, and
// given back when the folios are freed; a batch of folios of two groups
// uncharged at once; and an anonymous folio faulted in by a task of the
// group keeping its charge when migration moves it to a new page; kernel
// pages and slab objects of accounted caches or requests charged by
// their full size, given back when freed, and charged to the parent once
// their group is gone; the write-back side: a group context's domain, counts and headroom, the
// foreign-dirtying slots, and a group's page dirtied on a device's root
// context written when the group asks for its foreign records; and
// memory.stat's fields for each folio type a task of the group makes;
// a group's reclaim taking its own page cache, not another's, and
// seeing references from its own address spaces only; and a folio's
// buffers charged to the folio's group; and per-CPU areas charged by
// their full size.
#include <korvu/backing-dev.h>
#include <korvu/bottom_half.h>
#include <korvu/buffer_head.h>
#include <korvu/cgroup.h>
#include <korvu/eventfd.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/jiffies.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/udp.h>
#include <korvu/err.h>
#include <korvu/gfp.h>
#include <korvu/kernfs.h>
#include <korvu/kstrtox.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/memcontrol.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/mount.h>
#include <korvu/pagemap.h>
#include <korvu/pagevec.h>
#include <korvu/rmap.h>
#include <korvu/sched/task.h>
#include <korvu/shmem_fs.h>
#include <korvu/slab.h>
#include <korvu/swap.h>
#include <korvu/swapops.h>
#include <korvu/string.h>
#include <korvu/timer.h>
#include <korvu/uaccess.h>
#include <korvu/wait.h>
#include <korvu/writeback.h>
#include <uapi/korvu/eventfd.h>
#include <uapi/korvu/mman.h>

#include "../../fs/tests/ramfs_fixture.h"
#include "../../kernel/cgroup/cgroup-internal.h"
#include "../memcontrol-internal.h"
#include "../percpu-internal.h"
#include "../slab.h"
#include "memcg_fixture.h"

namespace memcontrol_ktest {

using memcg_fixture::drained_to;
using memcg_fixture::drained_within;
using memcg_fixture::Group;

/* A fresh folio charged to the group as an allocation of a task that
 * borrowed the group would be. */
static struct folio *charged_folio(struct mem_cgroup *memcg, gfp_t gfp, int *err, unsigned int order = 0)
{
	struct folio *folio = folio_alloc(GFP_KERNEL, order);
	struct mem_cgroup *old;

	if (!folio) {
		*err = -ENOMEM;
		return nullptr;
	}
	old = set_active_memcg(memcg);
	*err = mem_cgroup_charge(folio, nullptr, gfp);
	set_active_memcg(old);
	if (*err) {
		folio_put(folio);
		return nullptr;
	}
	return folio;
}

KTEST(memcontrol, charges_stop_at_max_unless_forced_and_return_on_free)
{
	Group g;
	struct folio *folios[10] = {};
	int err;

	KTEST_ASSERT(t, g.make("ktest_memcg_limit"));
	/* Below one charge batch: every page is charged on its own. */
	WRITE_ONCE(g.memcg->memory.max, 8UL);
	for (int i = 0; i < 8; i++) {
		folios[i] = charged_folio(g.memcg, GFP_KERNEL, &err);
		KTEST_ASSERT(t, folios[i] != nullptr);
		KTEST_EXPECT(t, folio_memcg(folios[i]) == g.memcg);
	}
	KTEST_EXPECT_EQ(t, g.usage(), 8UL);

	/* A charge that may not block fails without reclaim or a kill. */
	KTEST_EXPECT(t, charged_folio(g.memcg, GFP_NOWAIT, &err) == nullptr);
	KTEST_EXPECT_EQ(t, err, -ENOMEM);
	KTEST_EXPECT_EQ(t, g.events(MEMCG_OOM), 0L);
	KTEST_EXPECT_EQ(t, g.usage(), 8UL);

	/* One that must not fail goes over the limit and says so. */
	folios[8] = charged_folio(g.memcg, GFP_NOWAIT | __GFP_NOFAIL, &err);
	KTEST_ASSERT(t, folios[8] != nullptr);
	KTEST_EXPECT_EQ(t, g.usage(), 9UL);
	KTEST_EXPECT_EQ(t, g.events(MEMCG_MAX), 1L);
	/* The root counter sums its children; only its own charges skip it. */
	KTEST_EXPECT_GE(t, page_counter_read(&root_mem_cgroup->memory), 9UL);

	for (int i = 0; i < 9; i++)
		folio_put(folios[i]);
	KTEST_EXPECT_EQ(t, g.usage(), 0UL);
	KTEST_EXPECT_EQ(t, g.memcg->memory.watermark, 9UL);
}

KTEST(memcontrol, a_batch_of_two_groups_uncharges_each)
{
	Group a, b;
	struct folio_batch batch;
	int err;

	KTEST_ASSERT(t, a.make("ktest_memcg_a"));
	KTEST_ASSERT(t, b.make("ktest_memcg_b"));
	WRITE_ONCE(a.memcg->memory.max, 16UL);
	WRITE_ONCE(b.memcg->memory.max, 16UL);
	folio_batch_init(&batch);
	/* Interleaved, so the gathering switches group at every folio. */
	for (int i = 0; i < 6; i++) {
		struct folio *f = charged_folio(i % 2 ? b.memcg : a.memcg, GFP_KERNEL, &err);

		KTEST_ASSERT(t, f != nullptr);
		folio_batch_add(&batch, f);
	}
	KTEST_EXPECT_EQ(t, a.usage(), 3UL);
	KTEST_EXPECT_EQ(t, b.usage(), 3UL);
	__mem_cgroup_uncharge_folios(&batch);
	KTEST_EXPECT_EQ(t, a.usage(), 0UL);
	KTEST_EXPECT_EQ(t, b.usage(), 0UL);
	for (unsigned int i = 0; i < batch.nr; i++) {
		KTEST_EXPECT(t, folio_memcg(batch.folios[i]) == nullptr);
		folio_put(batch.folios[i]);
	}
	KTEST_EXPECT_EQ(t, a.usage(), 0UL);
	KTEST_EXPECT_EQ(t, b.usage(), 0UL);
}

struct MigrateCall {
	struct ktest *t;
	Group *g;
};

/* Moves this thread into cgrp, as writing its id to cgroup.procs does. */
static int move_current_to(struct cgroup *cgrp)
{
	int ret;

	mutex_lock(&cgroup_mutex);
	cgroup_attach_lock(true);
	ret = cgroup_attach_task(cgrp, current, false);
	cgroup_attach_unlock(true);
	mutex_unlock(&cgroup_mutex);
	return ret;
}

/* Runs on a thread of its own with a fresh address space: the thread joins
 * the group and owns the address space, so its faults charge the group. */
static void migrate_charged(struct mm_struct *mm, void *arg)
{
	struct MigrateCall *c = (struct MigrateCall *)arg;
	struct ktest *t = c->t;
	struct page *old_page, *new_page;
	struct folio *old_folio, *new_folio;
	unsigned int succeeded = 0;
	unsigned long before;
	int ret;
	LIST_HEAD(list);

	ret = move_current_to(c->g->cgrp);
	KTEST_ASSERT_EQ(t, ret, 0);
	WRITE_ONCE(mm->owner, current);

	const unsigned long addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_ASSERT_EQ(t, copy_to_user((void __user *)addr, "charged", 8), 0UL);
	KTEST_ASSERT_EQ(t, get_user_pages_fast(addr, 1, 0, &old_page), 1);
	old_folio = page_folio(old_page);
	KTEST_EXPECT(t, folio_memcg(old_folio) == c->g->memcg);
	before = c->g->usage();
	KTEST_EXPECT_GE(t, before, 1UL);

	lru_add_drain_all();
	KTEST_ASSERT(t, isolate_folio_to_list(old_folio, &list));
	put_page(old_page);
	struct migration_target_control mtc = {
		.nid = NUMA_NO_NODE,
		.nmask = nullptr,
		.gfp_mask = GFP_HIGHUSER_MOVABLE,
		.reason = MR_SYSCALL,
	};
	KTEST_EXPECT_EQ(t, migrate_pages(&list, alloc_migration_target, nullptr, (unsigned long)&mtc, MIGRATE_SYNC,
					 MR_SYSCALL, &succeeded),
			0);
	KTEST_EXPECT_EQ(t, succeeded, 1U);

	/* The new page carries the charge; nothing was charged twice. */
	KTEST_ASSERT_EQ(t, get_user_pages_fast(addr, 1, 0, &new_page), 1);
	new_folio = page_folio(new_page);
	KTEST_EXPECT(t, new_page != old_page);
	KTEST_EXPECT(t, folio_memcg(new_folio) == c->g->memcg);
	KTEST_EXPECT_EQ(t, c->g->usage(), before);
	put_page(new_page);
	KTEST_EXPECT_EQ(t, vm_munmap(addr, PAGE_SIZE), 0);
	lru_add_drain_all();
	KTEST_EXPECT_EQ(t, c->g->usage(), before - 1);

	ret = move_current_to(&cgrp_dfl_root.cgrp);
	KTEST_EXPECT_EQ(t, ret, 0);
}

KTEST(memcontrol, migration_moves_the_charge_with_the_folio)
{
	Group g;
	struct MigrateCall c = {t, &g};

	KTEST_ASSERT(t, g.make("ktest_memcg_migrate"));
	/* Below one charge batch, so the usage counts the folio alone. */
	WRITE_ONCE(g.memcg->memory.max, 32UL);
	KTEST_ASSERT(t, ktest_run_on_fresh_mm_to_the_end(migrate_charged, &c));
}

/* Swap charges go through an owner map of their own on an area type no
 * swapon uses while the test runs; no slot is written. */
constexpr int SWAP_TYPE = MAX_SWAPFILES - 1;

struct OwnerMap {
	bool ok;
	explicit OwnerMap(unsigned long slots) { ok = !swap_cgroup_swapon(SWAP_TYPE, slots); }
	~OwnerMap() { swap_cgroup_swapoff(SWAP_TYPE); }
};

static swp_entry_t swap_slot(unsigned long offset) { return swp_entry(SWAP_TYPE, offset); }

static long swap_stat(struct mem_cgroup *memcg)
{
	cgroup_rstat_flush(memcg->css.cgroup);
	return (long)memcg_page_state(memcg, MEMCG_SWAP);
}

KTEST(memcontrol, a_16_page_swap_out_charges_and_records_every_slot_until_freed)
{
	Group g;
	OwnerMap map(3 * 2048);
	int err;
	/* The run crosses from the first map page into the second. */
	const swp_entry_t entry = swap_slot(2048 - 8);

	KTEST_ASSERT(t, map.ok);
	KTEST_ASSERT(t, g.make("ktest_memcg_swap16"));
	WRITE_ONCE(g.memcg->memory.max, 64UL);
	struct folio *folio = charged_folio(g.memcg, GFP_KERNEL, &err, 4);
	KTEST_ASSERT(t, folio != nullptr);
	const unsigned int refs = refcount_read(&g.memcg->id.ref);
	const long stat = swap_stat(g.memcg);

	KTEST_ASSERT_EQ(t, mem_cgroup_try_charge_swap(folio, entry), 0);
	KTEST_EXPECT_EQ(t, page_counter_read(&g.memcg->swap), 16UL);
	KTEST_EXPECT_EQ(t, refcount_read(&g.memcg->id.ref), refs + 16);
	KTEST_EXPECT_EQ(t, swap_stat(g.memcg), stat + 16);
	for (unsigned long i = 0; i < 16; i++)
		KTEST_EXPECT_EQ(t, lookup_swap_cgroup_id(swap_slot(2048 - 8 + i)), mem_cgroup_id(g.memcg));
	KTEST_EXPECT_EQ(t, lookup_swap_cgroup_id(swap_slot(2048 + 8)), 0);

	/* Slots freed in two parts give back their part each. */
	mem_cgroup_uncharge_swap(entry, 10);
	KTEST_EXPECT_EQ(t, page_counter_read(&g.memcg->swap), 6UL);
	KTEST_EXPECT_EQ(t, refcount_read(&g.memcg->id.ref), refs + 6);
	mem_cgroup_uncharge_swap(swap_slot(2048 + 2), 6);
	KTEST_EXPECT_EQ(t, page_counter_read(&g.memcg->swap), 0UL);
	KTEST_EXPECT_EQ(t, refcount_read(&g.memcg->id.ref), refs);
	KTEST_EXPECT_EQ(t, swap_stat(g.memcg), stat);
	for (unsigned long i = 0; i < 16; i++)
		KTEST_EXPECT_EQ(t, lookup_swap_cgroup_id(swap_slot(2048 - 8 + i)), 0);
	folio_put(folio);
}

KTEST(memcontrol, swap_max_refuses_slots_and_counts_max_and_fail)
{
	struct swap_case {
		const char *name;
		unsigned long swap_max;
		unsigned int order;
		bool slot; /* a slot was found for the folio */
		int ret;
		long max_events, fail_events;
		unsigned long charged;
	};
	static const swap_case cases[] = {
		{"ktest_memcg_swap_none", 0, 0, true, -ENOMEM, 1, 1, 0},
		{"ktest_memcg_swap_16of16", 16, 4, true, 0, 0, 0, 16},
		{"ktest_memcg_swap_16of15", 15, 4, true, -ENOMEM, 1, 1, 0},
		{"ktest_memcg_swap_noslot", 16, 0, false, 0, 0, 1, 0},
	};
	OwnerMap map(64);

	KTEST_ASSERT(t, map.ok);
	for (const swap_case &c : cases) {
		Group g;
		int err;

		pr_info("memcontrol: swap case %s\n", c.name);
		KTEST_ASSERT(t, g.make(c.name));
		WRITE_ONCE(g.memcg->memory.max, 64UL);
		WRITE_ONCE(g.memcg->swap.max, c.swap_max);
		struct folio *folio = charged_folio(g.memcg, GFP_KERNEL, &err, c.order);
		KTEST_ASSERT(t, folio != nullptr);
		const unsigned int refs = refcount_read(&g.memcg->id.ref);

		KTEST_EXPECT_EQ(t, mem_cgroup_try_charge_swap(folio, c.slot ? swap_slot(0) : swp_entry_t{0}), c.ret);
		KTEST_EXPECT_EQ(t, g.events(MEMCG_SWAP_MAX), c.max_events);
		KTEST_EXPECT_EQ(t, g.events(MEMCG_SWAP_FAIL), c.fail_events);
		KTEST_EXPECT_EQ(t, page_counter_read(&g.memcg->swap), c.charged);
		KTEST_EXPECT_EQ(t, lookup_swap_cgroup_id(swap_slot(0)), c.charged ? mem_cgroup_id(g.memcg) : 0);
		KTEST_EXPECT_EQ(t, refcount_read(&g.memcg->id.ref), refs + (unsigned int)c.charged);
		if (c.charged)
			mem_cgroup_uncharge_swap(swap_slot(0), (unsigned int)c.charged);
		KTEST_EXPECT_EQ(t, refcount_read(&g.memcg->id.ref), refs);
		folio_put(folio);
	}
}

KTEST(memcontrol, an_offline_group_swaps_to_its_parent_and_swap_in_finds_the_owner)
{
	Group parent, child, other;
	OwnerMap map(64);
	int err;

	KTEST_ASSERT(t, map.ok);
	KTEST_ASSERT(t, parent.make("ktest_memcg_swparent"));
	KTEST_ASSERT(t, child.make("ktest_memcg_swchild", &parent));
	KTEST_ASSERT(t, other.make("ktest_memcg_swother"));
	/* Below one charge batch, so the usage counts the folio alone. */
	WRITE_ONCE(parent.memcg->memory.max, 32UL);
	WRITE_ONCE(other.memcg->memory.max, 32UL);

	/* Swap-in charges the group recorded for the slot, not the caller's. */
	swap_cgroup_record(swap_slot(1), mem_cgroup_id(other.memcg), 1);
	struct folio *in = folio_alloc(GFP_KERNEL, 0);
	KTEST_ASSERT(t, in != nullptr);
	KTEST_EXPECT_EQ(t, mem_cgroup_swapin_charge_folio(in, nullptr, GFP_KERNEL, swap_slot(1)), 0);
	KTEST_EXPECT(t, folio_memcg(in) == other.memcg);
	KTEST_EXPECT_EQ(t, other.usage(), 1UL);
	/* The slot keeps its own charge until it is freed. */
	mem_cgroup_swapin_uncharge_swap(swap_slot(1), 1);
	KTEST_EXPECT_EQ(t, lookup_swap_cgroup_id(swap_slot(1)), mem_cgroup_id(other.memcg));
	swap_cgroup_record(swap_slot(1), 0, 1);
	folio_put(in);

	struct folio *folio = charged_folio(child.memcg, GFP_KERNEL, &err);
	KTEST_ASSERT(t, folio != nullptr);
	const unsigned short child_id = mem_cgroup_id(child.memcg);
	KTEST_ASSERT(t, child.remove());
	KTEST_EXPECT(t, folio_memcg(folio) == child.memcg);

	KTEST_ASSERT_EQ(t, mem_cgroup_try_charge_swap(folio, swap_slot(2)), 0);
	KTEST_EXPECT_EQ(t, lookup_swap_cgroup_id(swap_slot(2)), mem_cgroup_id(parent.memcg));
	KTEST_EXPECT_EQ(t, page_counter_read(&parent.memcg->swap), 1UL);
	mem_cgroup_uncharge_swap(swap_slot(2), 1);
	KTEST_EXPECT_EQ(t, page_counter_read(&parent.memcg->swap), 0UL);
	folio_put(folio);

	/* A slot whose owner is gone, or that has none, charges the caller's
	 * address space's group: the root's for this kernel thread. */
	const unsigned short gone[] = {child_id, 0};
	for (unsigned short id : gone) {
		swap_cgroup_record(swap_slot(3), id, 1);
		in = folio_alloc(GFP_KERNEL, 0);
		KTEST_ASSERT(t, in != nullptr);
		KTEST_EXPECT_EQ(t, mem_cgroup_swapin_charge_folio(in, nullptr, GFP_KERNEL, swap_slot(3)), 0);
		KTEST_EXPECT(t, mem_cgroup_is_root(folio_memcg(in)));
		swap_cgroup_record(swap_slot(3), 0, 1);
		folio_put(in);
	}
}

KTEST(memcontrol, swap_is_full_at_half_of_a_limit_and_headroom_is_the_smallest_left)
{
	Group parent, child;
	int err;

	KTEST_ASSERT(t, parent.make("ktest_memcg_swfull"));
	KTEST_ASSERT(t, child.make("ktest_memcg_swfullc", &parent));
	WRITE_ONCE(parent.memcg->memory.max, 64UL);
	struct folio *folio = charged_folio(child.memcg, GFP_KERNEL, &err);
	KTEST_ASSERT(t, folio != nullptr);

	struct full_case {
		unsigned long parent_max, parent_high, child_max, charged;
		bool full;
		long headroom; /* bounded further by the system's free swap */
	};
	static const full_case cases[] = {
		{PAGE_COUNTER_MAX, PAGE_COUNTER_MAX, 10, 4, false, 6},
		{PAGE_COUNTER_MAX, PAGE_COUNTER_MAX, 10, 5, true, 5},
		{100, 8, 1000, 4, true, 96},
		{10, PAGE_COUNTER_MAX, 1000, 15, true, -5},
	};
	for (const full_case &c : cases) {
		WRITE_ONCE(parent.memcg->swap.max, c.parent_max);
		WRITE_ONCE(parent.memcg->swap.high, c.parent_high);
		WRITE_ONCE(child.memcg->swap.max, c.child_max);
		page_counter_charge(&child.memcg->swap, c.charged);
		folio_lock(folio);
		if (get_nr_swap_pages() * 2 >= total_swap_pages)
			KTEST_EXPECT_EQ(t, mem_cgroup_swap_full(folio), c.full);
		folio_unlock(folio);
		KTEST_EXPECT_EQ(t, mem_cgroup_get_nr_swap_pages(child.memcg), min(get_nr_swap_pages(), c.headroom));
		page_counter_uncharge(&child.memcg->swap, c.charged);
	}
	folio_put(folio);

	/* An uncharged folio is full only when the whole system's swap is. */
	folio = folio_alloc(GFP_KERNEL, 0);
	KTEST_ASSERT(t, folio != nullptr);
	folio_lock(folio);
	KTEST_EXPECT_EQ(t, mem_cgroup_swap_full(folio), get_nr_swap_pages() * 2 < total_swap_pages);
	folio_unlock(folio);
	folio_put(folio);
}

static long sock_stat(struct mem_cgroup *memcg)
{
	cgroup_rstat_flush(memcg->css.cgroup);
	return (long)memcg_page_state(memcg, MEMCG_SOCK);
}

KTEST(memcontrol, socket_charges_stop_at_max_unless_forced_and_return_through_the_stock)
{
	Group g;

	KTEST_ASSERT(t, g.make("ktest_memcg_skmem"));
	WRITE_ONCE(g.memcg->memory.max, 8UL);
	const long stat = sock_stat(g.memcg);

	KTEST_EXPECT(t, mem_cgroup_charge_skmem(g.memcg, 8, GFP_NOWAIT));
	KTEST_EXPECT(t, !mem_cgroup_charge_skmem(g.memcg, 1, GFP_NOWAIT));
	KTEST_EXPECT_EQ(t, g.usage(), 8UL);
	KTEST_EXPECT_EQ(t, sock_stat(g.memcg), stat + 8);
	/* A charge the caller cannot take back goes over the limit. */
	KTEST_EXPECT(t, mem_cgroup_charge_skmem(g.memcg, 2, GFP_NOWAIT | __GFP_NOFAIL));
	KTEST_EXPECT_EQ(t, g.usage(), 10UL);
	KTEST_EXPECT_EQ(t, sock_stat(g.memcg), stat + 10);

	/* Given back, the pages wait in this processor's stock. */
	preempt_disable();
	mem_cgroup_uncharge_skmem(g.memcg, 10);
	KTEST_EXPECT_EQ(t, g.usage(), 10UL);
	preempt_enable();
	KTEST_EXPECT_EQ(t, sock_stat(g.memcg), stat);
	KTEST_EXPECT(t, drained_to(g, 0));

	/* The root is never refused and still counts its socket pages. */
	const unsigned long root_usage = page_counter_read(&root_mem_cgroup->memory);
	const long root_stat = sock_stat(root_mem_cgroup);
	KTEST_EXPECT(t, mem_cgroup_charge_skmem(root_mem_cgroup, 5, GFP_NOWAIT));
	KTEST_EXPECT_GE(t, sock_stat(root_mem_cgroup), root_stat + 5);
	mem_cgroup_uncharge_skmem(root_mem_cgroup, 5);
	drain_all_stock(root_mem_cgroup);
	/* Its counter was never charged, so nothing is taken off it. */
	KTEST_EXPECT_GE(t, page_counter_read(&root_mem_cgroup->memory) + 64, root_usage);
}

struct SockCall {
	struct ktest *t;
	Group *g;
};

static bool attach(struct cgroup *cgrp)
{
	mutex_lock(&cgroup_mutex);
	cgroup_attach_lock(true);
	const int ret = cgroup_attach_task(cgrp, current, false);
	cgroup_attach_unlock(true);
	mutex_unlock(&cgroup_mutex);
	return !ret;
}

/* On a thread that joined the group: its sockets are bound to the group,
 * datagrams queued to one charge the group, and the charge leaves with
 * the socket. */
static void sockets_of_a_group(struct mm_struct *mm, void *arg)
{
	struct SockCall *c = (struct SockCall *)arg;
	struct ktest *t = c->t;
	struct mem_cgroup *memcg = c->g->memcg;
	struct socket *sock;

	KTEST_ASSERT(t, attach(c->g->cgrp));
	KTEST_ASSERT(t, mem_cgroup_sockets_enabled());

	/* Made by an interrupt handler that borrowed this task, a socket
	 * takes no group. */
	struct sock *bare = (struct sock *)kzalloc(sizeof(*bare), GFP_KERNEL);
	KTEST_ASSERT(t, bare != nullptr);
	local_irq_disable();
	__preempt_count_add(HARDIRQ_OFFSET);
	mem_cgroup_sk_alloc(bare);
	__preempt_count_sub(HARDIRQ_OFFSET);
	local_irq_enable();
	KTEST_EXPECT(t, bare->sk_memcg == nullptr);
	mem_cgroup_sk_alloc(bare);
	KTEST_EXPECT(t, bare->sk_memcg == memcg);
	mem_cgroup_sk_free(bare);
	kfree(bare);

	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock), 0);
	struct sock *sk = sock->sk;
	KTEST_EXPECT(t, sk->sk_memcg == memcg);
	WRITE_ONCE(sk->sk_rcvbuf, 1 << 20);
	const long stat = sock_stat(memcg);
	const unsigned long usage = c->g->usage();

	for (int i = 0; i < 16; i++) {
		struct sk_buff *skb = alloc_skb(8192, GFP_KERNEL);

		KTEST_ASSERT(t, skb != nullptr);
		memset(skb_put(skb, 8192), 0x5a, 8192);
		local_bh_disable();
		const int err = __udp_enqueue_schedule_skb(sk, skb);
		local_bh_enable();
		KTEST_EXPECT_EQ(t, err, 0);
		if (err)
			kfree_skb(skb);
	}
	/* 16 datagrams of 8 KiB: at least 32 pages, whatever their overhead. */
	const long charged = sock_stat(memcg) - stat;
	KTEST_EXPECT_GE(t, charged, 32L);
	KTEST_EXPECT_GE(t, c->g->usage(), usage + 32);
	sock_release(sock);
	rcu_barrier();
	KTEST_EXPECT_EQ(t, sock_stat(memcg), stat);
	KTEST_EXPECT(t, attach(&cgrp_dfl_root.cgrp));
}

KTEST(memcontrol, sockets_are_bound_to_the_creating_task_group_and_charge_it)
{
	Group g;
	struct SockCall c = {t, &g};

	KTEST_ASSERT(t, g.make("ktest_memcg_sock"));
	WRITE_ONCE(g.memcg->memory.max, 4096UL);
	KTEST_ASSERT(t, ktest_run_on_fresh_mm_to_the_end(sockets_of_a_group, &c));
	/* A socket of a task in the root group takes no group. */
	struct socket *sock;
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock), 0);
	KTEST_EXPECT(t, sock->sk->sk_memcg == nullptr);
	sock_release(sock);
}

KTEST(memcontrol, pressure_levels_follow_the_share_reclaim_failed_to_free)
{
	struct level_case {
		unsigned long scanned, reclaimed;
		int level;
	};
	static const level_case cases[] = {
		{512, 512, 0}, {512, 600, 0}, {512, 0, 2}, {512, 100, 1}, {512, 20, 2}, {512, 110, 1},
		{512, 250, 0}, {1, 0, 2},
		/* Either side of 60% and of 95%. */
		{512, 200, 1}, {512, 205, 0}, {512, 25, 2}, {512, 27, 1},
	};
	for (const level_case &c : cases) {
		pr_info("memcontrol: level of %lu scanned, %lu reclaimed\n", c.scanned, c.reclaimed);
		KTEST_EXPECT_EQ(t, vmpressure_calc_level(c.scanned, c.reclaimed), c.level);
	}
}

KTEST(memcontrol, a_struggling_window_puts_the_group_and_its_children_under_socket_pressure)
{
	Group parent, child, sibling;

	KTEST_ASSERT(t, parent.make("ktest_memcg_vmp"));
	KTEST_ASSERT(t, child.make("ktest_memcg_vmpc", &parent));
	KTEST_ASSERT(t, sibling.make("ktest_memcg_vmps", &parent));
	KTEST_EXPECT(t, !mem_cgroup_under_socket_pressure(child.memcg));

	/* Allocations user space cannot relieve never count. */
	vmpressure(GFP_ATOMIC, child.memcg, false, 4096, 0);
	KTEST_EXPECT(t, !mem_cgroup_under_socket_pressure(child.memcg));
	/* Nor a window that is not full, nor one that reclaimed enough. */
	vmpressure(GFP_KERNEL, child.memcg, false, 511, 0);
	KTEST_EXPECT(t, !mem_cgroup_under_socket_pressure(child.memcg));
	vmpressure(GFP_KERNEL, child.memcg, false, 1, 512);
	KTEST_EXPECT(t, !mem_cgroup_under_socket_pressure(child.memcg));
	/* The window starts anew: 512 scanned, 100 reclaimed is medium. */
	vmpressure(GFP_KERNEL, child.memcg, false, 512, 100);
	KTEST_EXPECT(t, mem_cgroup_under_socket_pressure(child.memcg));
	KTEST_EXPECT(t, !mem_cgroup_under_socket_pressure(parent.memcg));
	KTEST_EXPECT(t, !mem_cgroup_under_socket_pressure(sibling.memcg));
	const unsigned long until = READ_ONCE(child.memcg->socket_pressure);
	KTEST_EXPECT(t, time_after(until, jiffies));
	KTEST_EXPECT(t, !time_after(until, jiffies + HZ));

	/* A parent's pressure covers its children's sockets. */
	vmpressure(GFP_KERNEL, parent.memcg, false, 512, 0);
	KTEST_EXPECT(t, mem_cgroup_under_socket_pressure(sibling.memcg));
}

/* An eventfd counter for a listener: its context, and what its file reads. */
struct Counter {
	int fd = -1;
	struct file *file = nullptr;
	struct eventfd_ctx *ctx = nullptr;

	bool make()
	{
		fd = do_eventfd(0, EFD_NONBLOCK);
		if (fd < 0)
			return false;
		file = fget((unsigned int)fd);
		ctx = file ? eventfd_ctx_fileget(file) : nullptr;
		return ctx && !IS_ERR(ctx);
	}
	/* What was signalled since the last read. */
	u64 take()
	{
		u64 v = 0;
		loff_t pos = 0;

		return kernel_read(file, &v, sizeof(v), &pos) == sizeof(v) ? v : 0;
	}
	~Counter()
	{
		if (ctx && !IS_ERR(ctx))
			eventfd_ctx_put(ctx);
		if (file)
			fput(file);
		if (fd >= 0)
			close_fd((unsigned int)fd);
	}
};

KTEST(memcontrol, pressure_listeners_hear_their_subtree_by_level_and_mode)
{
	Group parent, child;
	Counter in_child, plain, passing, local, critical;

	KTEST_ASSERT(t, parent.make("ktest_memcg_vmpl"));
	KTEST_ASSERT(t, child.make("ktest_memcg_vmplc", &parent));
	KTEST_ASSERT(t, in_child.make() && plain.make() && passing.make() && local.make() && critical.make());

	struct reg_case {
		const char *args;
		int ret;
	};
	static const reg_case regs[] = {
		{"severe", -EINVAL}, {"low,global", -EINVAL}, {"", -EINVAL}, {"medium,local,x", -EINVAL},
	};
	for (const reg_case &r : regs)
		KTEST_EXPECT_EQ(t, vmpressure_register_event(parent.memcg, plain.ctx, r.args), r.ret);

	KTEST_ASSERT_EQ(t, vmpressure_register_event(child.memcg, in_child.ctx, "low"), 0);
	KTEST_ASSERT_EQ(t, vmpressure_register_event(parent.memcg, plain.ctx, "medium"), 0);
	KTEST_ASSERT_EQ(t, vmpressure_register_event(parent.memcg, passing.ctx, "medium,hierarchy"), 0);
	KTEST_ASSERT_EQ(t, vmpressure_register_event(parent.memcg, local.ctx, "low,local"), 0);
	KTEST_ASSERT_EQ(t, vmpressure_register_event(parent.memcg, critical.ctx, "critical,local"), 0);

	/* A medium window of the child's subtree: the child's listener hears
	 * it, so the parent's default one does not; the pass-through one does;
	 * the local ones hear only windows of their own group. */
	vmpressure(GFP_KERNEL, child.memcg, true, 512, 100);
	flush_work(&child.memcg->vmpressure.work);
	KTEST_EXPECT_EQ(t, in_child.take(), 1ULL);
	KTEST_EXPECT_EQ(t, plain.take(), 0ULL);
	KTEST_EXPECT_EQ(t, passing.take(), 1ULL);
	KTEST_EXPECT_EQ(t, local.take(), 0ULL);
	KTEST_EXPECT_EQ(t, critical.take(), 0ULL);

	/* A critical window of the parent's own subtree, by scanning priority. */
	vmpressure_prio(GFP_KERNEL, parent.memcg, 3);
	flush_work(&parent.memcg->vmpressure.work);
	KTEST_EXPECT_EQ(t, in_child.take(), 0ULL);
	KTEST_EXPECT_EQ(t, plain.take(), 1ULL);
	KTEST_EXPECT_EQ(t, passing.take(), 1ULL);
	KTEST_EXPECT_EQ(t, local.take(), 1ULL);
	KTEST_EXPECT_EQ(t, critical.take(), 1ULL);
	/* A higher priority number is no pressure. */
	vmpressure_prio(GFP_KERNEL, parent.memcg, 4);
	flush_work(&parent.memcg->vmpressure.work);
	KTEST_EXPECT_EQ(t, plain.take(), 0ULL);

	/* Without the child's listener the parent's default one hears it. */
	vmpressure_unregister_event(child.memcg, in_child.ctx);
	vmpressure(GFP_KERNEL, child.memcg, true, 512, 100);
	flush_work(&child.memcg->vmpressure.work);
	KTEST_EXPECT_EQ(t, in_child.take(), 0ULL);
	KTEST_EXPECT_EQ(t, plain.take(), 1ULL);

	vmpressure_unregister_event(parent.memcg, plain.ctx);
	vmpressure_unregister_event(parent.memcg, passing.ctx);
	vmpressure_unregister_event(parent.memcg, local.ctx);
	vmpressure_unregister_event(parent.memcg, critical.ctx);
}

static long kmem_stat(struct mem_cgroup *memcg)
{
	cgroup_rstat_flush(memcg->css.cgroup);
	return (long)memcg_page_state(memcg, MEMCG_KMEM);
}

/* This processor's byte stock emptied, its object cgroup dropped. */
static void drain_this_obj_stock(void)
{
	struct obj_cgroup *old;
	unsigned long flags;

	local_irq_save(flags);
	drain_obj_stock_locked(memcg_stock_this_cpu(), &old);
	local_irq_restore(flags);
	if (old)
		obj_cgroup_put(old);
}

static unsigned int stock_bytes(struct obj_cgroup *objcg)
{
	struct memcg_stock_pcp *stock = memcg_stock_this_cpu();

	return READ_ONCE(stock->cached_objcg) == objcg ? READ_ONCE(stock->nr_bytes) : 0;
}

KTEST(memcontrol, the_byte_stock_charges_whole_pages_and_keeps_the_rest)
{
	Group g, h;

	KTEST_ASSERT(t, g.make("ktest_memcg_kmem_g"));
	KTEST_ASSERT(t, h.make("ktest_memcg_kmem_h"));
	/* Below one charge batch, so the usage counts pages one by one. */
	WRITE_ONCE(g.memcg->memory.max, 32UL);
	WRITE_ONCE(h.memcg->memory.max, 32UL);
	struct obj_cgroup *og = rcu_dereference_protected(g.memcg->objcg, true);
	struct obj_cgroup *oh = rcu_dereference_protected(h.memcg->objcg, true);
	KTEST_ASSERT(t, og && oh);
	const long kmem = kmem_stat(g.memcg);

	/* One processor throughout: the stock is that processor's. */
	preempt_disable();
	drain_this_obj_stock();
	const unsigned long usage = g.usage();
	KTEST_EXPECT_EQ(t, obj_cgroup_charge(og, GFP_NOWAIT, 100), 0);
	KTEST_EXPECT_EQ(t, g.usage(), usage + 1);
	KTEST_EXPECT_EQ(t, stock_bytes(og), 3996U);
	for (int i = 0; i < 39; i++)
		KTEST_EXPECT_EQ(t, obj_cgroup_charge(og, GFP_NOWAIT, 100), 0);
	KTEST_EXPECT_EQ(t, g.usage(), usage + 1);
	KTEST_EXPECT_EQ(t, stock_bytes(og), 96U);
	KTEST_EXPECT_EQ(t, obj_cgroup_charge(og, GFP_NOWAIT, 100), 0);
	KTEST_EXPECT_EQ(t, g.usage(), usage + 2);
	KTEST_EXPECT_EQ(t, stock_bytes(og), 4092U);
	/* All 41 freed: two whole pages go back, nothing stays. */
	obj_cgroup_uncharge(og, 4100);
	KTEST_EXPECT_EQ(t, stock_bytes(og), 0U);

	/* 5,000 bytes freed into a stock of 3,996: two pages, 804 kept. */
	KTEST_EXPECT_EQ(t, obj_cgroup_charge(og, GFP_NOWAIT, 100), 0);
	KTEST_EXPECT_EQ(t, stock_bytes(og), 3996U);
	obj_cgroup_uncharge(og, 5000);
	KTEST_EXPECT_EQ(t, stock_bytes(og), 804U);
	/* The books balance again: 4,900 more were in use. */
	KTEST_EXPECT_EQ(t, obj_cgroup_charge(og, GFP_NOWAIT, 4900), 0);
	KTEST_EXPECT_EQ(t, stock_bytes(og), 4096U);

	/* Switching to another object cgroup leaves the sub-page rest with
	 * the first, and a switch back takes it up again. */
	drain_this_obj_stock();
	KTEST_EXPECT_EQ(t, atomic_read(&og->nr_charged_bytes), 0);
	KTEST_EXPECT_EQ(t, obj_cgroup_charge(og, GFP_NOWAIT, 100), 0);
	KTEST_EXPECT_EQ(t, obj_cgroup_charge(oh, GFP_NOWAIT, 100), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&og->nr_charged_bytes), 3996);
	KTEST_EXPECT_EQ(t, stock_bytes(oh), 3996U);
	obj_cgroup_uncharge(og, 100);
	KTEST_EXPECT_EQ(t, atomic_read(&og->nr_charged_bytes), 0);
	KTEST_EXPECT_EQ(t, stock_bytes(og), 4096U);
	obj_cgroup_uncharge(oh, 100);
	drain_this_obj_stock();
	preempt_enable();
	KTEST_EXPECT_EQ(t, atomic_read(&og->nr_charged_bytes), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&oh->nr_charged_bytes), 0);
	KTEST_EXPECT_EQ(t, kmem_stat(g.memcg), kmem);
	KTEST_EXPECT_EQ(t, kmem_stat(h.memcg), 0L);
	KTEST_EXPECT(t, drained_to(g, 0) && drained_to(h, 0));
}

/* A kernel page charged while the group is lent to this thread. */
static struct page *kernel_page_of(struct mem_cgroup *memcg, gfp_t gfp)
{
	struct mem_cgroup *old = set_active_memcg(memcg);
	struct page *page = alloc_pages(gfp, 0);

	set_active_memcg(old);
	return page;
}

KTEST(memcontrol, accounted_kernel_pages_charge_the_group_and_follow_it_up_when_it_goes)
{
	Group parent, child;

	KTEST_ASSERT(t, parent.make("ktest_memcg_kpage"));
	KTEST_ASSERT(t, child.make("ktest_memcg_kpagec", &parent));
	/* The child's own records are charged to the parent. */
	const unsigned long records = parent.usage();
	WRITE_ONCE(parent.memcg->memory.max, 32UL);
	struct obj_cgroup *oc = rcu_dereference_protected(child.memcg->objcg, true);
	KTEST_ASSERT(t, oc != nullptr);

	/* Without __GFP_ACCOUNT nothing is charged. */
	struct page *plain = kernel_page_of(child.memcg, GFP_KERNEL);
	KTEST_ASSERT(t, plain != nullptr);
	KTEST_EXPECT_EQ(t, plain->memcg_data, 0UL);
	__free_pages(plain, 0);

	struct page *page = kernel_page_of(child.memcg, GFP_KERNEL_ACCOUNT);
	KTEST_ASSERT(t, page != nullptr);
	KTEST_EXPECT_EQ(t, page->memcg_data, (unsigned long)oc | MEMCG_DATA_KMEM);
	KTEST_EXPECT_EQ(t, child.usage(), 1UL);
	KTEST_EXPECT_EQ(t, kmem_stat(child.memcg), 1L);

	/* At the limit an accounted page that may not wait is refused. */
	WRITE_ONCE(child.memcg->memory.max, 1UL);
	KTEST_EXPECT(t, kernel_page_of(child.memcg, GFP_NOWAIT | __GFP_ACCOUNT) == nullptr);
	WRITE_ONCE(child.memcg->memory.max, PAGE_COUNTER_MAX);

	/* The page outlives its group: its charge moves to the parent, which
	 * is the one uncharged when it is freed. */
	KTEST_ASSERT(t, child.remove());
	rcu_read_lock();
	KTEST_EXPECT(t, obj_cgroup_memcg(oc) == parent.memcg);
	rcu_read_unlock();
	/* The child's records go once its last reference does. */
	KTEST_EXPECT(t, drained_within(parent, 1, 1 + records));
	__free_pages(page, 0);
	KTEST_EXPECT(t, drained_to(parent, 0));
	KTEST_EXPECT_EQ(t, kmem_stat(parent.memcg), 0L);
}

/* Kernel stacks: a task forked for a group has its stack's pages charged
 * there and counted in kernel_stack until the stack is freed. */
static long stack_kb_stat(struct mem_cgroup *memcg)
{
	cgroup_rstat_flush(memcg->css.cgroup);
	return (long)memcg_page_state(memcg, NR_KERNEL_STACK_KB);
}

struct StackCall {
	struct ktest *t;
	Group *g;
	struct completion forked, release;
};

static int stack_child(void *arg)
{
	struct StackCall *c = (struct StackCall *)arg;

	complete(&c->forked);
	wait_for_completion(&c->release);
	return 0;
}

static void fork_in_group(struct mm_struct *mm, void *arg)
{
	struct StackCall *c = (struct StackCall *)arg;
	struct ktest *t = c->t;

	/* A kernel thread charges only a group lent to it. */
	const long kmem = kmem_stat(c->g->memcg);
	const unsigned long usage = c->g->usage();
	struct mem_cgroup *old = set_active_memcg(c->g->memcg);
	pid_t pid = kernel_thread(stack_child, c, "ktest_stack", SIGCHLD);

	set_active_memcg(old);
	KTEST_ASSERT(t, pid > 0);
	wait_for_completion(&c->forked);
	KTEST_EXPECT_EQ(t, stack_kb_stat(c->g->memcg), (long)(THREAD_SIZE / 1024));
	KTEST_EXPECT_GE(t, kmem_stat(c->g->memcg), kmem + (long)(THREAD_SIZE / PAGE_SIZE));
	KTEST_EXPECT_GE(t, c->g->usage(), usage + THREAD_SIZE / PAGE_SIZE);
	complete(&c->release);
	/* The child is reaped on its own (its parent ignores SIGCHLD); the
	 * stack goes with its last switch away, after a grace period. */
	bool gone = false;

	for (int i = 0; i < 500 && !gone; i++) {
		rcu_barrier();
		gone = stack_kb_stat(c->g->memcg) == 0;
		if (!gone)
			schedule_timeout_uninterruptible(1);
	}
	KTEST_EXPECT(t, gone);
	KTEST_EXPECT(t, drained_to(*c->g, usage));
}

KTEST(memcontrol, a_task_forked_for_a_group_charges_its_kernel_stack_there)
{
	Group g;
	struct StackCall c = {t, &g, {}, {}};

	init_completion(&c.forked);
	init_completion(&c.release);
	KTEST_ASSERT(t, g.make("ktest_memcg_stack"));
	KTEST_ASSERT(t, ktest_run_on_fresh_mm_to_the_end(fork_in_group, &c));
	KTEST_EXPECT_EQ(t, stack_kb_stat(g.memcg), 0L);
}

/* Slab objects. The cache's objects and their vector entries are what a
 * group is charged for. */
static long slab_stat(struct mem_cgroup *memcg)
{
	cgroup_rstat_flush(memcg->css.cgroup);
	return (long)memcg_page_state(memcg, NR_SLAB_UNRECLAIMABLE_B);
}

/* An object allocated while the group is lent to this thread. */
static void *object_of(struct mem_cgroup *memcg, struct kmem_cache *s, gfp_t gfp)
{
	struct mem_cgroup *old = set_active_memcg(memcg);
	void *p = s ? kmem_cache_alloc(s, gfp) : kmalloc(100, gfp);

	set_active_memcg(old);
	return p;
}

static struct mem_cgroup *group_of_object(void *p)
{
	rcu_read_lock();
	struct mem_cgroup *memcg = mem_cgroup_from_slab_obj(p);
	rcu_read_unlock();
	return memcg;
}

/* A cache of its own for a test, destroyed with it. */
struct Cache {
	struct kmem_cache *s;

	Cache(const char *name, slab_flags_t flags) : s(kmem_cache_create(name, 200, 0, flags | SLAB_NO_MERGE, nullptr)) {}
	~Cache()
	{
		if (s)
			kmem_cache_destroy(s);
	}
	long full_size() const { return (long)(s->size + sizeof(struct slabobj_ext)); }
};

KTEST(memcontrol, accounted_slab_objects_charge_their_full_size_and_give_it_back)
{
	Group g;
	Cache accounted("ktest_memcg_acct", SLAB_ACCOUNT), plain("ktest_memcg_plain", 0);

	KTEST_ASSERT(t, accounted.s && plain.s);
	KTEST_ASSERT(t, g.make("ktest_memcg_slab"));
	/* Below one charge batch, so the usage counts pages one by one. */
	WRITE_ONCE(g.memcg->memory.max, 32UL);
	struct obj_cgroup *og = rcu_dereference_protected(g.memcg->objcg, true);
	KTEST_ASSERT(t, og != nullptr);
	const long slab = slab_stat(g.memcg), kmem = kmem_stat(g.memcg);
	const long full = accounted.full_size();
	constexpr int n = 50;
	void *objs[n] = {};

	/* One processor throughout: the stocks are that processor's. */
	preempt_disable();
	drain_this_obj_stock();
	const unsigned long usage = g.usage();
	const int pre_charged = atomic_read(&og->nr_charged_bytes);
	/* At the limit with nothing in stock, an object that may not wait is
	 * refused and nothing stays charged. */
	WRITE_ONCE(g.memcg->memory.max, usage);
	void *refused = object_of(g.memcg, accounted.s, GFP_NOWAIT);
	WRITE_ONCE(g.memcg->memory.max, 32UL);
	KTEST_EXPECT(t, refused == nullptr);
	KTEST_EXPECT_EQ(t, g.usage(), usage);
	for (auto &p : objs)
		p = object_of(g.memcg, accounted.s, GFP_NOWAIT);
	const unsigned long charged = g.usage() - usage;
	/* Every charged byte is in an object or still in the stock. */
	KTEST_EXPECT_EQ(t, (long)(charged * PAGE_SIZE) + pre_charged, n * full + (long)stock_bytes(og));
	int in_group = 0;
	for (auto p : objs)
		in_group += p && group_of_object(p) == g.memcg;
	KTEST_EXPECT_EQ(t, in_group, n);
	drain_this_obj_stock();
	preempt_enable();
	const long kmem_charged = kmem_stat(g.memcg) - kmem;
	KTEST_EXPECT_EQ(t, kmem_charged * (long)PAGE_SIZE - atomic_read(&og->nr_charged_bytes), n * full - pre_charged);
	KTEST_EXPECT_EQ(t, slab_stat(g.memcg), slab + n * full);

	/* A cache that does not account charges only what asks for it, on a
	 * vector made on demand; kmalloc asked to account does too. */
	void *unaccounted = object_of(g.memcg, plain.s, GFP_KERNEL);
	void *asked = object_of(g.memcg, plain.s, GFP_KERNEL | __GFP_ACCOUNT);
	void *small = object_of(g.memcg, nullptr, GFP_KERNEL_ACCOUNT);
	void *small_plain = object_of(g.memcg, nullptr, GFP_KERNEL);
	KTEST_EXPECT(t, unaccounted && asked && small && small_plain);
	KTEST_EXPECT(t, group_of_object(unaccounted) == nullptr);
	KTEST_EXPECT(t, group_of_object(asked) == g.memcg);
	KTEST_EXPECT(t, group_of_object(small) == g.memcg);
	KTEST_EXPECT(t, group_of_object(small_plain) == nullptr);
	kmem_cache_free(plain.s, unaccounted);
	kmem_cache_free(plain.s, asked);
	kfree(small);
	kfree(small_plain);

	for (auto p : objs)
		kmem_cache_free(accounted.s, p);
	KTEST_EXPECT(t, drained_to(g, usage));
	KTEST_EXPECT_EQ(t, slab_stat(g.memcg), slab);
	KTEST_EXPECT_EQ(t, kmem_stat(g.memcg), kmem);
	KTEST_EXPECT_EQ(t, atomic_read(&og->nr_charged_bytes), pre_charged);
}

KTEST(memcontrol, a_slab_object_outliving_its_group_uncharges_the_parent)
{
	Group parent, child;
	Cache accounted("ktest_memcg_acct2", SLAB_ACCOUNT);

	KTEST_ASSERT(t, accounted.s);
	KTEST_ASSERT(t, parent.make("ktest_memcg_slabp"));
	KTEST_ASSERT(t, child.make("ktest_memcg_slabc", &parent));
	WRITE_ONCE(parent.memcg->memory.max, 32UL);
	void *p = object_of(child.memcg, accounted.s, GFP_KERNEL);
	KTEST_ASSERT(t, p != nullptr);
	KTEST_EXPECT(t, group_of_object(p) == child.memcg);
	KTEST_EXPECT_GE(t, parent.usage(), 1UL);

	KTEST_ASSERT(t, child.remove());
	KTEST_EXPECT(t, group_of_object(p) == parent.memcg);
	/* Allocated now in the removed group's place, it charges the parent. */
	void *q = object_of(parent.memcg, accounted.s, GFP_KERNEL);
	KTEST_EXPECT(t, q && group_of_object(q) == parent.memcg);
	kmem_cache_free(accounted.s, q);
	kmem_cache_free(accounted.s, p);
	KTEST_EXPECT(t, drained_to(parent, 0));
	KTEST_EXPECT_EQ(t, slab_stat(parent.memcg), 0L);
	KTEST_EXPECT_EQ(t, kmem_stat(parent.memcg), 0L);
}

static long percpu_stat(struct mem_cgroup *memcg)
{
	cgroup_rstat_flush(memcg->css.cgroup);
	return (long)memcg_page_state(memcg, MEMCG_PERCPU_B);
}

/* A per-CPU area asked for by a task that borrowed the group. */
static void __percpu *percpu_of(struct mem_cgroup *memcg, size_t size, gfp_t gfp)
{
	struct mem_cgroup *old = set_active_memcg(memcg);
	void __percpu *p = __alloc_percpu_gfp(size, 8, gfp);

	set_active_memcg(old);
	return p;
}

/* The group an area's owner record names, or none. */
static struct mem_cgroup *group_of_area(void __percpu *p)
{
	void *addr = __pcpu_ptr_to_addr(p);
	struct pcpu_chunk *chunk = pcpu_chunk_addr_search(addr);
	struct obj_cgroup *objcg;

	if (!chunk || !chunk->obj_exts)
		return nullptr;
	objcg = chunk->obj_exts[((char *)addr - (char *)chunk->base_addr) >> PCPU_MIN_ALLOC_SHIFT].cgroup;
	return objcg ? obj_cgroup_memcg(objcg) : nullptr;
}

KTEST(memcontrol, accounted_per_cpu_areas_charge_their_full_size_and_follow_the_group_up)
{
	Group parent, g;

	KTEST_ASSERT(t, parent.make("ktest_memcg_pcpup"));
	KTEST_ASSERT(t, g.make("ktest_memcg_pcpu", &parent));
	/* Below one charge batch, so the usage counts pages one by one. */
	WRITE_ONCE(g.memcg->memory.max, 256UL);
	/* A copy for every possible processor and an owner record a granule:
	 * whole pages for a 4 KiB area. */
	const long full = (long)pcpu_obj_full_size(4096);
	KTEST_EXPECT_EQ(t, full, 4096L * (long)num_possible_cpus() + 4096 / 4 * 8);
	const unsigned long pages = (unsigned long)full / PAGE_SIZE;
	KTEST_ASSERT(t, drained_to(g, 0));

	void __percpu *plain = percpu_of(g.memcg, 4096, GFP_KERNEL);
	void __percpu *a = percpu_of(g.memcg, 4096, GFP_KERNEL_ACCOUNT);
	void __percpu *b = percpu_of(g.memcg, 4096, GFP_KERNEL_ACCOUNT);
	KTEST_ASSERT(t, plain && a && b);
	KTEST_EXPECT(t, group_of_area(plain) == nullptr);
	KTEST_EXPECT(t, group_of_area(a) == g.memcg);
	KTEST_EXPECT(t, group_of_area(b) == g.memcg);
	KTEST_EXPECT_EQ(t, percpu_stat(g.memcg), 2 * full);
	KTEST_EXPECT(t, drained_to(g, 2 * pages));

	/* At the limit an area is refused at once, with nothing charged and
	 * no warning. */
	WRITE_ONCE(g.memcg->memory.max, 2 * pages);
	void __percpu *refused = percpu_of(g.memcg, 32768, GFP_NOWAIT | __GFP_ACCOUNT);
	WRITE_ONCE(g.memcg->memory.max, 256UL);
	KTEST_EXPECT(t, refused == nullptr);
	KTEST_EXPECT(t, drained_to(g, 2 * pages));
	KTEST_EXPECT_EQ(t, percpu_stat(g.memcg), 2 * full);

	free_percpu(a);
	KTEST_EXPECT_EQ(t, percpu_stat(g.memcg), full);
	KTEST_EXPECT(t, drained_to(g, pages));
	/* An area outliving its group is the parent's. */
	KTEST_ASSERT(t, g.remove());
	KTEST_EXPECT(t, group_of_area(b) == parent.memcg);
	free_percpu(b);
	free_percpu(plain);
}

KTEST(memcontrol, slab_statistics_wait_in_the_stock_until_past_a_page)
{
	Group g;

	KTEST_ASSERT(t, g.make("ktest_memcg_slabstat"));
	struct obj_cgroup *og = rcu_dereference_protected(g.memcg->objcg, true);
	KTEST_ASSERT(t, og != nullptr);
	const long slab = slab_stat(g.memcg);
	struct pglist_data *pgdat = NODE_DATA(numa_node_id());

	preempt_disable();
	drain_this_obj_stock();
	struct memcg_stock_pcp *stock = memcg_stock_this_cpu();
	/* A change of a page or more waits once. */
	mod_objcg_state(og, pgdat, NR_SLAB_UNRECLAIMABLE_B, (int)PAGE_SIZE);
	const int held = stock->nr_slab_unreclaimable_b;
	/* One byte more and the total goes out. */
	mod_objcg_state(og, pgdat, NR_SLAB_UNRECLAIMABLE_B, 1);
	const int after_push = stock->nr_slab_unreclaimable_b;
	mod_objcg_state(og, pgdat, NR_SLAB_UNRECLAIMABLE_B, 100);
	const int small = stock->nr_slab_unreclaimable_b;
	preempt_enable();
	KTEST_EXPECT_EQ(t, held, (int)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, after_push, 0);
	KTEST_EXPECT_EQ(t, small, 100);
	/* Draining the stock pushes the rest: nothing was lost. */
	preempt_disable();
	drain_this_obj_stock();
	preempt_enable();
	KTEST_EXPECT_EQ(t, slab_stat(g.memcg), slab + (long)PAGE_SIZE + 101);
	preempt_disable();
	mod_objcg_state(og, pgdat, NR_SLAB_UNRECLAIMABLE_B, -(int)PAGE_SIZE - 101);
	drain_this_obj_stock();
	preempt_enable();
	KTEST_EXPECT_EQ(t, slab_stat(g.memcg), slab);
}

/* Write-back. A context that writes for a group; only the fields the
 * group's side reads are filled. */
struct GroupWb {
	struct backing_dev_info *bdi = static_cast<struct backing_dev_info *>(kzalloc(sizeof(*bdi), GFP_KERNEL));
	struct bdi_writeback *wb = static_cast<struct bdi_writeback *>(kzalloc(sizeof(*wb), GFP_KERNEL));

	GroupWb(u64 bdi_id, struct mem_cgroup *memcg)
	{
		if (!bdi || !wb)
			return;
		bdi->id = bdi_id;
		wb->bdi = bdi;
		wb->memcg_css = memcg ? &memcg->css : nullptr;
	}
	bool ok() const { return bdi && wb; }
	~GroupWb()
	{
		kfree(wb);
		kfree(bdi);
	}
};

KTEST(memcontrol, a_group_context_has_its_domain_counts_and_the_tightest_headroom_up_the_tree)
{
	Group parent, child;
	int err;

	KTEST_ASSERT(t, parent.make("ktest_memcg_wbp"));
	KTEST_ASSERT(t, child.make("ktest_memcg_wbc", &parent));
	GroupWb root_wb(1, nullptr), own_root(1, root_mem_cgroup), wb(1, child.memcg);
	KTEST_ASSERT(t, root_wb.ok() && own_root.ok() && wb.ok());
	KTEST_EXPECT(t, mem_cgroup_wb_domain(root_wb.wb) == nullptr);
	KTEST_EXPECT(t, mem_cgroup_wb_domain(own_root.wb) == nullptr);
	KTEST_EXPECT(t, mem_cgroup_wb_domain(wb.wb) == &child.memcg->cgwb_domain);

	struct folio *folio = charged_folio(child.memcg, GFP_KERNEL, &err);
	KTEST_ASSERT(t, folio != nullptr);
	const struct {
		enum node_stat_item item;
		int nr;
	} stats[] = {{NR_FILE_DIRTY, 3}, {NR_WRITEBACK, 2}, {NR_INACTIVE_FILE, 5}, {NR_ACTIVE_FILE, 7}};
	for (auto &st : stats)
		lruvec_stat_mod_folio(folio, st.item, st.nr);
	cgroup_rstat_flush(child.memcg->css.cgroup);

	/* The charge took a batch for the stock: limits are set relative to
	 * what the group and its parent hold. The parent holds the child's
	 * charges and the child's own records, made in the parent's name. */
	const unsigned long used = child.usage();
	const unsigned long pused = page_counter_read(&parent.memcg->memory);
	KTEST_ASSERT_GE(t, pused, used);
	const unsigned long far = PAGE_COUNTER_MAX;
	const struct {
		unsigned long parent_max, child_high, child_max;
		unsigned long headroom;
	} cases[] = {
		{far, far, far, far - pused},               /* no limits anywhere */
		{pused + 100, far, far, 100},               /* the parent's limit */
		{pused + 100, used + 40, far, 40},          /* high, though max is far */
		{pused + 100, used, used + 1000, 0},        /* at high */
		{pused + 100, used - 1, far, 0},            /* above high */
		{far, far, used + 9, 9},
	};
	for (auto &c : cases) {
		unsigned long files, headroom, dirty, writeback;

		WRITE_ONCE(parent.memcg->memory.max, c.parent_max);
		WRITE_ONCE(child.memcg->memory.high, c.child_high);
		WRITE_ONCE(child.memcg->memory.max, c.child_max);
		mem_cgroup_wb_stats(wb.wb, &files, &headroom, &dirty, &writeback);
		KTEST_EXPECT_EQ(t, headroom, c.headroom);
		KTEST_EXPECT_EQ(t, dirty, 3UL);
		KTEST_EXPECT_EQ(t, writeback, 2UL);
		KTEST_EXPECT_EQ(t, files, 12UL);
	}
	WRITE_ONCE(parent.memcg->memory.max, far);
	WRITE_ONCE(child.memcg->memory.high, far);
	WRITE_ONCE(child.memcg->memory.max, far);
	for (auto &st : stats)
		lruvec_stat_mod_folio(folio, st.item, -st.nr);
	folio_put(folio);
}

static void frn_hold(struct memcg_cgwb_frn *frn, bool busy) { atomic_set(&frn->done.cnt, busy ? 2 : 1); }

KTEST(memcontrol, foreign_dirtying_fills_four_slots_and_replaces_the_oldest_idle_one)
{
	Group g;
	int err;

	KTEST_ASSERT(t, g.make("ktest_memcg_frn"));
	struct folio *folio = charged_folio(g.memcg, GFP_KERNEL, &err);
	KTEST_ASSERT(t, folio != nullptr);
	struct memcg_cgwb_frn *frn = g.memcg->cgwb_frn;
	GroupWb own(100, g.memcg), devs[6] = {{101, nullptr}, {102, nullptr}, {103, nullptr},
					     {104, nullptr}, {105, nullptr}, {106, nullptr}};
	unsigned short root_id = mem_cgroup_id(root_mem_cgroup);
	KTEST_ASSERT(t, own.ok());
	for (auto &d : devs)
		KTEST_ASSERT(t, d.ok());

	/* The group's own context is not foreign. */
	mem_cgroup_track_foreign_dirty(folio, own.wb);
	for (int i = 0; i < MEMCG_CGWB_FRN_CNT; i++)
		KTEST_EXPECT_EQ(t, frn[i].bdi_id, 0ULL);

	for (int i = 0; i < 4; i++)
		mem_cgroup_track_foreign_dirty(folio, devs[i].wb);
	for (int i = 0; i < 4; i++) {
		KTEST_EXPECT_EQ(t, frn[i].bdi_id, 101ULL + (u64)i);
		KTEST_EXPECT_EQ(t, frn[i].memcg_id, (int)root_id);
		KTEST_EXPECT_NE(t, frn[i].at, 0ULL);
	}
	/* Dirtying a recorded pair again takes no slot. */
	mem_cgroup_track_foreign_dirty(folio, devs[2].wb);
	KTEST_EXPECT_EQ(t, frn[2].bdi_id, 103ULL);

	/* Slot 1 is the oldest, but slot 3, the oldest idle one, is taken. */
	u64 now = get_jiffies_64();
	const u64 ages[] = {30, 50, 20, 40};
	for (int i = 0; i < 4; i++)
		frn[i].at = now - ages[i];
	frn_hold(&frn[1], true);
	mem_cgroup_track_foreign_dirty(folio, devs[4].wb);
	KTEST_EXPECT_EQ(t, frn[3].bdi_id, 105ULL);
	KTEST_EXPECT_EQ(t, frn[1].bdi_id, 102ULL);

	/* With every slot being flushed a new device is not recorded. */
	for (int i = 0; i < 4; i++)
		frn_hold(&frn[i], true);
	mem_cgroup_track_foreign_dirty(folio, devs[5].wb);
	for (int i = 0; i < 4; i++) {
		KTEST_EXPECT_NE(t, frn[i].bdi_id, 106ULL);
		frn_hold(&frn[i], false);
	}
	folio_put(folio);
}

/* A ramfs instance with a device of its own and one hashed file whose
 * write-out is counted, as a disk file system's would be. */
static unsigned int nr_pages_written;

static int counting_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	struct folio *folio = nullptr;
	int err = 0;

	while ((folio = writeback_iter(mapping, wbc, folio, &err))) {
		__folio_start_writeback(folio, false);
		folio_unlock(folio);
		folio_end_writeback(folio);
		nr_pages_written++;
	}
	return err;
}

static struct address_space_operations counting_aops;

struct DeviceFile {
	struct vfsmount *mnt = ramfs_test_mount(nullptr);
	struct inode *inode = nullptr;

	DeviceFile()
	{
		nr_pages_written = 0;
		if (IS_ERR(mnt) || super_setup_bdi(mnt->mnt_sb))
			return;
		struct dentry *d = ramfs_test_create(mnt->mnt_root, "f");
		if (IS_ERR(d))
			return;
		counting_aops = *d->d_inode->i_mapping->a_ops;
		counting_aops.writepages = counting_writepages;
		counting_aops.dirty_folio = filemap_dirty_folio;
		d->d_inode->i_mapping->a_ops = &counting_aops;
		/* Only hashed inodes are filed on the write-back lists. */
		insert_inode_hash(d->d_inode);
		inode = d->d_inode;
	}
	~DeviceFile()
	{
		if (IS_ERR(mnt))
			return;
		if (inode) {
			filemap_write_and_wait_range(inode->i_mapping, 0, LLONG_MAX);
			write_inode_now(inode, 1);
			remove_inode_hash(inode);
		}
		kern_unmount(mnt);
	}
	struct backing_dev_info *bdi() const { return mnt->mnt_sb->s_bdi; }

	/* Dirties the page at index as a task of memcg writing it would. */
	struct folio *dirty(pgoff_t index, struct mem_cgroup *memcg)
	{
		struct mem_cgroup *old = set_active_memcg(memcg);
		struct folio *folio = __filemap_get_folio(inode->i_mapping, index,
							  FGP_LOCK_FOLIO | FGP_CREATE | FGP_FOR_WRITE, GFP_KERNEL);
		set_active_memcg(old);
		if (IS_ERR(folio))
			return nullptr;
		if (!folio_test_uptodate(folio)) {
			memset(folio_address(folio), 0x5a, folio_size(folio));
			__folio_mark_uptodate(folio);
		}
		folio_mark_dirty(folio);
		folio_unlock(folio);
		return folio;
	}
};

/* Waits, boundedly, for the flush a slot started, as freeing the group
 * does; the slot keeps its idle count afterwards. */
static bool frn_flushed(struct memcg_cgwb_frn *frn)
{
	atomic_dec(&frn->done.cnt);
	bool done = wait_event_timeout(*frn->done.waitq, !atomic_read(&frn->done.cnt), 10 * HZ) != 0;
	atomic_inc(&frn->done.cnt);
	return done;
}

KTEST(memcontrol, a_throttled_group_has_the_pages_it_dirtied_on_a_foreign_context_written_once)
{
	Group g;

	KTEST_ASSERT(t, g.make("ktest_memcg_frnflush"));
	DeviceFile file;
	KTEST_ASSERT(t, file.inode != nullptr);
	struct backing_dev_info *bdi = file.bdi();
	struct memcg_cgwb_frn *frn = g.memcg->cgwb_frn;
	GroupWb own(bdi->id, g.memcg), gone(bdi->id + 1000, nullptr);
	KTEST_ASSERT(t, own.ok() && gone.ok());

	/* The group's page is dirtied through the device's root context: the
	 * dirtying path records it. A record of a device nobody has is old
	 * enough for normal expiry to have written it. */
	struct folio *folio = file.dirty(0, g.memcg);
	KTEST_ASSERT(t, folio != nullptr);
	KTEST_ASSERT(t, folio_memcg(folio) == g.memcg);
	KTEST_ASSERT_EQ(t, frn[0].bdi_id, bdi->id);
	KTEST_EXPECT_EQ(t, frn[0].memcg_id, (int)mem_cgroup_id(root_mem_cgroup));
	KTEST_EXPECT_NE(t, frn[0].at, 0ULL);
	mem_cgroup_track_foreign_dirty(folio, gone.wb);
	KTEST_ASSERT_EQ(t, frn[1].bdi_id, bdi->id + 1000);
	frn[1].at = get_jiffies_64() - (u64)dirty_expire_interval * HZ / 100 - 1;
	const u64 old_at = frn[1].at;

	/* The flush sizes its work by what the owner has dirty. */
	cgroup_rstat_flush(root_mem_cgroup->css.cgroup);
	mem_cgroup_flush_foreign(own.wb);
	KTEST_EXPECT_EQ(t, frn[0].at, 0ULL);
	KTEST_EXPECT_EQ(t, frn[1].at, old_at);
	KTEST_ASSERT(t, frn_flushed(&frn[0]));
	KTEST_EXPECT_EQ(t, nr_pages_written, 1u);
	KTEST_EXPECT(t, !folio_test_dirty(folio) && !folio_test_writeback(folio));

	/* Not flushed again until dirtied again. */
	mem_cgroup_flush_foreign(own.wb);
	KTEST_EXPECT_EQ(t, atomic_read(&frn[0].done.cnt), 1);
	KTEST_EXPECT_EQ(t, frn[0].at, 0ULL);
	folio_lock(folio);
	folio_mark_dirty(folio);
	folio_unlock(folio);
	KTEST_EXPECT_NE(t, frn[0].at, 0ULL);
	cgroup_rstat_flush(root_mem_cgroup->css.cgroup);
	mem_cgroup_flush_foreign(own.wb);
	KTEST_ASSERT(t, frn_flushed(&frn[0]));
	KTEST_EXPECT_EQ(t, nr_pages_written, 2u);
	folio_put(folio);

	/* Unknown devices, groups and contexts are refused without queueing. */
	static struct wb_completion done;
	done = WB_COMPLETION_INIT(bdi);
	const struct {
		u64 bdi_id;
		int memcg_id;
	} refused[] = {
		{bdi->id + 1000, mem_cgroup_id(root_mem_cgroup)},
		{bdi->id, 0xfffe},
		{bdi->id, mem_cgroup_id(g.memcg)}, /* no context of its own there */
	};
	for (auto &r : refused)
		KTEST_EXPECT_EQ(t, cgroup_writeback_by_id(r.bdi_id, r.memcg_id, WB_REASON_FOREIGN_FLUSH, &done), -ENOENT);
	KTEST_EXPECT_EQ(t, atomic_read(&done.cnt), 1);
}

/* memory.stat as users read it: each folio type a task of the group makes
 * shows in its own fields, and leaves them when it goes. */
static long stat_field(struct mem_cgroup *memcg, const char *name)
{
	char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	const size_t len = strlen(name);
	long value = -1;

	if (!buf)
		return -1;
	/* Small changes wait below the flush threshold; a reader may see
	 * them late, a test must not. */
	cgroup_rstat_flush(memcg->css.cgroup);
	memory_stat_format(memcg, buf, PAGE_SIZE);
	for (char *line = buf; *line;) {
		char *end = strchr(line, '\n');

		if (!strncmp(line, name, len) && line[len] == ' ') {
			value = (long)simple_strtoull(line + len + 1, nullptr, 10);
			break;
		}
		if (!end)
			break;
		line = end + 1;
	}
	kfree(buf);
	return value;
}

/* A page cache of no file system: a mapping the core's page-cache calls
 * accept. */
struct PlainMapping {
	struct super_block sb {};
	struct inode inode {};
	struct address_space m {};
	struct address_space_operations aops {};

	PlainMapping()
	{
		inode.i_sb = &sb;
		/* Held, so that truncation never offers it to the inode cache. */
		atomic_set(&inode.i_count, 1);
		inode.i_mapping = &m;
		inode.i_blkbits = PAGE_SHIFT;
		xa_init_flags(&m.i_pages, XA_FLAGS_LOCK_IRQ);
		init_rwsem(&m.invalidate_lock);
		m.host = &inode;
		m.gfp_mask = GFP_KERNEL;
		m.a_ops = &aops;
	}
};

/* Page cache of a group, added while the group is lent to this thread. */
static bool cache_pages_of(struct mem_cgroup *memcg, PlainMapping &pm, pgoff_t nr)
{
	struct mem_cgroup *old = set_active_memcg(memcg);
	bool ok = true;

	for (pgoff_t i = 0; i < nr && ok; i++) {
		struct folio *folio = folio_alloc(GFP_KERNEL, 0);

		ok = folio && !filemap_add_folio(&pm.m, folio, i, GFP_KERNEL);
		if (folio) {
			if (ok)
				folio_unlock(folio);
			folio_put(folio);
		}
	}
	set_active_memcg(old);
	return ok;
}

/* What the rows work on, made and undone in the group's task. */
struct StatCtx {
	struct ktest *t;
	Group *g;
	unsigned long addr;
	PlainMapping plain;
	struct file *shm;
	struct page *kpage;
	void *obj;
};

static bool make_anon(StatCtx &c)
{
	c.addr = vm_mmap(nullptr, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	if (IS_ERR_VALUE(c.addr))
		return false;
	for (int i = 0; i < 2; i++)
		if (copy_to_user((void __user *)(c.addr + i * PAGE_SIZE), "anon", 5))
			return false;
	return true;
}
static void undo_anon(StatCtx &c) { vm_munmap(c.addr, 2 * PAGE_SIZE); }

static bool make_cache(StatCtx &c) { return cache_pages_of(c.g->memcg, c.plain, 2); }
static void undo_cache(StatCtx &c)
{
	truncate_inode_pages(&c.plain.m, 0);
}

static bool make_tmpfs(StatCtx &c)
{
	c.shm = shmem_file_setup("ktest_memcg_stat", 2 * PAGE_SIZE, 0);
	if (IS_ERR(c.shm))
		return false;
	for (pgoff_t i = 0; i < 2; i++) {
		struct folio *folio = shmem_read_folio_gfp(c.shm->f_mapping, i, GFP_KERNEL);

		if (IS_ERR(folio))
			return false;
		folio_put(folio);
	}
	return true;
}
static void undo_tmpfs(StatCtx &c)
{
	fput(c.shm);
	/* A kernel thread's last put of a file is deferred. */
	flush_delayed_fput();
}

/* Kernel threads charge kernel memory only to a group lent to them. */
static bool make_kpage(StatCtx &c)
{
	struct mem_cgroup *old = set_active_memcg(c.g->memcg);

	c.kpage = alloc_pages(GFP_KERNEL_ACCOUNT, 0);
	set_active_memcg(old);
	return c.kpage != nullptr;
}
static void undo_kpage(StatCtx &c) { __free_pages(c.kpage, 0); }

/* The slab statistics wait in this processor's stock until drained. */
static bool make_slab(StatCtx &c)
{
	struct mem_cgroup *old = set_active_memcg(c.g->memcg);

	c.obj = kmalloc(100, GFP_KERNEL_ACCOUNT);
	set_active_memcg(old);
	preempt_disable();
	drain_this_obj_stock();
	preempt_enable();
	return c.obj != nullptr;
}
static void undo_slab(StatCtx &c)
{
	kfree(c.obj);
	preempt_disable();
	drain_this_obj_stock();
	preempt_enable();
}

/* Expected change of each field in bytes; -1 leaves a field unchecked
 * (page-cache index nodes are accounted slab, for one). */
constexpr int NR_STAT_FIELDS = 5;
static const char *const stat_fields[NR_STAT_FIELDS] = {"anon", "file", "shmem", "kernel", "slab_unreclaimable"};
constexpr long P = (long)PAGE_SIZE;
/* kmalloc(100) from kmalloc-cg-128, plus its vector entry. */
constexpr long SLAB_OBJ = 128 + (long)sizeof(struct slabobj_ext);

struct StatRow {
	const char *what;
	bool (*make)(StatCtx &);
	void (*undo)(StatCtx &);
	long delta[NR_STAT_FIELDS];
};
static const StatRow stat_rows[] = {
	{"two anonymous pages", make_anon, undo_anon, {2 * P, 0, 0, -1, -1}},
	{"two page-cache pages", make_cache, undo_cache, {0, 2 * P, 0, -1, -1}},
	{"two tmpfs pages", make_tmpfs, undo_tmpfs, {0, 2 * P, 2 * P, -1, -1}},
	{"an accounted kernel page", make_kpage, undo_kpage, {0, 0, 0, P, 0}},
	{"an accounted slab object", make_slab, undo_slab, {0, 0, 0, -1, SLAB_OBJ}},
};

static void stat_rows_in_group(struct mm_struct *mm, void *arg)
{
	StatCtx &c = *(StatCtx *)arg;
	struct ktest *t = c.t;
	char why[128];
	int ret;

	ret = move_current_to(c.g->cgrp);
	KTEST_ASSERT_EQ(t, ret, 0);
	WRITE_ONCE(mm->owner, current);

	for (const StatRow &row : stat_rows) {
		long before[NR_STAT_FIELDS];

		for (int i = 0; i < NR_STAT_FIELDS; i++)
			before[i] = stat_field(c.g->memcg, stat_fields[i]);
		KTEST_EXPECT(t, row.make(c));
		for (int i = 0; i < NR_STAT_FIELDS; i++) {
			if (row.delta[i] < 0)
				continue;
			const long now = stat_field(c.g->memcg, stat_fields[i]);
			if (now - before[i] != row.delta[i]) {
				snprintf(why, sizeof(why), "%s: %s changed by %ld, not %ld", row.what, stat_fields[i],
					 now - before[i], row.delta[i]);
				ktest_fail(t, __FILE__, __LINE__, why);
			}
		}
		row.undo(c);
		lru_add_drain_all();
		for (int i = 0; i < NR_STAT_FIELDS; i++) {
			if (row.delta[i] < 0)
				continue;
			const long now = stat_field(c.g->memcg, stat_fields[i]);
			if (now != before[i]) {
				snprintf(why, sizeof(why), "%s gone: %s is %ld, was %ld", row.what, stat_fields[i], now,
					 before[i]);
				ktest_fail(t, __FILE__, __LINE__, why);
			}
		}
	}

	ret = move_current_to(&cgrp_dfl_root.cgrp);
	KTEST_EXPECT_EQ(t, ret, 0);
}

KTEST(memcontrol, memory_stat_shows_each_folio_type_in_its_own_fields)
{
	Group g;
	StatCtx c = {t, &g, 0, {}, nullptr, nullptr, nullptr};

	KTEST_ASSERT(t, g.make("ktest_memcg_stat"));
	KTEST_ASSERT(t, ktest_run_on_fresh_mm_to_the_end(stat_rows_in_group, &c));
}

KTEST(memcontrol, reclaim_of_a_group_takes_its_own_page_cache_only)
{
	Group a, b;
	PlainMapping pa, pb;
	constexpr pgoff_t NR = 32;

	KTEST_ASSERT(t, a.make("ktest_memcg_reclaim_a"));
	KTEST_ASSERT(t, b.make("ktest_memcg_reclaim_b"));
	/* The other group's cache is the older: reclaim ignoring groups
	 * would take it first. */
	KTEST_ASSERT(t, cache_pages_of(b.memcg, pb, NR));
	KTEST_ASSERT(t, cache_pages_of(a.memcg, pa, NR));
	lru_add_drain_all();
	KTEST_EXPECT(t, drained_to(a, NR));
	KTEST_EXPECT(t, drained_to(b, NR));

	const unsigned long freed = try_to_free_mem_cgroup_pages(a.memcg, NR / 2, GFP_KERNEL, MEMCG_RECLAIM_MAY_SWAP, nullptr);
	KTEST_EXPECT_GE(t, freed, NR / 2);
	KTEST_EXPECT_LE(t, pa.m.nrpages, NR / 2);
	KTEST_EXPECT(t, drained_to(a, pa.m.nrpages));
	KTEST_EXPECT_EQ(t, pb.m.nrpages, NR);
	KTEST_EXPECT(t, drained_to(b, NR));

	truncate_inode_pages(&pa.m, 0);
	truncate_inode_pages(&pb.m, 0);
	KTEST_EXPECT(t, drained_to(a, 0));
	KTEST_EXPECT(t, drained_to(b, 0));
}

/* Buffers made for a folio are the folio's group's kernel memory, whoever
 * asks for them, and the group lent to the caller is lent again after. */
KTEST(memcontrol, a_folio_s_buffers_are_charged_to_the_folio_s_group)
{
	Group owner, lent;
	int err;

	KTEST_ASSERT(t, owner.make("ktest_memcg_bh_owner"));
	KTEST_ASSERT(t, lent.make("ktest_memcg_bh_lent"));
	struct folio *folio = charged_folio(owner.memcg, GFP_KERNEL, &err);
	KTEST_ASSERT(t, folio != nullptr);
	struct mem_cgroup *old = set_active_memcg(lent.memcg);
	struct buffer_head *head = folio_alloc_buffers(folio, 1024, GFP_NOFS | __GFP_ACCOUNT);
	struct mem_cgroup *after = set_active_memcg(old);
	KTEST_EXPECT(t, after == lent.memcg);
	KTEST_ASSERT(t, head != nullptr);
	int n = 0, of_owner = 0;
	for (struct buffer_head *bh = head; bh; bh = bh->b_this_page) {
		n++;
		of_owner += group_of_object(bh) == owner.memcg;
	}
	KTEST_EXPECT_EQ(t, n, (int)(PAGE_SIZE / 1024));
	KTEST_EXPECT_EQ(t, of_owner, n);
	while (head) {
		struct buffer_head *bh = head;

		head = head->b_this_page;
		free_buffer_head(bh);
	}
	folio_put(folio);
	KTEST_EXPECT(t, drained_to(owner, 0));
}

struct ReferencedCall {
	struct ktest *t;
	Group *own, *other;
};

/* A page this thread's group wrote is not seen by the other group's
 * reclaim, so its accessed bit stays for its own group's to find. */
static void referenced_by_group(struct mm_struct *mm, void *arg)
{
	struct ReferencedCall *c = (struct ReferencedCall *)arg;
	struct ktest *t = c->t;
	struct page *page;
	unsigned long flags;

	KTEST_ASSERT_EQ(t, move_current_to(c->own->cgrp), 0);
	WRITE_ONCE(mm->owner, current);
	const unsigned long addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_ASSERT_EQ(t, copy_to_user((void __user *)addr, "young", 6), 0UL);
	KTEST_ASSERT_EQ(t, get_user_pages_fast(addr, 1, 0, &page), 1);
	struct folio *folio = page_folio(page);

	KTEST_EXPECT_EQ(t, folio_referenced(folio, 0, c->other->memcg, &flags), 0);
	KTEST_EXPECT_EQ(t, flags, 0UL);
	KTEST_EXPECT_EQ(t, folio_referenced(folio, 0, c->own->memcg, &flags), 1);
	KTEST_EXPECT(t, flags & VM_WRITE);
	put_page(page);
	KTEST_EXPECT_EQ(t, vm_munmap(addr, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, move_current_to(&cgrp_dfl_root.cgrp), 0);
}

KTEST(memcontrol, a_group_s_reclaim_sees_references_from_its_own_address_spaces_only)
{
	Group own, other;
	struct ReferencedCall c = {t, &own, &other};

	KTEST_ASSERT(t, own.make("ktest_memcg_ref_own"));
	KTEST_ASSERT(t, other.make("ktest_memcg_ref_other"));
	KTEST_ASSERT(t, ktest_run_on_fresh_mm_to_the_end(referenced_by_group, &c));
}

} // namespace memcontrol_ktest
