/*
 * New zid4 inodes: the group a new inode goes to (top-level directories
 * spread over the file system, everything else near its parent), the
 * claim of a free bit in that group's inode bitmap, the descriptor and
 * counter updates, and the in-memory inode set up from its parent.
 */
#include <korvu/bitops.h>
#include <korvu/buffer_head.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/posix_acl.h>
#include <korvu/random.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/zov2.h>
#include <korvu/quotaops.h>
#include <trace/events/zid4.h>

#include "xattr.h"
#include "zid4.h"

namespace {

// Finds a place for a new inode, claims it on disk and fills in the in-memory inode.
// __zid4_new_inode takes a goal or asks one of the two group finders, then walks the groups from
// there until it wins a bit under the group lock. The bitmap, the descriptor with its checksums
// and the summary counters follow in that order, and the inode is inserted, given its attributes
// and marked dirty last. zid4_mark_inode_used makes the same claim for a known inode number during
// replay, writing synchronously instead of through a handle. Searches rely on counts read without
// a lock, so the bitmap has the final word.
struct orlov_stats {
	// Totals for one group, or for a whole flex group when groups are bundled; free space is in
	// clusters, not blocks.
	u64 free_clusters;
	u32 free_inodes;
	u32 used_dirs;
};

/* Inheritance masks of the parent's flags, by the child's type. */
constexpr u32 kDirInherit = 0x6201C4CFu;
constexpr u32 kRegInherit = 0x0200C4CFu;
constexpr u32 kOtherInherit = 0x000000C0u;
// The ZID4_INODE_ constants are bit positions; these masks allow tests against whole flag words.
constexpr u32 kEaInodeFl = 1u << ZID4_INODE_EA_INODE;
constexpr u32 kEncryptFl = 1u << ZID4_INODE_ENCRYPT;
constexpr u32 kDaxFl = 1u << ZID4_INODE_DAX;

// A handle below the limit is a nesting count, and its fields must not be touched.
bool real_handle(handle_t *handle) { return (unsigned long)handle >= ZID4_NOJOURNAL_MAX_REF_COUNT; }

bool bit_test(const struct buffer_head *bh, unsigned long nr) { return (((const u8 *)bh->b_data)[nr >> 3] >> (nr & 7)) & 1; }

// Returns the bit's old value, so false means the caller has won it. The load and the store are
// separate steps, which is why __zid4_new_inode calls this under the group lock.
bool bit_test_and_set(struct buffer_head *bh, unsigned long nr)
{
	u8 *byte = (u8 *)bh->b_data + (nr >> 3);
	bool was = (*byte >> (nr & 7)) & 1;
	*byte = (u8)(*byte | (1u << (nr & 7)));
	return was;
}

// Returns size when no clear bit is left, including when from already lies at or past size.
unsigned long next_zero_bit(const struct buffer_head *bh, unsigned long size, unsigned long from)
{
	for (unsigned long i = from; i < size; i++)
		if (!bit_test(bh, i))
			return i;
	return size;
}

// The caller must hold the RCU read lock for as long as it uses the result, since the array may be
// replaced meanwhile. Null means the flex group has no entry.
struct flex_groups *flex_group(struct zid4_sb_info *sbi, zid4_group_t flex)
{
	struct flex_groups **groups = rcu_dereference(sbi->s_flex_groups);
	if (!groups || flex >= sbi->s_flex_groups_allocated)
		return nullptr;
	return groups[flex];
}

// g is a flex group index when flex_size is above 1 and a group number otherwise. A missing entry
// yields zeros, which makes the group look full, so find_group_orlov passes over it.
void get_orlov_stats(struct super_block *sb, zid4_group_t g, int flex_size, struct orlov_stats *stats)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (flex_size > 1) {
		rcu_read_lock();
		struct flex_groups *fg = flex_group(sbi, g);
		if (fg) {
			stats->free_inodes = (u32)atomic_read(&fg->free_inodes);
			stats->free_clusters = (u64)atomic64_read(&fg->free_clusters);
			stats->used_dirs = (u32)atomic_read(&fg->used_dirs);
		} else {
			*stats = {};
		}
		rcu_read_unlock();
		return;
	}
	struct zid4_group_desc *desc = zid4_get_group_desc(sb, g, nullptr);
	if (desc) {
		stats->free_inodes = zid4_free_inodes_count(sb, desc);
		stats->free_clusters = zid4_free_group_clusters(sb, desc);
		stats->used_dirs = zid4_used_dirs_count(sb, desc);
	} else {
		*stats = {};
	}
}

void itable_unused_set(struct super_block *sb, struct zid4_group_desc *bg, u32 count)
{
	bg->bg_itable_unused_lo = cpu_to_le16((u16)count);
	// The upper half exists just in the larger descriptor: a count of 70000 is stored as 4464 low
	// and 1 high, while a small descriptor has room for the low 16 bits alone.
	if (ZID4_SB(sb)->s_desc_size >= ZID4_MIN_DESC_SIZE_64BIT)
		bg->bg_itable_unused_hi = cpu_to_le16((u16)(count >> 16));
}

u32 inherit_mask(umode_t mode)
{
	if (S_ISDIR(mode))
		return kDirInherit;
	if (S_ISREG(mode))
		return kRegInherit;
	return kOtherInherit;
}

/* A group that never had its block bitmap written gets one now: the
 * bitmap is built, filed and its free count set from the layout. */
int init_block_bitmap(handle_t *handle, struct super_block *sb, zid4_group_t group, struct zid4_group_desc *gdp,
		      bool sync)
{
	if (!zid4_has_group_desc_csum(sb) || !(gdp->bg_flags & cpu_to_le16(ZID4_BG_BLOCK_UNINIT)))
		return 0;
	struct buffer_head *block_bitmap_bh = zid4_read_block_bitmap(sb, group);
	if (IS_ERR(block_bitmap_bh))
		return (int)PTR_ERR(block_bitmap_bh);
	int err = 0;
	// With sync set there is no handle: the bitmap is written out at once, as zid4_mark_inode_used
	// needs during replay. Otherwise it goes through the caller's handle.
	if (!sync)
		err = __zid4_journal_get_write_access(__func__, __LINE__, handle, sb, block_bitmap_bh, ZID4_JTR_NONE);
	if (err) {
		__zid4_std_error(sb, __func__, __LINE__, err);
		brelse(block_bitmap_bh);
		return err;
	}
	if (sync) {
		mark_buffer_dirty(block_bitmap_bh);
		err = sync_dirty_buffer(block_bitmap_bh);
	} else {
		err = __zid4_handle_dirty_metadata(__func__, __LINE__, handle, nullptr, block_bitmap_bh);
	}
	zid4_lock_group(sb, group);
	// The first look at the flag was taken without the lock, so it is tested again. Whoever clears
	// it sets the free count; doing that twice could overwrite allocations made in between.
	if (gdp->bg_flags & cpu_to_le16(ZID4_BG_BLOCK_UNINIT)) {
		gdp->bg_flags &= cpu_to_le16((u16)~ZID4_BG_BLOCK_UNINIT);
		zid4_free_group_clusters_set(sb, gdp, zid4_free_clusters_after_init(sb, group, gdp));
		zid4_block_bitmap_csum_set(sb, gdp, block_bitmap_bh);
		zid4_group_desc_csum_set(sb, group, gdp);
	}
	zid4_unlock_group(sb, group);
	brelse(block_bitmap_bh);
	if (err)
		__zid4_std_error(sb, __func__, __LINE__, err);
	return err;
}

/* With descriptor checksums, the part of the inode table ever handed out
 * grows to cover in-group inode `ino` (1-based); an uninitialised inode
 * bitmap becomes a real one. Called under the group lock. */
void claim_itable_slot(struct super_block *sb, struct zid4_group_desc *gdp, unsigned long ino)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	// Despite its name, free counts the leading table slots already handed out. With 8192 inodes
	// per group and 8000 unused it is 192: inode 200 lowers the unused count to 7992, while inode
	// 100 changes nothing.
	u32 free = sbi->s_inodes_per_group - zid4_itable_unused_count(sb, gdp);
	if (gdp->bg_flags & cpu_to_le16(ZID4_BG_INODE_UNINIT)) {
		gdp->bg_flags &= cpu_to_le16((u16)~ZID4_BG_INODE_UNINIT);
		// In an uninitialised group no slot counts as handed out, whatever the stored count says,
		// so the first claim always sets it.
		free = 0;
	}
	if (ino > free)
		itable_unused_set(sb, gdp, (u32)(sbi->s_inodes_per_group - ino));
}

/* The winning (flex) group: itself, or the first group of the flex group
 * whose descriptor shows a free inode. */
bool pick_in_flex(struct super_block *sb, zid4_group_t grp, int flex_size, zid4_group_t real_ngroups,
		  zid4_group_t *group)
{
	if (flex_size == 1) {
		*group = grp;
		return true;
	}
	// From here grp is a real group number instead of a flex index. The last flex group may be
	// incomplete, hence the bound by real_ngroups in the loop.
	grp *= (zid4_group_t)flex_size;
	for (zid4_group_t i = 0; i < (zid4_group_t)flex_size && grp + i < real_ngroups; i++) {
		struct zid4_group_desc *desc = zid4_get_group_desc(sb, grp + i, nullptr);
		if (desc && zid4_free_inodes_count(sb, desc)) {
			*group = grp + i;
			return true;
		}
	}
	// The flex totals promised a free inode but no descriptor shows one; the caller then falls
	// back to scanning single groups.
	return false;
}

} // namespace

extern "C" {

// Tells whether the slot of in-group inode ino (0-based) was freed moments ago. Wherever it cannot
// tell, it answers no, so it can delay the reuse of a slot but not block an allocation.
int recently_deleted(struct super_block *sb, zid4_group_t group, int ino)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_group_desc *gdp = zid4_get_group_desc(sb, group, nullptr);
	if (!gdp)
		return 0;
	// Slots in the unused tail of the table were never handed out, so they cannot hold a deleted
	// inode.
	if (zid4_has_group_desc_csum(sb) &&
	    ((gdp->bg_flags & cpu_to_le16(ZID4_BG_INODE_UNINIT)) ||
	     ino >= (int)(sbi->s_inodes_per_group - zid4_itable_unused_count(sb, gdp))))
		return 0;
	int offset = ino % (int)sbi->s_inodes_per_block;
	zid4_fsblk_t block = zid4_inode_table(sb, gdp) + (zid4_fsblk_t)(ino / (int)sbi->s_inodes_per_block);
	// Looks in the buffer cache without reading the disk. A table block that is not cached is
	// taken as not recently changed.
	struct buffer_head *bh = __find_get_block(sb->s_bdev, block, (unsigned)sb->s_blocksize);
	if (!bh)
		return 0;
	int ret = 0;
	if (buffer_uptodate(bh)) {
		auto *raw = (struct zid4_inode *)(bh->b_data + (size_t)offset * sbi->s_inode_size);
		u32 dtime = le32_to_cpu(raw->i_dtime);
		u32 now = (u32)ktime_get_real_seconds();
		// The window is in seconds and longer while the deletion still waits to be written. For a
		// clean block with dtime 1000, the slot counts as recent at 1030 and no longer at 1060.
		u32 recentcy = buffer_dirty(bh) ? 360 : 60;
		/* Wrapping 32-bit times: dtime < now < dtime + window. */
		if (dtime && (s32)(dtime - now) < 0 && (s32)(now - (dtime + recentcy)) < 0)
			ret = 1;
	}
	brelse(bh);
	return ret;
}

// Looks for a free bit from *ino onward and leaves the result there, returning 1 if found and 0 if
// not. Without a journal, recently freed slots are passed over but remembered: if bit 5 is recent
// and bit 9 is not, it picks 9; if 5 is the sole free bit, it picks 5.
int find_inode_bit(struct super_block *sb, zid4_group_t group, struct buffer_head *bitmap, unsigned long *ino)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	bool check_recently_deleted = sbi->s_journal == nullptr;
	unsigned long recently_deleted_ino = sbi->s_inodes_per_group;
	for (;;) {
		*ino = next_zero_bit(bitmap, sbi->s_inodes_per_group, *ino);
		if (*ino >= sbi->s_inodes_per_group)
			break;
		if (!check_recently_deleted || !recently_deleted(sb, group, (int)*ino))
			return 1;
		/* A slot freed moments ago may still be read by a stale handle
		 * of a crashed writer's image: prefer another. */
		recently_deleted_ino = *ino;
		*ino = *ino + 1;
		if (*ino >= sbi->s_inodes_per_group)
			break;
	}
	if (recently_deleted_ino >= sbi->s_inodes_per_group)
		return 0;
	*ino = recently_deleted_ino;
	return 1;
}

// Chooses a group by comparing it with the averages of the file system. Top-level directories go
// to the emptiest suitable place, other inodes to the first acceptable one from the parent onward,
// and if neither works any group with a free inode is taken. Returns 0 with *group set, or -1 when
// no descriptor shows a free inode.
int find_group_orlov(struct super_block *sb, struct inode *parent, zid4_group_t *group, umode_t mode,
		     const struct qstr *qstr)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	zid4_group_t parent_group = ZID4_I(parent)->i_block_group;
	zid4_group_t real_ngroups = sbi->s_groups_count, ngroups = real_ngroups;
	int inodes_per_group = (int)sbi->s_inodes_per_group;
	int flex_size = 1 << sbi->s_log_groups_per_flex;
	struct orlov_stats stats;
	zid4_group_t g = 0, i, grp = 0;

	if (flex_size > 1) {
		// From here to the fallback, groups are counted in flex groups, rounded up so a partial
		// last one is included: 35 groups in flex groups of 16 make 3.
		ngroups = (real_ngroups + (zid4_group_t)flex_size - 1) >> sbi->s_log_groups_per_flex;
		parent_group >>= sbi->s_log_groups_per_flex;
	}
	s64 freei_counter = percpu_counter_read_positive(&sbi->s_freeinodes_counter);
	unsigned int freei = (unsigned int)freei_counter;
	unsigned int avefreei = freei / ngroups;
	u64 freec = (u64)percpu_counter_read_positive(&sbi->s_freeclusters_counter);
	u64 avefreec = freec / ngroups;
	unsigned int ndirs = (unsigned int)percpu_counter_read_positive(&sbi->s_dirs_counter);

	if (S_ISDIR(mode) && (parent->i_ino == ZID4_ROOT_INO || zid4_test_inode_flag(parent, ZID4_INODE_TOPDIR))) {
		unsigned int best_ndir = (unsigned int)inodes_per_group;
		int ret = -1;
		// Hashing the name gives the same starting point for the same name and spreads different
		// names; without a name the start is random.
		if (qstr) {
			struct dx_hash_info hinfo = {};
			hinfo.hash_version = DX_HASH_HALF_MD4;
			hinfo.seed = sbi->s_hash_seed;
			zid4fs_dirhash(parent, (const char *)qstr->name, (int)qstr->len, &hinfo);
			parent_group = hinfo.hash % ngroups;
		} else {
			parent_group = get_random_u32() % ngroups;
		}
		for (i = 0; i < ngroups; i++) {
			g = (parent_group + i) % ngroups;
			get_orlov_stats(sb, g, flex_size, &stats);
			if (!stats.free_inodes)
				continue;
			// Keeps the candidate with the fewest directories. Since equal counts are skipped, the
			// first one found from the starting point wins a tie.
			if (stats.used_dirs >= best_ndir)
				continue;
			if (stats.free_inodes < avefreei)
				continue;
			if (stats.free_clusters < avefreec)
				continue;
			grp = g;
			ret = 0;
			best_ndir = stats.used_dirs;
		}
		if (ret)
			goto fallback;
		if (pick_in_flex(sb, grp, flex_size, real_ngroups, group))
			return 0;
		goto fallback;
	}

	{
		// Limits for the ordinary case: not too many directories, and free inodes and clusters at
		// most a quarter of a (flex) group below the average. With 8192 inodes per group and 16
		// groups per flex group, max_dirs is the average plus 8192.
		unsigned int max_dirs = ndirs / ngroups + (unsigned int)(inodes_per_group * flex_size / 16);
		int min_inodes = (int)avefreei - inodes_per_group * flex_size / 4;
		if (min_inodes < 1)
			min_inodes = 1;
		// The subtraction wraps in 32 bits and is then read as signed, so a low average turns
		// negative and is clamped to 0. An average of 1000 clusters less 131072 gives -130072,
		// hence no minimum.
		s64 min_clusters = (s64)(s32)((u32)avefreec - (u32)(sbi->s_clusters_per_group * (u32)flex_size / 4));
		if (min_clusters < 0)
			min_clusters = 0;
		// Resumes where the parent's last child went, so a full area is not searched again for
		// every new inode. The value ~0u means there has been none yet.
		if (ZID4_I(parent)->i_last_alloc_group != ~0u) {
			parent_group = ZID4_I(parent)->i_last_alloc_group;
			if (flex_size > 1)
				parent_group >>= sbi->s_log_groups_per_flex;
		}
		for (i = 0; i < ngroups; i++) {
			grp = (parent_group + i) % ngroups;
			get_orlov_stats(sb, grp, flex_size, &stats);
			if (stats.used_dirs >= max_dirs)
				continue;
			if (stats.free_inodes < (u32)min_inodes)
				continue;
			if (stats.free_clusters < (u64)min_clusters)
				continue;
			if (pick_in_flex(sb, grp, flex_size, real_ngroups, group))
				return 0;
			goto fallback;
		}
	}

fallback:
	// The fallback works on real groups, so the average is recomputed per group and the start is
	// the parent's own group.
	ngroups = real_ngroups;
	avefreei = freei / ngroups;
	for (;;) {
		parent_group = ZID4_I(parent)->i_block_group;
		for (i = 0; i < ngroups; i++) {
			grp = (parent_group + i) % ngroups;
			struct zid4_group_desc *desc = zid4_get_group_desc(sb, grp, nullptr);
			if (desc) {
				u32 grp_free = zid4_free_inodes_count(sb, desc);
				if (grp_free && grp_free >= avefreei) {
					*group = grp;
					return 0;
				}
			}
		}
		// A pass with no minimum has now failed as well, so there is no free inode to be had.
		if (!avefreei)
			return -1;
		/* The counter may overstate the free inodes: any free one will do. */
		avefreei = 0;
	}
}

// Places anything that is not a directory, as close to the parent as it can: first the parent's
// flex group, then the one last used for its children, then find_group_orlov. Without flex groups
// it tries the parent's group, a few scattered ones and finally all of them.
int find_group_other(struct super_block *sb, struct inode *parent, zid4_group_t *group, umode_t mode)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	zid4_group_t parent_group = ZID4_I(parent)->i_block_group;
	zid4_group_t ngroups = sbi->s_groups_count;
	int flex_size = 1 << sbi->s_log_groups_per_flex;
	struct zid4_group_desc *desc;

	if (flex_size > 1) {
		bool retry = false;
		for (;;) {
			// Rounds down to the first group of the flex group, which works because flex_size is a
			// power of two: group 37 with flex size 16 gives 32, and groups 32 to 47 are searched.
			parent_group &= ~((zid4_group_t)flex_size - 1);
			zid4_group_t last = parent_group + (zid4_group_t)flex_size;
			if (last > ngroups)
				last = ngroups;
			for (zid4_group_t i = parent_group; i < last; i++) {
				desc = zid4_get_group_desc(sb, i, nullptr);
				if (desc && zid4_free_inodes_count(sb, desc)) {
					*group = i;
					return 0;
				}
			}
			if (retry || ZID4_I(parent)->i_last_alloc_group == ~0u)
				break;
			parent_group = ZID4_I(parent)->i_last_alloc_group;
			retry = true;
		}
		/* This flex group is full: look further as Orlov would for
		 * anything but a top-level directory. */
		*group = parent_group + (zid4_group_t)flex_size;
		if (*group > ngroups)
			*group = 0;
		return find_group_orlov(sb, parent, group, mode, nullptr);
	}

	*group = parent_group;
	desc = zid4_get_group_desc(sb, *group, nullptr);
	// Free clusters are required too, so that the file's data can sit in the same group as its
	// inode.
	if (desc && zid4_free_inodes_count(sb, desc) && zid4_free_group_clusters(sb, desc))
		return 0;

	/* A hashed start spreads the files of directories created in the
	 * same full group; the probe doubles its step. */
	*group = (zid4_group_t)((parent_group + parent->i_ino) % ngroups);
	// From a start at group 10 this tries 11, 13 and 17. The step stays below ngroups, so a single
	// subtraction is enough to wrap around.
	for (zid4_group_t i = 1; i < ngroups; i <<= 1) {
		*group += i;
		if (*group >= ngroups)
			*group -= ngroups;
		desc = zid4_get_group_desc(sb, *group, nullptr);
		if (desc && zid4_free_inodes_count(sb, desc) && zid4_free_group_clusters(sb, desc))
			return 0;
	}

	/* Any free inode, even in a group without free blocks. */
	*group = parent_group;
	for (zid4_group_t i = 0; i < ngroups; i++) {
		// Steps before it looks, so the scan begins after the parent's group and ends with the
		// parent's group itself.
		if (++*group >= ngroups)
			*group = 0;
		desc = zid4_get_group_desc(sb, *group, nullptr);
		if (desc && zid4_free_inodes_count(sb, desc))
			return 0;
	}
	return -1;
}

// Estimates the journal blocks needed for the extended attributes a new inode gets at birth, or
// returns a negative errno if the parent's default ACL cannot be read.
int zid4_xattr_credits_for_new_inode(struct inode *dir, umode_t mode, int encrypt)
{
	struct super_block *sb = dir->i_sb;
	int nblocks = 0;
	struct posix_acl *p = get_inode_acl(dir, ACL_TYPE_DEFAULT);
	if (IS_ERR(p))
		return (int)PTR_ERR(p);
	if (p) {
		int acl_size = (int)p->a_count * 8;
		// A directory takes the default ACL twice, as its access ACL and as the default for its
		// own children; other inodes take it once.
		nblocks += (S_ISDIR(mode) ? 2 : 1) * __zid4_xattr_set_credits(sb, nullptr, nullptr, (size_t)acl_size, true);
		posix_acl_release(p);
	}
	nblocks += 2 * __zid4_xattr_set_credits(sb, nullptr, nullptr, 1024, true);
	if (encrypt)
		nblocks += __zid4_xattr_set_credits(sb, nullptr, nullptr, 40, true);
	return nblocks;
}

// Returns a new inode that is hashed and still locked as new, so the caller must finish it and
// unlock it; failures come back as error pointers. With a null handle it starts one itself once a
// free bit is in sight, and it does not stop that handle on success or on failure.
struct inode *__zid4_new_inode(struct mnt_idmap *idmap, handle_t *handle, struct inode *dir, umode_t mode,
			       const struct qstr *qstr, u32 goal, uid_t *owner, u32 i_flags, int handle_type,
			       unsigned int line_no, int nblocks)
{
	struct super_block *sb;
	struct buffer_head *inode_bitmap_bh = nullptr;
	struct buffer_head *group_desc_bh;
	zid4_group_t ngroups, group = 0;
	unsigned long ino = 0;
	struct inode *inode;
	struct zid4_group_desc *gdp = nullptr;
	struct zid4_inode_info *ei;
	struct zid4_sb_info *sbi;
	int ret2, err;
	zid4_group_t i;
	struct zid4_group_info *grp = nullptr;
	bool encrypt = false;
	bool inserted = false;

	// A directory without links has been removed and must not gain new entries.
	if (!dir || !dir->i_nlink)
		return (struct inode *)ERR_PTR(-EPERM);
	sb = dir->i_sb;
	sbi = ZID4_SB(sb);
	if (sbi->s_zid4_flags & ZID4_FLAGS_SHUTDOWN)
		return (struct inode *)ERR_PTR(-EIO);
	ngroups = sbi->s_groups_count;
	trace_zid4_request_inode(dir, mode);
	inode = new_inode(sb);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	ei = ZID4_I(inode);

	if (owner) {
		inode->i_mode = mode;
		inode->i_uid = make_kuid(i_user_ns(inode), owner[0]);
		inode->i_gid = make_kgid(i_user_ns(inode), owner[1]);
	} else if (test_opt(sb, GRPID)) {
		inode->i_mode = mode;
		inode->i_uid = from_vfsuid(idmap, i_user_ns(inode), make_vfsuid(idmap, &init_user_ns, current_fsuid()));
		inode->i_gid = dir->i_gid;
	} else {
		inode_init_owner(idmap, inode, dir, mode);
	}

	if (ZID4_HAS_RO_COMPAT(sbi->s_es, ZID4_FEATURE_RO_COMPAT_PROJECT) &&
	    zid4_test_inode_flag(dir, ZID4_INODE_PROJINHERIT))
		ei->i_projid = ZID4_I(dir)->i_projid;
	else
		ei->i_projid = make_kprojid(&init_user_ns, 0);

	/* Until zid4's file encryption: encrypted directories are refused at
	 * mount, so no new inode is encrypted. */
	err = dquot_initialize(dir);
	if (err)
		goto out;

	// When the handle is to be started here, nblocks must also cover the attributes set further
	// down. A caller that brings its own handle has already sized it.
	if (!handle && sbi->s_journal && !(i_flags & kEaInodeFl)) {
		ret2 = zid4_xattr_credits_for_new_inode(dir, mode, encrypt);
		if (ret2 < 0) {
			err = ret2;
			goto out;
		}
		nblocks += ret2;
		/* The new owners' quota records may be created. */
		nblocks += 2 * ZID4_QUOTA_INIT_BLOCKS(sb);
	}

	if (!goal)
		goal = sbi->s_inode_goal;
	// The goal is an inode number: with 8192 inodes per group, 8200 gives group 1 and bit 7. The
	// search in that group begins at this bit, and the group finders are skipped.
	if (goal && goal <= le32_to_cpu(sbi->s_es->s_inodes_count)) {
		group = (goal - 1) / sbi->s_inodes_per_group;
		ino = (goal - 1) % sbi->s_inodes_per_group;
		ret2 = 0;
		goto got_group;
	}
	if (S_ISDIR(mode))
		ret2 = find_group_orlov(sb, dir, &group, mode, qstr);
	else
		ret2 = find_group_other(sb, dir, &group, mode);

got_group:
	// Remembered on the parent, where both group finders use it as a starting point for the next
	// child.
	ZID4_I(dir)->i_last_alloc_group = group;
	err = -ENOSPC;
	if (ret2 == -1)
		goto out;

	// Visits each group at most once, wrapping at the end. The first may start at the goal's bit,
	// later ones start at bit 0.
	for (i = 0; i < ngroups; i++, ino = 0) {
		err = -EIO;
		gdp = zid4_get_group_desc(sb, group, &group_desc_bh);
		if (!gdp)
			goto out;
		// Read without the group lock, so it merely saves a bitmap read; the claim below decides.
		if (zid4_free_inodes_count(sb, gdp) == 0)
			goto next_group;
		if (!(sbi->s_mount_state & ZID4_FC_REPLAY)) {
			grp = zid4_get_group_info(sb, group);
			if (!grp || ZID4_MB_GRP_IBITMAP_CORRUPT(grp))
				goto next_group;
		}
		brelse(inode_bitmap_bh);
		inode_bitmap_bh = zid4_read_inode_bitmap(sb, group);
		if (IS_ERR(inode_bitmap_bh)) {
			// The cleanup at the end releases this pointer, so it must not keep an error value.
			inode_bitmap_bh = nullptr;
			goto next_group;
		}
		// Reading the bitmap may itself have found it corrupt and flagged the group, so the flag
		// is tested again.
		if (!(sbi->s_mount_state & ZID4_FC_REPLAY) && ZID4_MB_GRP_IBITMAP_CORRUPT(grp))
			goto next_group;

		ret2 = find_inode_bit(sb, group, inode_bitmap_bh, &ino);
		if (!ret2)
			goto next_group;
		// Inodes below the first ordinary one are always in use. If one of them appears free, the
		// bitmap is wrong and none of its other bits can be relied on.
		if (group == 0 && (ino + 1) < (unsigned long)ZID4_FIRST_INO(sb)) {
			zid4_error(sb, "reserved inode found cleared - inode=%lu", ino + 1);
			zid4_mark_group_bitmap_corrupted(sb, group, ZID4_GROUP_INFO_IBITMAP_CORRUPT);
			goto next_group;
		}
		// Started this late so that the group search and bitmap reads above do not hold a
		// transaction open. If the claim fails, the same handle serves the following groups.
		if (!(sbi->s_mount_state & ZID4_FC_REPLAY) && !handle) {
			BUG_ON(nblocks <= 0);
			handle = __zid4_journal_start_sb(nullptr, dir->i_sb, line_no, handle_type, nblocks, 0,
							 (int)(8 * sbi->s_cluster_ratio));
			if (IS_ERR(handle)) {
				err = (int)PTR_ERR(handle);
				__zid4_std_error(sb, __func__, __LINE__, err);
				goto out;
			}
		}
		err = __zid4_journal_get_write_access(__func__, __LINE__, handle, sb, inode_bitmap_bh, ZID4_JTR_NONE);
		if (err) {
			__zid4_std_error(sb, __func__, __LINE__, err);
			goto out;
		}
		zid4_lock_group(sb, group);
		// The bit was found without the lock, so another task may have taken it since. A false
		// result means it is now ours.
		ret2 = bit_test_and_set(inode_bitmap_bh, ino);
		if (ret2) {
			/* Someone else took the bit: search again under the lock. */
			ret2 = find_inode_bit(sb, group, inode_bitmap_bh, &ino);
			if (ret2) {
				bit_test_and_set(inode_bitmap_bh, ino);
				ret2 = 0;
			} else {
				ret2 = 1;
			}
		}
		zid4_unlock_group(sb, group);
		// From here ino is 1-based within the group, as claim_itable_slot and the inode number
		// below expect.
		ino++;
		if (!ret2)
			goto got;
	next_group:
		if (++group == ngroups)
			group = 0;
	}
	err = -ENOSPC;
	goto out;

got:
	err = __zid4_handle_dirty_metadata(__func__, __LINE__, handle, nullptr, inode_bitmap_bh);
	if (err) {
		__zid4_std_error(sb, __func__, __LINE__, err);
		goto out;
	}
	err = __zid4_journal_get_write_access(__func__, __LINE__, handle, sb, group_desc_bh, ZID4_JTR_NONE);
	if (err) {
		__zid4_std_error(sb, __func__, __LINE__, err);
		goto out;
	}
	// The group is about to leave its untouched state, so its block bitmap is made real before the
	// descriptor records the new inode.
	err = init_block_bitmap(handle, sb, group, gdp, false);
	if (err)
		goto out;

	if (zid4_has_group_desc_csum(sb)) {
		struct zid4_group_info *gi = nullptr;
		if (!(sbi->s_mount_state & ZID4_FC_REPLAY)) {
			gi = zid4_get_group_info(sb, group);
			if (!gi) {
				err = -EFSCORRUPTED;
				goto out;
			}
			/* Keeps the lazy table zeroing away while the unused
			 * count and the uninit flag change. */
			down_read(&gi->alloc_sem);
		}
		zid4_lock_group(sb, group);
		claim_itable_slot(sb, gdp, ino);
		// The unused count and flag are settled, so table zeroing may go on; the group lock stays
		// held for the counts and checksums that follow.
		if (gi)
			up_read(&gi->alloc_sem);
	} else {
		zid4_lock_group(sb, group);
	}
	zid4_free_inodes_set(sb, gdp, zid4_free_inodes_count(sb, gdp) - 1);
	if (S_ISDIR(mode)) {
		zid4_used_dirs_set(sb, gdp, zid4_used_dirs_count(sb, gdp) + 1);
		if (sbi->s_log_groups_per_flex) {
			rcu_read_lock();
			struct flex_groups *fg = flex_group(sbi, group >> sbi->s_log_groups_per_flex);
			if (fg)
				atomic_inc(&fg->used_dirs);
			rcu_read_unlock();
		}
	}
	if (zid4_has_group_desc_csum(sb)) {
		// The bitmap checksum goes into the descriptor and therefore comes before the descriptor's
		// own checksum. Both follow the count changes they have to cover.
		zid4_inode_bitmap_csum_set(sb, gdp, inode_bitmap_bh);
		zid4_group_desc_csum_set(sb, group, gdp);
	}
	zid4_unlock_group(sb, group);
	err = __zid4_handle_dirty_metadata(__func__, __LINE__, handle, nullptr, group_desc_bh);
	if (err) {
		__zid4_std_error(sb, __func__, __LINE__, err);
		goto out;
	}

	// The summary counters change only after the descriptor has been accepted, so a failure above
	// leaves them untouched.
	percpu_counter_dec(&sbi->s_freeinodes_counter);
	if (S_ISDIR(mode))
		percpu_counter_inc(&sbi->s_dirs_counter);
	if (sbi->s_log_groups_per_flex) {
		rcu_read_lock();
		struct flex_groups *fg = flex_group(sbi, group >> sbi->s_log_groups_per_flex);
		if (fg)
			atomic_dec(&fg->free_inodes);
		rcu_read_unlock();
	}

	// Bit 7 of group 1 became ino 8, so with 8192 inodes per group this yields 8 + 8192 = 8200,
	// the goal of the example above.
	inode->i_ino = ino + (unsigned long)group * sbi->s_inodes_per_group;
	inode->i_blocks = 0;
	simple_inode_init_ts(inode);
	{
		struct timespec64 mt = inode_get_mtime(inode);
		ei->i_crtime_sec = mt.tv_sec;
		ei->i_crtime_nsec = (u32)mt.tv_nsec;
	}
	memset(ei->i_data, 0, sizeof(ei->i_data));
	ei->i_dir_start_lookup = 0;
	ei->i_disksize = 0;
	// The parent's flags pass through the mask for the child's type, while flags given by the
	// caller are added unfiltered.
	ei->i_flags = (ZID4_I(dir)->i_flags & 0xFFFFFFFFul & inherit_mask(mode)) | i_flags;
	ei->i_file_acl = 0;
	ei->i_dtime = 0;
	ei->i_block_group = group;
	ei->i_last_alloc_group = ~0u;
	zid4_set_inode_flags(inode, true);
	// On a synchronous file system or inode the handle is marked so that its stop waits for the
	// commit. This follows zid4_set_inode_flags because the flags just inherited may ask for it.
	if ((sb->s_flags & (SB_SYNCHRONOUS | SB_DIRSYNC)) || IS_SYNC(inode) || IS_DIRSYNC(inode))
		if (real_handle(handle))
			handle->h_sync = 1;
	// Insertion fails when an inode with this number is already in the cache. The bitmap called
	// the number free, so the bitmap is flagged as corrupt.
	if (insert_inode_locked(inode) < 0) {
		err = -EIO;
		zid4_error(sb, "failed to insert inode %lu: doubly allocated?", inode->i_ino);
		zid4_mark_group_bitmap_corrupted(sb, group, ZID4_GROUP_INFO_IBITMAP_CORRUPT);
		goto out;
	}
	// From here the cleanup must also clear the link count and unlock the inode.
	inserted = true;
	inode->i_generation = get_random_u32();
	if (zid4_metadata_csum_on(sb)) {
		__le32 inum = cpu_to_le32((u32)inode->i_ino);
		__le32 gen = cpu_to_le32(inode->i_generation);
		// The seed mixes in number and generation, so the checksums of an earlier inode in the
		// same slot do not match this one. It therefore has to follow the choice of the
		// generation.
		u32 csum = zid4_chksum(sbi, sbi->s_csum_seed, &inum, sizeof(inum));
		ei->i_csum_seed = zid4_chksum(sbi, csum, &gen, sizeof(gen));
	}
	zid4_set_inode_state(inode, ZID4_STATE_NEW);
	ei->i_extra_isize = (u16)sbi->s_want_extra_isize;
	ei->i_inline_off = 0;
	if (ZID4_HAS_INCOMPAT(sbi->s_es, ZID4_FEATURE_INCOMPAT_INLINE_DATA) && !(ei->i_flags & kEncryptFl) &&
	    (S_ISDIR(mode) || !(ei->i_flags & kDaxFl)))
		zid4_set_inode_state(inode, ZID4_STATE_MAY_INLINE_DATA);

	err = dquot_initialize(inode);
	if (err)
		goto out;
	err = dquot_alloc_inode(inode);
	if (err)
		goto out;
	// Inodes that hold attribute values get no ACL or security attributes of their own.
	if (!(ei->i_flags & kEaInodeFl)) {
		err = zid4_init_acl(handle, inode, dir);
		if (err)
			goto fail_free_drop;
		err = zid4_init_security(handle, inode, dir, qstr);
		if (err)
			goto fail_free_drop;
	}
	if (ZID4_HAS_INCOMPAT(sbi->s_es, ZID4_FEATURE_INCOMPAT_EXTENTS) &&
	    (S_ISDIR(mode) || S_ISREG(mode) || S_ISLNK(mode))) {
		zid4_set_inode_flag(inode, ZID4_INODE_EXTENTS);
		zid4_ext_tree_init(handle, inode);
	}
	if (real_handle(handle) && !handle->h_aborted && handle->h_transaction) {
		// Names the transaction an fsync has to wait for until a later change to the inode
		// replaces it.
		ei->i_sync_tid = handle->h_transaction->t_tid;
		ei->i_datasync_tid = handle->h_transaction->t_tid;
	}
	// Writes the inode's fields to its table block, so everything set above has to be in place by
	// now.
	err = zid4_mark_inode_dirty(handle, inode);
	if (err) {
		__zid4_std_error(sb, __func__, __LINE__, err);
		goto fail_free_drop;
	}
	trace_zid4_allocate_inode(inode, dir, mode);
	brelse(inode_bitmap_bh);
	return inode;

fail_free_drop:
	// Undoes dquot_alloc_inode, so failures before that charge jump to the next label instead.
	dquot_free_inode(inode);
out:
	dquot_drop(inode);
	/* The claimed bit stays set: the inode, once unlinked, frees it at
	 * eviction; before insertion it is left for the checker. */
	if (inserted) {
		clear_nlink(inode);
		unlock_new_inode(inode);
	}
	// The quota references were dropped above; this flag keeps the eviction set off by iput from
	// charging or crediting quota again.
	inode->i_flags |= S_NOQUOTA;
	iput(inode);
	brelse(inode_bitmap_bh);
	return (struct inode *)ERR_PTR(err);
}

// Claims a given inode number during fast-commit replay, without a handle. An inode already marked
// used returns 0 with nothing changed, so replaying the same record again does no harm.
int zid4_mark_inode_used(struct super_block *sb, int ino)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	unsigned long max_ino = le32_to_cpu(sbi->s_es->s_inodes_count);
	if (ino < (int)ZID4_FIRST_INO(sb) || (unsigned long)ino > max_ino)
		return -EFSCORRUPTED;
	zid4_group_t group = (zid4_group_t)((ino - 1) / (int)sbi->s_inodes_per_group);
	unsigned long bit = (unsigned long)((ino - 1) % (int)sbi->s_inodes_per_group);
	struct buffer_head *inode_bitmap_bh = zid4_read_inode_bitmap(sb, group);
	if (IS_ERR(inode_bitmap_bh))
		return (int)PTR_ERR(inode_bitmap_bh);
	int err = 0;
	bool is_dir = false;
	struct buffer_head *group_desc_bh = nullptr;
	struct zid4_group_desc *gdp = nullptr;
	if (bit_test(inode_bitmap_bh, bit))
		goto out;
	gdp = zid4_get_group_desc(sb, group, &group_desc_bh);
	if (!gdp || !group_desc_bh) {
		err = -EINVAL;
		goto out;
	}
	/* Replay writes the inode's slot before marking it used, so the slot
	 * says whether the group gains a directory too. */
	{
		// The slot is read before any bit changes, so a failure here leaves bitmap and descriptor
		// as they were.
		struct zid4_iloc iloc = {};
		err = zid4_get_fc_inode_loc(sb, (unsigned long)ino, &iloc);
		if (err)
			goto out;
		is_dir = S_ISDIR(le16_to_cpu(zid4_raw_inode(&iloc)->i_mode));
		brelse(iloc.bh);
	}
	bit_test_and_set(inode_bitmap_bh, bit);
	mark_buffer_dirty(inode_bitmap_bh);
	// Written out before the descriptor is touched; if the write fails, the descriptor's counts
	// are not changed.
	err = sync_dirty_buffer(inode_bitmap_bh);
	if (err) {
		__zid4_std_error(sb, __func__, __LINE__, err);
		goto out;
	}
	// An error here is kept but does not stop the function: the inode's bit is already on disk, so
	// the descriptor is still brought into line with it.
	err = init_block_bitmap(nullptr, sb, group, gdp, true);
	zid4_lock_group(sb, group);
	if (zid4_has_group_desc_csum(sb))
		claim_itable_slot(sb, gdp, bit + 1);
	zid4_free_inodes_set(sb, gdp, zid4_free_inodes_count(sb, gdp) - 1);
	if (is_dir)
		zid4_used_dirs_set(sb, gdp, zid4_used_dirs_count(sb, gdp) + 1);
	if (zid4_has_group_desc_csum(sb)) {
		zid4_inode_bitmap_csum_set(sb, gdp, inode_bitmap_bh);
		zid4_group_desc_csum_set(sb, group, gdp);
	}
	zid4_unlock_group(sb, group);
	mark_buffer_dirty(group_desc_bh);
	{
		int err2 = sync_dirty_buffer(group_desc_bh);
		// The earlier error, if there is one, takes precedence over that of the final write.
		if (!err)
			err = err2;
	}
out:
	brelse(inode_bitmap_bh);
	return err;
}

} // extern "C"
