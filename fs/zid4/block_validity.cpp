/* The system zone: the block ranges that hold zid4's own metadata (the
 * superblock and descriptor copies, bitmaps, inode tables and the journal
 * inode's blocks), kept in a tree read under RCU, so that a block number
 * taken from disk is refused before file data can overwrite metadata. */
#include <korvu/errno.h>
#include <korvu/printk.h>
#include <korvu/rbtree.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>

#include "zid4.h"

// Collects a file system's metadata ranges in a red-black tree and tests block ranges against it.
// The slab cache declared here must exist first, as it supplies the tree's nodes. Setup fills a
// private tree group by group, adds the journal inode's blocks and then publishes it through
// s_system_blks; release unpublishes it and leaves the freeing to an RCU callback. The validity
// checks first compare a range with the file system's bounds, then search the published tree under
// the RCU read lock.
static struct kmem_cache *zid4_system_zone_cachep;

int zid4_init_system_zone(void)
{
	zid4_system_zone_cachep = kmem_cache_create("zid4_system_zone", sizeof(struct zid4_system_zone),
						    __alignof__(struct zid4_system_zone), 0, nullptr);
	return zid4_system_zone_cachep ? 0 : -ENOMEM;
}

void zid4_exit_system_zone(void)
{
	/* Sets released by unmounts may still wait for their grace period. */
	rcu_barrier();
	// The RCU callback returns entries to this cache, so the cache can go only after the pending
	// callbacks have run.
	kmem_cache_destroy(zid4_system_zone_cachep);
	zid4_system_zone_cachep = nullptr;
}

// Passes null through, so that the results of rb_prev and rb_next can be converted at either end
// of the tree.
static inline struct zid4_system_zone *zone_of(struct rb_node *n)
{
	return n ? rb_entry(n, struct zid4_system_zone, node) : nullptr;
}

// Adds a range to a tree still private to its builder, so no lock is held and the allocation may
// sleep. A range that starts inside an existing one is refused with -EFSCORRUPTED before anything
// is allocated.
static int add_system_zone(struct zid4_system_blocks *system_blks, zid4_fsblk_t start_blk, unsigned int count,
			   u32 ino)
{
	struct rb_node **n = &system_blks->root.rb_node, *parent = nullptr;
	// The descent leaves n at the empty child link and parent at the node owning it, which is what
	// rb_link_node needs.
	while (*n) {
		parent = *n;
		struct zid4_system_zone *entry = zone_of(parent);
		if (start_blk < entry->start_blk)
			n = &(*n)->rb_left;
		else if (start_blk >= entry->start_blk + entry->count)
			n = &(*n)->rb_right;
		else
			return -EFSCORRUPTED;
	}
	struct zid4_system_zone *new_entry =
		(struct zid4_system_zone *)kmem_cache_alloc(zid4_system_zone_cachep, GFP_KERNEL);
	if (!new_entry)
		return -ENOMEM;
	new_entry->start_blk = start_blk;
	new_entry->count = count;
	new_entry->ino = ino;
	rb_link_node(&new_entry->node, parent, n);
	rb_insert_color(&new_entry->node, &system_blks->root);

	/* Touching ranges of one owner are kept as one. */
	struct zid4_system_zone *prev = zone_of(rb_prev(&new_entry->node));
	// Adding 110-119 after 100-109 of the same owner gives one node for 100-119. The new node
	// keeps its place in the order, because nothing lies between the two.
	if (prev && prev->start_blk + prev->count == start_blk && prev->ino == ino) {
		new_entry->start_blk = prev->start_blk;
		new_entry->count += prev->count;
		rb_erase(&prev->node, &system_blks->root);
		kmem_cache_free(zid4_system_zone_cachep, prev);
	}
	struct zid4_system_zone *next = zone_of(rb_next(&new_entry->node));
	// The end is taken after any merge with prev, so a range that fills a gap turns three nodes
	// into one.
	if (next && new_entry->start_blk + new_entry->count == next->start_blk && next->ino == ino) {
		new_entry->count += next->count;
		rb_erase(&next->node, &system_blks->root);
		kmem_cache_free(zid4_system_zone_cachep, next);
	}
	return 0;
}

// Needs a published tree, since the pointer is not tested for null. Ends print inclusively: start
// 100 with count 20 gives 100-119.
static void debug_print_tree(struct zid4_sb_info *sbi)
{
	printk(KERN_INFO "System zones: ");
	const char *sep = "";
	rcu_read_lock();
	struct zid4_system_blocks *system_blks = rcu_dereference(sbi->s_system_blks);
	for (struct rb_node *n = rb_first(&system_blks->root); n; n = rb_next(n)) {
		struct zid4_system_zone *entry = zone_of(n);
		pr_cont("%s%llu-%llu", sep, (unsigned long long)entry->start_blk,
			(unsigned long long)(entry->start_blk + entry->count - 1));
		sep = ", ";
	}
	rcu_read_unlock();
	pr_cont("\n");
}

// Adds the blocks of one inode to the tree under its own number, which later lets that inode, and
// no other, refer to them.
static int zid4_protect_reserved_inode(struct super_block *sb, struct zid4_system_blocks *system_blks, u32 ino)
{
	struct zid4_super_block *es = ZID4_SB(sb)->s_es;
	if (ino < 2 || ino > le32_to_cpu(es->s_inodes_count))
		return -EINVAL;
	struct inode *inode = zid4_iget(sb, ino, ZID4_IGET_SPECIAL);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	int err = 0;
	// Rounds up, so a partly filled last block counts: 4097 bytes in 4096-byte blocks give 2.
	zid4_lblk_t n = (zid4_lblk_t)((i_size_read(inode) + sb->s_blocksize - 1) >> sb->s_blocksize_bits);
	zid4_lblk_t i = 0;
	while (i < n) {
		struct zid4_map_blocks map = {};
		map.m_lblk = i;
		map.m_len = n - i;
		err = zid4_map_blocks(nullptr, inode, &map, 0);
		if (err < 0)
			break;
		if (err == 0) {
			// Nothing is mapped here, so the walk tries the next block.
			i++;
		} else {
			// A positive result is the number of blocks mapped from m_pblk on, and serves as the
			// length of the range.
			err = add_system_zone(system_blks, map.m_pblk, (unsigned int)err, ino);
			if (err < 0) {
				if (err == -EFSCORRUPTED)
					ZID4_ERROR_INODE_ERR(inode, -err, "blocks %llu-%llu from inode overlap system zone",
							     (unsigned long long)map.m_pblk,
							     (unsigned long long)(map.m_pblk + map.m_len - 1));
				else
					err = -ENOMEM;
				break;
			}
			i += map.m_len;
			// Clears the result, or a leftover nonzero value would reach the caller, which takes
			// it for a failure.
			err = 0;
		}
		cond_resched();
	}
	iput(inode);
	return err;
}

// Runs as an RCU callback for a published tree and is called directly for one that never was. The
// postorder walk reaches children before their parent, so nodes can be freed without rebalancing.
static void zid4_destroy_system_zone(struct rcu_head *rcu)
{
	struct zid4_system_blocks *system_blks = container_of(rcu, struct zid4_system_blocks, rcu);
	struct zid4_system_zone *entry, *n;
	rbtree_postorder_for_each_entry_safe(entry, n, &system_blks->root, node)
		kmem_cache_free(zid4_system_zone_cachep, entry);
	kfree(system_blks);
}

int zid4_setup_system_zone(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_super_block *es = sbi->s_es;
	struct zid4_system_blocks *system_blks =
		(struct zid4_system_blocks *)kzalloc(sizeof(*system_blks), GFP_KERNEL);
	if (!system_blks)
		return -ENOMEM;
	int ret = 0;
	for (zid4_group_t i = 0; i < sbi->s_groups_count && !ret; i++) {
		unsigned int meta_blks = zid4_num_base_meta_blocks(sb, i);
		cond_resched();
		if (meta_blks) {
			// With 8192 blocks per group and first data block 1, group 2 starts at 2 * 8192 + 1 =
			// 16385.
			zid4_fsblk_t first = (zid4_fsblk_t)i * sbi->s_blocks_per_group + le32_to_cpu(es->s_first_data_block);
			ret = add_system_zone(system_blks, first, meta_blks, 0);
			if (ret)
				break;
		}
		struct zid4_group_desc *gdp = zid4_get_group_desc(sb, i, nullptr);
		if (!gdp) {
			ret = -EFSCORRUPTED;
			break;
		}
		ret = add_system_zone(system_blks, zid4_block_bitmap(sb, gdp), 1, 0);
		if (!ret)
			ret = add_system_zone(system_blks, zid4_inode_bitmap(sb, gdp), 1, 0);
		if (!ret)
			ret = add_system_zone(system_blks, zid4_inode_table(sb, gdp), (unsigned int)sbi->s_itb_per_group, 0);
	}
	if (!ret && ZID4_HAS_COMPAT(es, ZID4_FEATURE_COMPAT_HAS_JOURNAL) && es->s_journal_inum)
		ret = zid4_protect_reserved_inode(sb, system_blks, le32_to_cpu(es->s_journal_inum));
	if (ret) {
		// No reader has seen this tree, so it is freed at once without a grace period.
		zid4_destroy_system_zone(&system_blks->rcu);
		return ret;
	}
	// Publishing comes last and orders the earlier writes before the pointer, so a reader finds a
	// complete tree or none.
	rcu_assign_pointer(sbi->s_system_blks, system_blks);
	if (sbi->s_mount_opt & ZID4_MOUNT_DEBUG)
		debug_print_tree(sbi);
	return 0;
}

void zid4_release_system_zone(struct super_block *sb)
{
	// The constant true turns off the lock check: the caller must ensure that nobody else changes
	// the pointer meanwhile.
	struct zid4_system_blocks *system_blks = rcu_dereference_protected(ZID4_SB(sb)->s_system_blks, true);
	rcu_assign_pointer(ZID4_SB(sb)->s_system_blks, nullptr);
	if (system_blks)
		call_rcu(&system_blks->rcu, zid4_destroy_system_zone);
}

// Returns 1 if the range may be used by the inode and 0 if not. A null inode is refused every
// system zone.
int zid4_sb_block_valid(struct super_block *sb, struct inode *inode, zid4_fsblk_t start_blk, unsigned int count)
{
	struct zid4_super_block *es = ZID4_SB(sb)->s_es;
	// The second test catches a sum that wraps around. In a file system of 1000 blocks, 10 blocks
	// from 990 pass and 11 do not.
	if (start_blk <= le32_to_cpu(es->s_first_data_block) || start_blk + count < start_blk ||
	    start_blk + count > zid4_blocks_count(es))
		return 0;
	int ret = 1;
	rcu_read_lock();
	struct zid4_system_blocks *system_blks = rcu_dereference(ZID4_SB(sb)->s_system_blks);
	// Without a published tree the bounds check alone decides.
	struct rb_node *n = system_blks ? system_blks->root.rb_node : nullptr;
	while (n) {
		struct zid4_system_zone *entry = zone_of(n);
		if (start_blk + count - 1 < entry->start_blk) {
			n = n->rb_left;
		} else if (start_blk >= entry->start_blk + entry->count) {
			n = n->rb_right;
		} else {
			/* The journal inode may use its own blocks. */
			ret = inode && entry->ino == inode->i_ino;
			break;
		}
	}
	rcu_read_unlock();
	return ret;
}

int zid4_inode_block_valid(struct inode *inode, zid4_fsblk_t start_blk, unsigned int count)
{
	return zid4_sb_block_valid(inode->i_sb, inode, start_blk, count);
}

// Checks an array of max little-endian block numbers and stops at the first bad one. The function
// and line arguments only name the caller in the error report.
int zid4_check_blockref(const char *function, unsigned int line, struct inode *inode, __le32 *p, unsigned int max)
{
	struct zid4_super_block *es = ZID4_SB(inode->i_sb)->s_es;
	if (ZID4_HAS_COMPAT(es, ZID4_FEATURE_COMPAT_HAS_JOURNAL) && inode->i_ino == le32_to_cpu(es->s_journal_inum))
		return 0;
	for (unsigned int i = 0; i < max; i++) {
		u32 blk = le32_to_cpu(p[i]);
		// Zero marks an unused slot and is skipped.
		if (blk && !zid4_inode_block_valid(inode, blk, 1)) {
			__zid4_error_inode(inode, function, line, blk, 0, "invalid block");
			return -EFSCORRUPTED;
		}
	}
	return 0;
}
