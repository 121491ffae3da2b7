// The memory controller's files in a group's directory of the unified
// hierarchy: usage, peaks, the four limits, events, statistics, proactive
// reclaim, the OOM-group switch and the swap files. Values are in bytes;
// a limit at the counter ceiling reads "max".
#include <korvu/cgroup.h>
#include <korvu/init.h>
#include <korvu/kernfs.h>
#include <korvu/kstrtox.h>
#include <korvu/mm.h>
#include <korvu/oom.h>
#include <korvu/sched/signal.h>
#include <korvu/seq_file.h>
#include <korvu/string.h>
#include <korvu/swap.h>

#include "memcontrol-internal.h"

#define MAX_RECLAIM_RETRIES 16
#define OFP_PEAK_UNSET (~0UL)

static struct mem_cgroup *of_memcg(struct kernfs_open_file *of) { return mem_cgroup_from_css_inline(of_css(of)); }
static struct mem_cgroup *seq_memcg(struct seq_file *m) { return mem_cgroup_from_css_inline(seq_css(m)); }

static int seq_puts_memcg_tunable(struct seq_file *m, unsigned long value)
{
	if (value == PAGE_COUNTER_MAX)
		seq_puts(m, "max\n");
	else
		seq_printf(m, "%llu\n", (unsigned long long)value * PAGE_SIZE);
	return 0;
}

/* Parses a written limit: white space around it is ignored. */
static int parse_limit(char *buf, unsigned long *nr_pages)
{
	return page_counter_memparse(strim(buf), "max", nr_pages);
}

static u64 memory_current_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return (u64)page_counter_read(&mem_cgroup_from_css_inline(css)->memory) * PAGE_SIZE;
}

static u64 swap_current_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return (u64)page_counter_read(&mem_cgroup_from_css_inline(css)->swap) * PAGE_SIZE;
}

/* ---- peaks ---- */

static struct cgroup_of_peak *of_peak(struct kernfs_open_file *of)
{
	return &((struct cgroup_file_ctx *)of->priv)->peak;
}

static int peak_open(struct kernfs_open_file *of)
{
	struct cgroup_of_peak *ofp = of_peak(of);

	ofp->value = OFP_PEAK_UNSET;
	INIT_LIST_HEAD(&ofp->list);
	return 0;
}

static void peak_release(struct kernfs_open_file *of)
{
	struct mem_cgroup *memcg = of_memcg(of);
	struct cgroup_of_peak *ofp = of_peak(of);

	if (ofp->value == OFP_PEAK_UNSET)
		return;
	spin_lock(&memcg->peaks_lock);
	list_del(&ofp->list);
	spin_unlock(&memcg->peaks_lock);
}

static int peak_show(struct seq_file *m, struct page_counter *pc)
{
	struct cgroup_of_peak *ofp = of_peak((struct kernfs_open_file *)m->private_);
	unsigned long peak;

	if (ofp->value == OFP_PEAK_UNSET)
		peak = READ_ONCE(pc->watermark);
	else
		peak = max(ofp->value, READ_ONCE(pc->local_watermark));
	seq_printf(m, "%llu\n", (unsigned long long)peak * PAGE_SIZE);
	return 0;
}

/* Any write resets this file's peak, and the local watermark, to the
 * current usage; other written peak files keep the larger value. */
static ssize_t peak_write(struct kernfs_open_file *of, size_t nbytes, struct page_counter *pc,
			  struct list_head *watchers)
{
	struct mem_cgroup *memcg = of_memcg(of);
	struct cgroup_of_peak *ofp = of_peak(of);
	struct cgroup_of_peak *peer;
	unsigned long usage;

	spin_lock(&memcg->peaks_lock);
	usage = page_counter_read(pc);
	WRITE_ONCE(pc->local_watermark, usage);
	list_for_each_entry(peer, watchers, list)
		if (usage > peer->value)
			peer->value = usage;
	if (ofp->value == OFP_PEAK_UNSET)
		list_add(&ofp->list, watchers);
	WRITE_ONCE(ofp->value, usage);
	spin_unlock(&memcg->peaks_lock);
	return (ssize_t)nbytes;
}

static int memory_peak_show(struct seq_file *m, void *v) { return peak_show(m, &seq_memcg(m)->memory); }

static ssize_t memory_peak_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct mem_cgroup *memcg = of_memcg(of);

	return peak_write(of, nbytes, &memcg->memory, &memcg->memory_peaks);
}

static int swap_peak_show(struct seq_file *m, void *v) { return peak_show(m, &seq_memcg(m)->swap); }

static ssize_t swap_peak_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct mem_cgroup *memcg = of_memcg(of);

	return peak_write(of, nbytes, &memcg->swap, &memcg->swap_peaks);
}

/* ---- limits ---- */

static int memory_min_show(struct seq_file *m, void *v)
{
	return seq_puts_memcg_tunable(m, READ_ONCE(seq_memcg(m)->memory.min));
}

static ssize_t memory_min_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	unsigned long min;
	int err = parse_limit(buf, &min);

	if (err)
		return err;
	page_counter_set_min(&of_memcg(of)->memory, min);
	return (ssize_t)nbytes;
}

static int memory_low_show(struct seq_file *m, void *v)
{
	return seq_puts_memcg_tunable(m, READ_ONCE(seq_memcg(m)->memory.low));
}

static ssize_t memory_low_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	unsigned long low;
	int err = parse_limit(buf, &low);

	if (err)
		return err;
	page_counter_set_low(&of_memcg(of)->memory, low);
	return (ssize_t)nbytes;
}

static int memory_high_show(struct seq_file *m, void *v)
{
	return seq_puts_memcg_tunable(m, READ_ONCE(seq_memcg(m)->memory.high));
}

/* Reclaims the group down to a new limit. With oom set, the killer runs
 * once reclaim gives up; otherwise the loop just stops. Either way the
 * limit stays in force for later charges. The loop ends as soon as another
 * writer changed the limit or a signal is pending. */
static void reclaim_to_limit(struct mem_cgroup *memcg, unsigned long *setting, unsigned long limit, bool oom)
{
	unsigned int nr_retries = MAX_RECLAIM_RETRIES;
	bool drained = false;

	for (;;) {
		unsigned long usage = page_counter_read(&memcg->memory);

		if (READ_ONCE(*setting) != limit || usage <= limit || signal_pending(current))
			break;
		if (!drained) {
			drain_all_stock(memcg);
			drained = true;
			continue;
		}
		if (nr_retries) {
			if (!try_to_free_mem_cgroup_pages(memcg, usage - limit, GFP_KERNEL, MEMCG_RECLAIM_MAY_SWAP,
							  nullptr))
				nr_retries--;
			continue;
		}
		if (!oom)
			break;
		memcg_memory_event(memcg, MEMCG_OOM);
		if (!mem_cgroup_out_of_memory(memcg, GFP_KERNEL, 0))
			break;
	}
}

static ssize_t memory_high_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct mem_cgroup *memcg = of_memcg(of);
	unsigned long high;
	int err = parse_limit(buf, &high);

	if (err)
		return err;
	page_counter_set_high(&memcg->memory, high);
	reclaim_to_limit(memcg, &memcg->memory.high, high, false);
	memcg_wb_domain_size_changed(memcg);
	return (ssize_t)nbytes;
}

static int memory_max_show(struct seq_file *m, void *v)
{
	return seq_puts_memcg_tunable(m, READ_ONCE(seq_memcg(m)->memory.max));
}

static ssize_t memory_max_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct mem_cgroup *memcg = of_memcg(of);
	unsigned long max;
	int err = parse_limit(buf, &max);

	if (err)
		return err;
	xchg(&memcg->memory.max, max);
	reclaim_to_limit(memcg, &memcg->memory.max, max, true);
	memcg_wb_domain_size_changed(memcg);
	return (ssize_t)nbytes;
}

static int swap_high_show(struct seq_file *m, void *v)
{
	return seq_puts_memcg_tunable(m, READ_ONCE(seq_memcg(m)->swap.high));
}

extern "C" ssize_t swap_high_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	unsigned long high;
	int err = parse_limit(buf, &high);

	if (err)
		return err;
	page_counter_set_high(&of_memcg(of)->swap, high);
	return (ssize_t)nbytes;
}

static int swap_max_show(struct seq_file *m, void *v)
{
	return seq_puts_memcg_tunable(m, READ_ONCE(seq_memcg(m)->swap.max));
}

static ssize_t swap_max_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	unsigned long max;
	int err = parse_limit(buf, &max);

	if (err)
		return err;
	xchg(&of_memcg(of)->swap.max, max);
	return (ssize_t)nbytes;
}

static int swap_events_show(struct seq_file *m, void *v)
{
	struct mem_cgroup *memcg = seq_memcg(m);

	seq_printf(m, "high %lu\n", (unsigned long)atomic_long_read(&memcg->memory_events[MEMCG_SWAP_HIGH]));
	seq_printf(m, "max %lu\n", (unsigned long)atomic_long_read(&memcg->memory_events[MEMCG_SWAP_MAX]));
	seq_printf(m, "fail %lu\n", (unsigned long)atomic_long_read(&memcg->memory_events[MEMCG_SWAP_FAIL]));
	return 0;
}

/* ---- the OOM-group switch ---- */

static int memory_oom_group_show(struct seq_file *m, void *v)
{
	seq_printf(m, "%d\n", READ_ONCE(seq_memcg(m)->oom_group) ? 1 : 0);
	return 0;
}

static ssize_t memory_oom_group_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	int oom_group;
	int ret = kstrtoint(strim(buf), 0, &oom_group);

	if (ret)
		return ret;
	if (oom_group != 0 && oom_group != 1)
		return -EINVAL;
	WRITE_ONCE(of_memcg(of)->oom_group, oom_group == 1);
	return (ssize_t)nbytes;
}

/* ---- the tables ---- */

extern "C" {

struct cftype memory_files[] = {
	{
		.name = "current",
		.flags = CFTYPE_NOT_ON_ROOT,
		.read_u64 = memory_current_read,
	},
	{
		.name = "peak",
		.flags = CFTYPE_NOT_ON_ROOT,
		.open = peak_open,
		.release = peak_release,
		.seq_show = memory_peak_show,
		.write = memory_peak_write,
	},
	{
		.name = "min",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = memory_min_show,
		.write = memory_min_write,
	},
	{
		.name = "low",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = memory_low_show,
		.write = memory_low_write,
	},
	{
		.name = "high",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = memory_high_show,
		.write = memory_high_write,
	},
	{
		.name = "max",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = memory_max_show,
		.write = memory_max_write,
	},
	{
		.name = "events",
		.flags = CFTYPE_NOT_ON_ROOT,
		.file_offset = offsetof(struct mem_cgroup, events_file),
		.seq_show = memory_events_show,
	},
	{
		.name = "events.local",
		.flags = CFTYPE_NOT_ON_ROOT,
		.file_offset = offsetof(struct mem_cgroup, events_local_file),
		.seq_show = memory_events_local_show,
	},
	{
		.name = "stat",
		.seq_show = memory_stat_show,
	},
	{
		.name = "numa_stat",
		.seq_show = memory_numa_stat_show,
	},
	{
		.name = "oom.group",
		.flags = CFTYPE_NOT_ON_ROOT | CFTYPE_NS_DELEGATABLE,
		.seq_show = memory_oom_group_show,
		.write = memory_oom_group_write,
	},
	{
		.name = "reclaim",
		.flags = CFTYPE_NS_DELEGATABLE,
		.write = memory_reclaim,
	},
	{} /* terminate */
};

struct cftype swap_files[] = {
	{
		.name = "swap.current",
		.flags = CFTYPE_NOT_ON_ROOT,
		.read_u64 = swap_current_read,
	},
	{
		.name = "swap.high",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = swap_high_show,
		.write = swap_high_write,
	},
	{
		.name = "swap.max",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = swap_max_show,
		.write = swap_max_write,
	},
	{
		.name = "swap.peak",
		.flags = CFTYPE_NOT_ON_ROOT,
		.open = peak_open,
		.release = peak_release,
		.seq_show = swap_peak_show,
		.write = swap_peak_write,
	},
	{
		.name = "swap.events",
		.flags = CFTYPE_NOT_ON_ROOT,
		.file_offset = offsetof(struct mem_cgroup, swap_events_file),
		.seq_show = swap_events_show,
	},
	{} /* terminate */
};

} // extern "C"

static int __init mem_cgroup_swap_init(void)
{
	if (mem_cgroup_disabled())
		return 0;
	WARN_ON(cgroup_add_dfl_cftypes(&memory_cgrp_subsys, swap_files));
	return 0;
}
subsys_initcall(mem_cgroup_swap_init);
