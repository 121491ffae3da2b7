/* What each I/O group counts: bytes and I/Os by direction, per CPU without
 * locks at submission, carried up to the group's aggregate and its
 * ancestors when the cgroup core flushes; io.stat shows the aggregate and
 * the root's line comes from the disks' own counters. Also the policies'
 * read/write/sync/async/discard counters. */
#include <korvu/blk-cgroup.h>
#include <korvu/blkdev.h>
#include <korvu/device.h>
#include <korvu/moduleparam.h>
#include <korvu/percpu.h>
#include <korvu/seq_file.h>

#include "blk-cgroup-internal.h"

#undef MODULE_PARAM_PREFIX
// Counts each group's I/O in per-CPU sets and folds them into totals on demand. Submission adds to
// the local CPU's set and puts it on its cgroup's list for that CPU; a flush empties the list,
// adds what is new to the group's total, then to the parent's, and queues the parent for its own
// flush. Each set pairs cur, the running count, with last, the part already passed on, so only the
// difference moves. Printing flushes first, except for the root, which is filled from disk
// statistics. The rwstat functions are a separate set of counters that policies embed in their own
// data.
#define MODULE_PARAM_PREFIX "blk_cgroup."

extern "C" {

bool blkcg_debug_stats;
// The prefix above makes this blk_cgroup.blkcg_debug_stats. Mode 0644 lets root switch it at run
// time; it adds the delay fields to the printed lines.
module_param(blkcg_debug_stats, bool, 0644);

} // extern "C"

namespace {

// One lock for all groups, because a single flush writes both a group's total and its parent's.
DEFINE_RAW_SPINLOCK(blkg_stat_lock);

// Indexed by the BLKG_RWSTAT_ values, so the order must match theirs.
const char *const rwstr[BLKG_RWSTAT_NR] = {"Read", "Write", "Sync", "Async", "Discard"};

enum blkg_iostat_type blk_cgroup_io_type(struct bio *bio)
{
	// Tested before the write test, as a discard also counts as a write operation there.
	if (bio_op(bio) == REQ_OP_DISCARD)
		return BLKG_IOSTAT_DISCARD;
	if (op_is_write(bio->bi_opf))
		return BLKG_IOSTAT_WRITE;
	return BLKG_IOSTAT_READ;
}

void blkg_iostat_copy(struct blkg_iostat *dst, const struct blkg_iostat *src)
{
	for (int i = 0; i < BLKG_IOSTAT_NR; i++) {
		dst->bytes[i] = READ_ONCE(src->bytes[i]);
		dst->ios[i] = READ_ONCE(src->ios[i]);
	}
}

/* dst += src - last; last catches up. */
void blkg_iostat_add_delta(struct blkg_iostat *dst, struct blkg_iostat *last, const struct blkg_iostat *src)
{
	for (int i = 0; i < BLKG_IOSTAT_NR; i++) {
		u64 db = src->bytes[i] - last->bytes[i];
		u64 di = src->ios[i] - last->ios[i];

		WRITE_ONCE(dst->bytes[i], dst->bytes[i] + db);
		WRITE_ONCE(dst->ios[i], dst->ios[i] + di);
		last->bytes[i] += db;
		last->ios[i] += di;
	}
}

void blkcg_iostat_update(struct blkcg_gq *blkg, struct blkg_iostat *cur, struct blkg_iostat *last)
{
	unsigned long flags;

	local_irq_save(flags);
	blkg_iostat_add_delta(&blkg->iostat.cur, last, cur);
	local_irq_restore(flags);
}

void blkg_queue_set(struct blkcg *blkcg, struct blkg_iostat_set *bis, int cpu)
{
	// lqueued keeps a set on at most one list; adding a node that is still linked would break the
	// list. The set goes on the list of the given CPU, which lets a flush queue the parent for the
	// same CPU's pass.
	if (!READ_ONCE(bis->lqueued)) {
		llist_add(&bis->lnode, per_cpu_ptr(blkcg->lhead, cpu));
		WRITE_ONCE(bis->lqueued, true);
	}
}

/* The root's line: the disks' own sector and I/O counts. */
void blkcg_fill_root_iostats(void)
{
	struct class_dev_iter iter;
	struct device *dev;

	class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
	while ((dev = class_dev_iter_next(&iter))) {
		struct block_device *bdev = dev_to_bdev(dev);
		struct blkcg_gq *blkg = bdev->bd_disk->queue->root_blkg;
		struct blkg_iostat tmp = {};
		unsigned long flags;
		unsigned int cpu;

		// A queue may have no root group, and then there is nothing to fill.
		if (!blkg)
			continue;
		for_each_possible_cpu(cpu) {
			struct disk_stats *cpu_dkstats = per_cpu_ptr(bdev->bd_stats, cpu);

			tmp.ios[BLKG_IOSTAT_READ] += cpu_dkstats->ios[STAT_READ];
			tmp.ios[BLKG_IOSTAT_WRITE] += cpu_dkstats->ios[STAT_WRITE];
			tmp.ios[BLKG_IOSTAT_DISCARD] += cpu_dkstats->ios[STAT_DISCARD];
			// Sectors are 512 bytes, so 8 sectors become 4096 bytes.
			tmp.bytes[BLKG_IOSTAT_READ] += (u64)cpu_dkstats->sectors[STAT_READ] << 9;
			tmp.bytes[BLKG_IOSTAT_WRITE] += (u64)cpu_dkstats->sectors[STAT_WRITE] << 9;
			tmp.bytes[BLKG_IOSTAT_DISCARD] += (u64)cpu_dkstats->sectors[STAT_DISCARD] << 9;
		}
		local_irq_save(flags);
		// Overwrites instead of adding: the sums were built from zero, so repeated reads do not
		// pile up.
		blkg_iostat_copy(&blkg->iostat.cur, &tmp);
		local_irq_restore(flags);
	}
	class_dev_iter_exit(&iter);
}

void blkcg_print_one_stat(struct blkcg_gq *blkg, struct seq_file *s)
{
	struct blkg_iostat_set *bis = &blkg->iostat;
	u64 rbytes, wbytes, rios, wios, dbytes, dios;
	const char *dname;

	if (!blkg->online)
		return;
	dname = blkg_dev_name(blkg);
	if (!dname)
		return;
	seq_printf(s, "%s ", dname);

	rbytes = READ_ONCE(bis->cur.bytes[BLKG_IOSTAT_READ]);
	wbytes = READ_ONCE(bis->cur.bytes[BLKG_IOSTAT_WRITE]);
	dbytes = READ_ONCE(bis->cur.bytes[BLKG_IOSTAT_DISCARD]);
	rios = READ_ONCE(bis->cur.ios[BLKG_IOSTAT_READ]);
	wios = READ_ONCE(bis->cur.ios[BLKG_IOSTAT_WRITE]);
	dios = READ_ONCE(bis->cur.ios[BLKG_IOSTAT_DISCARD]);
	if (rbytes || wbytes || rios || wios)
		seq_printf(s, "rbytes=%llu wbytes=%llu rios=%llu wios=%llu dbytes=%llu dios=%llu",
			   (unsigned long long)rbytes, (unsigned long long)wbytes, (unsigned long long)rios,
			   (unsigned long long)wios, (unsigned long long)dbytes, (unsigned long long)dios);
	if (blkcg_debug_stats && atomic_read(&blkg->use_delay))
		seq_printf(s, " use_delay=%d delay_nsec=%llu", atomic_read(&blkg->use_delay),
			   (unsigned long long)atomic64_read(&blkg->delay_nsec));
	// Policies append to the same line, and the newline comes after the last of them. Testing
	// pd[i] first matters, since pol is dereferenced only for a slot that has data.
	for (int i = 0; i < BLKCG_MAX_POLS; i++) {
		struct blkcg_policy *pol = blkcg_policy[i];

		if (!blkg->pd[i] || !pol->pd_stat_fn)
			continue;
		pol->pd_stat_fn(blkg->pd[i], s);
	}
	seq_puts(s, "\n");
}

} // namespace

extern "C" {

// Counts only on the default hierarchy and below the root. Preemption stays off from picking the
// CPU until its set is updated and queued, so the set and the list belong to the same CPU.
void blk_cgroup_bio_start(struct bio *bio)
{
	struct blkcg_gq *blkg = bio->bi_blkg;
	struct blkcg *blkcg;
	struct blkg_iostat_set *bis;
	int rwd, cpu;

	/* The root's figures are the disks' own. */
	if (!blkg || io_cgrp_subsys.root != &cgrp_dfl_root || !blkcg_parent(blkg->blkcg))
		return;
	blkcg = blkg->blkcg;
	rwd = blk_cgroup_io_type(bio);
	cpu = get_cpu();
	bis = per_cpu_ptr(blkg->iostat_cpu, cpu);
	/* The pieces of a split bio count as I/Os, its bytes once. */
	if (!bio_flagged(bio, BIO_CGROUP_ACCT)) {
		bio_set_flag(bio, BIO_CGROUP_ACCT);
		bis->cur.bytes[rwd] += bio->bi_iter.bi_size;
	}
	bis->cur.ios[rwd]++;
	blkg_queue_set(blkcg, bis, cpu);
	put_cpu();
	// Tells the cgroup core that this cgroup has something to flush on this CPU; a flush could
	// otherwise pass it by.
	cgroup_rstat_updated(blkcg->css.cgroup, cpu);
}

// Takes the whole list for one CPU and moves each set's news upwards. If a per-CPU set has 12288
// bytes in cur and 8192 in last, the group's total gains 4096; if that total then exceeds its own
// last by 4096, the parent gains the same 4096.
void __blkcg_rstat_flush(struct blkcg *blkcg, int cpu)
{
	struct llist_head *lhead = per_cpu_ptr(blkcg->lhead, cpu);
	struct llist_node *lnode, *pos, *next;
	unsigned long flags;

	rcu_read_lock();
	lnode = llist_del_all(lhead);
	if (!lnode)
		goto out;

	raw_spin_lock_irqsave(&blkg_stat_lock, flags);
	// The next pointer is read before lqueued is cleared, because from then on a submitter may
	// push the node again and overwrite its link. The barrier keeps that order.
	llist_for_each_safe(pos, next, lnode) {
		struct blkg_iostat_set *bisc = llist_entry(pos, struct blkg_iostat_set, lnode);
		struct blkcg_gq *blkg = bisc->blkg;
		struct blkcg_gq *parent = blkg->parent;
		struct blkg_iostat cur;

		/* A push after this point queues the set again. */
		smp_mb();
		WRITE_ONCE(bisc->lqueued, false);
		// The list holds both per-CPU sets and group totals queued by children. A total already
		// contains the children's share, so it skips this step and is only passed up.
		if (bisc != &blkg->iostat) {
			// Submitters may still be adding, so one snapshot serves both the total and last;
			// whatever arrives later is left for the next flush.
			blkg_iostat_copy(&cur, &bisc->cur);
			blkcg_iostat_update(blkg, &cur, &bisc->last);
		}
		/* One level up per flush: the core flushes children before
		 * their parents, so the counts reach the top in one pass. */
		if (parent && parent->parent) {
			blkcg_iostat_update(parent, &blkg->iostat.cur, &blkg->iostat.last);
			blkg_queue_set(parent->blkcg, &parent->iostat, cpu);
		}
	}
	raw_spin_unlock_irqrestore(&blkg_stat_lock, flags);
out:
	rcu_read_unlock();
}

void blkcg_rstat_flush(struct cgroup_subsys_state *css, int cpu)
{
	/* The root's figures are computed when read. */
	if (cgroup_parent(css->cgroup))
		__blkcg_rstat_flush(css_to_blkcg(css), cpu);
}

int blkcg_print_stat(struct seq_file *sf, void *v)
{
	struct blkcg *blkcg = css_to_blkcg(seq_css(sf));
	struct blkcg_gq *blkg;

	if (!seq_css(sf)->parent)
		blkcg_fill_root_iostats();
	else
		cgroup_rstat_flush(blkcg->css.cgroup);

	// The cgroup's lock keeps blkg_list steady during the walk. The flush is done before it is
	// taken.
	spin_lock_irq(&blkcg->lock);
	hlist_for_each_entry(blkg, &blkcg->blkg_list, blkcg_node) blkcg_print_one_stat(blkg, sf);
	spin_unlock_irq(&blkcg->lock);
	return 0;
}

// Clears the counts of every group on the cgroup's list. The mutex can sleep, so it is taken
// before the spinlock.
int blkcg_reset_stats(struct cgroup_subsys_state *css, struct cftype *cftype, u64 val)
{
	struct blkcg *blkcg = css_to_blkcg(css);
	struct blkcg_gq *blkg;
	unsigned int cpu;

	mutex_lock(&blkcg_pol_mutex);
	spin_lock_irq(&blkcg->lock);
	hlist_for_each_entry(blkg, &blkcg->blkg_list, blkcg_node) {
		for_each_possible_cpu(cpu) {
			struct blkg_iostat_set *s = per_cpu_ptr(blkg->iostat_cpu, cpu);

			// cur and last are cleared together; zeroing cur alone would make the next difference
			// wrap round to a huge value. lnode and lqueued are left as they are, since the set
			// may still be on a list.
			memset(&s->cur, 0, sizeof(s->cur));
			memset(&s->last, 0, sizeof(s->last));
		}
		memset(&blkg->iostat.cur, 0, sizeof(blkg->iostat.cur));
		memset(&blkg->iostat.last, 0, sizeof(blkg->iostat.last));
		for (int i = 0; i < BLKCG_MAX_POLS; i++) {
			struct blkcg_policy *pol = blkcg_policy[i];

			if (blkg->pd[i] && pol->pd_reset_stats_fn)
				pol->pd_reset_stats_fn(blkg->pd[i]);
		}
	}
	spin_unlock_irq(&blkcg->lock);
	mutex_unlock(&blkcg_pol_mutex);
	return 0;
}

/* Policy counters */

int blkg_rwstat_init(struct blkg_rwstat *rwstat, gfp_t gfp)
{
	// Only the per-CPU counters allocate and can fail; aux_cnt is plain atomics, which is why
	// blkg_rwstat_exit destroys cpu_cnt alone.
	int ret = percpu_counter_init_many(rwstat->cpu_cnt, 0, gfp, BLKG_RWSTAT_NR);

	if (ret)
		return ret;
	for (int i = 0; i < BLKG_RWSTAT_NR; i++)
		atomic64_set(&rwstat->aux_cnt[i], 0);
	return 0;
}

void blkg_rwstat_exit(struct blkg_rwstat *rwstat) { percpu_counter_destroy_many(rwstat->cpu_cnt, BLKG_RWSTAT_NR); }

void blkg_rwstat_add(struct blkg_rwstat *rwstat, blk_opf_t opf, uint64_t val)
{
	/* Wide batches: these counters are summed only when shown. */
	const s32 batch = 0x3FFFFFFF;
	struct percpu_counter *cnt;

	// Every value lands in two counters, one by direction and one by sync or async. A 4096-byte
	// write with REQ_FUA raises Write and Sync by 4096 each.
	if (bio_op_of(opf) == REQ_OP_DISCARD)
		cnt = &rwstat->cpu_cnt[BLKG_RWSTAT_DISCARD];
	else if (op_is_write(opf))
		cnt = &rwstat->cpu_cnt[BLKG_RWSTAT_WRITE];
	else
		cnt = &rwstat->cpu_cnt[BLKG_RWSTAT_READ];
	percpu_counter_add_batch(cnt, (s64)val, batch);

	// Anything that is not a write counts as sync, whatever its flags.
	if (!op_is_write(opf) || (opf & (REQ_SYNC | REQ_FUA | REQ_PREFLUSH)))
		cnt = &rwstat->cpu_cnt[BLKG_RWSTAT_SYNC];
	else
		cnt = &rwstat->cpu_cnt[BLKG_RWSTAT_ASYNC];
	percpu_counter_add_batch(cnt, (s64)val, batch);
}

void blkg_rwstat_read(struct blkg_rwstat *rwstat, struct blkg_rwstat_sample *result)
{
	// Adds up all CPUs' shares, as the wide batch can leave nearly everything outside the central
	// count. A negative sum reads as 0. aux_cnt is not included.
	for (int i = 0; i < BLKG_RWSTAT_NR; i++)
		result->cnt[i] = (u64)percpu_counter_sum_positive(&rwstat->cpu_cnt[i]);
}

u64 __blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, const struct blkg_rwstat_sample *rwstat)
{
	const char *dname = blkg_dev_name(pd->blkg);
	u64 v;

	if (!dname)
		return 0;
	for (int i = 0; i < BLKG_RWSTAT_NR; i++)
		seq_printf(sf, "%s %s %llu\n", dname, rwstr[i], (unsigned long long)rwstat->cnt[i]);
	// Sync and Async hold the same I/O again, so they stay out of the total: Read 8, Write 4, Sync
	// 9, Async 3 gives 12.
	v = rwstat->cnt[BLKG_RWSTAT_READ] + rwstat->cnt[BLKG_RWSTAT_WRITE] + rwstat->cnt[BLKG_RWSTAT_DISCARD];
	seq_printf(sf, "%s Total %llu\n", dname, (unsigned long long)v);
	return v;
}

u64 blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	struct blkg_rwstat_sample rwstat = {};

	// off is the byte offset of a blkg_rwstat counted from pd, so it must come from the structure
	// that starts with this pd.
	blkg_rwstat_read(reinterpret_cast<struct blkg_rwstat *>(reinterpret_cast<char *>(pd) + off), &rwstat);
	return __blkg_prfill_rwstat(sf, pd, &rwstat);
}

// Sums the counters at off over the online groups of the subtree, overwriting sum. off counts from
// the policy's data when pol is given, otherwise from the group itself. Unlike blkg_rwstat_read,
// this adds aux_cnt.
void blkg_rwstat_recursive_sum(struct blkcg_gq *blkg, struct blkcg_policy *pol, int off,
			       struct blkg_rwstat_sample *sum)
{
	struct blkcg_gq *pos_blkg;
	struct cgroup_subsys_state *pos_css;

	memset(sum, 0, sizeof(*sum));
	// RCU keeps the descendants in place for the walk.
	rcu_read_lock();
	blkg_for_each_descendant_pre(pos_blkg, pos_css, blkg) {
		struct blkg_rwstat *rwstat;

		if (!pos_blkg->online)
			continue;
		if (pol)
			rwstat = reinterpret_cast<struct blkg_rwstat *>(
				reinterpret_cast<char *>(blkg_to_pd(pos_blkg, pol)) + off);
		else
			rwstat = reinterpret_cast<struct blkg_rwstat *>(reinterpret_cast<char *>(pos_blkg) + off);
		for (int i = 0; i < BLKG_RWSTAT_NR; i++)
			sum->cnt[i] += (u64)percpu_counter_sum_positive(&rwstat->cpu_cnt[i]) +
				       (u64)atomic64_read(&rwstat->aux_cnt[i]);
	}
	rcu_read_unlock();
}

} // extern "C"
