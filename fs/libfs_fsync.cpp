/* Small operations many file systems put into their tables unchanged:
 * 32-bit file handles, fsync, the addressable-size check, do-nothing
 * operations, and the inode change counter.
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
#include <korvu/string.h>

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
