/* Dirty and write-back state of page-cache folios, the iterator over a
 * mapping's dirty folios, and the throttling of tasks that dirty pages.
 *
 * A folio moves clean -> dirty (folio_mark_dirty), dirty -> clean and
 * locked for I/O (folio_clear_dirty_for_io, inside writeback_iter),
 * locked -> under write-back (__folio_start_writeback), and back to clean
 * when its write-back ends; or dirty -> clean without I/O
 * (__folio_cancel_dirty). Each transition moves the node statistics and
 * the counters of the inode's write-back context that the dirty limits
 * work from.
 *
 * Lock order: folio lock, then the i_pages lock (interrupts off), then a
 * context's work_lock. The dirty and write-back marks change only under
 * the i_pages lock; PG_dirty and PG_writeback with atomic bit operations. */
#include <korvu/backing-dev.h>
#include <korvu/bug.h>
#include <korvu/cpuhotplug.h>
#include <korvu/cpumask.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/memcontrol.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/percpu.h>
#include <korvu/rculist.h>
#include <korvu/rmap.h>
#include <korvu/sched.h>
#include <korvu/signal.h>
#include <korvu/sysctl.h>
#include <korvu/vmstat.h>
#include <korvu/writeback.h>

#include "dirty_limits.h"

/* Pages dirtied on this CPU since its budget was last reset, and pages
 * dirtied by tasks that exited before they were throttled. */
static DEFINE_PER_CPU(int, bdp_ratelimits);
DEFINE_PER_CPU(int, dirty_throttle_leaks);

/* The throttle loop: sleeps the dirtying task so that its dirty rate
 * matches the device's write-out, or returns at once below the free-run
 * ceiling. */
static int balance_dirty_pages(struct bdi_writeback *wb, unsigned long pages_dirtied, unsigned int flags)
{
	struct dirty_throttle_control gdtc;
	struct backing_dev_info *bdi = wb->bdi;
	bool strictlimit = bdi->capabilities & BDI_CAP_STRICTLIMIT;
	unsigned long start_time = jiffies;
	int nr_dirtied_pause;

	gdtc_init(&gdtc, wb);

	for (;;) {
		unsigned long now = jiffies;
		unsigned long nr_dirty = global_node_page_state(NR_FILE_DIRTY);
		long period, pause, max_pause, min_pause;
		unsigned long dirty_ratelimit, task_ratelimit;

		balance_domain_limits(&gdtc, strictlimit);

		if (!laptop_mode && nr_dirty > gdtc.bg_thresh && !writeback_in_progress(wb))
			wb_start_background_writeback(wb);

		if (gdtc.freerun)
			goto free_running;

		if (unlikely(!writeback_in_progress(wb)))
			wb_start_background_writeback(wb);

		mem_cgroup_flush_foreign(wb);

		balance_wb_limits(&gdtc, strictlimit);
		if (gdtc.freerun)
			goto free_running;

		if (gdtc.dirty_exceeded != (bool)wb->dirty_exceeded)
			WRITE_ONCE(wb->dirty_exceeded, gdtc.dirty_exceeded);

		if (time_is_before_jiffies(READ_ONCE(wb->bw_time_stamp) + BANDWIDTH_INTERVAL))
			__wb_update_bandwidth(&gdtc, nullptr, true);

		dirty_ratelimit = READ_ONCE(wb->dirty_ratelimit);
		task_ratelimit = ((u64)dirty_ratelimit * gdtc.pos_ratio) >> RATELIMIT_CALC_SHIFT;
		max_pause = wb_max_pause(wb, gdtc.wb_dirty);
		min_pause = wb_min_pause(wb, max_pause, task_ratelimit, dirty_ratelimit, &nr_dirtied_pause);

		if (unlikely(task_ratelimit == 0)) {
			period = max_pause;
			pause = max_pause;
			goto pause;
		}
		period = HZ * pages_dirtied / task_ratelimit;
		pause = period;
		if (current->dirty_paused_when)
			pause -= now - current->dirty_paused_when;

		/* Too short to sleep: carry the time over to the next call. */
		if (pause < min_pause) {
			if (pause < -HZ) {
				/* A long think time is not credited. */
				current->dirty_paused_when = now;
				current->nr_dirtied = 0;
			} else if (period) {
				current->dirty_paused_when += period;
				current->nr_dirtied = 0;
			} else if (current->nr_dirtied_pause <= (int)pages_dirtied) {
				current->nr_dirtied_pause += pages_dirtied;
			}
			break;
		}
		if (unlikely(pause > max_pause)) {
			now += min(pause - max_pause, max_pause);
			pause = max_pause;
		}

pause:
		(void)start_time;
		if (flags & BDP_ASYNC)
			return -EAGAIN;

		__set_current_state(TASK_KILLABLE);
		WRITE_ONCE(bdi->last_bdp_sleep, jiffies);
		io_schedule_timeout(pause);

		current->dirty_paused_when = now + pause;
		current->nr_dirtied = 0;
		current->nr_dirtied_pause = nr_dirtied_pause;

		if (task_ratelimit)
			break;
		/* A context within the counter error of zero has nothing a
		 * further sleep could wait for. */
		if (gdtc.wb_dirty <= (unsigned long)wb_stat_error())
			break;
		if (fatal_signal_pending(current))
			break;
	}
	return 0;

free_running:
	current->dirty_paused_when = jiffies;
	current->nr_dirtied = 0;
	current->nr_dirtied_pause = domain_poll_intv(&gdtc, strictlimit);
	return 0;
}

extern "C" int balance_dirty_pages_ratelimited_flags(struct address_space *mapping, unsigned int flags)
{
	struct inode *inode = mapping->host;
	struct backing_dev_info *bdi = inode_to_bdi(inode);
	struct bdi_writeback *wb = &bdi->wb;
	int ratelimit, ret = 0;
	int *p;

	if (!(bdi->capabilities & BDI_CAP_WRITEBACK))
		return 0;

	ratelimit = current->nr_dirtied_pause;
	if (wb->dirty_exceeded)
		ratelimit = min(ratelimit, 32 >> (PAGE_SHIFT - 10));

	preempt_disable();
	/* Tasks that dirty a little each keep the CPU's shared budget from
	 * being exceeded unnoticed. */
	p = this_cpu_ptr(&bdp_ratelimits);
	if (unlikely(current->nr_dirtied >= ratelimit)) {
		*p = 0;
	} else if (unlikely(*p >= (int)ratelimit_pages)) {
		*p = 0;
		ratelimit = 0;
	}
	/* Pages of exited tasks count against whoever dirties next. */
	p = this_cpu_ptr(&dirty_throttle_leaks);
	if (*p > 0 && current->nr_dirtied < ratelimit) {
		int nr_pages_dirtied = min(*p, ratelimit - current->nr_dirtied);
		*p -= nr_pages_dirtied;
		current->nr_dirtied += nr_pages_dirtied;
	}
	preempt_enable();

	if (unlikely(current->nr_dirtied >= ratelimit))
		ret = balance_dirty_pages(wb, current->nr_dirtied, flags);
	wb_put(wb);
	return ret;
}

extern "C" void balance_dirty_pages_ratelimited(struct address_space *mapping)
{
	balance_dirty_pages_ratelimited_flags(mapping, 0);
}

extern "C" void laptop_mode_timer_fn(struct timer_list *t)
{
	struct backing_dev_info *backing_dev_info = container_of(t, struct backing_dev_info, laptop_mode_wb_timer);

	wakeup_flusher_threads_bdi(backing_dev_info, WB_REASON_LAPTOP_TIMER);
}

extern "C" void laptop_io_completion(struct backing_dev_info *info)
{
	mod_timer(&info->laptop_mode_wb_timer, jiffies + laptop_mode);
}

extern "C" void laptop_sync_completion(void)
{
	struct backing_dev_info *bdi;

	rcu_read_lock();
	list_for_each_entry_rcu(bdi, &bdi_list, bdi_list)
		timer_delete(&bdi->laptop_mode_wb_timer);
	rcu_read_unlock();
}

/* The vm settings of dirty memory. Of each ratio/bytes pair only one is
 * in force: setting one clears the other. */

/* A bytes setting whose page count does not fit the 32-bit limits. */
static bool bytes_out_of_range(unsigned long bytes) { return DIV_ROUND_UP(bytes, PAGE_SIZE) > UINT_MAX; }

extern "C" {

int dirty_background_ratio_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				   loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);

	if (ret == 0 && write)
		dirty_background_bytes = 0;
	return ret;
}

int dirty_background_bytes_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				   loff_t *ppos)
{
	unsigned long old_bytes = dirty_background_bytes;
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);

	if (ret == 0 && write) {
		if (bytes_out_of_range(dirty_background_bytes)) {
			dirty_background_bytes = old_bytes;
			return -ERANGE;
		}
		dirty_background_ratio = 0;
	}
	return ret;
}

int dirty_ratio_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int old_ratio = vm_dirty_ratio;
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);

	if (ret == 0 && write && vm_dirty_ratio != old_ratio) {
		vm_dirty_bytes = 0;
		writeback_set_ratelimit();
	}
	return ret;
}

int dirty_bytes_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	unsigned long old_bytes = vm_dirty_bytes;
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);

	if (ret == 0 && write && vm_dirty_bytes != old_bytes) {
		if (bytes_out_of_range(vm_dirty_bytes)) {
			vm_dirty_bytes = old_bytes;
			return -ERANGE;
		}
		writeback_set_ratelimit();
		vm_dirty_ratio = 0;
	}
	return ret;
}

int dirty_writeback_centisecs_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos)
{
	unsigned int old_interval = dirty_writeback_interval;
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);

	/* A new period starts now rather than at the end of the old one. */
	if (!ret && write && dirty_writeback_interval && dirty_writeback_interval != old_interval)
		wakeup_flusher_threads(WB_REASON_PERIODIC);
	return ret;
}

} // extern "C"

static const int one_hundred = 100;
static const unsigned long one_byte = 1;
static const unsigned long dirty_bytes_min = 2 * PAGE_SIZE;

extern "C" const struct ctl_table vm_page_writeback_sysctls[] = {
	{
		.procname = "dirty_background_ratio",
		.data = &dirty_background_ratio,
		.maxlen = sizeof(dirty_background_ratio),
		.mode = 0644,
		.proc_handler = dirty_background_ratio_handler,
		.extra1 = SYSCTL_ZERO,
		.extra2 = const_cast<int *>(&one_hundred),
	},
	{
		.procname = "dirty_background_bytes",
		.data = &dirty_background_bytes,
		.maxlen = sizeof(dirty_background_bytes),
		.mode = 0644,
		.proc_handler = dirty_background_bytes_handler,
		.extra1 = const_cast<unsigned long *>(&one_byte),
	},
	{
		.procname = "dirty_ratio",
		.data = &vm_dirty_ratio,
		.maxlen = sizeof(vm_dirty_ratio),
		.mode = 0644,
		.proc_handler = dirty_ratio_handler,
		.extra1 = SYSCTL_ZERO,
		.extra2 = const_cast<int *>(&one_hundred),
	},
	{
		.procname = "dirty_bytes",
		.data = &vm_dirty_bytes,
		.maxlen = sizeof(vm_dirty_bytes),
		.mode = 0644,
		.proc_handler = dirty_bytes_handler,
		.extra1 = const_cast<unsigned long *>(&dirty_bytes_min),
	},
	{
		.procname = "dirty_writeback_centisecs",
		.data = &dirty_writeback_interval,
		.maxlen = sizeof(dirty_writeback_interval),
		.mode = 0644,
		.proc_handler = dirty_writeback_centisecs_handler,
	},
	{
		.procname = "dirty_expire_centisecs",
		.data = &dirty_expire_interval,
		.maxlen = sizeof(dirty_expire_interval),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
	},
	{
		.procname = "laptop_mode",
		.data = &laptop_mode,
		.maxlen = sizeof(laptop_mode),
		.mode = 0644,
		.proc_handler = proc_dointvec_jiffies,
	},
};
extern "C" const size_t vm_page_writeback_sysctls_size = ARRAY_SIZE(vm_page_writeback_sysctls);

static int page_writeback_cpu_online(unsigned int cpu)
{
	writeback_set_ratelimit();
	return 0;
}

extern "C" void page_writeback_init(void)
{
	BUG_ON(wb_domain_init(&global_wb_domain, GFP_KERNEL));
	cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "mm/writeback:online", page_writeback_cpu_online, nullptr);
	cpuhp_setup_state(CPUHP_MM_WRITEBACK_DEAD, "mm/writeback:dead", nullptr, page_writeback_cpu_online);
	register_sysctl_sz("vm", vm_page_writeback_sysctls, ARRAY_SIZE(vm_page_writeback_sysctls));
}

/* Folio state. */

static bool mapping_has_writeback(struct address_space *mapping)
{
	return mapping->host && (inode_to_bdi(mapping->host)->capabilities & BDI_CAP_WRITEBACK);
}

/* The clean -> dirty accounting. Caller holds the i_pages lock. */
static void folio_account_dirtied(struct folio *folio, struct address_space *mapping)
{
	struct inode *inode = mapping->host;

	if (mapping_has_writeback(mapping)) {
		long nr = folio_nr_pages(folio);

		if (!inode->i_wb)
			__inode_attach_wb(inode, folio);
		struct bdi_writeback *wb = inode_to_wb(inode);

		lruvec_stat_mod_folio(folio, NR_FILE_DIRTY, nr);
		zone_stat_mod_folio(folio, NR_ZONE_WRITE_PENDING, nr);
		node_stat_mod_folio(folio, NR_DIRTIED, nr);
		wb_stat_mod(wb, WB_RECLAIMABLE, nr);
		wb_stat_mod(wb, WB_DIRTIED, nr);
		current->nr_dirtied += nr;
		__this_cpu_write(bdp_ratelimits, __this_cpu_read(bdp_ratelimits) + nr);
		mem_cgroup_track_foreign_dirty(folio, wb);
	}
}

extern "C" void folio_account_cleaned(struct folio *folio, struct bdi_writeback *wb)
{
	long nr = folio_nr_pages(folio);

	lruvec_stat_mod_folio(folio, NR_FILE_DIRTY, -nr);
	zone_stat_mod_folio(folio, NR_ZONE_WRITE_PENDING, -nr);
	/* An inode never dirtied through its device has no context. */
	if (wb)
		wb_stat_mod(wb, WB_RECLAIMABLE, -nr);
}

extern "C" void __folio_mark_dirty(struct folio *folio, struct address_space *mapping, int warn)
{
	unsigned long flags;

	xa_lock_irqsave(&mapping->i_pages, flags);
	/* A folio truncated meanwhile has no mapping: nothing to account. */
	if (folio->mapping) {
		WARN_ON_ONCE(warn && !folio_test_uptodate(folio));
		folio_account_dirtied(folio, mapping);
		__xa_set_mark(&mapping->i_pages, folio_index(folio), PAGECACHE_MARK_DIRTY);
	}
	xa_unlock_irqrestore(&mapping->i_pages, flags);
}

extern "C" bool filemap_dirty_folio(struct address_space *mapping, struct folio *folio)
{
	if (folio_test_set_dirty(folio))
		return false;

	__folio_mark_dirty(folio, mapping, !folio_test_private(folio));
	if (mapping->host)
		__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
	return true;
}

extern "C" bool noop_dirty_folio(struct address_space *mapping, struct folio *folio)
{
	return !folio_test_set_dirty(folio);
}

extern "C" bool folio_mark_dirty(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);

	if (likely(mapping)) {
		/* A folio dirtied again is not to be reclaimed after its
		 * write-back after all. */
		if (folio_test_reclaim(folio))
			folio_clear_reclaim(folio);
		if (mapping->a_ops->dirty_folio)
			return mapping->a_ops->dirty_folio(mapping, folio);
		return noop_dirty_folio(mapping, folio);
	}
	return !folio_test_set_dirty(folio);
}

extern "C" bool set_page_dirty_lock(struct page *page)
{
	struct folio *folio = page_folio(page);

	folio_lock(folio);
	bool ret = folio_mark_dirty(folio);
	folio_unlock(folio);
	return ret;
}

extern "C" void __folio_cancel_dirty(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);

	if (mapping && mapping_has_writeback(mapping)) {
		struct inode *inode = mapping->host;
		if (folio_test_clear_dirty(folio))
			folio_account_cleaned(folio, inode_to_wb(inode));
	} else {
		folio_clear_dirty(folio);
	}
}

extern "C" bool folio_clear_dirty_for_io(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);

	VM_BUG_ON(!folio_test_locked(folio));

	if (mapping && mapping_has_writeback(mapping)) {
		struct inode *inode = mapping->host;

		/* Dirt in the page tables moves to the folio first. */
		if (folio_mkclean(folio))
			folio_mark_dirty(folio);
		if (folio_test_clear_dirty(folio)) {
			long nr = folio_nr_pages(folio);
			lruvec_stat_mod_folio(folio, NR_FILE_DIRTY, -nr);
			zone_stat_mod_folio(folio, NR_ZONE_WRITE_PENDING, -nr);
			if (inode->i_wb)
				wb_stat_mod(inode_to_wb(inode), WB_RECLAIMABLE, -nr);
			return true;
		}
		return false;
	}
	return folio_test_clear_dirty(folio);
}

extern "C" bool folio_redirty_for_writepage(struct writeback_control *wbc, struct folio *folio)
{
	struct address_space *mapping = folio->mapping;
	long nr = folio_nr_pages(folio);

	wbc->pages_skipped += nr;
	bool ret = filemap_dirty_folio(mapping, folio);
	/* Given back without being written: count the dirtying once. */
	if (mapping && mapping_has_writeback(mapping)) {
		struct inode *inode = mapping->host;
		current->nr_dirtied -= nr;
		node_stat_mod_folio(folio, NR_DIRTIED, -nr);
		if (inode->i_wb)
			wb_stat_mod(inode_to_wb(inode), WB_DIRTIED, -nr);
	}
	return ret;
}

/* The bit is set outside the assertion: the shipped image compiles the
 * assertion away, expression and all, and the end of write-back flips
 * the bit rather than clearing it. */
static void set_writeback_bit(struct folio *folio)
{
	bool was = folio_test_set_writeback(folio);
	VM_BUG_ON_FOLIO(was, folio);
}

extern "C" void __folio_start_writeback(struct folio *folio, bool keep_write)
{
	long nr = folio_nr_pages(folio);
	struct address_space *mapping = folio_mapping(folio);

	if (mapping && mapping_use_writeback_tags(mapping)) {
		XA_STATE(xas, &mapping->i_pages, folio_index(folio));
		struct inode *inode = mapping->host;
		struct backing_dev_info *bdi = inode_to_bdi(inode);
		unsigned long flags;

		xas_lock_irqsave(&xas, flags);
		xas_load(&xas);
		set_writeback_bit(folio);

		bool on_wblist = mapping_tagged(mapping, PAGECACHE_MARK_WRITEBACK);
		xas_set_mark(&xas, PAGECACHE_MARK_WRITEBACK);
		if ((bdi->capabilities & BDI_CAP_WRITEBACK_ACCT) && inode->i_wb) {
			struct bdi_writeback *wb = inode_to_wb(inode);
			wb_stat_mod(wb, WB_WRITEBACK, nr);
			if (!on_wblist)
				atomic_inc(&wb->writeback_inodes);
		}
		/* The first folio under write-back puts the inode on its super
		 * block's list, which sync waits on. */
		if (mapping->host && !on_wblist)
			sb_mark_inode_writeback(mapping->host);
		if (!folio_test_dirty(folio))
			xas_clear_mark(&xas, PAGECACHE_MARK_DIRTY);
		if (!keep_write)
			xas_clear_mark(&xas, PAGECACHE_MARK_TOWRITE);
		xas_unlock_irqrestore(&xas, flags);
	} else {
		set_writeback_bit(folio);
	}
	lruvec_stat_mod_folio(folio, NR_WRITEBACK, nr);
	zone_stat_mod_folio(folio, NR_ZONE_WRITE_PENDING, nr);
}

/* Clears PG_writeback and reports whether PG_waiters was set, in one
 * atomic operation on the flag byte. */
static bool folio_xor_flags_has_waiters(struct folio *folio, unsigned long mask)
{
	unsigned long old = __atomic_fetch_xor(&folio->flags, mask, __ATOMIC_RELEASE);
	return old & (1UL << PG_waiters);
}

static void wb_inode_writeback_end(struct bdi_writeback *wb)
{
	unsigned long flags;

	atomic_dec(&wb->writeback_inodes);
	/* Refresh the bandwidth estimate once the context goes quiet. */
	spin_lock_irqsave(&wb->work_lock, flags);
	if (test_bit(WB_registered, &wb->state))
		queue_delayed_work(bdi_wq, &wb->bw_dwork, BANDWIDTH_INTERVAL);
	spin_unlock_irqrestore(&wb->work_lock, flags);
}

extern "C" bool __folio_end_writeback(struct folio *folio)
{
	long nr = folio_nr_pages(folio);
	struct address_space *mapping = folio_mapping(folio);
	bool ret;

	if (mapping && mapping_use_writeback_tags(mapping)) {
		struct inode *inode = mapping->host;
		struct backing_dev_info *bdi = inode_to_bdi(inode);
		unsigned long flags;

		xa_lock_irqsave(&mapping->i_pages, flags);
		ret = folio_xor_flags_has_waiters(folio, 1UL << PG_writeback);
		__xa_clear_mark(&mapping->i_pages, folio_index(folio), PAGECACHE_MARK_WRITEBACK);
		bool last = !mapping_tagged(mapping, PAGECACHE_MARK_WRITEBACK);
		if ((bdi->capabilities & BDI_CAP_WRITEBACK_ACCT) && inode->i_wb) {
			struct bdi_writeback *wb = inode_to_wb(inode);
			wb_stat_mod(wb, WB_WRITEBACK, -nr);
			__wb_writeout_add(wb, nr);
			if (last)
				wb_inode_writeback_end(wb);
		}
		if (mapping->host && last)
			sb_clear_inode_writeback(mapping->host);
		xa_unlock_irqrestore(&mapping->i_pages, flags);
	} else {
		ret = folio_xor_flags_has_waiters(folio, 1UL << PG_writeback);
	}

	lruvec_stat_mod_folio(folio, NR_WRITEBACK, -nr);
	zone_stat_mod_folio(folio, NR_ZONE_WRITE_PENDING, -nr);
	node_stat_mod_folio(folio, NR_WRITTEN, nr);
	return ret;
}

extern "C" void folio_wait_writeback(struct folio *folio)
{
	while (folio_test_writeback(folio))
		folio_wait_bit(folio, PG_writeback);
}

extern "C" int folio_wait_writeback_killable(struct folio *folio)
{
	while (folio_test_writeback(folio)) {
		if (folio_wait_bit_killable(folio, PG_writeback))
			return -EINTR;
	}
	return 0;
}

extern "C" void folio_wait_stable(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);

	if (mapping && mapping_stable_writes(mapping))
		folio_wait_writeback(folio);
}

/* Iteration over a mapping's dirty folios. */

/* Entries tagged between two breaks of the lock. */
static constexpr unsigned int WRITEBACK_TAG_BATCH = 4096;

extern "C" void tag_pages_for_writeback(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	XA_STATE(xas, &mapping->i_pages, start);
	unsigned int tagged = 0;
	void *page;

	xas_lock_irq(&xas);
	xas_for_each_marked(&xas, page, end, PAGECACHE_MARK_DIRTY) {
		xas_set_mark(&xas, PAGECACHE_MARK_TOWRITE);
		if (++tagged % WRITEBACK_TAG_BATCH)
			continue;
		xas_pause(&xas);
		xas_unlock_irq(&xas);
		cond_resched();
		xas_lock_irq(&xas);
	}
	xas_unlock_irq(&xas);
}

static xa_mark_t wbc_to_tag(struct writeback_control *wbc)
{
	if (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages)
		return PAGECACHE_MARK_TOWRITE;
	return PAGECACHE_MARK_DIRTY;
}

static pgoff_t wbc_end(struct writeback_control *wbc)
{
	if (wbc->range_cyclic)
		return (pgoff_t)-1;
	return wbc->range_end >> PAGE_SHIFT;
}

/* The next folio of a batch, or NULL once it is used up. */
static struct folio *batch_next(struct folio_batch *fbatch)
{
	if (fbatch->i == fbatch->nr)
		return nullptr;
	return fbatch->folios[fbatch->i++];
}

static struct folio *writeback_get_folio(struct address_space *mapping, struct writeback_control *wbc)
{
	struct folio *folio;

retry:
	folio = batch_next(&wbc->fbatch);
	if (!folio) {
		folio_batch_release(&wbc->fbatch);
		cond_resched();
		filemap_get_folios_tag(mapping, &wbc->index, wbc_end(wbc), wbc_to_tag(wbc), &wbc->fbatch);
		folio = batch_next(&wbc->fbatch);
		if (!folio)
			return nullptr;
	}

	folio_lock(folio);
	/* Truncated, cleaned, or busy with a best-effort pass: skip it. */
	bool skip = unlikely(folio->mapping != mapping) || !folio_test_dirty(folio);
	if (!skip && folio_test_writeback(folio)) {
		if (wbc->sync_mode == WB_SYNC_NONE)
			skip = true;
		else
			folio_wait_writeback(folio);
	}
	if (!skip && !folio_clear_dirty_for_io(folio))
		skip = true;
	if (skip) {
		folio_unlock(folio);
		goto retry;
	}
	/* Write-back starts only on a locked folio. */
	VM_BUG_ON(folio_test_writeback(folio));
	return folio;
}

extern "C" struct folio *writeback_iter(struct address_space *mapping, struct writeback_control *wbc,
					struct folio *folio, int *error)
{
	if (!folio) {
		folio_batch_init(&wbc->fbatch);
		wbc->saved_err = *error = 0;

		if (wbc->range_cyclic)
			wbc->index = mapping->writeback_index;
		else
			wbc->index = wbc->range_start >> PAGE_SHIFT;

		/* Tag first, so that folios dirtied during the pass cannot
		 * keep it going for ever. */
		if (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages)
			tag_pages_for_writeback(mapping, wbc->index, wbc_end(wbc));
	} else {
		wbc->nr_to_write -= folio_nr_pages(folio);

		WARN_ON_ONCE(*error > 0);

		/* Integrity passes go on to the end and report the first
		 * error; best-effort passes stop at an error or out of
		 * budget, and cyclic ones resume after this folio. */
		if (wbc->sync_mode == WB_SYNC_ALL) {
			if (*error && !wbc->saved_err)
				wbc->saved_err = *error;
		} else if (*error || wbc->nr_to_write <= 0) {
			if (wbc->range_cyclic)
				mapping->writeback_index = folio->index + folio_nr_pages(folio);
			folio_batch_release(&wbc->fbatch);
			return nullptr;
		}
	}

	folio = writeback_get_folio(mapping, wbc);
	if (!folio) {
		/* One call never wraps back to the start of the file. */
		if (wbc->range_cyclic)
			mapping->writeback_index = 0;
		*error = wbc->saved_err;
	}
	return folio;
}

extern "C" int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc,
				 writepage_t writepage, void *data)
{
	struct folio *folio = nullptr;
	int error;

	while ((folio = writeback_iter(mapping, wbc, folio, &error))) {
		error = writepage(folio, wbc, data);
		if (error == AOP_WRITEPAGE_ACTIVATE) {
			folio_unlock(folio);
			error = 0;
		}
	}
	return error;
}

/* Drives a file system that writes one page at a time. */
static int writeback_use_writepage(struct address_space *mapping, struct writeback_control *wbc)
{
	struct folio *folio = nullptr;
	int err;

	while ((folio = writeback_iter(mapping, wbc, folio, &err))) {
		err = mapping->a_ops->writepage(&folio->page, wbc);
		if (err == AOP_WRITEPAGE_ACTIVATE) {
			folio_unlock(folio);
			err = 0;
		} else if (err) {
			mapping_set_error(mapping, err);
		}
	}
	return err;
}

static void wb_bandwidth_estimate_start(struct bdi_writeback *wb)
{
	unsigned long now = jiffies;
	unsigned long elapsed = now - READ_ONCE(wb->bw_time_stamp);

	if (elapsed > HZ && !atomic_read(&wb->writeback_inodes)) {
		spin_lock(&wb->list_lock);
		wb->dirtied_stamp = wb_stat(wb, WB_DIRTIED);
		wb->written_stamp = wb_stat(wb, WB_WRITTEN);
		WRITE_ONCE(wb->bw_time_stamp, now);
		spin_unlock(&wb->list_lock);
	}
}

extern "C" int do_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	int ret;

	if (wbc->nr_to_write <= 0)
		return 0;
	struct bdi_writeback *wb = wbc->wb ? wbc->wb : &inode_to_bdi(mapping->host)->wb;
	wb_bandwidth_estimate_start(wb);
	for (;;) {
		if (mapping->a_ops->writepages)
			ret = mapping->a_ops->writepages(mapping, wbc);
		else if (mapping->a_ops->writepage)
			ret = writeback_use_writepage(mapping, wbc);
		else
			ret = 0; /* special files have nothing to write */
		if (ret != -ENOMEM || wbc->sync_mode != WB_SYNC_ALL)
			break;
		/* An integrity write may not fail for lack of memory: wait
		 * for write-back to free some, then retry. */
		io_schedule_timeout(HZ / 50);
	}
	if (time_is_before_jiffies(READ_ONCE(wb->bw_time_stamp) + BANDWIDTH_INTERVAL))
		wb_update_bandwidth(wb);
	return ret;
}
