// Buffered writes and write-back through a real journal, on NVMe
// namespaces the host made and labelled (disk-boot.sh), each with a file f of 10000
// bytes 'a'; the host checks both images afterwards and compares f with
// the bytes written (byte at offset p: 'A' + p / 4096 % 26):
// - "wb-delalloc" (4 KiB blocks, ordered data, delayed allocation): 1 MiB
//   written over f's tail and past its end is allocated at write-back,
//   its reservations settled and its size on disk raised;
// - "wb-unwritten" (1 KiB blocks, dioread_nolock): 256 KiB written from offset
//   5000 goes to blocks allocated unwritten, which the work queue
//   "zid4-rsv-conversion" converts with the reserved handle once the
//   data is on the disk;
// - "wb-journalled" (1 KiB blocks, data=journal): 64 KiB written from offset
//   3000, and 100 bytes stored at 100 through a shared mapping, go into
//   the journal with the metadata and reach their place when the journal
//   is checkpointed.
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/vmalloc.h>
#include <korvu/zov2.h>

#include "../zid4.h"
#include "disk_nodes.h"

namespace zid4_write_back_ktest {
namespace {

using zid4_disk_nodes::device_node;
using zid4_disk_nodes::mount_node;
using zid4_disk_nodes::node_of;

/* f of the file system labelled `label`, opened for writing on a mount
 * made writable for the case. The namespace is found by its label, from
 * the fifth on: other cases' images may come before it. */
struct open_file {
	const char *node = nullptr;
	struct vfsmount *mnt = nullptr;
	struct file *file = nullptr;

	bool find(struct ktest *t, const char *label, const char *options)
	{
		static char dev[32];
		/* Namespaces come up one by one: look until the one is there,
		 * trying each other one once. */
		bool tried[17] = {};
		for (int attempt = 0; attempt < 600; attempt++, msleep(100)) {
			for (int i = 5; i <= 16; i++) {
				snprintf(dev, sizeof(dev), "/dev/nvme0n%d", i);
				dev_t devt;
				if (tried[i] || early_lookup_bdev(dev, &devt))
					continue;
				tried[i] = true;
				node = node_of(dev);
				if (!device_node(t, dev, node))
					return false;
				mnt = mount_node(node, options);
				if (!IS_ERR(mnt) && !strncmp(ZID4_SB(mnt->mnt_sb)->s_es->s_volume_name, label, 16))
					return true;
				if (!IS_ERR(mnt))
					kern_unmount(mnt);
				mnt = nullptr;
				init_unlink(node);
				node = nullptr;
			}
		}
		KTEST_EXPECT(t, !"no namespace carries the label");
		return false;
	}

	bool open(struct ktest *t, const char *label, const char *options)
	{
		if (!find(t, label, options))
			return false;
		struct super_block *sb = mnt->mnt_sb;
		struct dentry *d = lookup_one_unlocked(&nop_mnt_idmap, "f", sb->s_root, 1);
		if (IS_ERR(d) || !d_inode(d)) {
			KTEST_EXPECT(t, !IS_ERR(d) && d_inode(d));
			if (!IS_ERR(d))
				dput(d);
			return false;
		}
		sb->s_flags &= ~SB_RDONLY;
		struct path path = {mnt, d};
		file = dentry_open(&path, O_RDWR | O_LARGEFILE, current_cred());
		dput(d);
		if (IS_ERR(file)) {
			KTEST_EXPECT_EQ(t, PTR_ERR(file), 0);
			file = nullptr;
			return false;
		}
		return true;
	}

	/* Everything logged reaches its place, then the mount goes. */
	void close()
	{
		struct super_block *sb = mnt ? mnt->mnt_sb : nullptr;
		if (file)
			fput(file);
		if (sb && ZID4_SB(sb)->s_journal)
			zov2_journal_flush(ZID4_SB(sb)->s_journal, 0);
		/* The free counts, as a writable mount's unmount stores them. */
		if (sb) {
			zid4_commit_super(sb);
			sb->s_flags |= SB_RDONLY;
		}
		if (mnt)
			kern_unmount(mnt);
		if (node)
			init_unlink(node);
	}
};

/* Writes len bytes of the pattern at pos, in 64 KiB pieces. */
bool write_pattern(struct ktest *t, struct file *file, loff_t pos, size_t len)
{
	const size_t piece = 64 << 10;
	char *buf = (char *)vmalloc(piece);
	KTEST_EXPECT(t, buf != nullptr);
	if (!buf)
		return false;
	bool ok = true;
	for (size_t done = 0; done < len && ok; done += piece) {
		const size_t n = len - done < piece ? len - done : piece;
		for (size_t i = 0; i < n; i++)
			buf[i] = (char)('A' + (pos + (loff_t)(done + i)) / 4096 % 26);
		loff_t at = pos + (loff_t)done;
		ssize_t ret = kernel_write(file, buf, n, &at);
		KTEST_EXPECT_EQ(t, ret, (ssize_t)n);
		ok = ret == (ssize_t)n;
	}
	vfree(buf);
	return ok;
}

} // namespace

KTEST_DESTRUCTIVE(zid4disk, delayed_blocks_allocated_at_write_back)
{
	struct open_file o;
	if (!o.open(t, "wb-delalloc", nullptr)) {
		o.close();
		return;
	}
	struct inode *inode = file_inode(o.file);
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	KTEST_EXPECT(t, sbi->s_journal != nullptr);
	KTEST_EXPECT_EQ(t, zid4_inode_journal_mode(inode), ZID4_INODE_ORDERED_DATA_MODE);
	KTEST_EXPECT(t, inode->i_mapping->a_ops == &zid4_da_aops);
	/* Opened for writing: its data is ordered before the commits. */
	KTEST_EXPECT(t, ZID4_I(inode)->jinode != nullptr);
	const blkcnt_t blocks = inode->i_blocks;
	if (write_pattern(t, o.file, 9900, 1 << 20)) {
		/* Reserved, not allocated, and not yet in the size on disk. */
		KTEST_EXPECT(t, ZID4_I(inode)->i_reserved_data_blocks > 0);
		KTEST_EXPECT_EQ(t, inode->i_blocks, blocks);
		KTEST_EXPECT(t, ZID4_I(inode)->i_disksize < i_size_read(inode));
		KTEST_EXPECT_EQ(t, filemap_write_and_wait(inode->i_mapping), 0);
		KTEST_EXPECT_EQ(t, ZID4_I(inode)->i_reserved_data_blocks, 0u);
		KTEST_EXPECT_EQ(t, ZID4_I(inode)->i_disksize, (loff_t)(9900 + (1 << 20)));
		KTEST_EXPECT_EQ(t, inode->i_blocks, (blkcnt_t)((9900 + (1 << 20) + 4095) / 4096 * 8));
		KTEST_EXPECT_EQ(t, percpu_counter_sum(&sbi->s_dirtyclusters_counter), 0);
		pr_info("zid4disk: %lld bytes of inode %lu written back in ordered mode\n",
			(long long)i_size_read(inode), inode->i_ino);
	}
	o.close();
}

KTEST_DESTRUCTIVE(zid4disk, unwritten_blocks_converted_by_the_work_queue)
{
	struct open_file o;
	if (!o.open(t, "wb-unwritten", "dioread_nolock")) {
		o.close();
		return;
	}
	struct inode *inode = file_inode(o.file);
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	KTEST_EXPECT(t, sbi->s_journal != nullptr);
	KTEST_EXPECT(t, sbi->s_mount_opt & ZID4_MOUNT_DIOREAD_NOLOCK);
	KTEST_EXPECT(t, sbi->rsv_conversion_wq != nullptr);
	if (write_pattern(t, o.file, 5000, 256 << 10)) {
		/* The folios end write-back only once their extents are
		 * converted, so the wait covers the conversion too. */
		KTEST_EXPECT_EQ(t, filemap_write_and_wait(inode->i_mapping), 0);
		flush_workqueue(sbi->rsv_conversion_wq);
		KTEST_EXPECT_EQ(t, atomic_read(&ZID4_I(inode)->i_unwritten), 0);
		zid4_es_remove_extent(inode, 0, ZID4_MAX_LOGICAL_BLOCK);
		const zid4_lblk_t last = (zid4_lblk_t)((5000 + (256 << 10) - 1) >> inode->i_blkbits);
		unsigned int converted = 0;
		for (zid4_lblk_t lblk = 0; lblk <= last;) {
			struct zid4_map_blocks map = {};
			map.m_lblk = lblk;
			map.m_len = last - lblk + 1;
			int ret = zid4_map_blocks(nullptr, inode, &map, 0);
			KTEST_EXPECT(t, ret > 0);
			if (ret <= 0)
				break;
			KTEST_EXPECT_EQ(t, map.m_flags & (ZID4_MAP_MAPPED | ZID4_MAP_UNWRITTEN), ZID4_MAP_MAPPED);
			converted += (unsigned int)ret;
			lblk += (zid4_lblk_t)ret;
		}
		KTEST_EXPECT_EQ(t, converted, last + 1);
		pr_info("zid4disk: %u blocks of inode %lu written unwritten and converted\n", converted, inode->i_ino);
	}
	o.close();
}

KTEST_DESTRUCTIVE(zid4disk, journalled_data_reaches_its_place)
{
	struct open_file o;
	if (!o.open(t, "wb-journalled", "data=journal")) {
		o.close();
		return;
	}
	struct inode *inode = file_inode(o.file);
	KTEST_EXPECT_EQ(t, zid4_inode_journal_mode(inode), ZID4_INODE_JOURNAL_DATA_MODE);
	KTEST_EXPECT(t, inode->i_mapping->a_ops == &zid4_journalled_aops);
	if (write_pattern(t, o.file, 3000, 64 << 10)) {
		/* Logged in the write itself: write-back only commits. */
		KTEST_EXPECT_EQ(t, ZID4_I(inode)->i_disksize, (loff_t)(3000 + (64 << 10)));
		/* A store through a shared mapping journals its folio too:
		 * bytes 100 to 199 become 'M'. */
		struct folio *folio = read_cache_folio(inode->i_mapping, 0, nullptr, nullptr);
		KTEST_ASSERT(t, !IS_ERR(folio));
		struct vm_area_struct vma = {};
		vma.vm_file = o.file;
		struct vm_fault vmf = {};
		vmf.vma = &vma;
		vmf.page = &folio->page;
		KTEST_EXPECT_EQ(t, zid4_page_mkwrite(&vmf), (unsigned)VM_FAULT_LOCKED);
		if (folio_test_locked(folio)) {
			memset((char *)folio_address(folio) + 100, 'M', 100);
			folio_unlock(folio);
		}
		folio_put(folio);
		KTEST_EXPECT_EQ(t, filemap_write_and_wait(inode->i_mapping), 0);
		pr_info("zid4disk: %lld bytes of inode %lu written through the journal\n",
			(long long)i_size_read(inode), inode->i_ino);
	}
	o.close();
}

} // namespace zid4_write_back_ktest
