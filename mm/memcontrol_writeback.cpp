// Write-back of memory groups: each non-root group has its own dirty
// domain, which the throttling code limits by the group's dirty, write-back
// and file pages and by the memory the group may still take; and a small
// table of "foreign" dirtying, pages the group dirtied on inodes another
// group's write-back context owns, which the group asks to be written when
// its own tasks are throttled.
//
// The foreign slots are updated without locks: two dirtying tasks racing
// can only lose or duplicate a record, and a lost record only delays a
// flush until normal expiry writes the pages.
#include <korvu/backing-dev.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/memcontrol.h>
#include <korvu/mm.h>
#include <korvu/page_counter.h>
#include <korvu/wait.h>
#include <korvu/writeback.h>

#include "memcontrol-internal.h"

/* Wakes whoever waits for a foreign flush of any group to finish. */
static DECLARE_WAIT_QUEUE_HEAD(memcg_cgwb_frn_waitq);

/* The group a context writes for; the root context may not name one. */
static struct mem_cgroup *wb_memcg(struct bdi_writeback *wb)
{
	return wb->memcg_css ? mem_cgroup_from_css(wb->memcg_css) : root_mem_cgroup;
}

/* The dirty-expiry setting is in hundredths of a second. */
static u64 expire_jiffies(void) { return (u64)READ_ONCE(dirty_expire_interval) * HZ / 100; }

static bool frn_in_flight(struct memcg_cgwb_frn *frn) { return atomic_read(&frn->done.cnt) != 1; }

extern "C" {

int memcg_wb_domain_init(struct mem_cgroup *memcg)
{
	INIT_LIST_HEAD(&memcg->cgwb_list);
	for (auto &frn : memcg->cgwb_frn) {
		frn = {};
		atomic_set(&frn.done.cnt, 1);
		frn.done.waitq = &memcg_cgwb_frn_waitq;
	}
	return wb_domain_init(&memcg->cgwb_domain, GFP_KERNEL);
}

void memcg_wb_domain_exit(struct mem_cgroup *memcg) { wb_domain_exit(&memcg->cgwb_domain); }

/* A limit changed: the next throttling pass computes the domain's limit
 * again instead of easing toward the old one. */
void memcg_wb_domain_size_changed(struct mem_cgroup *memcg)
{
	struct wb_domain *dom = &memcg->cgwb_domain;

	spin_lock(&dom->lock);
	dom->dirty_limit_tstamp = jiffies;
	dom->dirty_limit = 0;
	spin_unlock(&dom->lock);
}

/* A group is freed only after the flushes its slots started are done,
 * since their completions live in the group. */
void memcg_wb_wait_foreign(struct mem_cgroup *memcg)
{
	for (auto &frn : memcg->cgwb_frn)
		wb_wait_for_completion(&frn.done);
}

struct wb_domain *mem_cgroup_wb_domain(struct bdi_writeback *wb)
{
	struct mem_cgroup *memcg = wb_memcg(wb);

	if (!memcg || mem_cgroup_is_root(memcg))
		return nullptr;
	return &memcg->cgwb_domain;
}

void mem_cgroup_wb_stats(struct bdi_writeback *wb, unsigned long *pfilepages, unsigned long *pheadroom,
			 unsigned long *pdirty, unsigned long *pwriteback)
{
	struct mem_cgroup *memcg = wb_memcg(wb);

	mem_cgroup_flush_stats_ratelimited(memcg);
	*pdirty = memcg_page_state(memcg, NR_FILE_DIRTY);
	*pwriteback = memcg_page_state(memcg, NR_WRITEBACK);
	*pfilepages = memcg_page_state(memcg, NR_INACTIVE_FILE) + memcg_page_state(memcg, NR_ACTIVE_FILE);

	/* The tightest of the group's and its ancestors' high and max limits
	 * bounds what it can still dirty; the root has no limits. */
	unsigned long headroom = PAGE_COUNTER_MAX;
	for (struct mem_cgroup *m = memcg; m && parent_memcg(m); m = parent_memcg(m)) {
		unsigned long ceiling = min(READ_ONCE(m->memory.max), READ_ONCE(m->memory.high));
		unsigned long used = page_counter_read(&m->memory);

		headroom = min(headroom, ceiling - min(ceiling, used));
	}
	*pheadroom = headroom;
}

void mem_cgroup_track_foreign_dirty_slowpath(struct folio *folio, struct bdi_writeback *wb)
{
	struct mem_cgroup *memcg = folio_memcg(folio);
	struct mem_cgroup *owner = wb_memcg(wb);
	u64 now = get_jiffies_64();
	u64 bdi_id = wb->bdi->id;
	int memcg_id = owner ? mem_cgroup_id(owner) : 0;
	struct memcg_cgwb_frn *oldest = nullptr;

	if (!memcg || memcg == owner)
		return;
	for (auto &frn : memcg->cgwb_frn) {
		if (frn.bdi_id == bdi_id && frn.memcg_id == memcg_id) {
			/* Refresh lazily, so that steady dirtying does not keep
			 * writing the slot's line. */
			u64 interval = min_t(u64, 250, expire_jiffies() / 8);

			if (time_before64(frn.at, now - interval))
				frn.at = now;
			return;
		}
		if (time_before64(frn.at, now) && !frn_in_flight(&frn) && (!oldest || time_before64(frn.at, oldest->at)))
			oldest = &frn;
	}
	if (oldest) {
		/* The identity goes in before the time, so that a flusher that
		 * sees a fresh time sees the new pair. */
		oldest->bdi_id = bdi_id;
		oldest->memcg_id = memcg_id;
		smp_wmb();
		oldest->at = now;
	}
}

void mem_cgroup_flush_foreign(struct bdi_writeback *wb)
{
	struct mem_cgroup *memcg = wb_memcg(wb);
	u64 now = get_jiffies_64();
	u64 interval = expire_jiffies();

	if (!memcg)
		return;
	for (auto &frn : memcg->cgwb_frn) {
		u64 at = READ_ONCE(frn.at);

		/* Older records are written by normal expiry already. */
		if (!at || !time_after64(at, now - interval) || frn_in_flight(&frn))
			continue;
		frn.at = 0;
		smp_rmb();
		cgroup_writeback_by_id(frn.bdi_id, frn.memcg_id, WB_REASON_FOREIGN_FLUSH, &frn.done);
	}
}

} // extern "C"
