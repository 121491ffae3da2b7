/* What is known of a file's logical blocks, kept in memory: a tree of
 * non-overlapping runs, each written, unwritten, delayed or a hole. The
 * mapper asks here before it walks the extent tree. Delayed runs exist
 * nowhere else and stay while the inode lives; the rest is a cache the
 * shrinker may take back, rebuilt from disk when asked again.
 *
 * Nothing sleeps under i_es_lock: records are allocated atomically there,
 * and a change that must not be lost releases the lock, preallocates with
 * a sleeping allocation and tries again. */
#include <korvu/bug.h>
#include <korvu/percpu_counter.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/rbtree.h>
#include <korvu/seq_file.h>
#include <korvu/shrinker.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/timekeeping.h>

#include "zid4.h"
#include <trace/events/zid4.h>

// A writer that replaces a range works in two steps under i_es_lock: __es_remove_extent clears the
// range, then __es_insert_extent adds the new record, joined to its neighbours where possible.
// Records enter and leave the tree through zid4_es_alloc_extent and zid4_es_free_extent, which
// keep the inode's counts, the file system's counters and the shrinker's inode list in step.
// Readers share the lock, try the cache_es hint before searching, and hand back copies or a yes or
// no, so that no pointer into the tree outlives the lock. During fast-commit replay the update and
// query functions return early.
static struct kmem_cache *zid4_es_cachep;

// The slab cache must exist before any inode's tree can hold a record. Returns -ENOMEM if it could
// not be made.
int zid4_init_es(void)
{
	zid4_es_cachep = kmem_cache_create("extent_status", sizeof(struct extent_status), 8, SLAB_RECLAIM_ACCOUNT,
					   nullptr);
	return zid4_es_cachep ? 0 : -ENOMEM;
}

// A slab cache can be destroyed properly only once its objects are freed, so the inodes' trees
// must be empty by now.
void zid4_exit_es(void)
{
	kmem_cache_destroy(zid4_es_cachep);
	zid4_es_cachep = nullptr;
}

// cache_es has to be null or point at a record in the tree, since readers follow it before any
// search.
void zid4_es_init_tree(struct zid4_es_tree *tree)
{
	tree->root = RB_ROOT;
	tree->cache_es = nullptr;
}

// Returns int and not bool so that it fits matching_fn, the predicate the range queries take.
int zid4_es_is_delayed(struct extent_status *es)
{
	return (zid4_es_type(es) & EXTENT_STATUS_DELAYED) != 0;
}

static bool zid4_fc_replaying(struct inode *inode)
{
	return ZID4_SB(inode->i_sb)->s_mount_state & ZID4_FC_REPLAY;
}

// Passes a null node on as a null record, so the results of rb_next and rb_prev need no check
// before the call.
static inline struct extent_status *es_of(struct rb_node *node)
{
	return node ? rb_entry(node, struct extent_status, rb_node) : nullptr;
}

/* The record containing lblk, else the first one after it, else none. */
struct extent_status *zid4_es_tree_search(struct rb_root *root, zid4_lblk_t lblk)
{
	// The descent keeps the last record visited in es. When lblk falls into a gap, that record
	// borders the gap on one side or the other. With records 0-3 and 10-12 and lblk 5, ending on
	// 10-12 returns it at once, and ending on 0-3 takes rb_next to reach it.
	struct rb_node *node = root->rb_node;
	struct extent_status *es = nullptr;
	while (node) {
		es = es_of(node);
		if (lblk < es->es_lblk)
			node = node->rb_left;
		else if (lblk > zid4_es_end(es))
			node = node->rb_right;
		else
			return es;
	}
	if (es && lblk < es->es_lblk)
		return es;
	if (es && lblk > zid4_es_end(es))
		return es_of(rb_next(&es->rb_node));
	return nullptr;
}

/* A spare record for a retry: zeroed, so an unused one shows es_len 0. */
static struct extent_status *__es_alloc_extent(bool nofail)
{
	// GFP_ATOMIC serves the attempt under i_es_lock and may fail without a message. The nofail
	// form may sleep, so it is for use with the lock released.
	return (struct extent_status *)kmem_cache_zalloc(zid4_es_cachep,
							  nofail ? GFP_KERNEL | __GFP_NOFAIL : GFP_ATOMIC | __GFP_NOWARN);
}

static void __es_free_spare(struct extent_status **es)
{
	// A length of 0 tells an untouched spare from one that zid4_es_alloc_extent filled in and that
	// now belongs to the tree. The pointer is cleared either way, so a later round cannot reuse a
	// record the tree owns. Call it before the lock is dropped: afterwards the shrinker could free
	// the record whose length is read here.
	if (*es && !(*es)->es_len)
		kmem_cache_free(zid4_es_cachep, *es);
	*es = nullptr;
}

// Callers hold i_es_lock, so s_es_lock nests inside it. An inode already listed keeps its place.
static void zid4_es_list_add(struct inode *inode)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	Guard<spinlock_t> g(&sbi->s_es_lock);
	if (list_empty(&ei->i_es_list)) {
		list_add_tail(&ei->i_es_list, &sbi->s_es_list);
		sbi->s_es_nr_inode++;
	}
}

// list_del_init leaves the entry empty, which the list_empty tests here and in zid4_es_list_add
// depend on.
static void zid4_es_list_del(struct inode *inode)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	Guard<spinlock_t> g(&sbi->s_es_lock);
	if (!list_empty(&ei->i_es_list)) {
		list_del_init(&ei->i_es_list);
		sbi->s_es_nr_inode--;
		WARN_ON_ONCE(sbi->s_es_nr_inode < 0);
	}
}

// Fills and counts a record; linking it into the tree is left to the caller. Returns null only if
// no spare was passed and the atomic allocation failed. i_es_lock must be held for writing,
// because the inode's counts are plain integers.
static struct extent_status *zid4_es_alloc_extent(struct inode *inode, zid4_lblk_t lblk, zid4_lblk_t len,
						  zid4_fsblk_t pblk, struct extent_status *prealloc)
{
	struct extent_status *es = prealloc ? prealloc : __es_alloc_extent(false);
	if (!es)
		return nullptr;
	es->es_lblk = lblk;
	es->es_len = len;
	es->es_pblk = pblk;
	struct zid4_inode_info *ei = ZID4_I(inode);
	struct zid4_es_stats *stats = &ZID4_SB(inode->i_sb)->s_es_stats;
	// Tested after es_pblk is set, since the status travels in it. The first reclaimable record
	// puts the inode on the shrinker's list, so being listed and i_es_shk_nr above 0 go together.
	if (!zid4_es_must_keep(es)) {
		if (!ei->i_es_shk_nr++)
			zid4_es_list_add(inode);
		percpu_counter_inc(&stats->es_stats_shk_cnt);
	}
	ei->i_es_all_nr++;
	percpu_counter_inc(&stats->es_stats_all_cnt);
	return es;
}

// Undoes the counting of zid4_es_alloc_extent. The caller must have taken the record out of the
// tree first, and whether it must be kept may not have changed since it was counted, or the
// reclaimable counts would drift.
void zid4_es_free_extent(struct inode *inode, struct extent_status *es)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	struct zid4_es_stats *stats = &ZID4_SB(inode->i_sb)->s_es_stats;
	ei->i_es_all_nr--;
	percpu_counter_dec(&stats->es_stats_all_cnt);
	if (!zid4_es_must_keep(es)) {
		BUG_ON(ei->i_es_shk_nr == 0);
		if (!--ei->i_es_shk_nr)
			zid4_es_list_del(inode);
		percpu_counter_dec(&stats->es_stats_shk_cnt);
	}
	kmem_cache_free(zid4_es_cachep, es);
}

/* Whether es1, lying just before es2, can become one record with it. */
static bool zid4_es_can_be_merged(struct extent_status *es1, struct extent_status *es2)
{
	if (zid4_es_type(es1) != zid4_es_type(es2))
		return false;
	// Added in 64 bits, so that two large block counts cannot wrap around and pass the test.
	if ((u64)es1->es_len + es2->es_len > ZID4_MAX_LOGICAL_BLOCK) {
		pr_warn("ES assertion failed when merging extents. The sum of lengths of es1 (%d) and es2 (%d) is "
			"bigger than allowed file size (%d)\n",
			(int)es1->es_len, (int)es2->es_len, (int)ZID4_MAX_LOGICAL_BLOCK);
		WARN_ON(1);
		return false;
	}
	if ((u64)es1->es_lblk + es1->es_len != es2->es_lblk)
		return false;
	// Mapped runs must also adjoin on disk: blocks 0-3 at physical 100 merge with 4-7 at 104, but
	// not with 4-7 at 200. Holes and delayed runs have no address to compare.
	if (zid4_es_is_mapped(es1))
		return zid4_es_pblock(es1) + es1->es_len == zid4_es_pblock(es2);
	return zid4_es_is_hole(es1) || zid4_es_is_delayed(es1);
}

/* right's range joins left's record; right is freed. */
static struct extent_status *zid4_es_merge(struct inode *inode, struct extent_status *left, struct extent_status *right)
{
	// left keeps its start and its physical block, so only the length grows. The referenced mark
	// survives if either record had it, which spares the joined one on the shrinker's next visit.
	left->es_len += right->es_len;
	if (zid4_es_is_referenced(right))
		zid4_es_set_referenced(left);
	rb_erase(&right->rb_node, &ZID4_I(inode)->i_es_tree.root);
	zid4_es_free_extent(inode, right);
	return left;
}

// The caller must go on with the returned record: after a merge es is freed and its left neighbour
// covers the range.
static struct extent_status *zid4_es_try_to_merge_left(struct inode *inode, struct extent_status *es)
{
	struct extent_status *es1 = es_of(rb_prev(&es->rb_node));
	if (es1 && zid4_es_can_be_merged(es1, es))
		es = zid4_es_merge(inode, es1, es);
	return es;
}

// es is the left one of the pair here and survives a merge.
static struct extent_status *zid4_es_try_to_merge_right(struct inode *inode, struct extent_status *es)
{
	struct extent_status *es1 = es_of(rb_next(&es->rb_node));
	if (es1 && zid4_es_can_be_merged(es, es1))
		zid4_es_merge(inode, es, es1);
	return es;
}

/* The range of newes must already be free of records. */
static int __es_insert_extent(struct inode *inode, struct extent_status *newes, struct extent_status *prealloc)
{
	// newes is tried against each record on the way down, since a merge needs no memory. Both
	// neighbours of a free slot lie on the path to it, so neither is overlooked. On -ENOMEM the
	// tree is unchanged.
	struct zid4_es_tree *tree = &ZID4_I(inode)->i_es_tree;
	struct rb_node **p = &tree->root.rb_node;
	struct rb_node *parent = nullptr;
	struct extent_status *es;

	while (*p) {
		parent = *p;
		es = es_of(parent);
		if (newes->es_lblk < es->es_lblk) {
			if (zid4_es_can_be_merged(newes, es)) {
				// The record grows downwards in place: 15-19 with newes 10-14 becomes 10-19 and
				// takes over the physical start of newes. Its place in the tree order holds,
				// because the range it grows into was free.
				es->es_lblk = newes->es_lblk;
				es->es_len += newes->es_len;
				if (zid4_es_is_mapped(es))
					zid4_es_store_pblock(es, zid4_es_pblock(newes));
				es = zid4_es_try_to_merge_left(inode, es);
				goto out;
			}
			p = &(*p)->rb_left;
		} else if (newes->es_lblk > zid4_es_end(es)) {
			if (zid4_es_can_be_merged(es, newes)) {
				es->es_len += newes->es_len;
				// newes may have closed a gap: 0-4 grown by 5-9 now touches 10-14, which can join
				// as well.
				es = zid4_es_try_to_merge_right(inode, es);
				goto out;
			}
			p = &(*p)->rb_right;
		} else {
			BUG();
			return -EINVAL;
		}
	}
	es = zid4_es_alloc_extent(inode, newes->es_lblk, newes->es_len, newes->es_pblk, prealloc);
	if (!es)
		return -ENOMEM;
	rb_link_node(&es->rb_node, parent, p);
	rb_insert_color(&es->rb_node, &tree->root);
out:
	// This also replaces a hint to a record that a merge above has just freed.
	tree->cache_es = es;
	return 0;
}

// Clears the blocks from lblk to end, both included, by trimming, splitting or dropping records.
// It fails only if a delayed record must be split and no memory is at hand; the records are then
// as before, and the caller may retry with a spare in prealloc. If nothing overlaps the range,
// reserved is not written, so it has to be preset.
static int __es_remove_extent(struct inode *inode, zid4_lblk_t lblk, zid4_lblk_t end, int *reserved,
			      struct extent_status *prealloc)
{
	struct zid4_es_tree *tree = &ZID4_I(inode)->i_es_tree;
	const bool count_reserved = reserved && (ZID4_SB(inode->i_sb)->s_mount_opt & ZID4_MOUNT_DELALLOC);
	struct rsvd_count rc;

	struct extent_status *es = zid4_es_tree_search(&tree->root, lblk);
	if (!es || es->es_lblk > end)
		return 0;
	if (count_reserved)
		init_rsvd(inode, lblk, es, &rc);
	// Records are cut or freed from here on, so the hint may not stay.
	tree->cache_es = nullptr;
	// es is trimmed below, while the physical addresses and the reservation count still need the
	// old bounds.
	struct extent_status orig = *es;
	// len1 blocks survive before the range and len2 after it. Record 10-19 with range 13-15 gives
	// len1 = 13 - 10 = 3 and len2 = 19 - 15 = 4, which leaves 10-12 and 16-19.
	const zid4_lblk_t len1 = lblk > orig.es_lblk ? lblk - orig.es_lblk : 0;
	const zid4_lblk_t len2 = zid4_es_end(&orig) > end ? zid4_es_end(&orig) - end : 0;
	// The trimming has to come before the insertion below, which would run into BUG() if the old
	// record still covered the right piece.
	if (len1 > 0)
		es->es_len = len1;
	if (len2 > 0) {
		if (len1 > 0) {
			/* The range lies strictly inside: the right piece is new. */
			struct extent_status newes = {};
			newes.es_lblk = end + 1;
			newes.es_len = len2;
			zid4_fsblk_t block = 0x7FDEADBEEFull;
			// If those ten blocks lie at physical 100, the right piece starts at 100 + 10 - 4 =
			// 106.
			if (zid4_es_is_mapped(&orig))
				block = zid4_es_pblock(&orig) + orig.es_len - len2;
			zid4_es_store_pblock_status(&newes, block, zid4_es_status(&orig));
			int err = __es_insert_extent(inode, &newes, prealloc);
			if (err) {
				/* A cached piece may just be forgotten; a delayed one not. */
				if (!zid4_es_must_keep(&newes))
					return 0;
				// The caller repeats the whole removal, so the record gets its full length back.
				es->es_lblk = orig.es_lblk;
				es->es_len = orig.es_len;
				return err;
			}
		} else {
			// Only the head goes, so the record moves up in place and stays between the same
			// neighbours.
			es->es_lblk = end + 1;
			es->es_len = len2;
			if (zid4_es_is_mapped(es))
				zid4_es_store_pblock(es, zid4_es_pblock(&orig) + orig.es_len - len2);
		}
		// Counts the removed middle only: 10 - 3 - 4 = 3 blocks in the example above.
		if (count_reserved)
			count_rsvd(inode, orig.es_lblk + len1, (long)orig.es_len - len1 - len2,
				   &orig, &rc);
		goto out;
	}
	if (len1 > 0) {
		if (count_reserved)
			count_rsvd(inode, lblk, (long)orig.es_len - len1, &orig,
				   &rc);
		es = es_of(rb_next(&es->rb_node));
	}
	// These records lie wholly inside the range. The next one is fetched before es is erased and
	// freed.
	while (es && zid4_es_end(es) <= end) {
		if (count_reserved)
			count_rsvd(inode, es->es_lblk, es->es_len, es, &rc);
		struct extent_status *next = es_of(rb_next(&es->rb_node));
		rb_erase(&es->rb_node, &tree->root);
		zid4_es_free_extent(inode, es);
		es = next;
	}
	// The last record reaches past end and loses its head. Record 18-25 with end 20 keeps 25 - 20
	// = 5 blocks, and its physical start moves up by 8 - 5 = 3.
	if (es && es->es_lblk < end + 1) {
		const zid4_lblk_t orig_len = es->es_len;
		const zid4_lblk_t keep = zid4_es_end(es) - end;
		if (count_reserved)
			count_rsvd(inode, es->es_lblk, (long)orig_len - keep, es, &rc);
		es->es_lblk = end + 1;
		es->es_len = keep;
		if (zid4_es_is_mapped(es))
			zid4_es_store_pblock(es, zid4_es_pblock(es) + orig_len - keep);
	}
out:
	if (count_reserved)
		*reserved = (int)get_rsvd(inode, end, es, &rc);
	return 0;
}

// Replaces whatever is known of the range by one mapping or hole. Delayed runs have their own
// function, which is why that status raises a warning. There is no error to return: the loop
// repeats until each step has succeeded or may be skipped.
void zid4_es_insert_extent(struct inode *inode, zid4_lblk_t lblk, zid4_lblk_t len, zid4_fsblk_t pblk,
			   unsigned int status, int flags)
{
	if (zid4_fc_replaying(inode) || !len)
		return;
	const zid4_lblk_t end = lblk + len - 1;
	WARN_ON_ONCE(status & EXTENT_STATUS_DELAYED);
	struct extent_status newes = {};
	newes.es_lblk = lblk;
	newes.es_len = len;
	zid4_es_store_pblock_status(&newes, pblk, status);
	trace_zid4_es_insert_extent(inode, &newes);

	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	/* Allocated blocks beside delayed ones leave their cluster pending. */
	const bool revise_pending = sbi->s_cluster_ratio > 1 && (sbi->s_mount_opt & ZID4_MOUNT_DELALLOC) &&
				    (status & (EXTENT_STATUS_WRITTEN | EXTENT_STATUS_UNWRITTEN));
	struct zid4_inode_info *ei = ZID4_I(inode);
	struct extent_status *es1 = nullptr, *es2 = nullptr;
	struct pending_reservation *pr = nullptr;
	int err1 = 0, err2 = 0, err3 = 0;
	int resv_used, pending;
	// The first round has no spares and relies on atomic allocation. A failed step makes the next
	// round allocate for itself and for the steps after it, which have not been tried yet.
	do {
		if (err1 && !es1)
			es1 = __es_alloc_extent(true);
		if ((err1 || err2) && !es2)
			es2 = __es_alloc_extent(true);
		if ((err1 || err2 || err3) && revise_pending && !pr)
			pr = zid4_alloc_pending_spare();
		resv_used = 0;
		pending = 0;
		err2 = err3 = 0;
		write_lock(&ei->i_es_lock);
		err1 = __es_remove_extent(inode, lblk, end, &resv_used, es1);
		if (!err1) {
			__es_free_spare(&es1);
			err2 = __es_insert_extent(inode, &newes, es2);
			/* Not cached for want of memory is only a cache miss later. */
			if (err2 == -ENOMEM && !zid4_es_must_keep(&newes))
				err2 = 0;
			__es_free_spare(&es2);
			if (!err2 && revise_pending) {
				err3 = __revise_pending(inode, lblk, len, &pr);
				// A positive result is a count and no error; err3 is cleared so that the loop can
				// end.
				if (err3 > 0) {
					pending = err3;
					err3 = 0;
				}
			}
		}
		write_unlock(&ei->i_es_lock);
	} while (err1 || err2 || err3);
	zid4_free_pending_spare(pr);
	/* The delayed clusters the mapping replaced and the clusters it left
	 * pending: reservations this allocation consumed. */
	resv_used += pending;
	if (resv_used)
		zid4_da_update_reserve_space(inode, resv_used, flags & ZID4_GET_BLOCKS_DELALLOC);
}

// Removes nothing, unlike zid4_es_insert_extent: one record anywhere in the range is enough to
// skip the insertion, so older knowledge from disk cannot overwrite a delayed run. A failed
// allocation is ignored, as a later lookup just misses.
void zid4_es_cache_extent(struct inode *inode, zid4_lblk_t lblk, zid4_lblk_t len, zid4_fsblk_t pblk,
			  unsigned int status)
{
	if (zid4_fc_replaying(inode))
		return;
	struct extent_status newes = {};
	newes.es_lblk = lblk;
	newes.es_len = len;
	zid4_es_store_pblock_status(&newes, pblk, status);
	trace_zid4_es_cache_extent(inode, &newes);
	if (!len)
		return;
	const zid4_lblk_t end = lblk + len - 1;
	struct zid4_inode_info *ei = ZID4_I(inode);
	Guard<rwlock_t, Write> g(&ei->i_es_lock);
	struct extent_status *es = zid4_es_tree_search(&ei->i_es_tree.root, lblk);
	if (!es || es->es_lblk > end)
		__es_insert_extent(inode, &newes, nullptr);
}

// lclu_allocated and end_allocated say that the cluster of the first or the last block already
// holds allocated blocks, and such clusters are entered as pending. No failed insertion is waived
// here, because the delayed run is recorded nowhere else.
void zid4_es_insert_delayed_extent(struct inode *inode, zid4_lblk_t lblk, zid4_lblk_t len, bool lclu_allocated,
				   bool end_allocated)
{
	if (zid4_fc_replaying(inode) || !len)
		return;
	const zid4_lblk_t end = lblk + len - 1;
	const unsigned int bits = ZID4_SB(inode->i_sb)->s_cluster_bits;
	// In a range within one cluster, lclu_allocated already speaks for that cluster. With
	// s_cluster_bits 4, blocks 3 and 12 both shift down to 0 and share a cluster.
	WARN_ON_ONCE((lblk >> bits) == (end >> bits) && end_allocated);
	struct extent_status newes = {};
	newes.es_lblk = lblk;
	newes.es_len = len;
	zid4_es_store_pblock_status(&newes, ES_PBLOCK_MASK, EXTENT_STATUS_DELAYED);
	trace_zid4_es_insert_delayed_extent(inode, &newes, lclu_allocated, end_allocated);

	struct zid4_inode_info *ei = ZID4_I(inode);
	struct extent_status *es1 = nullptr, *es2 = nullptr;
	struct pending_reservation *pr1 = nullptr, *pr2 = nullptr;
	int err1 = 0, err2 = 0, err3 = 0;
	do {
		if (err1 && !es1)
			es1 = __es_alloc_extent(true);
		if ((err1 || err2) && !es2)
			es2 = __es_alloc_extent(true);
		if (err1 || err2 || err3) {
			if (lclu_allocated && !pr1)
				pr1 = zid4_alloc_pending_spare();
			if (end_allocated && !pr2)
				pr2 = zid4_alloc_pending_spare();
		}
		err2 = err3 = 0;
		write_lock(&ei->i_es_lock);
		err1 = __es_remove_extent(inode, lblk, end, nullptr, es1);
		if (!err1) {
			__es_free_spare(&es1);
			err2 = __es_insert_extent(inode, &newes, es2);
			__es_free_spare(&es2);
			/* The clusters that already hold allocated blocks. */
			if (!err2 && lclu_allocated)
				err3 = __insert_pending(inode, lblk, &pr1);
			// Skipped if the first insertion failed, whose error would otherwise be overwritten.
			if (!err2 && err3 >= 0 && end_allocated)
				err3 = __insert_pending(inode, end, &pr2);
			if (err3 > 0)
				err3 = 0;
		}
		write_unlock(&ei->i_es_lock);
	} while (err1 || err2 || err3);
	zid4_free_pending_spare(pr1);
	zid4_free_pending_spare(pr2);
}

void zid4_es_remove_extent(struct inode *inode, zid4_lblk_t lblk, zid4_lblk_t len)
{
	if (zid4_fc_replaying(inode))
		return;
	trace_zid4_es_remove_extent(inode, lblk, len);
	if (!len)
		return;
	const zid4_lblk_t end = lblk + len - 1;
	struct zid4_inode_info *ei = ZID4_I(inode);
	struct extent_status *es = nullptr;
	// reserved starts at 0 because a range without records leaves it unwritten.
	int reserved = 0, err = 0;
	do {
		if (err && !es)
			es = __es_alloc_extent(true);
		/* Taken even over an empty range: eviction waits out a
		 * shrinker pass that works on this inode. */
		write_lock(&ei->i_es_lock);
		err = __es_remove_extent(inode, lblk, end, &reserved, es);
		__es_free_spare(&es);
		write_unlock(&ei->i_es_lock);
	} while (err);
	zid4_da_release_space(inode, reserved);
}

// Copies the first record that matching_fn accepts, starting with the one at or after lblk; es_len
// 0 means none. i_es_lock must be held. end is checked only for records reached by stepping on, so
// a match on the first candidate may lie past it, which __es_scan_range tests for.
static void __es_find_extent_range(struct inode *inode, int (*matching_fn)(struct extent_status *es),
				   zid4_lblk_t lblk, zid4_lblk_t end, struct extent_status *es)
{
	struct zid4_es_tree *tree = &ZID4_I(inode)->i_es_tree;
	WARN_ON(es == nullptr);
	WARN_ON(end < lblk);
	memset(es, 0, sizeof(*es));

	struct extent_status *es1 = READ_ONCE(tree->cache_es);
	// One unsigned comparison checks both ends: for lblk below es_lblk the difference wraps to a
	// huge value and fails.
	if (!es1 || lblk - es1->es_lblk >= es1->es_len)
		es1 = zid4_es_tree_search(&tree->root, lblk);
	while (es1 && !matching_fn(es1)) {
		es1 = es_of(rb_next(&es1->rb_node));
		if (es1 && es1->es_lblk > end)
			es1 = nullptr;
	}
	if (es1) {
		// Readers share the lock and may store the hint at the same moment. Each value stored is a
		// live record, because freeing one takes the lock for writing.
		WRITE_ONCE(tree->cache_es, es1);
		es->es_lblk = es1->es_lblk;
		es->es_len = es1->es_len;
		es->es_pblk = es1->es_pblk;
	}
}

void zid4_es_find_extent_range(struct inode *inode, int (*matching_fn)(struct extent_status *es), zid4_lblk_t lblk,
			       zid4_lblk_t end, struct extent_status *es)
{
	if (zid4_fc_replaying(inode))
		return;
	trace_zid4_es_find_extent_range_enter(inode, lblk);
	{
		Guard<rwlock_t, Read> g(&ZID4_I(inode)->i_es_lock);
		__es_find_extent_range(inode, matching_fn, lblk, end, es);
	}
	trace_zid4_es_find_extent_range_exit(inode, es);
}

static bool __es_scan_range(struct inode *inode, int (*matching_fn)(struct extent_status *es), zid4_lblk_t start,
			    zid4_lblk_t end)
{
	struct extent_status es;
	__es_find_extent_range(inode, matching_fn, start, end, &es);
	if (es.es_len == 0)
		return false;
	// Record 5-9 with start 7 gives 7 - 5 = 2, below its length 5, so it covers start. The test
	// after this accepts a record that begins later, but not past end.
	if (start - es.es_lblk < es.es_len)
		return true;
	return es.es_lblk >= start && es.es_lblk <= end;
}

bool zid4_es_scan_range(struct inode *inode, int (*matching_fn)(struct extent_status *es), zid4_lblk_t lblk,
			zid4_lblk_t end)
{
	if (zid4_fc_replaying(inode))
		return false;
	Guard<rwlock_t, Read> g(&ZID4_I(inode)->i_es_lock);
	return __es_scan_range(inode, matching_fn, lblk, end);
}

bool zid4_es_scan_clu(struct inode *inode, int (*matching_fn)(struct extent_status *es), zid4_lblk_t lblk)
{
	if (zid4_fc_replaying(inode))
		return false;
	const zid4_lblk_t ratio = ZID4_SB(inode->i_sb)->s_cluster_ratio;
	// The mask needs s_cluster_ratio to be a power of two. With 16, block 37 gives the range 32 to
	// 47.
	const zid4_lblk_t start = lblk & ~(ratio - 1);
	Guard<rwlock_t, Read> g(&ZID4_I(inode)->i_es_lock);
	return __es_scan_range(inode, matching_fn, start, start + ratio - 1);
}

// Returns 1 with a copy of the record that holds lblk, otherwise 0. Go by the return value: during
// replay es is not even cleared, and on a miss next_lblk is not written.
int zid4_es_lookup_extent(struct inode *inode, zid4_lblk_t lblk, zid4_lblk_t *next_lblk, struct extent_status *es)
{
	if (zid4_fc_replaying(inode))
		return 0;
	trace_zid4_es_lookup_extent_enter(inode, lblk);
	memset(es, 0, sizeof(*es));
	struct zid4_inode_info *ei = ZID4_I(inode);
	struct zid4_es_stats *stats = &ZID4_SB(inode->i_sb)->s_es_stats;
	int found = 0;
	{
		Guard<rwlock_t, Read> g(&ei->i_es_lock);
		struct extent_status *es1 = ei->i_es_tree.cache_es;
		if (es1 && lblk - es1->es_lblk < es1->es_len) {
			found = 1;
		} else {
			// Only an exact hit counts here, so this descent does not step on to a later record as
			// zid4_es_tree_search does.
			struct rb_node *node = ei->i_es_tree.root.rb_node;
			while (node) {
				es1 = es_of(node);
				if (lblk < es1->es_lblk) {
					node = node->rb_left;
				} else if (lblk > zid4_es_end(es1)) {
					node = node->rb_right;
				} else {
					found = 1;
					break;
				}
			}
		}
		if (found) {
			es->es_lblk = es1->es_lblk;
			es->es_len = es1->es_len;
			es->es_pblk = es1->es_pblk;
			if (!zid4_es_is_referenced(es1))
				zid4_es_set_referenced(es1);
			percpu_counter_inc(&stats->es_stats_cache_hits);
			// 0 means that no record follows. It cannot be mistaken for a block, since a following
			// record starts above this one.
			if (next_lblk) {
				struct extent_status *next = es_of(rb_next(&es1->rb_node));
				*next_lblk = next ? next->es_lblk : 0;
			}
		} else {
			percpu_counter_inc(&stats->es_stats_cache_misses);
		}
	}
	trace_zid4_es_lookup_extent_exit(inode, es, found);
	return found;
}

// Delayed runs stay, as no other copy of them exists; whatever can be rebuilt goes.
void zid4_clear_inode_es(struct inode *inode)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	Guard<rwlock_t, Write> g(&ei->i_es_lock);
	ei->i_es_tree.cache_es = nullptr;
	struct rb_node *node = rb_first(&ei->i_es_tree.root);
	while (node) {
		struct extent_status *es = es_of(node);
		node = rb_next(node);
		if (!zid4_es_must_keep(es)) {
			rb_erase(&es->rb_node, &ei->i_es_tree.root);
			zid4_es_free_extent(inode, es);
		}
	}
	// The cache is no longer complete, so the shrinker need not treat the inode as precached.
	zid4_clear_inode_state(inode, ZID4_STATE_EXT_PRECACHED);
}
