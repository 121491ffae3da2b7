// Range cloning and deduplication: whether a request may reach the file
// system's remap_file_range, and the preparation library file systems
// call from it (alignment, shortening, flushing, and for deduplication
// the byte-by-byte comparison of the two ranges).
//
// The sharing itself is the file system's; a file system without
// remap_file_range refuses both.
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fsnotify.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/pagemap.h>
#include <korvu/remap_range.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <uapi/korvu/fs.h>

#include "open_internal.h"

/* The most one deduplication request compares. */
constexpr loff_t DEDUPE_MAX_BYTES = 0x40000000;
/* An inode accessed directly (DAX). */
constexpr unsigned int S_DAX_FLAG = 0x2000;

// Refuses a negative start or length, and an end that does not fit loff_t, before any hook is
// asked. A read asks fsnotify about the range after the security hook; a write asks the security
// hook alone. A length of 0 passes.
extern "C" int remap_verify_area(struct file *file, loff_t pos, loff_t len, bool write)
{
	int mask = write ? MAY_WRITE : MAY_READ;
	loff_t tmp;
	int ret;

	if (unlikely(pos < 0 || len < 0))
		return -EINVAL;
	if (unlikely(__builtin_add_overflow(pos, len, &tmp)))
		return -EINVAL;
	ret = security_file_permission(file, mask);
	if (ret)
		return ret;
	return write ? 0 : fsnotify_file_area_perm(file, mask, &pos, (size_t)len);
}

/* Whole pages of both files compared, at most one page at a time and
 * never across a page boundary of either; -EBADE at the first
 * difference. */
static int vfs_dedupe_file_range_compare(struct file *src, loff_t srcoff, struct file *dest, loff_t dstoff,
					 loff_t len, bool *is_same)
{
	bool same = true;
	// Returned as it stands only when the step length is not positive, which takes a negative len;
	// a failed read replaces it with its own error.
	int error = -EINVAL;

	while (len) {
		struct folio *src_folio, *dst_folio;
		loff_t srcpos = srcoff & (PAGE_SIZE - 1), dstpos = dstoff & (PAGE_SIZE - 1);
		// The step ends at whichever page boundary comes first. With 4096-byte pages, a source 512
		// bytes and a destination 2048 bytes into their pages allow min(3584, 2048) = 2048 bytes;
		// the next step starts the destination on a fresh page.
		loff_t cmp_len = min_t(loff_t, (loff_t)PAGE_SIZE - srcpos, (loff_t)PAGE_SIZE - dstpos);

		cmp_len = min(cmp_len, len);
		if (cmp_len <= 0)
			goto out_error;

		src_folio = read_cache_folio(src->f_mapping, (pgoff_t)(srcoff >> PAGE_SHIFT), nullptr, src);
		if (IS_ERR(src_folio)) {
			error = (int)PTR_ERR(src_folio);
			goto out_error;
		}
		dst_folio = read_cache_folio(dest->f_mapping, (pgoff_t)(dstoff >> PAGE_SHIFT), nullptr, dest);
		if (IS_ERR(dst_folio)) {
			error = (int)PTR_ERR(dst_folio);
			// The source folio's reference is already held here and would leak without this.
			folio_put(src_folio);
			goto out_error;
		}

		/* Lower index first; one lock when it is the same folio. */
		if (src_folio == dst_folio) {
			folio_lock(src_folio);
		} else if (src_folio->index < dst_folio->index) {
			folio_lock(src_folio);
			folio_lock(dst_folio);
		} else {
			folio_lock(dst_folio);
			folio_lock(src_folio);
		}

		/* A folio truncated or invalidated meanwhile compares unequal. */
		if (!folio_test_uptodate(src_folio) || !folio_test_uptodate(dst_folio) ||
		    src_folio->mapping != src->f_mapping || dst_folio->mapping != dest->f_mapping) {
			same = false;
		} else {
			// Offsets count from the start of the folio, not of the page, since a folio may span
			// several pages.
			const char *s = (const char *)folio_address(src_folio) + (srcoff - folio_pos(src_folio));
			const char *d = (const char *)folio_address(dst_folio) + (dstoff - folio_pos(dst_folio));
			if (memcmp(s, d, (size_t)cmp_len))
				same = false;
		}

		folio_unlock(dst_folio);
		if (dst_folio != src_folio)
			folio_unlock(src_folio);
		// Each read took its own reference, so both are dropped even when the two are one folio,
		// which was locked and unlocked just once.
		folio_put(dst_folio);
		folio_put(src_folio);

		// A difference is not an error of this function: it leaves *is_same false and returns 0,
		// and the caller turns that into -EBADE.
		if (!same)
			break;
		srcoff += cmp_len;
		dstoff += cmp_len;
		len -= cmp_len;
	}
	*is_same = same;
	return 0;

out_error:
	return error;
}

extern "C" {

// Checks and trims a request, then flushes both ranges and, for deduplication, compares them. On 0
// the file system must use the updated *len, where 0 means there is nothing to remap; on an error
// *len may already have changed.
int __generic_remap_file_range_prep(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
				    loff_t *len, unsigned int remap_flags, const struct iomap_ops *dax_read_ops)
{
	struct inode *inode_in = file_inode(file_in);
	struct inode *inode_out = file_inode(file_out);
	bool same_inode = inode_in == inode_out;
	// Block sizes are powers of two, so this masks the offset within a block: 4096 gives 0xfff.
	u64 blkmask = i_blocksize(inode_out) - 1;
	loff_t size_in, bcount, tmp;
	int ret;

	if (IS_IMMUTABLE(inode_out))
		return -EPERM;
	if (IS_SWAPFILE(inode_in) || IS_SWAPFILE(inode_out))
		return -ETXTBSY;
	if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
		return -EINVAL;

	/* Length 0: clone to the end of the file. */
	size_in = i_size_read(inode_in);
	if (*len == 0) {
		if ((remap_flags & REMAP_F_DEDUP) || pos_in == size_in)
			return 0;
		if (pos_in > size_in)
			return -EINVAL;
		*len = size_in - pos_in;
	}

	/* Both starts on block boundaries, neither range wrapping. */
	if (((u64)pos_in | (u64)pos_out) & blkmask)
		return -EINVAL;
	if (__builtin_add_overflow(pos_in, *len, &tmp) || __builtin_add_overflow(pos_out, *len, &tmp))
		return -EINVAL;
	if (remap_flags & REMAP_F_DEDUP) {
		// Deduplication needs both ranges wholly inside their files, whereas a clone may run past
		// the source's end and is cut below.
		if (pos_in >= size_in || pos_in + *len > size_in || pos_out >= i_size_read(inode_out) ||
		    pos_out + *len > i_size_read(inode_out))
			return -EINVAL;
	} else if (pos_in >= size_in) {
		return -EINVAL;
	}

	// With 4096-byte blocks, a source of 10000 bytes and a clone of 8192 from 4096, this gives
	// 5904. That ends at the end of file, so the length stays 5904 while bcount rounds up to 12288
	// - 4096 = 8192.
	loff_t new_len = min(*len, size_in - pos_in);
	ret = generic_write_check_limits(file_out, pos_out, &new_len);
	if (ret)
		return ret;

	/* A range ending at the source's end of file covers its last
	 * partial block; otherwise only whole blocks remap. */
	if (pos_in + new_len == size_in &&
	    (!(remap_flags & REMAP_F_DEDUP) || pos_out + new_len == i_size_read(inode_out)))
		bcount = (loff_t)ALIGN((u64)size_in, blkmask + 1) - pos_in;
	else {
		// In the same file a request for 5000 bytes from 4096 ends at 9096, short of the end, and
		// is cut to 4096.
		new_len &= ~(loff_t)blkmask;
		bcount = new_len;
	}

	// Uses the length rounded to blocks, because whole blocks are shared. Ranges that merely touch
	// are allowed.
	if (same_inode && pos_out + bcount > pos_in && pos_out < pos_in + bcount)
		return -EINVAL;
	if (new_len != *len) {
		if (!(remap_flags & REMAP_F_CAN_SHORTEN))
			return -EINVAL;
		*len = new_len;
	}
	if (*len == 0)
		return 0;

	// Direct I/O bypasses the page cache, so it has to finish first. The dirty pages are then
	// written out, so that the blocks to be shared hold the current data. The flush takes an
	// inclusive end, hence the - 1.
	inode_dio_wait(inode_in);
	if (!same_inode)
		inode_dio_wait(inode_out);
	ret = filemap_write_and_wait_range(inode_in->i_mapping, pos_in, pos_in + *len - 1);
	if (ret)
		return ret;
	ret = filemap_write_and_wait_range(inode_out->i_mapping, pos_out, pos_out + *len - 1);
	if (ret)
		return ret;

	if (remap_flags & REMAP_F_DEDUP) {
		bool is_same = false;

		/* Until direct access: no direct-access file can be
		 * compared, with or without the compare operations. */
		if ((inode_in->i_flags & S_DAX_FLAG) || (inode_out->i_flags & S_DAX_FLAG))
			return -EINVAL;
		ret = vfs_dedupe_file_range_compare(file_in, pos_in, file_out, pos_out, *len, &is_same);
		if (ret)
			return ret;
		if (!is_same)
			return -EBADE;
	}

	/* The source's own block size decides about a partial tail. */
	blkmask = i_blocksize(inode_in) - 1;
	// A partial last block may be shared only where the output file ends with it or before it;
	// otherwise it would replace live bytes after the range. With a length of 5904 to position
	// 4096, an output of 20000 bytes cuts the length to 4096, and one of 10000 bytes keeps it.
	if ((u64)*len & blkmask) {
		if (pos_out + *len < i_size_read(inode_out)) {
			new_len = *len & ~(loff_t)blkmask;
			if (new_len != *len && (remap_flags & REMAP_F_CAN_SHORTEN)) {
				*len = new_len;
			} else if (new_len != *len) {
				return (remap_flags & REMAP_F_DEDUP) ? -EBADE : -EINVAL;
			}
		}
	}

	// A clone changes the output's content, so its times and privilege bits are updated;
	// deduplication leaves the content as it was.
	if (!(remap_flags & REMAP_F_DEDUP) && *len)
		return file_modified(file_out);
	return 0;
}

int generic_remap_file_range_prep(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
				  loff_t *len, unsigned int remap_flags)
{
	return __generic_remap_file_range_prep(file_in, pos_in, file_out, pos_out, len, remap_flags, nullptr);
}

loff_t vfs_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
			    loff_t len, unsigned int remap_flags)
{
	loff_t ret;

	// Only warns; a request with the flag still goes on.
	WARN_ON_ONCE(remap_flags & REMAP_F_DEDUP);
	if (file_inode(file_in)->i_sb != file_inode(file_out)->i_sb)
		return -EXDEV;
	ret = generic_file_rw_checks(file_in, file_out);
	if (ret < 0)
		return ret;
	if (!file_in->f_op->remap_file_range)
		return -EOPNOTSUPP;
	ret = remap_verify_area(file_in, pos_in, len, false);
	if (ret)
		return ret;
	ret = remap_verify_area(file_out, pos_out, len, true);
	if (ret)
		return ret;

	// Held only around the file system's operation, so the checks above can return without
	// releasing anything.
	file_start_write(file_out);
	ret = file_in->f_op->remap_file_range(file_in, pos_in, file_out, pos_out, len, remap_flags);
	file_end_write(file_out);
	if (ret < 0)
		return ret;
	// Reached for a result of 0 as well, since only errors return early.
	fsnotify_access(file_in);
	fsnotify_modify(file_out);
	return ret;
}

} // extern "C"

/* May the caller deduplicate into dst: administrator, writer, owner, or
 * allowed to write it. */
static bool may_dedupe_file(struct file *file)
{
	struct mnt_idmap *idmap = mnt_idmap(file->f_path.mnt);
	struct inode *inode = file_inode(file);

	if (capable(CAP_SYS_ADMIN))
		return true;
	// The destination need not be open for writing, because deduplication does not alter what it
	// reads as. Ownership, or permission to write the inode, is enough.
	if (file->f_mode & FM_WRITE)
		return true;
	if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, inode), current_fsuid()))
		return true;
	return !inode_permission(idmap, inode, MAY_WRITE);
}

extern "C" {

loff_t vfs_dedupe_file_range_one(struct file *src_file, loff_t src_pos, struct file *dst_file, loff_t dst_pos,
				 loff_t len, unsigned int remap_flags)
{
	loff_t ret;

	WARN_ON_ONCE(remap_flags & ~(REMAP_F_DEDUP | REMAP_F_CAN_SHORTEN));
	ret = remap_verify_area(src_file, src_pos, len, false);
	if (ret)
		return ret;
	ret = remap_verify_area(dst_file, dst_pos, len, true);
	if (ret)
		return ret;

	// The destination may have been opened read-only, so write access to the mount is taken here.
	// From this point each exit must go through out_drop_write.
	ret = mnt_want_write_file(dst_file);
	if (ret)
		return ret;

	ret = -EPERM;
	if (!may_dedupe_file(dst_file))
		goto out_drop_write;
	ret = -EXDEV;
	if (file_inode(src_file)->i_sb != file_inode(dst_file)->i_sb)
		goto out_drop_write;
	ret = -EISDIR;
	if (S_ISDIR(file_inode(dst_file)->i_mode))
		goto out_drop_write;
	ret = -EINVAL;
	if (!dst_file->f_op->remap_file_range)
		goto out_drop_write;
	// Placed after the checks, so an empty request still reports a wrong destination.
	if (len == 0) {
		ret = 0;
		goto out_drop_write;
	}
	// Calls the destination's operation, where vfs_clone_file_range calls the source's; the super
	// blocks are known to match by now.
	ret = dst_file->f_op->remap_file_range(src_file, src_pos, dst_file, dst_pos, len,
					       remap_flags | REMAP_F_DEDUP);
out_drop_write:
	mnt_drop_write_file(dst_file);
	return ret;
}

// Compares one source range with several destinations. An error return means that the source or
// the request was refused and no destination was tried; otherwise the result is 0 and each outcome
// is in its info entry.
int vfs_dedupe_file_range(struct file *file, struct file_dedupe_range *same)
{
	struct file_dedupe_range_info *info;
	struct inode *src = file_inode(file);
	u64 off = same->src_offset;
	u64 len = same->src_length;
	u16 count = same->dest_count;
	loff_t deduped;
	int ret;

	if (!(file->f_mode & FM_READ))
		return -EINVAL;
	if (same->reserved1 || same->reserved2)
		return -EINVAL;
	if (S_ISDIR(src->i_mode))
		return -EISDIR;
	if (!S_ISREG(src->i_mode))
		return -EINVAL;
	if (!file->f_op->remap_file_range)
		return -EOPNOTSUPP;
	ret = remap_verify_area(file, (loff_t)off, (loff_t)len, false);
	if (ret < 0)
		return ret;
	// The sum cannot wrap, as remap_verify_area has refused negative values and overflow. A range
	// past the end of file is refused, not shortened, and this is judged on the full length,
	// before the cap.
	if (off + len > (u64)i_size_read(src))
		return -EINVAL;
	// A request for 3 GiB goes on with 1 GiB.
	len = min_t(u64, len, (u64)DEDUPE_MAX_BYTES);

	// Clears every entry first, so that those left over when a fatal signal ends the loop hold
	// zeros instead of the caller's old values.
	for (int i = 0; i < count; i++) {
		same->info[i].bytes_deduped = 0ULL;
		same->info[i].status = 0;
	}

	for (int i = 0; i < count; i++) {
		info = &same->info[i];
		struct fd dst_fd = fdget((unsigned int)info->dest_fd);

		if (fd_empty(dst_fd)) {
			info->status = -EBADF;
			goto next_loop;
		}
		if (info->reserved) {
			info->status = -EINVAL;
			goto next_fdput;
		}
		deduped = vfs_dedupe_file_range_one(file, (loff_t)off, fd_file(dst_fd), (loff_t)info->dest_offset,
						    (loff_t)len, REMAP_F_CAN_SHORTEN);
		// Differing content is an expected outcome and gets a status of its own rather than an
		// error number.
		if (deduped == -EBADE)
			info->status = FILE_DEDUPE_RANGE_DIFFERS;
		else if (deduped < 0)
			info->status = (s32)deduped;
		else
			info->bytes_deduped = len;
next_fdput:
		fdput(dst_fd);
next_loop:
		// Tested after each destination, failed ones included, as a single comparison can take
		// long. The call still returns 0, with the entries done so far filled in.
		if (fatal_signal_pending(current))
			break;
	}
	return 0;
}

} // extern "C"
