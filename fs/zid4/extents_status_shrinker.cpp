/* Giving cached extent records back under memory pressure: inodes are
 * visited in rotation, each from where the last pass left it, and a record
 * looked up since the last visit is spared once. Delayed records are never
 * taken. */
#include <korvu/percpu_counter.h>
#include <korvu/ratelimit.h>
#include <korvu/rbtree.h>
#include <korvu/seq_file.h>
#include <korvu/shrinker.h>
#include <korvu/spinlock.h>
#include <korvu/timekeeping.h>

#include "zid4.h"
#include <trace/events/zid4.h>

/* One sweep of an inode's records up to `end`; true when the budget ran
 * out before the sweep did. */
static bool es_do_reclaim_extents(struct zid4_inode_info *ei, zid4_lblk_t end, int *nr_to_scan, int *nr_shrunk)
{
	struct inode *inode = &ei->vfs_inode;
	struct zid4_es_tree *tree = &ei->i_es_tree;
	// The record at the resume block may be gone by now; the search then gives the next one after
	// it. Null means that none is left up to the end of the file, and the position wraps to 0
	// below.
	struct extent_status *es = zid4_es_tree_search(&tree->root, ei->i_es_shrink_lblk);
	while (es && *nr_to_scan > 0) {
		if (es->es_lblk > end) {
			// A record remains beyond the sweep's end, and the next pass picks up there.
			ei->i_es_shrink_lblk = end + 1;
			return false;
		}
		(*nr_to_scan)--;
		// Fetched before es may be freed. Each record visited has cost budget by now, kept or not,
		// so a tree full of delayed runs cannot hold the pass up.
		struct rb_node *next = rb_next(&es->rb_node);
		if (zid4_es_must_keep(es)) {
		} else if (zid4_es_is_referenced(es)) {
			zid4_es_clear_referenced(es);
		} else {
			rb_erase(&es->rb_node, &tree->root);
			zid4_es_free_extent(inode, es);
			(*nr_shrunk)++;
		}
		if (!next) {
			es = nullptr;
			break;
		}
		es = rb_entry(next, struct extent_status, rb_node);
	}
	if (!es) {
		ei->i_es_shrink_lblk = 0;
		return false;
	}
	// The budget ran out and es has not been looked at yet, so the next pass begins with it.
	ei->i_es_shrink_lblk = es->es_lblk;
	return true;
}

// Needs i_es_lock held for writing. With a resume point of 500 the first sweep takes block 500 to
// the end and sets the position to 0, and the second takes 0 to 499. The second is left out if the
// budget ran out in the first, or if that one began at 0 and saw it all.
static int es_reclaim_extents(struct zid4_inode_info *ei, int *nr_to_scan)
{
	static DEFINE_RATELIMIT_STATE(precached_rs, 5 * HZ, 10);
	struct inode *inode = &ei->vfs_inode;
	int nr_shrunk = 0;
	// Saved here because the first sweep changes i_es_shrink_lblk.
	const zid4_lblk_t start = ei->i_es_shrink_lblk;
	if (!ei->i_es_shk_nr)
		return 0;
	// The limit of 10 warnings in 5 seconds is static, so it is shared by all file systems.
	if (zid4_test_inode_state(inode, ZID4_STATE_EXT_PRECACHED) && __ratelimit(&precached_rs))
		zid4_warning(inode->i_sb, "forced shrink of precached extents");
	/* The records are a ring walked from the resume point. */
	if (!es_do_reclaim_extents(ei, ZID4_MAX_LOGICAL_BLOCK, nr_to_scan, &nr_shrunk) && start != 0)
		es_do_reclaim_extents(ei, start - 1, nr_to_scan, &nr_shrunk);
	// The hint may point at a record that was just freed.
	ei->i_es_tree.cache_es = nullptr;
	return nr_shrunk;
}

// Returns the number of records freed; nr_to_scan limits those looked at. A second round runs only
// if the first freed nothing and skipped some inode, and it takes the precached inodes too.
static int __es_shrink(struct zid4_sb_info *sbi, int nr_to_scan)
{
	const u64 start_time = ktime_get_ns();
	int nr_shrunk = 0, nr_skipped = 0, retried = 0;

retry:
	spin_lock(&sbi->s_es_lock);
	// The count is taken once per round, as inodes go back to the tail and the list itself has no
	// end to reach. It can run empty while s_es_lock is dropped, hence the test inside.
	for (long nr_to_walk = sbi->s_es_nr_inode; nr_to_walk-- > 0;) {
		if (list_empty(&sbi->s_es_list)) {
			spin_unlock(&sbi->s_es_lock);
			goto out;
		}
		struct zid4_inode_info *ei = list_first_entry(&sbi->s_es_list, struct zid4_inode_info, i_es_list);
		// Rotated before it is examined, so a skipped or busy inode does not stay at the head.
		list_move_tail(&ei->i_es_list, &sbi->s_es_list);
		/* A user asked for these; they go only if nothing else does. */
		if (!retried && zid4_test_inode_state(&ei->vfs_inode, ZID4_STATE_EXT_PRECACHED)) {
			nr_skipped++;
			continue;
		}
		/* The usual order is the inode's lock first: only try it. */
		if (!write_trylock(&ei->i_es_lock)) {
			nr_skipped++;
			continue;
		}
		/* The held i_es_lock keeps the inode from being freed. */
		spin_unlock(&sbi->s_es_lock);
		nr_shrunk += es_reclaim_extents(ei, &nr_to_scan);
		write_unlock(&ei->i_es_lock);
		// s_es_lock is not held at this point, and the code at out does not release it.
		if (nr_to_scan <= 0)
			goto out;
		spin_lock(&sbi->s_es_lock);
	}
	spin_unlock(&sbi->s_es_lock);
	if (!nr_shrunk && nr_skipped && !retried) {
		retried = 1;
		goto retry;
	}

out: {
	const u64 scan_time = ktime_get_ns() - start_time;
	struct zid4_es_stats *stats = &sbi->s_es_stats;
	// A running average in which the new value weighs a quarter: 400 before and 800 now give (800
	// + 3 * 400) / 4 = 500. A stored 0 counts as no history, and the new value is taken whole.
	stats->es_stats_scan_time =
		stats->es_stats_scan_time ? (scan_time + 3 * stats->es_stats_scan_time) / 4 : scan_time;
	if (scan_time > stats->es_stats_max_scan_time)
		stats->es_stats_max_scan_time = scan_time;
	stats->es_stats_shrunk = stats->es_stats_shrunk
					 ? ((unsigned long)nr_shrunk + 3 * stats->es_stats_shrunk) / 4
					 : (unsigned long)nr_shrunk;
	trace_zid4_es_shrink(sbi->s_sb, nr_shrunk, scan_time, nr_skipped, retried);
}
	return nr_shrunk;
}

// An estimate is enough here: the read does not add up the per-CPU parts and never returns less
// than 0.
unsigned long zid4_es_count(struct shrinker *shrink, struct shrink_control *sc)
{
	auto *sbi = (struct zid4_sb_info *)shrink->private_data;
	s64 nr = percpu_counter_read_positive(&sbi->s_es_stats.es_stats_shk_cnt);
	trace_zid4_es_shrink_count(sbi->s_sb, (int)sc->nr_to_scan, (int)nr);
	return (unsigned long)nr;
}

unsigned long zid4_es_scan(struct shrinker *shrink, struct shrink_control *sc)
{
	auto *sbi = (struct zid4_sb_info *)shrink->private_data;
	int nr_to_scan = (int)sc->nr_to_scan;
	trace_zid4_es_shrink_scan_enter(sbi->s_sb, nr_to_scan,
					(int)percpu_counter_read_positive(&sbi->s_es_stats.es_stats_shk_cnt));
	int nr_shrunk = __es_shrink(sbi, nr_to_scan);
	trace_zid4_es_shrink_scan_exit(sbi->s_sb, nr_shrunk,
				       (int)percpu_counter_read_positive(&sbi->s_es_stats.es_stats_shk_cnt));
	return (unsigned long)nr_shrunk;
}

// The shrinker is registered last, because its callbacks may run from then on and use the list,
// the lock and the counters. On failure the labels undo, in reverse order, what was set up so far.
int zid4_es_register_shrinker(struct zid4_sb_info *sbi)
{
	struct zid4_es_stats *stats = &sbi->s_es_stats;
	INIT_LIST_HEAD(&sbi->s_es_list);
	sbi->s_es_nr_inode = 0;
	spin_lock_init(&sbi->s_es_lock);
	stats->es_stats_shrunk = 0;
	int err = percpu_counter_init(&stats->es_stats_cache_hits, 0, GFP_KERNEL);
	if (err)
		return err;
	err = percpu_counter_init(&stats->es_stats_cache_misses, 0, GFP_KERNEL);
	if (err)
		goto err1;
	stats->es_stats_scan_time = 0;
	stats->es_stats_max_scan_time = 0;
	err = percpu_counter_init(&stats->es_stats_all_cnt, 0, GFP_KERNEL);
	if (err)
		goto err2;
	err = percpu_counter_init(&stats->es_stats_shk_cnt, 0, GFP_KERNEL);
	if (err)
		goto err3;
	sbi->s_es_shrinker = shrinker_alloc(0, "zid4-es:%s", sbi->s_sb->s_id);
	if (!sbi->s_es_shrinker) {
		err = -ENOMEM;
		goto err4;
	}
	sbi->s_es_shrinker->scan_objects = zid4_es_scan;
	sbi->s_es_shrinker->count_objects = zid4_es_count;
	sbi->s_es_shrinker->private_data = sbi;
	shrinker_register(sbi->s_es_shrinker);
	return 0;
err4:
	percpu_counter_destroy(&stats->es_stats_shk_cnt);
err3:
	percpu_counter_destroy(&stats->es_stats_all_cnt);
err2:
	percpu_counter_destroy(&stats->es_stats_cache_misses);
err1:
	percpu_counter_destroy(&stats->es_stats_cache_hits);
	return err;
}

void zid4_es_unregister_shrinker(struct zid4_sb_info *sbi)
{
	/* No pass may still be counting when the counters go. */
	shrinker_free(sbi->s_es_shrinker);
	sbi->s_es_shrinker = nullptr;
	percpu_counter_destroy(&sbi->s_es_stats.es_stats_cache_hits);
	percpu_counter_destroy(&sbi->s_es_stats.es_stats_cache_misses);
	percpu_counter_destroy(&sbi->s_es_stats.es_stats_all_cnt);
	percpu_counter_destroy(&sbi->s_es_stats.es_stats_shk_cnt);
}

// The whole report is printed for the start token; other positions print nothing.
int zid4_seq_es_shrinker_info_show(struct seq_file *seq, void *v)
{
	if (v != SEQ_START_TOKEN)
		return 0;
	auto *sbi = (struct zid4_sb_info *)seq->private_;
	struct zid4_es_stats *stats = &sbi->s_es_stats;
	int inode_cnt = 0;
	unsigned long max_ino = 0;
	unsigned int max_all = 0, max_shk = 0;
	{
		// An inode must take this lock to leave the list, so max stays valid while it is read. Its
		// values are copied out, and the printing runs without the lock.
		Guard<spinlock_t> g(&sbi->s_es_lock);
		struct zid4_inode_info *ei, *max = nullptr;
		list_for_each_entry(ei, &sbi->s_es_list, i_es_list) {
			inode_cnt++;
			if (!max || ei->i_es_all_nr > max->i_es_all_nr)
				max = ei;
		}
		if (max) {
			max_ino = max->vfs_inode.i_ino;
			max_all = max->i_es_all_nr;
			max_shk = max->i_es_shk_nr;
		}
	}
	// These are full sums over the CPUs, slower but more exact than the estimate zid4_es_count
	// gives.
	seq_printf(seq, "stats:\n  %lld objects\n  %lld reclaimable objects\n",
		   (long long)percpu_counter_sum_positive(&stats->es_stats_all_cnt),
		   (long long)percpu_counter_sum_positive(&stats->es_stats_shk_cnt));
	seq_printf(seq, "  %lld/%lld cache hits/misses\n",
		   (long long)percpu_counter_sum_positive(&stats->es_stats_cache_hits),
		   (long long)percpu_counter_sum_positive(&stats->es_stats_cache_misses));
	if (inode_cnt)
		seq_printf(seq, "  %d inodes on list\n", inode_cnt);
	// Times are kept in nanoseconds and shown in microseconds.
	seq_printf(seq, "average:\n  %llu us scan time\n", (unsigned long long)(stats->es_stats_scan_time / 1000));
	seq_printf(seq, "  %lu shrunk objects\n", stats->es_stats_shrunk);
	if (inode_cnt)
		seq_printf(seq, "maximum:\n  %lu inode (%u objects, %u reclaimable)\n  %llu us max scan time\n", max_ino,
			   max_all, max_shk, (unsigned long long)(stats->es_stats_max_scan_time / 1000));
	return 0;
}
