/*
 * The hashed index of large directories, read side: the descent from the
 * root by bisection on the major hash, the leaf search with its run into
 * following leaves on hash collisions, and the step to the next leaf.
 * A structurally bad index gives ERR_BAD_DX_DIR so that lookups can fall
 * back to scanning the leaves in block order.
 */
#include <korvu/buffer_head.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/string.h>

#include "zid4.h"

// Finds, lists and adds directory names through a tree of index blocks ordered by name hash.
// dx_probe() descends from block 0 and leaves its path in an array of frames, each holding a
// buffer until dx_release() drops it. Lookup and listing read the leaf under the last frame and
// advance with zid4_htree_next_block(). Insertion tries that leaf first; if it is full, it makes
// room in the index where needed and divides the leaf with do_split(). make_indexed_dir() builds a
// first root and leaf, then goes through the same split.
static inline zid4_lblk_t dx_get_block(struct dx_entry *entry) { return le32_to_cpu(entry->block) & DX_BLOCK_MASK; }
static inline u32 dx_get_hash(struct dx_entry *entry) { return le32_to_cpu(entry->hash); }
// Slot 0 of an index block doubles as its header, holding count and limit. It therefore has no
// usable hash and stands for everything below slot 1's hash. The count includes slot 0, so a block
// with a single child has count 1.
static inline unsigned dx_get_count(struct dx_entry *entries)
{
	return le16_to_cpu(((struct dx_countlimit *)entries)->count);
}
static inline unsigned dx_get_limit(struct dx_entry *entries)
{
	return le16_to_cpu(((struct dx_countlimit *)entries)->limit);
}

// Slots left in block 0 after the records of "." and "..", the info area and, with checksums on,
// the tail. dx_probe() requires the stored limit to equal this result, so changing the sum would
// make existing indexes unreadable.
static unsigned dx_root_limit(struct inode *dir, unsigned infosize)
{
	unsigned entry_space = (unsigned)dir->i_sb->s_blocksize - ZID4_DIR_REC_LEN(1, nullptr) -
			       ZID4_DIR_REC_LEN(2, nullptr) - infosize;
	if (zid4_metadata_csum_on(dir->i_sb))
		entry_space -= sizeof(struct dx_tail);
	return entry_space / sizeof(struct dx_entry);
}

// Below the root an index block starts with one empty record instead of the two dot entries, hence
// a different limit. It is written when a node is created and compared again on each descent.
static unsigned dx_node_limit(struct inode *dir)
{
	unsigned entry_space = (unsigned)dir->i_sb->s_blocksize - ZID4_DIR_REC_LEN(0, dir);
	if (zid4_metadata_csum_on(dir->i_sb))
		entry_space -= sizeof(struct dx_tail);
	return entry_space / sizeof(struct dx_entry);
}

// Counts index levels with the root included, so the on-disk indirect_levels must be smaller than
// this value.
static unsigned zid4_dir_htree_level(struct super_block *sb)
{
	return ZID4_HAS_INCOMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_INCOMPAT_LARGEDIR) ? DX_MAX_LEVELS_LARGEDIR
										   : DX_MAX_LEVELS;
}

// Drops the buffers of a path. It must not be called after dx_probe() has failed: the frames are
// already released then, or frames[0] holds an error pointer from the failed read of block 0.
static void dx_release(struct dx_frame *frames)
{
	if (!frames[0].bh)
		return;
	// The level count is read before the loop, because the first pass drops the root buffer that
	// info points into. Just after a level has been added it is one higher than the number of
	// frames in use; the null test in the loop covers that.
	auto *info = &((struct dx_root *)frames[0].bh->b_data)->info;
	/* The root's level count may be damaged; never walk past the array. */
	unsigned n = info->indirect_levels + 1u;
	if (n > DX_MAX_LEVELS_LARGEDIR)
		n = DX_MAX_LEVELS_LARGEDIR;
	for (unsigned i = 0; i < n; i++) {
		if (!frames[i].bh)
			break;
		brelse(frames[i].bh);
		frames[i].bh = nullptr;
	}
}

extern "C" {

// Returns the lowest frame, whose slot names the leaf; the caller must release the path. With
// fname, its own hinfo is used and the name is hashed into it. Without fname, the caller's
// hinfo->hash is the position to seek.
struct dx_frame *dx_probe(struct zid4_filename *fname, struct inode *dir, struct dx_hash_info *hinfo,
			  struct dx_frame *frame_in)
{
	unsigned count, indirect, level, i;
	struct dx_entry *at, *entries, *p, *q, *m;
	struct dx_root_info *info;
	struct dx_frame *frame = frame_in;
	struct dx_frame *ret_err = (struct dx_frame *)ERR_PTR(ERR_BAD_DX_DIR);
	zid4_lblk_t block;
	zid4_lblk_t blocks[DX_MAX_LEVELS_LARGEDIR];
	u32 hash;

	// The whole array is cleared, not just the part that will be used, because dx_release() stops
	// at the first null buffer.
	memset(frame_in, 0, DX_MAX_LEVELS_LARGEDIR * sizeof(frame_in[0]));
	frame->bh = zid4_read_dirblock(dir, 0, INDEX);
	if (IS_ERR(frame->bh))
		return (struct dx_frame *)frame->bh;

	info = &((struct dx_root *)frame->bh->b_data)->info;
	if (info->hash_version != DX_HASH_TEA && info->hash_version != DX_HASH_HALF_MD4 &&
	    info->hash_version != DX_HASH_LEGACY && info->hash_version != DX_HASH_SIPHASH) {
		__zid4_warning_inode(dir, __func__, __LINE__, "Unrecognised inode hash code %u", info->hash_version);
		goto fail;
	}
	// Hashes stored in the entries and SipHash belong together, so an index having one without the
	// other is refused.
	if (zid4_hash_in_dirent(dir)) {
		if (info->hash_version != DX_HASH_SIPHASH) {
			__zid4_warning_inode(dir, __func__, __LINE__, "Hash in dirent, but hash is not SIPHASH");
			goto fail;
		}
	} else if (info->hash_version == DX_HASH_SIPHASH) {
		__zid4_warning_inode(dir, __func__, __LINE__, "Hash code is SIPHASH, but hash not in dirent");
		goto fail;
	}
	if (fname)
		hinfo = &fname->hinfo;
	// Version and seed are filled in even without a name, since the listing goes on to hash leaf
	// entries with this same hinfo. Versions up to DX_HASH_TEA are shifted by the mount's
	// s_hash_unsigned; later ones stay as stored.
	hinfo->hash_version = info->hash_version;
	if (hinfo->hash_version <= DX_HASH_TEA)
		hinfo->hash_version += ZID4_SB(dir->i_sb)->s_hash_unsigned;
	hinfo->seed = ZID4_SB(dir->i_sb)->s_hash_seed;
	/* In hash-in-dirent directories the name set-up has set the hash. */
	if (fname && fname_name(fname) && !zid4_hash_in_dirent(dir)) {
		int ret = zid4fs_dirhash(dir, fname_name(fname), fname_len(fname), hinfo);
		if (ret < 0) {
			ret_err = (struct dx_frame *)ERR_PTR(ret);
			goto fail;
		}
	}
	hash = hinfo->hash;

	if (info->unused_flags & 1) {
		__zid4_warning_inode(dir, __func__, __LINE__, "Unimplemented hash flags: %#06x", info->unused_flags);
		goto fail;
	}

	// indirect counts the levels below the root, so the path takes indirect + 1 frames. This test
	// is what keeps frame and blocks within their arrays during the descent.
	indirect = info->indirect_levels;
	if (indirect >= zid4_dir_htree_level(dir->i_sb)) {
		__zid4_warning(dir->i_sb, __func__, __LINE__,
			       "Directory (ino: %lu) htree depth %#06x exceedsupported value", dir->i_ino,
			       zid4_dir_htree_level(dir->i_sb));
		if (zid4_dir_htree_level(dir->i_sb) < DX_MAX_LEVELS_LARGEDIR)
			__zid4_warning(dir->i_sb, __func__, __LINE__, "Enable large directory feature to access it");
		goto fail;
	}

	// info_length comes from the disk and moves both the start of the slots and the limit expected
	// for them. The two must agree before the slots are used.
	entries = (struct dx_entry *)((char *)info + info->info_length);
	if (dx_get_limit(entries) != dx_root_limit(dir, info->info_length)) {
		__zid4_warning_inode(dir, __func__, __LINE__, "dx entry: limit %u != root limit %u",
				     dx_get_limit(entries), dx_root_limit(dir, info->info_length));
		goto fail;
	}

	level = 0;
	blocks[0] = 0;
	while (1) {
		count = dx_get_count(entries);
		// The count bounds the bisection below, so it is tested at each level. A count of 0 would
		// leave not even slot 0 to choose.
		if (!count || count > dx_get_limit(entries)) {
			__zid4_warning_inode(dir, __func__, __LINE__, "dx entry: count %u beyond limit %u", count,
					     dx_get_limit(entries));
			goto fail;
		}

		// Finds the last slot whose hash is not above the wanted one; slot 0 is the fallback and
		// is never compared. With hashes 0x10, 0x20, 0x30 in slots 1 to 3, 0x20 ends with p at
		// slot 3 and picks slot 2, while 0x0f ends with p at slot 1 and picks slot 0.
		p = entries + 1;
		q = entries + count - 1;
		while (p <= q) {
			m = p + (q - p) / 2;
			if (dx_get_hash(m) > hash)
				q = m - 1;
			else
				p = m + 1;
		}
		at = p - 1;
		frame->entries = entries;
		frame->at = at;

		block = dx_get_block(at);
		// No block on the path may appear again below itself. With blocks 0 and 7 on the path, a
		// slot naming either is refused; since this runs before the level test, leaf pointers are
		// covered too.
		for (i = 0; i <= level; i++) {
			if (blocks[i] == block) {
				__zid4_warning_inode(dir, __func__, __LINE__,
						     "dx entry: tree cycle block %u points back to block %u",
						     blocks[level], block);
				goto fail;
			}
		}
		// With indirect 0 the root's slot already names a leaf and the descent ends here; with 1,
		// one more index block is read first.
		if (++level > indirect)
			return frame;
		blocks[level] = block;
		frame++;
		frame->bh = zid4_read_dirblock(dir, block, INDEX);
		if (IS_ERR(frame->bh)) {
			ret_err = (struct dx_frame *)frame->bh;
			// Cleared so that the unwinding below does not treat the error pointer as a buffer.
			frame->bh = nullptr;
			goto fail;
		}
		entries = ((struct dx_node *)frame->bh->b_data)->entries;
		if (dx_get_limit(entries) != dx_node_limit(dir)) {
			__zid4_warning_inode(dir, __func__, __LINE__, "dx entry: limit %u != node limit %u",
					     dx_get_limit(entries), dx_node_limit(dir));
			goto fail;
		}
	}
fail:
	// Releases the path from the deepest frame up to the root. ret_err is still ERR_BAD_DX_DIR for
	// structural faults, which callers answer with a fallback; failed reads and failed hashing
	// have put their own error there.
	while (frame >= frame_in) {
		brelse(frame->bh);
		frame->bh = nullptr;
		frame--;
	}
	if (ret_err == ERR_PTR(ERR_BAD_DX_DIR))
		__zid4_warning_inode(dir, __func__, __LINE__, "Corrupt directory, running fsck is recommended");
	return ret_err;
}

// Advances the path by one leaf. Gives 1 when it has moved, 0 at the end of the tree or when the
// next leaf does not continue hash, and a negative error if an index block cannot be read. An odd
// hash switches the continuation test off. After 0 the path is only good for dx_release().
int zid4_htree_next_block(struct inode *dir, u32 hash, struct dx_frame *frame, struct dx_frame *frames,
			  u32 *start_hash)
{
	struct dx_frame *p = frame;
	struct buffer_head *bh;
	int num_frames = 0;
	u32 bhash;

	/* Climb while a level is used up, then step along. */
	while (1) {
		// With the lower of two levels on its last slot, the step overruns, num_frames becomes 1
		// and the root's slot advances instead; one index block is then read on the way down.
		if (++(p->at) < p->entries + dx_get_count(p->entries))
			break;
		if (p == frames)
			return 0;
		num_frames++;
		p--;
	}
	// A set low bit in a slot's hash means that its leaf continues the hash of the one before, as
	// do_split() marks it. Looking for 0x1000, a next slot of 0x1001 masks to 0x1000 and the
	// search goes on; 0x1002 ends it.
	bhash = dx_get_hash(p->at);
	if (start_hash)
		*start_hash = bhash;
	/* An even hash asks only for the leaf that continues it. */
	if ((hash & 1) == 0 && (bhash & ~1u) != hash)
		return 0;
	/* Read the index blocks below the level that moved on. */
	while (num_frames--) {
		// The new block is read before the old one is released, so after a failure each frame
		// still holds a buffer for dx_release(). In a newly entered block the path takes the
		// leftmost child, slot 0.
		bh = zid4_read_dirblock(dir, dx_get_block(p->at), INDEX);
		if (IS_ERR(bh))
			return (int)PTR_ERR(bh);
		p++;
		brelse(p->bh);
		p->bh = bh;
		p->at = p->entries = ((struct dx_node *)bh->b_data)->entries;
	}
	return 1;
}

// Returns the leaf's buffer with res_dir pointing into it, so the caller must hold the buffer
// while using the entry. Null means the name is not there. ERR_BAD_DX_DIR makes
// __zid4_find_entry() scan the blocks in order instead.
struct buffer_head *zid4_dx_find_entry(struct inode *dir, struct zid4_filename *fname,
				       struct zid4_dir_entry_2 **res_dir)
{
	struct super_block *sb = dir->i_sb;
	struct dx_frame frames[DX_MAX_LEVELS_LARGEDIR], *frame;
	struct buffer_head *bh;
	zid4_lblk_t block;
	int retval;

	*res_dir = nullptr;
	frame = dx_probe(fname, dir, nullptr, frames);
	if (IS_ERR(frame))
		return (struct buffer_head *)frame;
	do {
		block = dx_get_block(frame->at);
		bh = zid4_read_dirblock(dir, block, DIRENT_HTREE);
		// bh already carries the error pointer, and the exit below returns it unchanged.
		if (IS_ERR(bh))
			goto errout;
		retval = zid4_search_dir(bh, bh->b_data, (int)sb->s_blocksize, dir, fname,
					 block << ZID4_BLOCK_SIZE_BITS(sb), res_dir);
		if (retval == 1)
			goto success;
		brelse(bh);
		// A leaf that cannot be parsed counts as a bad index, so the lookup still gets its linear
		// scan.
		if (retval < 0) {
			bh = (struct buffer_head *)ERR_PTR(ERR_BAD_DX_DIR);
			goto errout;
		}
		/* The name may sit in a following leaf that continues its hash. */
		retval = zid4_htree_next_block(dir, fname->hinfo.hash, frame, frames, nullptr);
		if (retval < 0) {
			__zid4_warning_inode(dir, __func__, __LINE__, "error %d reading directory index block", retval);
			bh = (struct buffer_head *)ERR_PTR(retval);
			goto errout;
		}
	} while (retval == 1);
	bh = nullptr;
errout:
success:
	dx_release(frames);
	return bh;
}

} // extern "C"

/* Collects one leaf's names at or after the start pair into the open
 * file's tree; the number added, or an error. */
int htree_dirblock_to_tree(struct file *dir_file, struct inode *dir, zid4_lblk_t block,
				      struct dx_hash_info *hinfo, u32 start_hash, u32 start_minor_hash)
{
	struct super_block *sb = dir->i_sb;
	struct zid4_dir_entry_2 *de, *top;
	int err = 0, count = 0;
	int csum = zid4_metadata_csum_on(sb) || !zid4_hash_in_dirent(dir);

	struct buffer_head *bh = zid4_read_dirblock(dir, block, DIRENT_HTREE);
	if (IS_ERR(bh))
		return (int)PTR_ERR(bh);

	de = (struct zid4_dir_entry_2 *)bh->b_data;
	/* A record must start far enough from the end to hold a header. */
	top = (struct zid4_dir_entry_2 *)((char *)de + sb->s_blocksize - ZID4_DIR_REC_LEN(0, csum ? nullptr : dir));
	for (; de < top; de = (struct zid4_dir_entry_2 *)((char *)de + zid4_rec_len_from_disk(de->rec_len, sb->s_blocksize))) {
		// A bad record gives no way to find the next one, so the leaf ends here and the names
		// before it are returned as a normal count.
		if (zid4_check_dir_entry(dir, nullptr, de, bh, bh->b_data, (int)bh->b_size,
					 (unsigned)((block << ZID4_BLOCK_SIZE_BITS(sb)) + ((char *)de - bh->b_data)))) {
			/* Keep what was collected. */
			break;
		}
		err = zid4fs_dirhash(dir, de->name, de->name_len, hinfo);
		if (err < 0) {
			count = err;
			goto errout;
		}
		// Resumes by hash first and minor hash second. From (0x20, 5), the pair (0x20, 4) is
		// skipped, while (0x20, 5) and (0x22, 0) are taken.
		if (hinfo->hash < start_hash || (hinfo->hash == start_hash && hinfo->minor_hash < start_minor_hash))
			continue;
		if (de->inode == 0)
			continue;
		struct fscrypt_str tmp_str = FSTR_INIT((unsigned char *)de->name, de->name_len);
		err = zid4_htree_store_dirent(dir_file, hinfo->hash, hinfo->minor_hash, de, &tmp_str);
		if (err) {
			count = err;
			goto errout;
		}
		count++;
	}
errout:
	brelse(bh);
	return count;
}

// Gathers the names of one or more leaves from the start pair on and returns how many were stored,
// or an error. next_hash receives the hash at which the next call should begin, or ~0 when no leaf
// follows.
int zid4_htree_fill_tree(struct file *dir_file, u32 start_hash, u32 start_minor_hash, u32 *next_hash)
{
	struct dx_hash_info hinfo;
	struct zid4_dir_entry_2 *de;
	struct dx_frame frames[DX_MAX_LEVELS_LARGEDIR], *frame;
	struct inode *dir = file_inode(dir_file);
	zid4_lblk_t block;
	int count = 0, ret, err;
	u32 hashval;
	struct fscrypt_str tmp_str;

	// dx_probe() gets no name below, so this hash is what it descends by.
	hinfo.hash = start_hash;
	hinfo.minor_hash = 0;
	// Without an index there is no root to supply version and seed, so they come from the mount.
	// This path reads block 0 alone and reports the end through next_hash at once.
	if (!is_dx(dir)) {
		if (zid4_hash_in_dirent(dir))
			hinfo.hash_version = DX_HASH_SIPHASH;
		else
			hinfo.hash_version = ZID4_SB(dir->i_sb)->s_def_hash_version;
		if (hinfo.hash_version <= DX_HASH_TEA)
			hinfo.hash_version += ZID4_SB(dir->i_sb)->s_hash_unsigned;
		hinfo.seed = ZID4_SB(dir->i_sb)->s_hash_seed;
		if (zid4_has_inline_data(dir)) {
			int has_inline_data = 1;
			count = zid4_inlinedir_to_tree(dir_file, dir, 0, &hinfo, start_hash, start_minor_hash,
						       &has_inline_data);
			// If the callee cleared the flag, the directory no longer holds its names inline, and
			// block 0 is read instead; that overwrites count.
			if (has_inline_data) {
				*next_hash = ~0u;
				return count;
			}
		}
		count = htree_dirblock_to_tree(dir_file, dir, 0, &hinfo, start_hash, start_minor_hash);
		*next_hash = ~0u;
		return count;
	}
	frame = dx_probe(nullptr, dir, &hinfo, frames);
	if (IS_ERR(frame))
		return (int)PTR_ERR(frame);

	/* "." and ".." are not hashed and come first. */
	if (!start_hash && !start_minor_hash) {
		de = (struct zid4_dir_entry_2 *)frames[0].bh->b_data;
		tmp_str = FSTR_INIT((unsigned char *)de->name, de->name_len);
		if ((err = zid4_htree_store_dirent(dir_file, 0, 0, de, &tmp_str)) != 0) {
			count = err;
			goto errout;
		}
		count++;
	}
	// The dot entries sit in the root block, where the leaf loop would miss them. They are filed
	// under the fixed hashes 0 and 2, so a listing resumed at (2, 0) still gets ".." but not ".".
	if (start_hash < 2 || (start_hash == 2 && start_minor_hash == 0)) {
		de = (struct zid4_dir_entry_2 *)frames[0].bh->b_data;
		de = (struct zid4_dir_entry_2 *)((char *)de + zid4_rec_len_from_disk(de->rec_len, dir->i_sb->s_blocksize));
		tmp_str = FSTR_INIT((unsigned char *)de->name, de->name_len);
		if ((err = zid4_htree_store_dirent(dir_file, 2, 0, de, &tmp_str)) != 0) {
			count = err;
			goto errout;
		}
		count++;
	}

	while (1) {
		// Tested once per leaf, as many leaves in a row may yield no name and keep the loop
		// running.
		if (fatal_signal_pending(current)) {
			err = -ERESTARTSYS;
			goto errout;
		}
		cond_resched();
		block = dx_get_block(frame->at);
		ret = htree_dirblock_to_tree(dir_file, dir, block, &hinfo, start_hash, start_minor_hash);
		if (ret < 0) {
			err = ret;
			goto errout;
		}
		count += ret;
		// Preset because zid4_htree_next_block() leaves it alone at the end of the tree, so
		// next_hash then becomes ~0.
		hashval = ~0u;
		// The odd hash 1 asks for the next leaf whatever its hash. Names sharing a hash must come
		// out of one call, since the next call resumes at a hash: a boundary of 0x1001 keeps the
		// loop going, while 0x1002 stops it once something has been collected.
		ret = zid4_htree_next_block(dir, 1, frame, frames, &hashval);
		*next_hash = hashval;
		if (ret < 0) {
			err = ret;
			goto errout;
		}
		/* Stop at a leaf that does not continue the current hash. */
		if (ret == 0 || (count && (hashval & 1) == 0))
			break;
	}
	dx_release(frames);
	return count;
errout:
	dx_release(frames);
	return err;
}

/*
 * The write side of the index: leaf splits by hash, index-node splits and
 * new levels when the index fills, and the conversion of a full one-block
 * directory into an indexed one.
 */

/* One live entry of a leaf being split, kept in the new block's buffer. */
struct dx_map_entry {
	// The sort key. The minor hash is not kept, so names with equal hashes end up in no particular
	// order and a split may fall between them.
	u32 hash;
	u16 offs; /* offset in the leaf / 4 */
	u16 size; /* the entry's rec_len */
};

static inline void dx_set_block(struct dx_entry *entry, zid4_lblk_t value) { entry->block = cpu_to_le32(value); }
static inline void dx_set_hash(struct dx_entry *entry, u32 value) { entry->hash = cpu_to_le32(value); }
static inline void dx_set_count(struct dx_entry *entries, unsigned value)
{
	((struct dx_countlimit *)entries)->count = cpu_to_le16((u16)value);
}
static inline void dx_set_limit(struct dx_entry *entries, unsigned value)
{
	((struct dx_countlimit *)entries)->limit = cpu_to_le16((u16)value);
}

// Steps by the stored length alone, so the result may lie past the block; callers compare it with
// the end before reading through it.
static inline struct zid4_dir_entry_2 *dx_next_entry(struct zid4_dir_entry_2 *de, unsigned blocksize)
{
	return (struct zid4_dir_entry_2 *)((char *)de + zid4_rec_len_from_disk(de->rec_len, blocksize));
}

static int dir_csum_size(struct super_block *sb)
{
	return zid4_metadata_csum_on(sb) ? (int)sizeof(struct zid4_dir_entry_tail) : 0;
}

// Must succeed before the first change to a buffer that belongs to the journal's transaction.
static int dx_get_write_access(struct zov2_journal_handle *handle, struct super_block *sb, struct buffer_head *bh)
{
	return __zid4_journal_get_write_access(__func__, __LINE__, handle, sb, bh, ZID4_JTR_NONE);
}

/* Writes the live entries' (hash, offset, size) downward from map_tail;
 * their number, or an error. */
static int dx_make_map(struct inode *dir, struct buffer_head *bh, struct dx_hash_info *hinfo,
		       struct dx_map_entry *map_tail)
{
	unsigned blocksize = (unsigned)dir->i_sb->s_blocksize;
	char *base = bh->b_data;
	int buflen = (int)blocksize - dir_csum_size(dir->i_sb);
	// A copy is hashed into, because hinfo->hash still holds the hash of the name being added and
	// do_split() compares it after the map is made.
	struct dx_hash_info h = *hinfo;
	int count = 0;

	for (char *p = base; p < base + buflen;) {
		auto *de = (struct zid4_dir_entry_2 *)p;
		// Checked before the length is used to advance, and against a length without the checksum
		// tail, so a record reaching into the tail is refused.
		if (__zid4_check_dir_entry("dx_make_map", __LINE__, dir, nullptr, de, bh, base, buflen,
					   (unsigned)(p - base)))
			return -EFSCORRUPTED;
		if (de->name_len && de->inode) {
			/* Until zid4's file encryption: no directory stores hashes in
			 * its entries, so every name is hashed here. */
			int err = zid4fs_dirhash(dir, de->name, de->name_len, &h);
			if (err < 0)
				return err;
			// The map grows downward, so its first element is the starting pointer less the
			// returned count; do_split() makes that adjustment itself.
			map_tail--;
			map_tail->hash = h.hash;
			// Dividing by 4 lets a 16-bit field reach through large blocks: a record at byte 1036
			// is stored as 259 and found again as 259 << 2.
			map_tail->offs = (u16)((p - base) >> 2);
			map_tail->size = (u16)zid4_rec_len_from_disk(de->rec_len, blocksize);
			count++;
			cond_resched();
		}
		p += zid4_rec_len_from_disk(de->rec_len, blocksize);
	}
	return count;
}

static inline void dx_swap_map(struct dx_map_entry *a, struct dx_map_entry *b)
{
	struct dx_map_entry t = *a;
	*a = *b;
	*b = t;
}

/* Comb sort to bring the map near order, bubble passes to finish. */
static void dx_sort_map(struct dx_map_entry *map, int count)
{
	int gap = count;
	while (gap > 2) {
		// Starting from 14 entries the gap runs 11, 8, 6, 4, 3, 2: 14 * 10 / 13 is 10, which is
		// raised to 11. The division makes a gap of 11 fall to 8, so raising 9 and 10 cannot hold
		// the loop up.
		gap = gap * 10 / 13;
		if (gap == 9 || gap == 10)
			gap = 11;
		for (int p = count - 1; p - gap >= 0; p--)
			if (map[p].hash < map[p - gap].hash)
				dx_swap_map(&map[p], &map[p - gap]);
	}
	bool more;
	do {
		more = false;
		for (int q = count - 2; q >= 0; q--) {
			// Equal hashes are left alone; swapping them would set more in each pass and the loop
			// would not end.
			if (map[q + 1].hash >= map[q].hash)
				continue;
			dx_swap_map(&map[q + 1], &map[q]);
			more = true;
		}
	} while (more);
}

/* Moves the mapped entries to the start of `to`, each at its minimal
 * length, wiping the old copies; the last one moved. */
static struct zid4_dir_entry_2 *dx_move_dirents(struct inode *dir, char *from, char *to, struct dx_map_entry *map,
						int count)
{
	unsigned blocksize = (unsigned)dir->i_sb->s_blocksize;
	struct zid4_dir_entry_2 *last = nullptr;
	for (int i = 0; i < count; i++) {
		auto *de = (struct zid4_dir_entry_2 *)(from + (map[i].offs << 2));
		unsigned rec_len = ZID4_DIR_REC_LEN(de->name_len, dir);
		unsigned old_len = zid4_rec_len_from_disk(de->rec_len, blocksize);
		memcpy(to, de, rec_len);
		last = (struct zid4_dir_entry_2 *)to;
		last->rec_len = cpu_to_le16((u16)rec_len);
		// The old record loses its inode and name but keeps rec_len, which dx_pack_dirents() still
		// needs to step over it.
		de->inode = 0;
		memset((char *)de + offsetof(struct zid4_dir_entry_2, name_len), 0,
		       old_len - offsetof(struct zid4_dir_entry_2, name_len));
		to += rec_len;
	}
	return last;
}

/* Slides the live entries of a leaf down to its start; the last one. */
static struct zid4_dir_entry_2 *dx_pack_dirents(struct inode *dir, char *base, unsigned size)
{
	unsigned blocksize = (unsigned)dir->i_sb->s_blocksize;
	auto *de = (struct zid4_dir_entry_2 *)base;
	// prev begins at the first record, so a leaf with no live entry left returns that dead record,
	// which dx_close_leaf() then stretches over the leaf.
	auto *to = de, *prev = de;
	while ((char *)de < base + size) {
		// Taken before anything is written, since both the move and the shortened rec_len can
		// overwrite the length it is read from.
		auto *next = dx_next_entry(de, blocksize);
		if (de->inode && de->name_len) {
			unsigned rec_len = ZID4_DIR_REC_LEN(de->name_len, dir);
			if (de > to)
				memmove(to, de, rec_len);
			to->rec_len = cpu_to_le16((u16)rec_len);
			prev = to;
			to = (struct zid4_dir_entry_2 *)((char *)to + rec_len);
		}
		de = next;
	}
	return prev;
}

/* The last entry of a leaf reaches to the end, less the tail's room. */
static void dx_close_leaf(struct inode *dir, struct buffer_head *bh, struct zid4_dir_entry_2 *last)
{
	unsigned blocksize = (unsigned)dir->i_sb->s_blocksize;
	int csum_size = dir_csum_size(dir->i_sb);
	// Without checksums, a last entry at byte 4000 of a 4096-byte block gets a length of 96. All
	// free space of the leaf thus sits behind one entry, where an insertion can use it.
	last->rec_len = cpu_to_le16((u16)(bh->b_data + blocksize - csum_size - (char *)last));
	if (csum_size)
		zid4_initialize_dirent_tail(bh, blocksize);
}

extern "C" {

// Adds a slot right after the one the path stands on. With count 4 and the path at slot 1, slots 2
// and 3 move to 3 and 4, the new one becomes slot 2 and the count 5. The caller must have made
// sure that the count is below the limit.
void dx_insert_block(struct dx_frame *frame, u32 hash, zid4_lblk_t block)
{
	struct dx_entry *entries = frame->entries;
	struct dx_entry *slot = frame->at + 1;
	unsigned count = dx_get_count(entries);
	memmove(slot + 1, slot, (size_t)((char *)(entries + count) - (char *)slot));
	dx_set_hash(slot, hash);
	dx_set_block(slot, block);
	dx_set_count(entries, count + 1);
}

// To be called after the last change to the block, as the checksum covers what is in the buffer at
// this moment.
int zid4_handle_dirty_dx_node(struct zov2_journal_handle *handle, struct inode *inode, struct buffer_head *bh)
{
	if (zid4_metadata_csum_on(inode->i_sb))
		zid4_dx_csum_set(inode, (struct zid4_dir_entry *)bh->b_data);
	return __zid4_handle_dirty_metadata(__func__, __LINE__, handle, inode, bh);
}

// Splits the leaf *bh into itself and a new block, and adds the new block to the index block of
// frame, which must have a free slot. On success *bh is the half where hinfo->hash belongs, and
// the result is that half's last entry. On failure *bh has been released and set to null.
struct zid4_dir_entry_2 *do_split(struct zov2_journal_handle *handle, struct inode *dir, struct buffer_head **bh,
				  struct dx_frame *frame, struct dx_hash_info *hinfo)
{
	unsigned blocksize = (unsigned)dir->i_sb->s_blocksize;
	struct buffer_head *bh2;
	zid4_lblk_t newblock;
	struct zid4_dir_entry_2 *de, *de2;
	struct dx_map_entry *map;
	int count, split, move, i, err;
	unsigned size = 0;
	u32 hash2, continued;

	bh2 = zid4_append(handle, dir, &newblock);
	if (IS_ERR(bh2)) {
		brelse(*bh);
		*bh = nullptr;
		return (struct zid4_dir_entry_2 *)bh2;
	}
	// The leaf and its index block are both changed below; the new block already had its write
	// access from zid4_append().
	err = dx_get_write_access(handle, dir->i_sb, *bh);
	if (err)
		goto journal_error;
	err = dx_get_write_access(handle, dir->i_sb, frame->bh);
	if (err)
		goto journal_error;

	/* The new block is empty: its buffer holds the map meanwhile. */
	map = (struct dx_map_entry *)(bh2->b_data + blocksize);
	count = dx_make_map(dir, *bh, hinfo, map);
	if (count < 0) {
		err = count;
		goto journal_error;
	}
	/* A full leaf without one live entry is a damaged one. */
	if (count == 0) {
		err = -EFSCORRUPTED;
		goto journal_error;
	}
	map -= count;
	dx_sort_map(map, count);

	/* Half the bytes, counted from the highest hash, move. */
	move = 0;
	// An entry goes along as long as its middle stays within half a block. With 16 entries of 256
	// bytes in 4096, eight are taken; at the ninth, 2048 + 128 exceeds 2048, so split is 16 - 8 =
	// 8.
	for (i = count - 1; i >= 0; i--) {
		if (size + map[i].size / 2 > blocksize / 2)
			break;
		size += map[i].size;
		move++;
	}
	// i is below 0 when all live entries fit in half a block, as dead records can take up the
	// rest. The split then goes by number: of 5 entries, 2 stay and 3 move.
	split = i >= 0 ? count - move : count / 2;
	hash2 = map[split].hash;
	// True when the cut falls between two names of equal hash, so that part of them stays in the
	// lower leaf.
	continued = split > 0 && hash2 == map[split - 1].hash;

	// Moving comes before packing, because the map's offsets describe the leaf as it was before
	// its entries slid down.
	de2 = dx_move_dirents(dir, (*bh)->b_data, bh2->b_data, map + split, count - split);
	de = dx_pack_dirents(dir, (*bh)->b_data, blocksize - (unsigned)dir_csum_size(dir->i_sb));
	dx_close_leaf(dir, *bh, de);
	dx_close_leaf(dir, bh2, de2);

	/* The name goes where its hash belongs. */
	if (hinfo->hash >= hash2) {
		// After the swap bh2 is the half without the new name. That one is written and released
		// here, while *bh stays with the caller for the insertion.
		struct buffer_head *t = *bh;
		*bh = bh2;
		bh2 = t;
		de = de2;
	}
	// newblock holds the upper half whichever way the buffers were swapped. If equal hashes
	// straddle the cut, 0x1000 is entered as 0x1001, the mark by which a lookup knows to read on.
	dx_insert_block(frame, hash2 + continued, newblock);
	err = zid4_handle_dirty_dirblock(handle, dir, bh2);
	if (err)
		goto journal_error;
	err = zid4_handle_dirty_dx_node(handle, dir, frame->bh);
	if (err)
		goto journal_error;
	brelse(bh2);
	return de;

journal_error:
	// Both buffers go, and the null left in *bh keeps the caller's cleanup from releasing it a
	// second time.
	brelse(*bh);
	brelse(bh2);
	*bh = nullptr;
	__zid4_std_error(dir->i_sb, __func__, __LINE__, err);
	return (struct zid4_dir_entry_2 *)ERR_PTR(err);
}

} // extern "C"

/* A full leaf split by hash, and the name added to the half it belongs in. */
static int dx_split_and_add(struct zov2_journal_handle *handle, struct zid4_filename *fname, struct inode *dir,
			    struct inode *inode, struct buffer_head **bh, struct dx_frame *frame)
{
	// This may change *bh to the new block, and de points into whichever block *bh then is, so the
	// insertion has to use them as a pair.
	struct zid4_dir_entry_2 *de = do_split(handle, dir, bh, frame, &fname->hinfo);
	if (IS_ERR(de))
		return (int)PTR_ERR(de);
	return add_dirent_to_buf(handle, fname, dir, inode, de, *bh);
}

extern "C" {

// Adds a name through the index. ERR_BAD_DX_DIR from the descent is passed up to zid4_add_entry(),
// which decides whether to drop the index or report it.
int zid4_dx_add_entry(struct zov2_journal_handle *handle, struct zid4_filename *fname, struct inode *dir,
		      struct inode *inode)
{
	struct super_block *sb = dir->i_sb;
	unsigned blocksize = (unsigned)sb->s_blocksize;
	struct dx_frame frames[DX_MAX_LEVELS_LARGEDIR], *frame;
	struct dx_entry *entries, *at;
	struct buffer_head *bh, *bh2;
	bool restart;
	int err;

again:
	// Each pass starts from a new descent, since a change above the lowest level leaves the old
	// path out of step with the tree.
	restart = false;
	bh = nullptr;
	bh2 = nullptr;
	frame = dx_probe(fname, dir, nullptr, frames);
	if (IS_ERR(frame))
		return (int)PTR_ERR(frame);
	entries = frame->entries;
	at = frame->at;
	bh = zid4_read_dirblock(dir, dx_get_block(at), DIRENT_HTREE);
	if (IS_ERR(bh)) {
		err = (int)PTR_ERR(bh);
		bh = nullptr;
		goto cleanup;
	}
	err = dx_get_write_access(handle, sb, bh);
	if (err)
		goto journal_error;
	err = add_dirent_to_buf(handle, fname, dir, inode, nullptr, bh);
	if (err != -ENOSPC)
		goto cleanup;
	// The full leaf is no failure yet, and cleanup starts another pass only while err is 0.
	err = 0;

	if (dx_get_count(entries) == dx_get_limit(entries)) {
		/* The lowest index block is full: split the first level up that
		 * has a full parent-with-room, or add a level under the root. */
		unsigned levels = (unsigned)(frame - frames) + 1;
		bool add_level = true;
		zid4_lblk_t newblock;

		// Suppose the lowest and middle levels are full and the root has room: frame stops at the
		// middle level, which is split, and the next pass can then split the lowest one. Splitting
		// the lowest level itself needs no restart.
		while (frame > frames) {
			if (dx_get_count((frame - 1)->entries) < dx_get_limit((frame - 1)->entries)) {
				add_level = false;
				break;
			}
			frame--;
			restart = true;
		}
		// Every level up to the root is full and the depth is at its maximum, so the directory can
		// take no new index block.
		if (add_level && levels == zid4_dir_htree_level(sb)) {
			__zid4_warning(sb, __func__, __LINE__, "Directory (ino: %lu) index full, reach max htree level :%d",
				       dir->i_ino, (int)levels);
			if (zid4_dir_htree_level(sb) < DX_MAX_LEVELS_LARGEDIR)
				__zid4_warning(sb, __func__, __LINE__,
					       "Large directory feature is not enabled on this filesystem");
			err = -ENOSPC;
			restart = false;
			goto cleanup;
		}
		entries = frame->entries;
		at = frame->at;
		unsigned icount = dx_get_count(entries);
		bh2 = zid4_append(handle, dir, &newblock);
		if (IS_ERR(bh2)) {
			err = (int)PTR_ERR(bh2);
			bh2 = nullptr;
			restart = false;
			goto cleanup;
		}
		auto *node2 = (struct dx_node *)bh2->b_data;
		struct dx_entry *entries2 = node2->entries;
		// An empty record spanning the block makes an index node look like free space to a scan of
		// directory entries; is_dx_internal_node() recognises nodes by the same record.
		memset(&node2->fake, 0, sizeof(struct fake_dirent));
		node2->fake.rec_len = cpu_to_le16((u16)blocksize);
		err = dx_get_write_access(handle, sb, frame->bh);
		if (err)
			goto journal_error;
		if (!add_level) {
			// Of 7 slots, 3 stay and 4 move. A path at slot 5 continues at slot 5 - 3 = 2 of the
			// new node. hash2 has to go up to the parent, because the header overwrites it once
			// its slot is slot 0 of the new node.
			unsigned icount1 = icount / 2, icount2 = icount - icount1;
			u32 hash2 = dx_get_hash(entries + icount1);

			err = dx_get_write_access(handle, sb, (frame - 1)->bh);
			if (err)
				goto journal_error;
			memcpy(entries2, entries + icount1, icount2 * sizeof(struct dx_entry));
			dx_set_count(entries, icount1);
			dx_set_count(entries2, icount2);
			dx_set_limit(entries2, dx_node_limit(dir));
			/* The path follows its slot into the new node. */
			if ((unsigned)(at - entries) >= icount1) {
				frame->at = at = at - entries - icount1 + entries2;
				frame->entries = entries = entries2;
				struct buffer_head *t = frame->bh;
				frame->bh = bh2;
				bh2 = t;
			}
			// The parent's slot still names the lower node, so the new one is entered directly
			// after it, keeping the hashes in order.
			dx_insert_block(frame - 1, hash2, newblock);
			err = zid4_handle_dirty_dx_node(handle, dir, bh2);
			if (err)
				goto journal_error;
			brelse(bh2);
			bh2 = nullptr;
			err = zid4_handle_dirty_dx_node(handle, dir, (frame - 1)->bh);
			if (err)
				goto journal_error;
			err = zid4_handle_dirty_dx_node(handle, dir, frame->bh);
			if (err)
				goto journal_error;
			// A level above the lowest was split, so the lowest block is still full and its turn
			// comes in the next pass.
			if (restart)
				goto cleanup;
		} else {
			/* The root's slots move down into a new node below it. */
			memcpy(entries2, entries, icount * sizeof(struct dx_entry));
			// The count came along in the copy of slot 0; only the limit differs between a root
			// and a node.
			dx_set_limit(entries2, dx_node_limit(dir));
			// The root keeps a single child, the new node, which covers all hashes. Here frame is
			// the root's frame, since the loop above stops short of it only when a parent has
			// room.
			dx_set_count(entries, 1);
			dx_set_block(entries + 0, newblock);
			((struct dx_root *)frames[0].bh->b_data)->info.indirect_levels += 1;
			err = zid4_handle_dirty_dx_node(handle, dir, frame->bh);
			if (err)
				goto journal_error;
			err = zid4_handle_dirty_dx_node(handle, dir, bh2);
			brelse(bh2);
			bh2 = nullptr;
			if (err)
				goto journal_error;
			// The frames lack the new level, and the next pass finds a root with free slots above
			// the full node.
			restart = true;
			goto cleanup;
		}
	}
	err = dx_split_and_add(handle, fname, dir, inode, &bh, frame);
	goto cleanup;

journal_error:
	__zid4_std_error(sb, __func__, __LINE__, err);
	restart = false;
cleanup:
	// do_split() has set bh to null if it failed, so nothing it released is released again here.
	brelse(bh);
	brelse(bh2);
	dx_release(frames);
	if (restart && err == 0)
		goto again;
	return err;
}

} // extern "C"

/* Block 0's "." and ".." must be sound before the index is laid over it. */
static bool zid4_check_dx_root(struct inode *dir, struct dx_root *root)
{
	unsigned blocksize = (unsigned)dir->i_sb->s_blocksize;
	const char *end = (const char *)root + blocksize;
	const char *why = nullptr;
	auto *dot = (struct zid4_dir_entry_2 *)&root->dot;
	if (dot->name_len != 1)
		why = "invalid name_len for '.'";
	else if (dot->name[0] != '.')
		why = "invalid name for '.'";
	else if ((const char *)dx_next_entry(dot, blocksize) >= end || zid4_rec_len_from_disk(dot->rec_len, blocksize) < 12)
		why = "invalid rec_len for '.'";
	// ".." is found through the length of ".", so it is looked at only after that length has
	// passed.
	if (!why) {
		auto *dotdot = dx_next_entry(dot, blocksize);
		if (dotdot->name_len != 2)
			why = "invalid name_len for '..'";
		else if (dotdot->name[0] != '.' || dotdot->name[1] != '.')
			why = "invalid name for '..'";
		else if ((const char *)dx_next_entry(dotdot, blocksize) >= end ||
			 zid4_rec_len_from_disk(dotdot->rec_len, blocksize) < 12)
			why = "invalid rec_len for '..'";
	}
	if (why) {
		ZID4_ERROR_INODE(dir, "Corrupt dir, %s, running fsck is recommended", why);
		return false;
	}
	return true;
}

// Takes over bh on all paths, which is why zid4_add_entry() clears its own pointer after the call.
// Block 0 becomes the root, its names move to a new leaf, and that leaf is split for the new name.
extern "C" int make_indexed_dir(struct zov2_journal_handle *handle, struct zid4_filename *fname, struct inode *dir,
				struct inode *inode, struct buffer_head *bh)
{
	struct super_block *sb = dir->i_sb;
	unsigned blocksize = (unsigned)sb->s_blocksize;
	int csum_size = dir_csum_size(sb);
	struct dx_frame frames[DX_MAX_LEVELS_LARGEDIR];
	struct buffer_head *bh2;
	zid4_lblk_t block;
	int retval;

	retval = dx_get_write_access(handle, sb, bh);
	if (retval) {
		__zid4_std_error(sb, __func__, __LINE__, retval);
		brelse(bh);
		return retval;
	}
	auto *root = (struct dx_root *)bh->b_data;
	if (!zid4_check_dx_root(dir, root)) {
		brelse(bh);
		return -EFSCORRUPTED;
	}
	auto *dotdot = (struct zid4_dir_entry_2 *)&root->dotdot;
	auto *de = dx_next_entry(dotdot, blocksize);
	// Everything after the ".." record, less the checksum tail: the part that moves into the new
	// leaf.
	unsigned len = (unsigned)(bh->b_data + blocksize - csum_size - (char *)de);

	bh2 = zid4_append(handle, dir, &block);
	if (IS_ERR(bh2)) {
		brelse(bh);
		return (int)PTR_ERR(bh2);
	}
	zid4_set_inode_flag(dir, ZID4_INODE_INDEX);
	char *data2 = bh2->b_data;
	memcpy(data2, de, len);
	memset(de, 0, len);

	char *top = data2 + len;
	de = (struct zid4_dir_entry_2 *)data2;
	// Walks to the last record, leaving de on it so that dx_close_leaf() can stretch it to the new
	// leaf's end. A record is checked before the walk goes on from it, so a zero length cannot
	// loop.
	for (struct zid4_dir_entry_2 *next; (char *)(next = dx_next_entry(de, blocksize)) < top; de = next) {
		if (__zid4_check_dir_entry("make_indexed_dir", __LINE__, dir, nullptr, de, bh2, data2, (int)len,
					   (unsigned)((char *)de - data2))) {
			brelse(bh2);
			brelse(bh);
			return -EFSCORRUPTED;
		}
	}
	dx_close_leaf(dir, bh2, de);

	// ".." now spans the rest of the block, so a scan by records steps over the index without
	// seeing it.
	dotdot->rec_len = cpu_to_le16((u16)(blocksize - ZID4_DIR_REC_LEN(1, nullptr)));
	memset(&root->info, 0, sizeof(root->info));
	root->info.info_length = sizeof(root->info);
	root->info.hash_version =
		(u8)(zid4_hash_in_dirent(dir) ? DX_HASH_SIPHASH : ZID4_SB(sb)->s_def_hash_version);
	struct dx_entry *entries = root->entries;
	// The appended block is number 1, because the caller converts only directories of exactly one
	// block.
	dx_set_block(entries, 1);
	dx_set_count(entries, 1);
	dx_set_limit(entries, dx_root_limit(dir, sizeof(root->info)));

	// No descent is made for this insertion, so the hash parameters that dx_probe() would have set
	// are prepared here.
	fname->hinfo.hash_version = root->info.hash_version;
	if (fname->hinfo.hash_version <= DX_HASH_TEA)
		fname->hinfo.hash_version += ZID4_SB(sb)->s_hash_unsigned;
	fname->hinfo.seed = ZID4_SB(sb)->s_hash_seed;
	if (fname_name(fname) && !zid4_hash_in_dirent(dir)) {
		retval = zid4fs_dirhash(dir, fname_name(fname), fname_len(fname), &fname->hinfo);
		if (retval < 0) {
			brelse(bh2);
			brelse(bh);
			return retval;
		}
	}

	memset(frames, 0, sizeof(frames));
	// A one-level path built by hand: the root with its only slot. It now owns bh, so dx_release()
	// is what drops the root.
	frames[0].entries = entries;
	frames[0].at = entries;
	frames[0].bh = bh;

	retval = zid4_handle_dirty_dx_node(handle, dir, bh);
	if (retval)
		goto out_frames;
	retval = zid4_handle_dirty_dirblock(handle, dir, bh2);
	if (retval)
		goto out_frames;
	// May exchange bh2 for the other half of the split or set it to null on failure; the release
	// below takes whatever is left in it.
	retval = dx_split_and_add(handle, fname, dir, inode, &bh2, frames);
out_frames:
	/* What was changed so far is written even when the insertion failed. */
	if (retval)
		zid4_mark_inode_dirty(handle, dir);
	dx_release(frames);
	brelse(bh2);
	return retval;
}
