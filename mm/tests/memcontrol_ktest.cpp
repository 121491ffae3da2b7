// In-kernel tests of memory control groups: charges of a group held
// under its limit, failing or forced past it by the allocation flags, and
// given back when the folios are freed; a batch of folios of two groups
// uncharged at once; and an anonymous folio faulted in by a task of the
// group keeping its charge when migration moves it to a new page.
#include <korvu/cgroup.h>
#include <korvu/err.h>
#include <korvu/gfp.h>
#include <korvu/kernfs.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/memcontrol.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/pagevec.h>
#include <korvu/sched/task.h>
#include <korvu/swap.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/mman.h>

#include "../../kernel/cgroup/cgroup-internal.h"
#include "../memcontrol-internal.h"

namespace memcontrol_ktest {

/* The memory controller enabled below the unified root, as writing
 * "+memory" to its cgroup.subtree_control does. */
static int enable_memory_below_root(void)
{
	struct cgroup *root = &cgrp_dfl_root.cgrp;
	int ret = 0;

	mutex_lock(&cgroup_mutex);
	if (!(root->subtree_control & (1U << memory_cgrp_id))) {
		cgroup_save_control(root);
		root->subtree_control |= (u16)(1U << memory_cgrp_id);
		ret = cgroup_apply_control(root);
		cgroup_finalize_control(root, ret);
		if (!ret)
			kernfs_activate(root->kn);
	}
	mutex_unlock(&cgroup_mutex);
	return ret;
}

/* A group made through the directory operation users reach with mkdir. */
struct Group {
	struct cgroup *cgrp = nullptr;
	struct mem_cgroup *memcg = nullptr;

	bool make(const char *name)
	{
		struct cgroup *root = &cgrp_dfl_root.cgrp;
		struct kernfs_node *kn;
		int ret;

		if (enable_memory_below_root())
			return false;
		if (!kernfs_get_active(root->kn))
			return false;
		ret = cgroup_mkdir(root->kn, name, 0755);
		kernfs_put_active(root->kn);
		if (ret)
			return false;
		kn = kernfs_find_and_get(root->kn, name);
		if (!kn)
			return false;
		cgrp = (struct cgroup *)kn->priv;
		kernfs_put(kn);
		memcg = mem_cgroup_from_css(cgroup_e_css(cgrp, &memory_cgrp_subsys));
		return memcg && !mem_cgroup_is_root(memcg);
	}

	unsigned long usage() const { return page_counter_read(&memcg->memory); }
	long events(enum memcg_memory_event e) const { return atomic_long_read(&memcg->memory_events[e]); }

	~Group()
	{
		if (cgrp && kernfs_get_active(cgrp->kn)) {
			cgroup_rmdir(cgrp->kn);
			kernfs_put_active(cgrp->kn);
		}
	}
};

/* A fresh folio charged to the group as an allocation of a task that
 * borrowed the group would be. */
static struct folio *charged_folio(struct mem_cgroup *memcg, gfp_t gfp, int *err)
{
	struct folio *folio = folio_alloc(GFP_KERNEL, 0);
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

	mutex_lock(&cgroup_mutex);
	cgroup_attach_lock(true);
	ret = cgroup_attach_task(c->g->cgrp, current, false);
	cgroup_attach_unlock(true);
	mutex_unlock(&cgroup_mutex);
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

	mutex_lock(&cgroup_mutex);
	cgroup_attach_lock(true);
	ret = cgroup_attach_task(&cgrp_dfl_root.cgrp, current, false);
	cgroup_attach_unlock(true);
	mutex_unlock(&cgroup_mutex);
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

} // namespace memcontrol_ktest
