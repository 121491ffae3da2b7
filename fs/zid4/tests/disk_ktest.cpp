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

#include <korvu/kthread.h>
#include <korvu/random.h>

#include "../mballoc.h"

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
 * them up before it looks at inodes (or a writable one, for allocating). */
bool set_up(struct ktest *t, struct mount *m, bool writable = false)
{
	m->f = ktest_open_bdev(t, "/dev/nvme0n1", writable ? BLK_OPEN_READ | BLK_OPEN_WRITE : BLK_OPEN_READ, BS);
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
	sb->s_flags = (writable ? 0 : SB_RDONLY) | SB_ACTIVE;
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

namespace {

/* One allocating thread: random requests until the file system is
 * full, data ones for its own file (as a block mapper would, under
 * i_data_sem), metadata ones anywhere; then it frees what it got. */
struct allocator {
	struct inode *inode = nullptr;
	bool data = false;
	zid4_fsblk_t blocks = 0;
	struct {
		zid4_fsblk_t block;
		unsigned int len;
	} *got = nullptr;
	unsigned int count = 0, cap = 0;
	int err = 0;
	struct completion done;
};

int allocate_until_full(void *arg)
{
	auto *a = (struct allocator *)arg;
	zid4_lblk_t logical = 0;
	while (a->count < a->cap) {
		struct zid4_allocation_request ar = {};
		ar.inode = a->inode;
		ar.len = 1 + get_random_u32_below(64);
		ar.goal = get_random_u32_below((u32)a->blocks);
		if (a->data) {
			ar.logical = logical;
			ar.flags = ZID4_MB_HINT_DATA;
			down_write(&ZID4_I(a->inode)->i_data_sem);
		} else {
			ar.flags = get_random_u32_below(2) ? ZID4_MB_HINT_TRY_GOAL : 0;
		}
		zid4_fsblk_t b = zid4_mb_new_blocks(nullptr, &ar, &a->err);
		if (a->data)
			up_write(&ZID4_I(a->inode)->i_data_sem);
		if (!b)
			break;
		a->got[a->count].block = b;
		a->got[a->count].len = ar.len;
		a->count++;
		logical += ar.len;
		cond_resched();
	}
	complete(&a->done);
	return 0;
}

int free_all(void *arg)
{
	auto *a = (struct allocator *)arg;
	for (unsigned int i = 0; i < a->count; i++)
		zid4_free_blocks(nullptr, a->inode, nullptr, a->got[i].block, a->got[i].len, 0);
	complete(&a->done);
	return 0;
}

void run_all(struct ktest *t, struct allocator *a, int n, int (*fn)(void *))
{
	for (int i = 0; i < n; i++) {
		init_completion(&a[i].done);
		struct task_struct *k = kthread_run(fn, &a[i], "zid4alloc%d", i);
		KTEST_ASSERT(t, !IS_ERR(k));
	}
	for (int i = 0; i < n; i++)
		wait_for_completion(&a[i].done);
}

} // namespace

/* Four threads allocate on the device until it is full, two of them for
 * files with preallocations and locality groups: no cluster is handed
 * out twice or was in use, and once everything is freed and the
 * preallocations given back every group's bitmap, count and checksums
 * are as they were (and the host's check of the image agrees). */
KTEST_DESTRUCTIVE(zid4disk, concurrent_allocation_frees_everything_back)
{
	struct mount m;
	if (!set_up(t, &m, true)) {
		tear_down(&m);
		return;
	}
	struct super_block *sb = m.sb;
	struct zid4_sb_info *sbi = m.sbi;
	zid4_mb_release(sb);
	KTEST_ASSERT(t, zid4_mb_init(sb) == 0);
	KTEST_ASSERT(t, zid4_setup_system_zone(sb) == 0);
	const zid4_group_t groups = sbi->s_groups_count;
	const zid4_fsblk_t blocks = zid4_blocks_count(sbi->s_es);
	u8 *before = (u8 *)kvmalloc((size_t)groups * BS, GFP_KERNEL);
	u32 *counts = (u32 *)kvmalloc(groups * sizeof(u32), GFP_KERNEL);
	u8 *owner = (u8 *)kvzalloc((size_t)(blocks + 7) / 8, GFP_KERNEL);
	KTEST_ASSERT(t, before && counts && owner);
	for (zid4_group_t g = 0; g < groups; g++) {
		struct buffer_head *bh = zid4_read_block_bitmap(sb, g);
		KTEST_ASSERT(t, !IS_ERR(bh));
		memcpy(before + (size_t)g * BS, bh->b_data, BS);
		brelse(bh);
		counts[g] = zid4_free_group_clusters(sb, zid4_get_group_desc(sb, g, nullptr));
	}
	s64 free0 = percpu_counter_sum(&sbi->s_freeclusters_counter);

	constexpr int N = 4;
	struct allocator a[N];
	int files = 0;
	for (unsigned long ino = sbi->s_first_ino; files < N && ino <= le32_to_cpu(sbi->s_es->s_inodes_count); ino++) {
		if (!in_use(&m, ino))
			continue;
		struct inode *inode = zid4_iget(sb, ino, ZID4_IGET_NORMAL);
		if (IS_ERR(inode))
			continue;
		if (!S_ISREG(inode->i_mode)) {
			iput(inode);
			continue;
		}
		a[files].inode = inode;
		a[files].data = files < 2;
		a[files].blocks = blocks;
		a[files].cap = (unsigned int)blocks;
		a[files].got = (decltype(a[files].got))kvmalloc(blocks * sizeof(*a[files].got), GFP_KERNEL);
		KTEST_ASSERT(t, a[files].got);
		files++;
	}
	KTEST_ASSERT(t, files == N);
	run_all(t, a, N, allocate_until_full);

	unsigned long extents = 0, clusters = 0, twice = 0, was_used = 0;
	for (int i = 0; i < N; i++) {
		KTEST_EXPECT_EQ(t, a[i].err, -ENOSPC);
		for (unsigned int k = 0; k < a[i].count; k++) {
			for (unsigned int j = 0; j < a[i].got[k].len; j++) {
				zid4_fsblk_t b = a[i].got[k].block + j;
				zid4_group_t g;
				u32 off;
				zid4_get_group_no_and_offset(sb, b, &g, &off);
				was_used += (before[(size_t)g * BS + (off >> 3)] >> (off & 7)) & 1;
				twice += (owner[b >> 3] >> (b & 7)) & 1;
				owner[b >> 3] |= (u8)(1 << (b & 7));
			}
			clusters += a[i].got[k].len;
		}
		extents += a[i].count;
	}
	KTEST_EXPECT_EQ(t, twice, 0ul);
	KTEST_EXPECT_EQ(t, was_used, 0ul);
	/* What is not handed out waits in preallocations: give it back. */
	for (int i = 0; i < N; i++)
		zid4_discard_preallocations(a[i].inode);
	for (zid4_group_t g = 0; g < groups; g++) {
		int busy = 0;
		zid4_mb_discard_group_preallocations(sb, g, &busy);
		KTEST_EXPECT_EQ(t, busy, 0);
	}
	rcu_barrier();
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&sbi->s_freeclusters_counter), free0 - (s64)clusters);
	pr_info("zid4disk: %d threads allocated %lu clusters in %lu extents\n", N, clusters, extents);

	run_all(t, a, N, free_all);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&sbi->s_freeclusters_counter), free0);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&sbi->s_dirtyclusters_counter), 0);
	int same = 0;
	for (zid4_group_t g = 0; g < groups; g++) {
		struct zid4_group_desc *gdp = zid4_get_group_desc(sb, g, nullptr);
		struct buffer_head *bh = zid4_read_block_bitmap(sb, g);
		KTEST_ASSERT(t, !IS_ERR(bh));
		struct zid4_buddy e4b;
		KTEST_ASSERT(t, zid4_mb_load_buddy(sb, g, &e4b) == 0);
		bool ok = memcmp(bh->b_data, before + (size_t)g * BS, BS) == 0 &&
			  memcmp(e4b.bd_bitmap, bh->b_data, BS) == 0 &&
			  zid4_free_group_clusters(sb, gdp) == counts[g] && (u32)e4b.bd_info->bb_free == counts[g] &&
			  zid4_block_bitmap_csum_verify(sb, gdp, bh) && zid4_group_desc_csum_verify(sb, g, gdp);
		KTEST_EXPECT(t, ok);
		same += ok;
		zid4_mb_unload_buddy(&e4b);
		brelse(bh);
	}
	pr_info("zid4disk: %d of %u groups as they were after the frees\n", same, groups);
	KTEST_EXPECT_EQ(t, sync_blockdev(sb->s_bdev), 0);

	for (int i = 0; i < N; i++) {
		iput(a[i].inode);
		kvfree(a[i].got);
	}
	kvfree(before);
	kvfree(counts);
	kvfree(owner);
	zid4_release_system_zone(sb);
	tear_down(&m);
}

} // namespace zid4_disk_ktest
