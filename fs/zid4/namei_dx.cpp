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

static inline zid4_lblk_t dx_get_block(struct dx_entry *entry) { return le32_to_cpu(entry->block) & DX_BLOCK_MASK; }
static inline u32 dx_get_hash(struct dx_entry *entry) { return le32_to_cpu(entry->hash); }
static inline unsigned dx_get_count(struct dx_entry *entries)
{
	return le16_to_cpu(((struct dx_countlimit *)entries)->count);
}
static inline unsigned dx_get_limit(struct dx_entry *entries)
{
	return le16_to_cpu(((struct dx_countlimit *)entries)->limit);
}

static unsigned dx_root_limit(struct inode *dir, unsigned infosize)
{
	unsigned entry_space = (unsigned)dir->i_sb->s_blocksize - ZID4_DIR_REC_LEN(1, nullptr) -
			       ZID4_DIR_REC_LEN(2, nullptr) - infosize;
	if (zid4_metadata_csum_on(dir->i_sb))
		entry_space -= sizeof(struct dx_tail);
	return entry_space / sizeof(struct dx_entry);
}

static unsigned dx_node_limit(struct inode *dir)
{
	unsigned entry_space = (unsigned)dir->i_sb->s_blocksize - ZID4_DIR_REC_LEN(0, dir);
	if (zid4_metadata_csum_on(dir->i_sb))
		entry_space -= sizeof(struct dx_tail);
	return entry_space / sizeof(struct dx_entry);
}

static unsigned zid4_dir_htree_level(struct super_block *sb)
{
	return ZID4_HAS_INCOMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_INCOMPAT_LARGEDIR) ? DX_MAX_LEVELS_LARGEDIR
										   : DX_MAX_LEVELS;
}

static void dx_release(struct dx_frame *frames)
{
	if (!frames[0].bh)
		return;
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

	indirect = info->indirect_levels;
	if (indirect >= zid4_dir_htree_level(dir->i_sb)) {
		__zid4_warning(dir->i_sb, __func__, __LINE__,
			       "Directory (ino: %lu) htree depth %#06x exceedsupported value", dir->i_ino,
			       zid4_dir_htree_level(dir->i_sb));
		if (zid4_dir_htree_level(dir->i_sb) < DX_MAX_LEVELS_LARGEDIR)
			__zid4_warning(dir->i_sb, __func__, __LINE__, "Enable large directory feature to access it");
		goto fail;
	}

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
		if (!count || count > dx_get_limit(entries)) {
			__zid4_warning_inode(dir, __func__, __LINE__, "dx entry: count %u beyond limit %u", count,
					     dx_get_limit(entries));
			goto fail;
		}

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
		for (i = 0; i <= level; i++) {
			if (blocks[i] == block) {
				__zid4_warning_inode(dir, __func__, __LINE__,
						     "dx entry: tree cycle block %u points back to block %u",
						     blocks[level], block);
				goto fail;
			}
		}
		if (++level > indirect)
			return frame;
		blocks[level] = block;
		frame++;
		frame->bh = zid4_read_dirblock(dir, block, INDEX);
		if (IS_ERR(frame->bh)) {
			ret_err = (struct dx_frame *)frame->bh;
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
	while (frame >= frame_in) {
		brelse(frame->bh);
		frame->bh = nullptr;
		frame--;
	}
	if (ret_err == ERR_PTR(ERR_BAD_DX_DIR))
		__zid4_warning_inode(dir, __func__, __LINE__, "Corrupt directory, running fsck is recommended");
	return ret_err;
}

int zid4_htree_next_block(struct inode *dir, u32 hash, struct dx_frame *frame, struct dx_frame *frames,
			  u32 *start_hash)
{
	struct dx_frame *p = frame;
	struct buffer_head *bh;
	int num_frames = 0;
	u32 bhash;

	/* Climb while a level is used up, then step along. */
	while (1) {
		if (++(p->at) < p->entries + dx_get_count(p->entries))
			break;
		if (p == frames)
			return 0;
		num_frames++;
		p--;
	}
	bhash = dx_get_hash(p->at);
	if (start_hash)
		*start_hash = bhash;
	/* An even hash asks only for the leaf that continues it. */
	if ((hash & 1) == 0 && (bhash & ~1u) != hash)
		return 0;
	/* Read the index blocks below the level that moved on. */
	while (num_frames--) {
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
		if (IS_ERR(bh))
			goto errout;
		retval = zid4_search_dir(bh, bh->b_data, (int)sb->s_blocksize, dir, fname,
					 block << ZID4_BLOCK_SIZE_BITS(sb), res_dir);
		if (retval == 1)
			goto success;
		brelse(bh);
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

	hinfo.hash = start_hash;
	hinfo.minor_hash = 0;
	if (!is_dx(dir)) {
		if (zid4_hash_in_dirent(dir))
			hinfo.hash_version = DX_HASH_SIPHASH;
		else
			hinfo.hash_version = ZID4_SB(dir->i_sb)->s_def_hash_version;
		if (hinfo.hash_version <= DX_HASH_TEA)
			hinfo.hash_version += ZID4_SB(dir->i_sb)->s_hash_unsigned;
		hinfo.seed = ZID4_SB(dir->i_sb)->s_hash_seed;
		/* Until zid4's inline data: inline directories are refused at mount. */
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
		hashval = ~0u;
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
