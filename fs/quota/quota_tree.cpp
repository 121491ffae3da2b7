/* The tree format of quota files (format 4), read and written through the
 * file system's quota_read and quota_write. Every write stays inside one
 * 1 KiB quota block, so a file system that journals quota writes block by
 * block sees no write cross a block boundary. dqio_sem serialises the
 * format's file I/O: readers shared, changes of the tree exclusive. Any
 * block number outside the file, a data block claiming more entries than
 * fit, or a header that is not this format's is refused with -EUCLEAN
 * before anything is changed. */
#include <korvu/byteorder.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/module.h>
#include <korvu/quota_tree_format.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "dquot_internal.h"

namespace {

// Keeps the records of one quota type in a file made of a header, an info record, a tree of
// reference blocks rooted at QT_TREEOFF, and data blocks that hold entries of several ids. Each
// tree level is indexed by a part of the id, and the last one names the data block. QtInfo holds
// the block count and the heads of two lists: unused blocks, and data blocks with room. dq_off
// remembers where a record's entry lies; 0 means it has none, and makes a commit insert one first.
// List changes mark the info dirty, and write_info_locked carries them to the file.
struct QtInfo {
	u32 blocks;
	u32 free_blk;
	u32 free_entry;
};

// Valid from a successful qt_read_file_info until qt_free_file_info; before and after that
// dqi_priv does not point to a QtInfo.
QtInfo *qt_info(struct super_block *sb, int type) { return static_cast<QtInfo *>(sb_dqinfo(sb, type)->dqi_priv); }

int read_blk(struct super_block *sb, int type, u32 blk, u8 *buf)
{
	// A short read is no error here, so the part the file did not supply has to read as zeros,
	// that is, as no references and no entries.
	memset(buf, 0, QT_BLKSIZE);
	ssize_t r = sb->s_op->quota_read(sb, type, (char *)buf, QT_BLKSIZE, (loff_t)blk << QT_BLKSIZE_BITS);
	return r < 0 ? (int)r : 0;
}

int write_blk(struct super_block *sb, int type, u32 blk, const u8 *buf)
{
	ssize_t r = sb->s_op->quota_write(sb, type, (const char *)buf, QT_BLKSIZE, (loff_t)blk << QT_BLKSIZE_BITS);
	if (r < 0)
		return (int)r;
	return r == QT_BLKSIZE ? 0 : -EIO;
}

/* A block buffer of the quota block size; freed on every way out. */
struct BlkBuf {
	// GFP_NOFS keeps memory reclaim from entering the file system again, as these buffers are
	// allocated with dqio_sem held.
	u8 *p = static_cast<u8 *>(kmalloc(QT_BLKSIZE, GFP_NOFS));
	~BlkBuf() { kfree(p); }
	BlkBuf() = default;
	BlkBuf(const BlkBuf &) = delete;
	BlkBuf &operator=(const BlkBuf &) = delete;

	/* Reads block blk into the buffer; -ENOMEM when there is none. */
	int read(struct super_block *sb, int type, u32 blk) { return p ? read_blk(sb, type, blk, p) : -ENOMEM; }
};

u32 ref_at(const u8 *blk, unsigned int i) { return le32_to_cpu(((const __le32 *)blk)[i]); }
void set_ref(u8 *blk, unsigned int i, u32 v) { ((__le32 *)blk)[i] = cpu_to_le32(v); }

bool ref_ok(struct super_block *sb, int type, u32 ref)
{
	// The root and what precedes it can never be the target of a reference, and the block count is
	// an exclusive bound: in a file of 10 blocks 9 is the highest accepted. 0 fails too, so
	// callers for which 0 means none test for it first.
	if (ref >= QT_TREEOFF + 1 && ref < qt_info(sb, type)->blocks)
		return true;
	__quota_error(sb, "qtree", "Getting block %u out of range %u-%u", ref, QT_TREEOFF + 1, qt_info(sb, type)->blocks);
	return false;
}

struct qt_disk_dqdbheader *dbh(u8 *blk) { return reinterpret_cast<struct qt_disk_dqdbheader *>(blk); }
struct qt_disk_dqblk *entry(u8 *blk, unsigned int i)
{
	return reinterpret_cast<struct qt_disk_dqblk *>(blk + sizeof(struct qt_disk_dqdbheader)) + i;
}

// The caller holds dqio_sem exclusively, which keeps the QtInfo numbers steady while they are
// copied.
int write_info_locked(struct super_block *sb, int type)
{
	struct mem_dqinfo *mi = sb_dqinfo(sb, type);
	QtInfo *qi = qt_info(sb, type);
	struct qt_disk_info di = {};
	{
		Guard<spinlock_t> g(&dq_data_lock);
		// Cleared in the same locked section that copies the values. A change made later sets the
		// flag again and is written next time, where clearing after the write would lose it.
		mi->dqi_flags &= ~DQF_INFO_DIRTY;
		di.dqi_bgrace = cpu_to_le32(mi->dqi_bgrace);
		di.dqi_igrace = cpu_to_le32(mi->dqi_igrace);
		di.dqi_flags = cpu_to_le32((u32)(mi->dqi_flags & DQF_ROOT_SQUASH));
	}
	di.dqi_blocks = cpu_to_le32(qi->blocks);
	di.dqi_free_blk = cpu_to_le32(qi->free_blk);
	di.dqi_free_entry = cpu_to_le32(qi->free_entry);
	ssize_t r = sb->s_op->quota_write(sb, type, (const char *)&di, sizeof(di), QT_INFO_OFF);
	if (r < 0)
		return (int)r;
	return r == sizeof(di) ? 0 : -EIO;
}

/* A zeroed block: from the unused list, or a new one at the file's end. */
int get_free_blk(struct super_block *sb, int type, u8 *buf)
{
	QtInfo *qi = qt_info(sb, type);
	u32 blk;
	if (qi->free_blk) {
		blk = qi->free_blk;
		if (!ref_ok(sb, type, blk))
			return -EUCLEAN;
		int err = read_blk(sb, type, blk, buf);
		if (err)
			return err;
		// The link to the next unused block has to be read before the buffer is zeroed below.
		qi->free_blk = le32_to_cpu(dbh(buf)->dqdh_next_free);
	} else {
		blk = qi->blocks++;
	}
	memset(buf, 0, QT_BLKSIZE);
	int err = write_blk(sb, type, blk, buf);
	if (err)
		return err;
	mark_info_dirty(sb, type);
	return (int)blk;
}

// Puts blk at the head of the unused list. The block with its link is written before the head
// moves, so a failed write leaves the list as it was.
int put_free_blk(struct super_block *sb, int type, u32 blk, u8 *buf)
{
	QtInfo *qi = qt_info(sb, type);
	memset(buf, 0, QT_BLKSIZE);
	dbh(buf)->dqdh_next_free = cpu_to_le32(qi->free_blk);
	int err = write_blk(sb, type, blk, buf);
	if (err)
		return err;
	qi->free_blk = blk;
	mark_info_dirty(sb, type);
	return 0;
}

/* Links or unlinks a data block on the free-entry list. */
int set_neighbour(struct super_block *sb, int type, u32 blk, bool next_field, u32 val)
{
	// A buffer of its own, because the caller's still holds the block being linked.
	BlkBuf b;
	if (!b.p)
		return -ENOMEM;
	if (!ref_ok(sb, type, blk))
		return -EUCLEAN;
	int err = read_blk(sb, type, blk, b.p);
	if (err)
		return err;
	if (next_field)
		dbh(b.p)->dqdh_next_free = cpu_to_le32(val);
	else
		dbh(b.p)->dqdh_prev_free = cpu_to_le32(val);
	return write_blk(sb, type, blk, b.p);
}

// blk must be on the list: a prev of 0 is taken to mean that it is the head. In the list 7, 9, 12,
// removing 9 gives 12 the prev 7 and 7 the next 12, then clears both links of 9. buf is written
// back whole, with any other changes the caller made to it.
int remove_free_entry_list(struct super_block *sb, int type, u32 blk, u8 *buf)
{
	QtInfo *qi = qt_info(sb, type);
	u32 next = le32_to_cpu(dbh(buf)->dqdh_next_free), prev = le32_to_cpu(dbh(buf)->dqdh_prev_free);
	int err;
	if (next && (err = set_neighbour(sb, type, next, false, prev)))
		return err;
	if (prev) {
		if ((err = set_neighbour(sb, type, prev, true, next)))
			return err;
	} else {
		qi->free_entry = next;
		mark_info_dirty(sb, type);
	}
	dbh(buf)->dqdh_next_free = dbh(buf)->dqdh_prev_free = 0;
	return write_blk(sb, type, blk, buf);
}

// Puts blk at the head: the block goes out with its links first, then the old head points back to
// it, and free_entry changes last. buf is written whole, so changes to entries made by the caller
// reach the file here.
int insert_free_entry_list(struct super_block *sb, int type, u32 blk, u8 *buf)
{
	QtInfo *qi = qt_info(sb, type);
	int err;
	dbh(buf)->dqdh_next_free = cpu_to_le32(qi->free_entry);
	dbh(buf)->dqdh_prev_free = 0;
	if ((err = write_blk(sb, type, blk, buf)))
		return err;
	if (qi->free_entry && (err = set_neighbour(sb, type, qi->free_entry, false, blk)))
		return err;
	qi->free_entry = blk;
	mark_info_dirty(sb, type);
	return 0;
}

/* Finds a free entry, takes it, and returns the data block holding it. */
int take_entry(struct super_block *sb, int type, struct dquot *dquot)
{
	QtInfo *qi = qt_info(sb, type);
	BlkBuf b;
	if (!b.p)
		return -ENOMEM;
	int blk, err;
	if (qi->free_entry) {
		blk = (int)qi->free_entry;
		if (!ref_ok(sb, type, (u32)blk))
			return -EUCLEAN;
		if ((err = read_blk(sb, type, (u32)blk, b.p)))
			return err;
	} else {
		blk = get_free_blk(sb, type, b.p);
		if (blk < 0)
			return blk;
		/* A new data block starts on the free-entry list. */
		if ((err = insert_free_entry_list(sb, type, (u32)blk, b.p)))
			return err;
	}
	unsigned int entries = le16_to_cpu(dbh(b.p)->dqdh_entries);
	// A block leaves this list when its last entry is taken, so a full one here means a damaged
	// file. Going on would push the count beyond the block.
	if (entries >= QT_ENTRIES_PER_BLOCK) {
		__quota_error(sb, "take_entry", "data block %d on the free list is full", blk);
		return -EUCLEAN;
	}
	unsigned int i;
	// The used flag decides, not the id: a cleared entry has id 0, which is also a real id.
	for (i = 0; i < QT_ENTRIES_PER_BLOCK; i++)
		if (!(le32_to_cpu(entry(b.p, i)->dqb_flags) & QT_ENTRY_USED))
			break;
	if (i == QT_ENTRIES_PER_BLOCK) {
		__quota_error(sb, "take_entry", "data block %d has no free entry", blk);
		return -EUCLEAN;
	}
	// The count is raised in the buffer first, because remove_free_entry_list writes that same
	// buffer to the file.
	dbh(b.p)->dqdh_entries = cpu_to_le16((u16)(entries + 1));
	if (entries + 1 == QT_ENTRIES_PER_BLOCK) {
		if ((err = remove_free_entry_list(sb, type, (u32)blk, b.p)))
			return err;
	}
	*entry(b.p, i) = {};
	// The file stores ids as init_user_ns numbers them, and the tree index is computed from the
	// same numbering.
	entry(b.p, i)->dqb_id = cpu_to_le32(from_kqid(&init_user_ns, dquot->dq_id));
	entry(b.p, i)->dqb_flags = cpu_to_le32(QT_ENTRY_USED);
	if ((err = write_blk(sb, type, (u32)blk, b.p)))
		return err;
	// Recorded only after the block was written; the caller still has to hook the returned block
	// into the tree.
	dquot->dq_off = (loff_t)qt_entry_off((u32)blk, i);
	return blk;
}

// Goes down one level per call, creating missing reference blocks on the way. The recursion is
// bounded by QT_TREEDEPTH, and the last level stores the data block rather than another tree
// block.
int insert_tree(struct super_block *sb, int type, struct dquot *dquot, u32 blk, int depth)
{
	BlkBuf b;
	int err = b.read(sb, type, blk);
	if (err)
		return err;
	u32 id = from_kqid(&init_user_ns, dquot->dq_id);
	unsigned int idx = qt_tree_index(id, depth);
	u32 ref = ref_at(b.p, idx);
	if (ref && !ref_ok(sb, type, ref))
		return -EUCLEAN;
	if (depth == QT_TREEDEPTH - 1) {
		// A record without dq_off must not already have a slot. Overwriting it would orphan the
		// existing entry.
		if (ref) {
			__quota_error(sb, "insert_tree", "Inserting already present quota entry (block %u)", ref);
			return -EIO;
		}
		int dblk = take_entry(sb, type, dquot);
		if (dblk < 0)
			return dblk;
		/* Another id of the same leaf slot shares the data block only
		 * through its own tree path; this slot belongs to this id. */
		if ((err = read_blk(sb, type, blk, b.p)))
			return err;
		set_ref(b.p, idx, (u32)dblk);
		return write_blk(sb, type, blk, b.p);
	}
	if (!ref) {
		BlkBuf nb;
		if (!nb.p)
			return -ENOMEM;
		// The new block is already zeroed on disk when the parent starts to refer to it, so the
		// tree never leads to stale references.
		int nblk = get_free_blk(sb, type, nb.p);
		if (nblk < 0)
			return nblk;
		if ((err = read_blk(sb, type, blk, b.p)))
			return err;
		set_ref(b.p, idx, (u32)nblk);
		if ((err = write_blk(sb, type, blk, b.p)))
			return err;
		ref = (u32)nblk;
	}
	return insert_tree(sb, type, dquot, ref, depth + 1);
}

/* Offset of the entry of id, 0 when there is none, or an error. */
loff_t find_entry(struct super_block *sb, int type, u32 id)
{
	BlkBuf b;
	u32 blk = QT_TREEOFF;
	for (int depth = 0; depth < QT_TREEDEPTH; depth++) {
		int err = b.read(sb, type, blk);
		if (err)
			return err;
		blk = ref_at(b.p, qt_tree_index(id, depth));
		// An empty slot on any level means the id was never stored, which is an ordinary result
		// and not an error.
		if (!blk)
			return 0;
		if (!ref_ok(sb, type, blk))
			return -EUCLEAN;
	}
	int err = b.read(sb, type, blk);
	if (err)
		return err;
	// Checked before the entries are used, since such a count shows that the block is not a sound
	// data block.
	if (le16_to_cpu(dbh(b.p)->dqdh_entries) > QT_ENTRIES_PER_BLOCK) {
		__quota_error(sb, "find_entry", "data block %u claims %u entries", blk, le16_to_cpu(dbh(b.p)->dqdh_entries));
		return -EUCLEAN;
	}
	for (unsigned int i = 0; i < QT_ENTRIES_PER_BLOCK; i++) {
		struct qt_disk_dqblk *e = entry(b.p, i);
		// Data blocks are shared between ids, so the id has to match as well as the flag. The tree
		// names only the block, never the slot.
		if ((le32_to_cpu(e->dqb_flags) & QT_ENTRY_USED) && le32_to_cpu(e->dqb_id) == id)
			return (loff_t)qt_entry_off(blk, i);
	}
	__quota_error(sb, "find_entry", "Quota for id %u referenced but not present", id);
	return -EUCLEAN;
}

/* Frees id's entry below blk; true in *empty when blk holds nothing any more. */
int remove_tree(struct super_block *sb, int type, struct dquot *dquot, u32 blk, int depth, bool *empty)
{
	BlkBuf b;
	int err = b.read(sb, type, blk);
	if (err)
		return err;
	u32 id = from_kqid(&init_user_ns, dquot->dq_id);
	unsigned int idx = qt_tree_index(id, depth);
	u32 ref = ref_at(b.p, idx);
	*empty = false;
	// A record that has dq_off must be reachable through the tree, so an empty slot counts as
	// damage here, unlike in find_entry.
	if (!ref || !ref_ok(sb, type, ref))
		return -EUCLEAN;
	bool child_empty = false;
	if (depth == QT_TREEDEPTH - 1) {
		u32 dblk = (u32)(dquot->dq_off >> QT_BLKSIZE_BITS);
		// The remembered offset and the tree must name the same block; otherwise clearing the slot
		// would wipe some other id's entry.
		if (dblk != ref) {
			__quota_error(sb, "remove_tree", "Quota structure has offset to other block (%u) than it should (%u)",
				      dblk, ref);
			return -EUCLEAN;
		}
		BlkBuf d;
		if ((err = d.read(sb, type, dblk)))
			return err;
		unsigned int entries = le16_to_cpu(dbh(d.p)->dqdh_entries);
		if (!entries || entries > QT_ENTRIES_PER_BLOCK)
			return -EUCLEAN;
		// The reverse of entry(): the offset within the block, less the header, divided by the
		// entry size. An offset of the header plus two entries gives slot 2.
		unsigned int slot = (unsigned int)(((dquot->dq_off & (QT_BLKSIZE - 1)) - sizeof(struct qt_disk_dqdbheader)) /
						   sizeof(struct qt_disk_dqblk));
		*entry(d.p, slot) = {};
		dbh(d.p)->dqdh_entries = cpu_to_le16((u16)(entries - 1));
		// Three cases keep the lists right. A block now empty leaves the free-entry list and
		// becomes unused; one that was full has room again and joins the list; any other is on the
		// list already and is just written.
		if (entries - 1 == 0) {
			if ((err = remove_free_entry_list(sb, type, dblk, d.p)))
				return err;
			if ((err = put_free_blk(sb, type, dblk, d.p)))
				return err;
		} else if (entries == QT_ENTRIES_PER_BLOCK) {
			if ((err = insert_free_entry_list(sb, type, dblk, d.p)))
				return err;
		} else if ((err = write_blk(sb, type, dblk, d.p))) {
			return err;
		}
		// The leaf slot belongs to this id alone, so it is cleared even if the data block still
		// holds entries of other ids.
		child_empty = true;
	} else {
		if ((err = remove_tree(sb, type, dquot, ref, depth + 1, &child_empty)))
			return err;
	}
	// The level below still has references, so this block is unchanged and needs no write.
	if (!child_empty)
		return 0;
	set_ref(b.p, idx, 0);
	bool none = true;
	for (unsigned int i = 0; i < QT_REFS_PER_BLOCK && none; i++)
		none = !ref_at(b.p, i);
	// The root stays even with no references left, since each walk starts there. Other emptied
	// blocks go to the unused list, and the level above clears its slot.
	if (none && blk != QT_TREEOFF) {
		*empty = true;
		return put_free_blk(sb, type, blk, b.p);
	}
	return write_blk(sb, type, blk, b.p);
}

/* The first id at or after *id below blk that has an entry; -ENOENT for none. */
int find_next_id(struct super_block *sb, int type, u32 *id, u32 blk, int depth)
{
	BlkBuf b;
	int err = b.read(sb, type, blk);
	if (err)
		return err;
	// Each level covers 8 bits of the id, the last one the lowest, so one slot here spans 1 <<
	// shift ids.
	unsigned int shift = (QT_TREEDEPTH - 1 - depth) * 8;
	/* The identifier bits above this level, in units of this level's slots. */
	u64 upper = ((u64)*id >> shift) & ~0xffull;
	for (unsigned int i = qt_tree_index(*id, depth); i < QT_REFS_PER_BLOCK; i++) {
		u32 ref = ref_at(b.p, i);
		if (ref) {
			if (!ref_ok(sb, type, ref))
				return -EUCLEAN;
			if (depth == QT_TREEDEPTH - 1)
				return 0;
			err = find_next_id(sb, type, id, ref, depth + 1);
			// Only -ENOENT lets the search go on: that subtree has nothing at or after *id.
			// Success and real errors end it.
			if (err != -ENOENT)
				return err;
		}
		/* On to the start of the next slot of this level. */
		u64 next = ((upper | i) + 1) << shift;
		// Computed in 64 bits, so that stepping past the highest id is seen here instead of
		// wrapping round to 0.
		if (next > 0xffffffffull)
			return -ENOENT;
		*id = (u32)next;
	}
	return -ENOENT;
}

} // namespace

static int qt_check_quota_file(struct super_block *sb, int type)
{
	struct qt_disk_header h = {};
	ssize_t r = sb->s_op->quota_read(sb, type, (char *)&h, sizeof(h), 0);
	// A file too short for the header is simply not of this format; dquot_load_quota_sb turns the
	// 0 into -EINVAL.
	if (r != sizeof(h))
		return 0;
	return le32_to_cpu(h.dqh_magic) == qt_magic(type) && le32_to_cpu(h.dqh_version) == QT_VERSION;
}

static int qt_read_file_info(struct super_block *sb, int type)
{
	struct mem_dqinfo *mi = sb_dqinfo(sb, type);
	struct qt_disk_info di = {};
	Guard<struct rw_semaphore, Read> g(&sb_dqopt(sb)->dqio_sem);
	ssize_t r = sb->s_op->quota_read(sb, type, (char *)&di, sizeof(di), QT_INFO_OFF);
	if (r != sizeof(di)) {
		__quota_error(sb, "qt_read_file_info", "Can't read info structure");
		return r < 0 ? (int)r : -EIO;
	}
	u32 blocks = le32_to_cpu(di.dqi_blocks);
	u32 free_blk = le32_to_cpu(di.dqi_free_blk), free_entry = le32_to_cpu(di.dqi_free_entry);
	// The file must at least contain the root, and each list head must be 0 or a block after the
	// root and inside the file. Nothing has been stored yet, so a refusal leaves the in-memory
	// info as it was.
	if (blocks < QT_TREEOFF + 1 || free_blk >= blocks || free_entry >= blocks ||
	    (free_blk && free_blk <= QT_TREEOFF) || (free_entry && free_entry <= QT_TREEOFF)) {
		__quota_error(sb, "qt_read_file_info", "Bad info: %u blocks, free %u, free entry %u", blocks, free_blk,
			      free_entry);
		return -EUCLEAN;
	}
	// Allocated before dq_data_lock is taken, because the allocation may sleep.
	auto *qi = static_cast<QtInfo *>(kmalloc(sizeof(QtInfo), GFP_NOFS));
	if (!qi)
		return -ENOMEM;
	qi->blocks = blocks;
	qi->free_blk = free_blk;
	qi->free_entry = free_entry;
	Guard<spinlock_t> d(&dq_data_lock);
	mi->dqi_priv = qi;
	mi->dqi_bgrace = le32_to_cpu(di.dqi_bgrace);
	mi->dqi_igrace = le32_to_cpu(di.dqi_igrace);
	// Only the root squash bit comes from the file; the other flags in memory are kept.
	mi->dqi_flags = (mi->dqi_flags & ~DQF_ROOT_SQUASH) | (le32_to_cpu(di.dqi_flags) & DQF_ROOT_SQUASH);
	// The largest signed 64-bit value, as limits are held as s64 in memory.
	mi->dqi_max_spc_limit = 0x7fffffffffffffffll;
	mi->dqi_max_ino_limit = 0x7fffffffffffffffll;
	return 0;
}

static int qt_write_file_info(struct super_block *sb, int type)
{
	Guard<struct rw_semaphore, Write> g(&sb_dqopt(sb)->dqio_sem);
	return write_info_locked(sb, type);
}

static int qt_free_file_info(struct super_block *sb, int type)
{
	// dquot_disable calls this after the records are destroyed and dirty info is written, both of
	// which may need the QtInfo.
	kfree(sb_dqinfo(sb, type)->dqi_priv);
	sb_dqinfo(sb, type)->dqi_priv = nullptr;
	return 0;
}

static int qt_read_dqblk(struct dquot *dquot)
{
	struct super_block *sb = dquot->dq_sb;
	int type = dquot->dq_id.type;
	loff_t off;
	struct qt_disk_dqblk d = {};
	{
		Guard<struct rw_semaphore, Read> g(&sb_dqopt(sb)->dqio_sem);
		off = find_entry(sb, type, from_kqid(&init_user_ns, dquot->dq_id));
		// With no entry, off is 0 and d stays zeroed, so the record starts with no limits and no
		// usage. dq_off 0 then makes its first commit insert an entry.
		if (off > 0) {
			ssize_t r = sb->s_op->quota_read(sb, type, (char *)&d, sizeof(d), off);
			if (r != sizeof(d))
				off = r < 0 ? r : -EIO;
		}
	}
	if (off < 0)
		return (int)off;
	dqstats_inc(DQST_READS);
	struct mem_dqblk *m = &dquot->dq_dqb;
	Guard<spinlock_t> g(&dquot->dq_dqb_lock);
	dquot->dq_off = off;
	m->dqb_ihardlimit = (s64)le64_to_cpu(d.dqb_ihardlimit);
	m->dqb_isoftlimit = (s64)le64_to_cpu(d.dqb_isoftlimit);
	m->dqb_curinodes = (s64)le64_to_cpu(d.dqb_curinodes);
	m->dqb_bhardlimit = (s64)le64_to_cpu(d.dqb_bhardlimit);
	m->dqb_bsoftlimit = (s64)le64_to_cpu(d.dqb_bsoftlimit);
	m->dqb_curspace = (s64)le64_to_cpu(d.dqb_curspace);
	m->dqb_btime = (s64)le64_to_cpu(d.dqb_btime);
	m->dqb_itime = (s64)le64_to_cpu(d.dqb_itime);
	// Set for a missing entry as well, since its limits are all 0.
	if (!m->dqb_bhardlimit && !m->dqb_bsoftlimit && !m->dqb_ihardlimit && !m->dqb_isoftlimit)
		set_bit(DQB_NO_LIMITS, &dquot->dq_flags);
	return 0;
}

static int qt_commit_dqblk(struct dquot *dquot)
{
	struct super_block *sb = dquot->dq_sb;
	int type = dquot->dq_id.type;
	Guard<struct rw_semaphore, Write> g(&sb_dqopt(sb)->dqio_sem);
	// The first commit of a record builds its tree path and reserves an entry; later ones rewrite
	// the entry in place without touching the tree.
	if (!dquot->dq_off) {
		int err = insert_tree(sb, type, dquot, QT_TREEOFF, 0);
		if (err < 0) {
			// take_entry may have set the offset before a later step failed. Left in place, it
			// would make the next commit skip the tree and write to an entry nothing refers to.
			dquot->dq_off = 0;
			return err;
		}
		// The insertion may have moved the list heads or the block count, so they are written at
		// once. If that fails dq_off is kept, and a retry does not insert the id twice.
		if (info_dirty(sb_dqinfo(sb, type)) && (err = write_info_locked(sb, type)))
			return err;
	}
	struct qt_disk_dqblk d = {};
	{
		struct mem_dqblk *m = &dquot->dq_dqb;
		// The values are copied under the spinlock and written after it is dropped, since the
		// write may sleep.
		Guard<spinlock_t> s(&dquot->dq_dqb_lock);
		d.dqb_id = cpu_to_le32(from_kqid(&init_user_ns, dquot->dq_id));
		d.dqb_flags = cpu_to_le32(QT_ENTRY_USED);
		d.dqb_ihardlimit = cpu_to_le64((u64)m->dqb_ihardlimit);
		d.dqb_isoftlimit = cpu_to_le64((u64)m->dqb_isoftlimit);
		d.dqb_curinodes = cpu_to_le64((u64)m->dqb_curinodes);
		d.dqb_bhardlimit = cpu_to_le64((u64)m->dqb_bhardlimit);
		d.dqb_bsoftlimit = cpu_to_le64((u64)m->dqb_bsoftlimit);
		d.dqb_curspace = cpu_to_le64((u64)m->dqb_curspace);
		d.dqb_btime = cpu_to_le64((u64)m->dqb_btime);
		d.dqb_itime = cpu_to_le64((u64)m->dqb_itime);
	}
	ssize_t r = sb->s_op->quota_write(sb, type, (const char *)&d, sizeof(d), dquot->dq_off);
	if (r != sizeof(d)) {
		__quota_error(sb, "qt_commit_dqblk", "dquota write failed");
		return r < 0 ? (int)r : -ENOSPC;
	}
	dqstats_inc(DQST_WRITES);
	return 0;
}

/* An entry that holds no limit and no usage is given back to the file. */
static int qt_release_dqblk(struct dquot *dquot)
{
	struct super_block *sb = dquot->dq_sb;
	struct mem_dqblk *m = &dquot->dq_dqb;
	// One nonzero value, be it a grace time, is enough to keep the entry, because dropping it
	// would lose that value.
	if (!dquot->dq_off || m->dqb_bhardlimit || m->dqb_bsoftlimit || m->dqb_ihardlimit || m->dqb_isoftlimit ||
	    m->dqb_curspace || m->dqb_curinodes || m->dqb_btime || m->dqb_itime)
		return 0;
	Guard<struct rw_semaphore, Write> g(&sb_dqopt(sb)->dqio_sem);
	bool empty;
	int err = remove_tree(sb, dquot->dq_id.type, dquot, QT_TREEOFF, 0, &empty);
	// With the offset back at 0, a later commit of this record inserts a new entry. After an error
	// it is kept.
	if (!err)
		dquot->dq_off = 0;
	return err;
}

static int qt_get_next_id(struct super_block *sb, struct kqid *qid)
{
	u32 id = from_kqid(&init_user_ns, *qid);
	Guard<struct rw_semaphore, Read> g(&sb_dqopt(sb)->dqio_sem);
	int err = find_next_id(sb, qid->type, &id, QT_TREEOFF, 0);
	// *qid is changed only on success; -ENOENT means there is no entry at this id or beyond.
	if (err)
		return err;
	*qid = make_kqid(&init_user_ns, qid->type, id);
	return 0;
}

static const struct quota_format_ops qt_format_ops = {
	.check_quota_file = qt_check_quota_file,
	.read_file_info = qt_read_file_info,
	.write_file_info = qt_write_file_info,
	.free_file_info = qt_free_file_info,
	.read_dqblk = qt_read_dqblk,
	.commit_dqblk = qt_commit_dqblk,
	.release_dqblk = qt_release_dqblk,
	.get_next_id = qt_get_next_id,
};

static struct quota_format_type qt_format = {
	.qf_fmt_id = QFMT_VFS_V1,
	.qf_ops = &qt_format_ops,
	.qf_owner = nullptr,
	.qf_next = nullptr,
};

extern "C" int quota_tree_init(void) { return register_quota_format(&qt_format); }
// Registration runs among the fs initcalls, ahead of the device and late ones, so
// find_quota_format knows the format by then.
fs_initcall(quota_tree_init);
