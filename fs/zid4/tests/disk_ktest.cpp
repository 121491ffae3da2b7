// zid4's inodes, block bitmaps and extent trees on an NVMe namespace that
// the host filled with zid4-image (disk-boot.sh): every inode in use
// loads, every block of every file reads through its extent tree as the
// pattern the host wrote, every group's bitmap is read and checked, and
// an inode whose slot is damaged in the inode-table buffer is refused.
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/ktest_bdev.h>
#include <korvu/list_lru.h>
#include <korvu/pagemap.h>
#include <korvu/readahead.h>
#include <korvu/uio.h>
#include <korvu/fs_file.h>
#include <korvu/mm.h>
#include <korvu/ratelimit.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>
#include <korvu/workqueue.h>
#include <crypto/hash.h>

#include "../zid4.h"

namespace zid4_disk_ktest {
namespace {

constexpr unsigned BS = 1024;

/* A set-up step that must hold: reported, and the set-up gives up. */
#define SETUP_EQ(t, a, b)                          \
	do {                                       \
		if (!__KTEST_CMP(t, a, ==, b))     \
			return false;              \
	} while (0)

/* The byte the host wrote at offset o of every file (disk-boot.sh). */
u8 pattern(u64 o) { return (u8)(o * 7 + (o >> 10)); }

struct mount {
	struct file *f = nullptr;
	struct super_block *sb = nullptr;
	struct zid4_sb_info *sbi = nullptr;
	struct super_operations sops = {};
	struct blockgroup_lock *bgl = nullptr;
	bool counters = false;
	bool shrinker = false;
};

/* Eviction as a mount's: the page cache and the cached extents go. */
void evict(struct inode *inode)
{
	truncate_inode_pages_final(&inode->i_data);
	zid4_clear_inode(inode);
}

/* The superblock side and the group records, as a read-only mount sets
 * them up before it looks at inodes. */
bool set_up(struct ktest *t, struct mount *m)
{
	m->f = ktest_open_bdev(t, "/dev/nvme0n1", BLK_OPEN_READ, BS);
	if (!m->f)
		return false;
	struct super_block *sb = m->sb = (struct super_block *)kzalloc(sizeof(*sb), GFP_KERNEL);
	struct zid4_sb_info *sbi = m->sbi = (struct zid4_sb_info *)kzalloc(sizeof(*sbi), GFP_KERNEL);
	m->bgl = (struct blockgroup_lock *)kzalloc(sizeof(*m->bgl), GFP_KERNEL);
	SETUP_EQ(t, sb && sbi && m->bgl, true);
	sb->s_fs_info = sbi;
	sb->s_bdev = file_bdev(m->f);
	sb->s_blocksize = BS;
	sb->s_blocksize_bits = 10;
	sb->s_flags = SB_RDONLY | SB_ACTIVE;
	sb->s_user_ns = &init_user_ns;
	sb->s_time_gran = 1;
	sb->s_time_min = S64_MIN;
	sb->s_time_max = S64_MAX;
	strscpy(sb->s_id, "nvme0n1", sizeof(sb->s_id));
	m->sops.alloc_inode = zid4_alloc_inode;
	m->sops.free_inode = zid4_free_in_core_inode;
	m->sops.evict_inode = evict;
	sb->s_op = &m->sops;
	INIT_HLIST_BL_HEAD(&sb->s_roots);
	spin_lock_init(&sb->s_inode_list_lock);
	INIT_LIST_HEAD(&sb->s_inodes);
	SETUP_EQ(t, list_lru_init(&sb->s_dentry_lru), 0);
	SETUP_EQ(t, list_lru_init(&sb->s_inode_lru), 0);
	sbi->s_sb = sb;
	spin_lock_init(&sbi->s_error_lock);
	spin_lock_init(&sbi->s_bdev_wb_lock);
	INIT_WORK(&sbi->s_sb_upd_work, update_super_work);
	mutex_init(&sbi->s_error_notify_mutex);
	timer_setup(&sbi->s_err_report, print_daily_error_info, 0);
	struct ratelimit_state rs = RATELIMIT_STATE_INIT(rs, 5 * HZ, 10);
	sbi->s_err_ratelimit_state = sbi->s_warning_ratelimit_state = sbi->s_msg_ratelimit_state = rs;
	sbi->s_sbh = __bread_gfp(sb->s_bdev, 1, BS, 0);
	SETUP_EQ(t, sbi->s_sbh != nullptr, true);
	struct zid4_super_block *es = sbi->s_es = (struct zid4_super_block *)sbi->s_sbh->b_data;
	sbi->s_inode_size = le16_to_cpu(es->s_inode_size);
	sbi->s_first_ino = (int)le32_to_cpu(es->s_first_ino);
	sbi->s_inode_readahead_blks = 32;
	sbi->s_chksum_driver = crypto_alloc_shash("crc32c", 0, 0);
	SETUP_EQ(t, IS_ERR(sbi->s_chksum_driver), false);
	sbi->s_csum_seed = zid4_chksum(sbi, ~0u, es->s_uuid, sizeof(es->s_uuid));
	SETUP_EQ(t, zid4_superblock_csum_verify(sb, es), 1);
	SETUP_EQ(t, zid4_block_group_meta_init(sb, 0), 0);
	SETUP_EQ(t, zid4_handle_clustersize(sb), 0);
	SETUP_EQ(t, zid4_check_geometry(sb, es), 0);
	zid4_group_t first_not_zeroed;
	SETUP_EQ(t, zid4_group_desc_init(sb, es, 1, &first_not_zeroed), 0);
	for (auto &l : m->bgl->locks)
		spin_lock_init(&l);
	sbi->s_blockgroup_lock = m->bgl;
	SETUP_EQ(t, zid4_mb_alloc_groupinfo(sb, sbi->s_groups_count), 0);
	for (zid4_group_t g = 0; g < sbi->s_groups_count; g++)
		SETUP_EQ(t, zid4_mb_add_groupinfo(sb, g, zid4_get_group_desc(sb, g, nullptr)), 0);
	SETUP_EQ(t, zid4_percpu_param_init(sbi), 0);
	m->counters = true;
	SETUP_EQ(t, zid4_es_register_shrinker(sbi), 0);
	m->shrinker = true;
	return true;
}

void tear_down(struct mount *m)
{
	if (m->sb) {
		evict_inodes(m->sb);
		zid4_mb_release(m->sb);
		if (m->counters)
			zid4_percpu_param_destroy(m->sbi);
		list_lru_destroy(&m->sb->s_inode_lru);
		list_lru_destroy(&m->sb->s_dentry_lru);
		if (m->shrinker)
			zid4_es_unregister_shrinker(m->sbi);
	}
	if (m->sbi) {
		/* An error's record reaches the disk before the boot ends. */
		flush_work(&m->sbi->s_sb_upd_work);
		timer_delete_sync(&m->sbi->s_err_report);
		zid4_group_desc_free(m->sbi);
		if (!IS_ERR_OR_NULL(m->sbi->s_chksum_driver))
			crypto_free_shash(m->sbi->s_chksum_driver);
		brelse(m->sbi->s_sbh);
	}
	kfree(m->bgl);
	kfree(m->sbi);
	kfree(m->sb);
	if (m->f)
		bdev_fput(m->f);
}

/* Whether inode ino is in use, by its group's inode bitmap on disk. */
bool in_use(struct mount *m, unsigned long ino)
{
	zid4_group_t g = (zid4_group_t)((ino - 1) / m->sbi->s_inodes_per_group);
	unsigned long i = (ino - 1) % m->sbi->s_inodes_per_group;
	struct zid4_group_desc *gdp = zid4_get_group_desc(m->sb, g, nullptr);
	if (gdp->bg_flags & cpu_to_le16(ZID4_BG_INODE_UNINIT))
		return false;
	struct buffer_head *bh = __bread_gfp(m->sb->s_bdev, zid4_inode_bitmap(m->sb, gdp), BS, 0);
	bool used = bh && (bh->b_data[i >> 3] & (1 << (i & 7)));
	brelse(bh);
	return used;
}

/* Every block of a regular file, through its tree, against the pattern;
 * the number of mapped blocks. */
long check_file(struct ktest *t, struct inode *inode)
{
	struct zid4_ext_path *path = nullptr;
	long mapped = 0;
	u64 size = (u64)inode->i_size;
	down_read(&ZID4_I(inode)->i_data_sem);
	for (zid4_lblk_t lblk = 0; (u64)lblk * BS < size; lblk++) {
		path = zid4_find_extent(inode, lblk, path, 0);
		if (IS_ERR(path)) {
			KTEST_EXPECT_EQ(t, PTR_ERR(path), 0);
			path = nullptr;
			break;
		}
		struct zid4_extent *ex = path[path->p_depth].p_ext;
		zid4_lblk_t start = ex ? le32_to_cpu(ex->ee_block) : 0;
		bool hit = ex && lblk >= start && lblk < start + (zid4_lblk_t)zid4_ext_get_actual_len(ex);
		struct buffer_head *bh = hit ? __bread_gfp(inode->i_sb->s_bdev, zid4_ext_pblock(ex) + (lblk - start), BS, 0)
					     : nullptr;
		u64 n = size - (u64)lblk * BS < BS ? size - (u64)lblk * BS : BS;
		bool same = true;
		for (u64 i = 0; i < n && same; i++) {
			u64 o = (u64)lblk * BS + i;
			u8 got = bh ? (u8)bh->b_data[i] : 0;
			/* The host's holes are whole 4K pages; its data runs are 4K too. */
			same = got == (((o >> 12) & 1) ? 0 : pattern(o));
		}
		if (!same)
			ktest_fail(t, __FILE__, __LINE__, "a block differs from what the host wrote");
		mapped += hit;
		brelse(bh);
		if (!same)
			break;
	}
	up_read(&ZID4_I(inode)->i_data_sem);
	zid4_free_ext_path(path);
	return mapped;
}

} // namespace

KTEST_DESTRUCTIVE(zid4disk, inodes_extents_and_bitmaps)
{
	struct mount m;
	if (!set_up(t, &m)) {
		tear_down(&m);
		return;
	}
	unsigned long count = le32_to_cpu(m.sbi->s_es->s_inodes_count);
	int files = 0, deepest = 0;
	long blocks = 0;
	for (unsigned long ino = ZID4_ROOT_INO; ino <= count; ino++) {
		if ((ino != ZID4_ROOT_INO && ino < (unsigned long)m.sbi->s_first_ino) || !in_use(&m, ino))
			continue;
		struct inode *inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
		if (IS_ERR(inode)) {
			KTEST_EXPECT_EQ(t, PTR_ERR(inode), 0);
			continue;
		}
		if (S_ISREG(inode->i_mode)) {
			files++;
			if (ext_depth(inode) > deepest)
				deepest = ext_depth(inode);
			blocks += check_file(t, inode);
		}
		iput(inode);
	}
	pr_info("zid4disk: %d files, %ld mapped blocks, deepest tree %d\n", files, blocks, deepest);
	KTEST_EXPECT_EQ(t, files, 20);
	KTEST_EXPECT_EQ(t, deepest, 2);

	int verified = 0;
	for (zid4_group_t g = 0; g < m.sbi->s_groups_count; g++) {
		struct buffer_head *bh = zid4_read_block_bitmap(m.sb, g);
		if (IS_ERR(bh)) {
			KTEST_EXPECT_EQ(t, PTR_ERR(bh), 0);
			continue;
		}
		struct zid4_group_desc *gdp = zid4_get_group_desc(m.sb, g, nullptr);
		KTEST_EXPECT_EQ(t, zid4_count_free(bh->b_data, BS), zid4_free_group_clusters(m.sb, gdp));
		verified += buffer_verified(bh);
		brelse(bh);
	}
	KTEST_EXPECT_EQ(t, verified, (int)m.sbi->s_groups_count);
	pr_info("zid4disk: %d block bitmaps verified\n", verified);
	tear_down(&m);
}

KTEST_DESTRUCTIVE(zid4disk, damaged_inode_checksum_refused)
{
	struct mount m;
	if (!set_up(t, &m)) {
		tear_down(&m);
		return;
	}
	unsigned long ino = le32_to_cpu(m.sbi->s_es->s_inodes_count);
	while (ino > ZID4_ROOT_INO && !in_use(&m, ino))
		ino--;
	struct zid4_iloc iloc;
	KTEST_ASSERT(t, zid4_get_fc_inode_loc(m.sb, ino, &iloc) == 0);
	/* One bit of the modification time, in the cached table block. */
	u8 *byte = (u8 *)zid4_raw_inode(&iloc) + offsetof(struct zid4_inode, i_mtime);
	*byte ^= 0x10;
	struct inode *inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
	KTEST_EXPECT(t, IS_ERR(inode));
	KTEST_EXPECT_EQ(t, PTR_ERR(inode), -EBADMSG);
	/* The refused inode is not cached: put back, it loads. */
	*byte ^= 0x10;
	inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
	KTEST_EXPECT(t, !IS_ERR(inode));
	if (!IS_ERR(inode))
		iput(inode);
	brelse(iloc.bh);
	pr_info("zid4disk: inode %lu with a damaged checksum refused\n", ino);
	tear_down(&m);
}


/* The largest file read through the page cache with the disk's read-ahead
 * windows: every byte as the host wrote it, and consecutive folios sharing
 * the disk's read requests instead of one request per page. */
KTEST_DESTRUCTIVE(zid4disk, readahead_batches_requests)
{
	struct mount m;
	if (!set_up(t, &m)) {
		tear_down(&m);
		return;
	}
	m.sb->s_bdi = m.sb->s_bdev->bd_disk->bdi;
	struct inode *big = nullptr;
	unsigned long count = le32_to_cpu(m.sbi->s_es->s_inodes_count);
	for (unsigned long ino = m.sbi->s_first_ino; ino <= count; ino++) {
		if (!in_use(&m, ino))
			continue;
		struct inode *inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
		if (IS_ERR(inode))
			continue;
		if (S_ISREG(inode->i_mode) && (!big || inode->i_size > big->i_size)) {
			iput(big);
			big = inode;
		} else {
			iput(inode);
		}
	}
	KTEST_EXPECT_EQ(t, big != nullptr, true);
	if (!big) {
		tear_down(&m);
		return;
	}
	const size_t size = (size_t)big->i_size;
	u8 *buf = (u8 *)kvmalloc(size, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, buf != nullptr, true);
	if (buf) {
		struct file f = {};
		f.f_inode = big;
		f.f_mapping = big->i_mapping;
		f.f_op = big->i_fop;
		f.f_mode = FM_READ | FM_LSEEK | FM_PREAD | FM_CAN_READ;
		f.f_flags = O_NOATIME;
		spin_lock_init(&f.f_lock);
		file_ra_state_init(&f.f_ra, big->i_mapping);
		struct disk_stats before, after;
		part_stat_read_all(m.sb->s_bdev, &before);
		size_t done = 0;
		while (done < size) {
			struct kiocb kiocb;
			init_sync_kiocb(&kiocb, &f);
			kiocb.ki_pos = (loff_t)done;
			struct kvec kv = {buf + done, size - done < 65536 ? size - done : 65536};
			struct iov_iter iter;
			iov_iter_kvec(&iter, ITER_DEST, &kv, 1, kv.iov_len);
			ssize_t n = f.f_op->read_iter(&kiocb, &iter);
			if (n <= 0) {
				KTEST_EXPECT_EQ(t, n, (ssize_t)1);
				break;
			}
			done += (size_t)n;
		}
		part_stat_read_all(m.sb->s_bdev, &after);
		KTEST_EXPECT_EQ(t, done, size);
		size_t bad = 0;
		for (size_t o = 0; o < done; o++)
			bad += buf[o] != (((o >> 12) & 1) ? 0 : pattern(o));
		KTEST_EXPECT_EQ(t, bad, (size_t)0);
		unsigned long requests = after.ios[STAT_READ] - before.ios[STAT_READ];
		unsigned long pages = (size + PAGE_SIZE - 1) / PAGE_SIZE;
		pr_info("zid4disk: %zu bytes of inode %lu read with %lu read requests for %lu pages\n", size, big->i_ino,
			requests, pages);
		KTEST_EXPECT_GT(t, requests, 0ul);
		KTEST_EXPECT_LE(t, requests * 8, pages);
		kvfree(buf);
	}
	iput(big);
	m.sb->s_bdi = nullptr;
	tear_down(&m);
}

} // namespace zid4_disk_ktest
