/* Small operations many file systems put into their tables unchanged:
 * 32-bit file handles, fsync, the addressable-size check, do-nothing
 * operations, the address-space operations of files that live only in
 * the page cache, and the inode change counter.
 *
 * The change counter (i_version) keeps a "queried" flag in bit 0 and
 * counts in steps of 2 above it. An increment is needed only when someone
 * has read the value since the last one, so a file nobody watches does not
 * get its inode dirtied by every write; both sides are lock-free
 * compare-and-exchange loops whose barriers pair up, so that whoever reads
 * the counter after an increment also sees the change behind it. */
#include <korvu/atomic.h>
#include <korvu/barrier.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/exportfs.h>
#include <korvu/fs.h>
#include <korvu/highmem.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/page-flags.h>
#include <korvu/writeback.h>
#include <korvu/string.h>

#include "nsops_internal.h"

namespace {

constexpr s64 I_VERSION_QUERIED = 1;
constexpr s64 I_VERSION_INCREMENT = 2;

/* Decodes one inode of a handle; no inode is a stale handle. */
struct dentry *obtain(struct super_block *sb, u64 ino, u32 gen,
		      struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen))
{
	struct inode *inode = get_inode(sb, ino, gen);
	return d_obtain_alias(inode ? inode : (struct inode *)ERR_PTR(-ESTALE));
}

} // namespace

extern "C" {

bool inode_maybe_inc_iversion(struct inode *inode, bool force)
{
	s64 cur = atomic64_read(&inode->i_version);

	/* Pairs with the barrier in inode_query_iversion: a change made
	 * before this point is seen by whoever queries after it. */
	if (!force && !(cur & I_VERSION_QUERIED)) {
		smp_mb();
		cur = atomic64_read(&inode->i_version);
	}
	do {
		if (!force && !(cur & I_VERSION_QUERIED))
			return false;
	} while (!atomic64_try_cmpxchg(&inode->i_version, &cur, (cur & ~I_VERSION_QUERIED) + I_VERSION_INCREMENT));
	return true;
}

u64 inode_query_iversion(struct inode *inode)
{
	s64 cur = atomic64_read(&inode->i_version);
	bool tried = false;

	for (;;) {
		if (cur & I_VERSION_QUERIED) {
			/* A successful exchange ordered memory already. */
			if (!tried)
				smp_mb();
			break;
		}
		tried = true;
		if (atomic64_try_cmpxchg(&inode->i_version, &cur, cur | I_VERSION_QUERIED))
			break;
	}
	return (u64)cur >> 1;
}

int generic_encode_ino32_fh(struct inode *inode, u32 *fh, int *max_len, struct inode *parent)
{
	struct fid *fid = (struct fid *)fh;
	int len = *max_len;

	if (parent && len < 4) {
		*max_len = 4;
		return FILEID_INVALID;
	}
	if (len < 2) {
		*max_len = 2;
		return FILEID_INVALID;
	}
	fid->i32.ino = (u32)inode->i_ino;
	fid->i32.gen = inode->i_generation;
	if (!parent) {
		*max_len = 2;
		return FILEID_INO32_GEN;
	}
	fid->i32.parent_ino = (u32)parent->i_ino;
	fid->i32.parent_gen = parent->i_generation;
	*max_len = 4;
	return FILEID_INO32_GEN_PARENT;
}

struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen))
{
	if (fh_len < 2)
		return nullptr;
	if (fh_type != FILEID_INO32_GEN && fh_type != FILEID_INO32_GEN_PARENT)
		return (struct dentry *)ERR_PTR(-ESTALE);
	return obtain(sb, fid->i32.ino, fid->i32.gen, get_inode);
}

struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen))
{
	if (fh_len <= 2)
		return nullptr;
	if (fh_type != FILEID_INO32_GEN_PARENT)
		return (struct dentry *)ERR_PTR(-ESTALE);
	return obtain(sb, fid->i32.parent_ino, fh_len > 3 ? fid->i32.parent_gen : 0, get_inode);
}

int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync) { return 0; }

ssize_t noop_direct_IO(struct kiocb *iocb, struct iov_iter *iter) { return -EINVAL; }

int generic_check_addressable(unsigned int blocksize_bits, u64 num_blocks)
{
	if (num_blocks == 0)
		return 0;
	if (blocksize_bits < 9 || blocksize_bits > PAGE_SHIFT)
		return -EINVAL;
	/* The last block, in 512-byte sectors, must fit a sector number. */
	u64 last_fs_block = num_blocks - 1;
	if (last_fs_block > (~0ULL >> (blocksize_bits - 9)))
		return -EFBIG;
	return 0;
}

void zero_user_segments(struct page *page, unsigned int start1, unsigned int end1, unsigned int start2,
			unsigned int end2)
{
	char *kaddr = (char *)page_address(page);

	if (end1 > start1)
		memset(kaddr + start1, 0, end1 - start1);
	if (end2 > start2)
		memset(kaddr + start2, 0, end2 - start2);
}

} // extern "C"

/* ---- page-cache-only files ---- */

namespace {

/* Publishes the contents: readers that see the flag see the data. The
 * folio is in the cache, so the flag word is shared and set atomically. */
void mark_uptodate(struct folio *folio)
{
	smp_wmb();
	SetPageUptodate(&folio->page);
}

} // namespace

extern "C" {

int simple_read_folio(struct file *file, struct folio *folio)
{
	/* A page that was never written holds zeros. */
	folio_zero_segment(folio, 0, folio_size(folio));
	mark_uptodate(folio);
	folio_unlock(folio);
	return 0;
}

int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		       struct folio **foliop, void **fsdata)
{
	struct folio *folio = __filemap_get_folio(mapping, pos / PAGE_SIZE, FGP_WRITE_BEGIN, mapping_gfp_mask(mapping));
	if (IS_ERR(folio))
		return PTR_ERR(folio);
	*foliop = folio;

	/* What the write does not cover must read as zeros afterwards. */
	if (!folio_test_uptodate(folio) && len != folio_size(folio)) {
		size_t from = (size_t)(pos & (folio_size(folio) - 1));
		folio_zero_segment(folio, 0, from);
		folio_zero_segment(folio, from + len, folio_size(folio));
	}
	return 0;
}

int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		     struct folio *folio, void *fsdata)
{
	struct inode *inode = folio->mapping->host;
	loff_t last_pos = pos + copied;

	if (!folio_test_uptodate(folio)) {
		/* A short copy leaves a gap that write_begin did not zero. */
		if (copied < len) {
			size_t from = (size_t)(pos & (folio_size(folio) - 1));
			folio_zero_segment(folio, from + copied, from + len);
		}
		mark_uptodate(folio);
	}
	/* No one else changes the size: the writer holds i_rwsem. */
	if (last_pos > inode->i_size)
		i_size_write(inode, last_pos);
	folio_mark_dirty(folio);
	folio_unlock(folio);
	folio_put(folio);
	return copied;
}

const struct address_space_operations ram_aops = {
	.read_folio = simple_read_folio,
	.dirty_folio = noop_dirty_folio,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

} // extern "C"

/* ---- fsync ---- */

extern "C" {

int __generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = file->f_mapping->host;
	int err = file_write_and_wait_range(file, start, end);
	if (err)
		return err;

	/* The data is out; now what points at it. */
	inode_lock(inode);
	int ret = sync_mapping_buffers(inode->i_mapping);
	if ((inode->i_state & I_DIRTY_ALL) && (!datasync || (inode->i_state & I_DIRTY_DATASYNC))) {
		err = sync_inode_metadata(inode, 1);
		if (!ret)
			ret = err;
	}
	inode_unlock(inode);

	err = file_check_and_advance_wb_err(file);
	if (!ret)
		ret = err;
	return ret;
}

int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = file->f_mapping->host;
	int err = __generic_file_fsync(file, start, end, datasync);
	if (err)
		return err;
	return blkdev_issue_flush(inode->i_sb->s_bdev);
}

ssize_t direct_write_fallback(struct kiocb *iocb, struct iov_iter *iter, ssize_t direct_written,
			      ssize_t buffered_written)
{
	struct address_space *mapping = iocb->ki_filp->f_mapping;
	loff_t pos = iocb->ki_pos - buffered_written;
	loff_t end = iocb->ki_pos - 1;

	if (buffered_written < 0)
		return direct_written ? direct_written : buffered_written;

	/* Direct readers must see what went through the cache. */
	int err = filemap_write_and_wait_range(mapping, pos, end);
	if (err < 0) {
		iocb->ki_pos -= buffered_written;
		return direct_written ? direct_written : err;
	}
	invalidate_mapping_pages(mapping, pos >> PAGE_SHIFT, end >> PAGE_SHIFT);
	return direct_written + buffered_written;
}

} // extern "C"
