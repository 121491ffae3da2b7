// One zid4 image's superblock side on a memory disk, set up as a mount
// does before its checks, and the checks in mount order.
#pragma once

#include <cstring>
#include <vector>

#include "image_fixture.h"

#include <korvu/jiffies.h>
#include <korvu/list_lru.h>
#include <korvu/quota.h>
#include <korvu/user_namespace.h>
#include <korvu/slab.h>
#include <korvu/workqueue.h>

#include "../mballoc.h"
#include "caches.h"

namespace mounted {

using image_fixture::Disk;

// One image's superblock side, as a mount sets it up before the checks.
struct Mounted {
	Disk disk;
	struct super_block *sb = nullptr;
	struct zid4_sb_info *sbi = nullptr;
	struct buffer_head *sbh = nullptr;
	zid4_fsblk_t sb_block = 0;

	bool open(const std::vector<u8> &image, bool readonly)
	{
		u32 log = get_unaligned_le32(image.data() + 1024 + offsetof(struct zid4_super_block, s_log_block_size));
		unsigned bs = 1024u << log;
		if (!disk.open(image, bs))
			return false;
		sb = (struct super_block *)kzalloc(sizeof(*sb), GFP_KERNEL);
		sbi = (struct zid4_sb_info *)kzalloc(sizeof(*sbi), GFP_KERNEL);
		sb->s_fs_info = sbi;
		sb->s_bdev = disk.bdev;
		sb->s_blocksize = bs;
		sb->s_blocksize_bits = (unsigned char)__builtin_ctz(bs);
		sb->s_flags = readonly ? SB_RDONLY : 0;
		strcpy(sb->s_id, "memdisk");
		/* Ten messages of each kind per five seconds, as a mount sets. */
		struct ratelimit_state rs = RATELIMIT_STATE_INIT(rs, 5 * HZ, 10);
		sbi->s_err_ratelimit_state = sbi->s_warning_ratelimit_state = sbi->s_msg_ratelimit_state = rs;
		sbi->s_sb = sb;
		spin_lock_init(&sbi->s_error_lock);
		spin_lock_init(&sbi->s_bdev_wb_lock);
		INIT_WORK(&sbi->s_sb_upd_work, update_super_work);
		mutex_init(&sbi->s_error_notify_mutex);
		timer_setup(&sbi->s_err_report, print_daily_error_info, 0);
		sb_block = bs == 1024 ? 1 : 0;
		sbh = __bread_gfp(disk.bdev, sb_block, bs, 0);
		if (!sbh)
			return false;
		sbi->s_sbh = sbh;
		sbi->s_es = (struct zid4_super_block *)(sbh->b_data + (bs == 1024 ? 0 : 1024));
		sbi->s_inode_size = le16_to_cpu(sbi->s_es->s_inode_size);
		sbi->s_chksum_driver = crypto_alloc_shash("crc32c", 0, 0);
		if (IS_ERR(sbi->s_chksum_driver))
			return false;
		if (ZID4_HAS_INCOMPAT(sbi->s_es, ZID4_FEATURE_INCOMPAT_CSUM_SEED))
			sbi->s_csum_seed = le32_to_cpu(sbi->s_es->s_checksum_seed);
		else
			sbi->s_csum_seed = zid4_chksum(sbi, ~0u, sbi->s_es->s_uuid, sizeof(sbi->s_es->s_uuid));
		return true;
	}

	// The checks in mount order; the first failure.
	int check(zid4_group_t *first_not_zeroed = nullptr)
	{
		struct zid4_super_block *es = sbi->s_es;
		if (!zid4_superblock_csum_verify(sb, es))
			return -EBADMSG;
		int err = zid4_check_journal_data_mode(sb);
		if (!err)
			err = zid4_check_feature_compatibility(sb, es, 0);
		if (!err)
			err = zid4_block_group_meta_init(sb, 0);
		if (!err)
			err = zid4_hash_info_init(sb);
		if (!err)
			err = zid4_handle_clustersize(sb);
		if (!err)
			err = zid4_check_geometry(sb, es);
		zid4_group_t unused;
		if (!err)
			err = zid4_group_desc_init(sb, es, sb_block, first_not_zeroed ? first_not_zeroed : &unused);
		return err;
	}

	~Mounted()
	{
		if (sbi) {
			timer_delete_sync(&sbi->s_err_report);
			zid4_group_desc_free(sbi);
			if (!IS_ERR_OR_NULL(sbi->s_chksum_driver))
				crypto_free_shash(sbi->s_chksum_driver);
		}
		brelse(sbh);
		kfree(sbi);
		kfree(sb);
	}
};

// The slot checksum as the format defines it, computed here on its own
// so that edited slots can be resealed.
inline u32 slot_csum(const u8 *slot, unsigned size, u32 fs_seed, u32 ino)
{
	const u8 zero[2] = {};
	u8 le[4];
	put_unaligned_le32(ino, le);
	u32 seed = __crc32c_le(fs_seed, le, 4);
	seed = __crc32c_le(seed, slot + 100, 4);
	u32 c = __crc32c_le(seed, slot, 124);
	c = __crc32c_le(c, zero, 2);
	c = __crc32c_le(c, slot + 126, 2);
	if (size > 128) {
		c = __crc32c_le(c, slot + 128, 2);
		if (get_unaligned_le16(slot + 128) >= 4) {
			c = __crc32c_le(c, zero, 2);
			c = __crc32c_le(c, slot + 132, size - 132);
		} else {
			c = __crc32c_le(c, slot + 130, size - 130);
		}
	}
	return c;
}

inline void reseal(u8 *slot, unsigned size, u32 fs_seed, u32 ino)
{
	u32 c = slot_csum(slot, size, fs_seed, ino);
	put_unaligned_le16((u16)c, slot + 124);
	if (size > 128 && get_unaligned_le16(slot + 128) >= 4)
		put_unaligned_le16((u16)(c >> 16), slot + 130);
}

// A mounted image as far as inodes, bitmaps and extent trees need: the
// checks passed, the group records and locks, and an inode cache.
struct Loaded : Mounted {
	struct super_operations sops = {};

	// Eviction as far as these tests need it: inode-table buffers a
	// no-journal handle attached to the inode are let go.
	static void evict(struct inode *inode)
	{
		truncate_inode_pages_final(&inode->i_data);
		zid4_clear_inode(inode);
	}

	struct blockgroup_lock *bgl = nullptr;
	bool ready = false;
	bool shrinker_registered = false;

	bool load(const std::vector<u8> &image, bool readonly = false)
	{
		if (!open(image, readonly) || check())
			return false;
		/* The kernel makes the inode and extent-status caches when zid4
		 * registers. */
		if (!zid4_caches() || zid4_es_register_shrinker(sbi))
			return false;
		shrinker_registered = true;
		sops.alloc_inode = zid4_alloc_inode;
		sops.free_inode = zid4_free_in_core_inode;
		sops.dirty_inode = zid4_dirty_inode;
		sops.evict_inode = evict;
		sb->s_op = &sops;
		sb->s_user_ns = &init_user_ns;
		sb->s_flags |= SB_ACTIVE;
		sb->s_time_gran = 1;
		sb->s_time_min = S64_MIN;
		sb->s_time_max = S64_MAX;
		INIT_HLIST_BL_HEAD(&sb->s_roots);
		spin_lock_init(&sb->s_inode_list_lock);
		INIT_LIST_HEAD(&sb->s_inodes);
		if (list_lru_init(&sb->s_dentry_lru) || list_lru_init(&sb->s_inode_lru))
			return false;
		sbi->s_first_ino = (int)le32_to_cpu(sbi->s_es->s_first_ino);
		sbi->s_want_extra_isize = sbi->s_inode_size > 128 ? 32 : 0;
		sbi->s_inode_readahead_blks = 32; /* as a mount sets by default */
		bgl = (struct blockgroup_lock *)kzalloc(sizeof(*bgl), GFP_KERNEL);
		for (auto &l : bgl->locks)
			spin_lock_init(&l);
		sbi->s_blockgroup_lock = bgl;
		if (zid4_mb_alloc_groupinfo(sb, sbi->s_groups_count))
			return false;
		for (zid4_group_t g = 0; g < sbi->s_groups_count; g++)
			if (zid4_mb_add_groupinfo(sb, g, zid4_get_group_desc(sb, g, nullptr)))
				return false;
		if (zid4_percpu_param_init(sbi))
			return false;
		ready = true;
		return true;
	}

	// Where inode ino's slot lies in the image.
	size_t slot(unsigned long ino)
	{
		zid4_group_t g = (zid4_group_t)((ino - 1) / sbi->s_inodes_per_group);
		unsigned long index = (ino - 1) % sbi->s_inodes_per_group;
		zid4_fsblk_t table = zid4_inode_table(sb, zid4_get_group_desc(sb, g, nullptr));
		return (size_t)table * sb->s_blocksize + index * (size_t)sbi->s_inode_size;
	}

	// Inodes in use by the image's inode bitmaps, read straight from the bytes.
	std::vector<unsigned long> inodes_in_use(const std::vector<u8> &image)
	{
		std::vector<unsigned long> out;
		for (zid4_group_t g = 0; g < sbi->s_groups_count; g++) {
			struct zid4_group_desc *gdp = zid4_get_group_desc(sb, g, nullptr);
			if (gdp->bg_flags & cpu_to_le16(ZID4_BG_INODE_UNINIT))
				continue;
			const u8 *map = image.data() + zid4_inode_bitmap(sb, gdp) * sb->s_blocksize;
			for (unsigned long i = 0; i < sbi->s_inodes_per_group; i++)
				if (map[i >> 3] & (1 << (i & 7)))
					out.push_back(g * sbi->s_inodes_per_group + i + 1);
		}
		return out;
	}

	// Whether the block bitmap marks block b in use.
	bool block_in_use(zid4_fsblk_t b)
	{
		zid4_group_t g;
		u32 off;
		zid4_get_group_no_and_offset(sb, b, &g, &off);
		struct buffer_head *bh = zid4_read_block_bitmap(sb, g);
		EXPECT_FALSE(IS_ERR(bh));
		if (IS_ERR(bh))
			return false;
		bool used = (bh->b_data[off >> 3] >> (off & 7)) & 1;
		brelse(bh);
		return used;
	}

	// The regular file of that size.
	unsigned long file_of_size(const std::vector<u8> &image, u32 size)
	{
		for (unsigned long ino : inodes_in_use(image)) {
			const u8 *s = image.data() + slot(ino);
			if ((s[1] & 0xF0) == 0x80 && get_unaligned_le32(s + 4) == size)
				return ino;
		}
		return 0;
	}

	~Loaded()
	{
		if (ready) {
			/* Unused dentries hold their inodes: an inode left in the
			 * cache would be found again by a later case's super block
			 * allocated at this one's address. */
			shrink_dcache_sb(sb);
			evict_inodes(sb);
			zid4_mb_release(sb);
			zid4_percpu_param_destroy(sbi);
			list_lru_destroy(&sb->s_inode_lru);
			list_lru_destroy(&sb->s_dentry_lru);
		}
		if (shrinker_registered)
			zid4_es_unregister_shrinker(sbi);
		kfree(bgl);
	}
};

// A scratch directory for one suite, with a source tree under src made
// by a Python script that finds its path in s.
struct Scratch {
	std::string dir, src;

	bool make(const char *name, const std::string &script)
	{
		std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
		if (!mkdtemp(tmpl.data()))
			return false;
		dir = tmpl;
		src = dir + "/src";
		std::ofstream(dir + "/mk.py") << "import os\ns='" + src + "'\n" + script;
		return std::system(("python3 " + dir + "/mk.py").c_str()) == 0;
	}
	void remove() { std::system(("rm -rf " + dir).c_str()); }
};

} // namespace mounted
