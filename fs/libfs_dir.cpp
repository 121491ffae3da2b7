// Simple directories: the name space of in-memory file systems, kept in
// the dentry cache.
//
// A directory's names are its positive, hashed child dentries. Each was
// pinned by an extra reference when it was made; unlink drops that pin.
// Lookup therefore never finds anything: a name not in the cache does not
// exist.
//
// Reading such a directory walks the child list with a cursor dentry per
// open file (in private_data), parked in the list where the next read
// continues. Locks: the parent's d_lock guards the child list and the
// cursor's place in it; a child's d_lock nests inside to test and take a
// child. Readers hold the directory inode's lock shared, name changes hold
// it exclusive, so under a reader a child can only turn negative or
// unhashed, which the positive test rechecks.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/kdev_t.h>
#include <korvu/namei.h>
#include <korvu/stat.h>
#include <korvu/attr.h>
#include <korvu/pagemap.h>
#include <uapi/korvu/fs.h>

#include "inode_internal.h"

/* The longest name a simple directory holds. */
static constexpr unsigned int simple_name_max = 255;

static inline bool simple_positive(const struct dentry *d) { return d_really_is_positive(d) && !d_unhashed(d); }

extern "C" {

int always_delete_dentry(const struct dentry *dentry) { return 1; }

const struct dentry_operations simple_dentry_operations = {
	.d_delete = always_delete_dentry,
};

struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	if (dentry->d_name.len > simple_name_max)
		return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
	if (!dentry->d_sb->s_d_op)
		d_set_d_op(dentry, &simple_dentry_operations);
	d_add(dentry, nullptr);
	return nullptr;
}

struct timespec64 simple_inode_init_ts(struct inode *inode)
{
	struct timespec64 ts = inode_set_ctime_current(inode);

	inode_set_atime_to_ts(inode, ts);
	inode_set_mtime_to_ts(inode, ts);
	return ts;
}

/* The inode's change time and the directory's change and modification
 * times become one instant: now. */
static void touch_link_times(struct inode *dir, struct inode *inode)
{
	struct timespec64 now = inode_set_ctime_current(inode);

	inode_set_ctime_to_ts(dir, now);
	inode_set_mtime_to_ts(dir, now);
}

int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(old_dentry);

	touch_link_times(dir, inode);
	inc_nlink(inode);
	ihold(inode);
	dget(dentry); /* the new name's pin */
	d_instantiate(dentry, inode);
	return 0;
}

int simple_empty(struct dentry *dentry)
{
	struct dentry *child;
	int ret = 1;

	spin_lock(&dentry->d_lock);
	hlist_for_each_entry(child, &dentry->d_children, d_sib) {
		spin_lock_nested(&child->d_lock, 1);
		if (simple_positive(child))
			ret = 0;
		spin_unlock(&child->d_lock);
		if (!ret)
			break;
	}
	spin_unlock(&dentry->d_lock);
	return ret;
}

int simple_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);

	touch_link_times(dir, inode);
	drop_nlink(inode);
	dput(dentry); /* the creation pin */
	return 0;
}

int simple_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	drop_nlink(d_inode(dentry)); /* its "." */
	simple_unlink(dir, dentry);
	drop_nlink(dir); /* its ".." */
	return 0;
}

void simple_rename_timestamp(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			     struct dentry *new_dentry)
{
	struct timespec64 now = inode_set_ctime_current(old_dir);

	inode_set_mtime_to_ts(old_dir, now);
	if (new_dir != old_dir) {
		inode_set_ctime_to_ts(new_dir, now);
		inode_set_mtime_to_ts(new_dir, now);
	}
	inode_set_ctime_to_ts(d_inode(old_dentry), now);
	if (d_really_is_positive(new_dentry))
		inode_set_ctime_to_ts(d_inode(new_dentry), now);
}

int simple_rename_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			   struct dentry *new_dentry)
{
	bool old_is_dir = d_is_dir(old_dentry);
	bool new_is_dir = d_is_dir(new_dentry);

	/* Each directory's ".." follows it to its new parent. */
	if (old_dir != new_dir && old_is_dir != new_is_dir) {
		if (old_is_dir) {
			drop_nlink(old_dir);
			inc_nlink(new_dir);
		} else {
			drop_nlink(new_dir);
			inc_nlink(old_dir);
		}
	}
	simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
	return 0;
}

int simple_rename(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry,
		  struct inode *new_dir, struct dentry *new_dentry, unsigned int flags)
{
	bool they_are_dirs = d_is_dir(old_dentry);

	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE))
		return -EINVAL;
	if (flags & RENAME_EXCHANGE)
		return simple_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;

	if (d_really_is_positive(new_dentry)) {
		simple_unlink(new_dir, new_dentry);
		if (they_are_dirs) {
			drop_nlink(d_inode(new_dentry));
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
	return 0;
}

int simple_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		   unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);

	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	/* The space is the cached pages, in 512-byte blocks. */
	stat->blocks = (u64)inode->i_mapping->nrpages << (PAGE_SHIFT - 9);
	return 0;
}

int simple_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = d_inode(dentry);
	int error = setattr_prepare(idmap, dentry, iattr);

	if (error)
		return error;
	if (iattr->ia_valid & ATTR_SIZE)
		truncate_setsize(inode, iattr->ia_size);
	setattr_copy(idmap, inode, iattr);
	__mark_inode_dirty(inode, I_DIRTY);
	return 0;
}

const char *simple_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	return inode->i_link;
}

void kfree_link(void *body) { kfree(body); }

const struct inode_operations simple_symlink_inode_operations = {
	.get_link = simple_get_link,
};

ssize_t generic_read_dir(struct file *file, char *buf, size_t size, loff_t *ppos) { return -EISDIR; }

int simple_open(struct inode *inode, struct file *file)
{
	if (inode->i_private)
		file->private_data = inode->i_private;
	return 0;
}

int simple_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	dev_t dev = dentry->d_sb->s_dev;

	memset(buf, 0, sizeof(*buf));
	buf->f_type = (long)dentry->d_sb->s_magic;
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = simple_name_max;
	/* The device number in its 32-bit encoding. */
	buf->f_fsid.val[0] = (int)((MAJOR(dev) << 8) | (MINOR(dev) & 0xff) | ((MINOR(dev) >> 8) << 20));
	buf->f_fsid.val[1] = 0;
	return 0;
}

const struct super_operations simple_super_operations = {
	.statfs = simple_statfs,
};

/* ---- reading through a cursor ---- */

struct dentry *scan_positives(struct dentry *cursor, struct hlist_node **start, loff_t count,
			      struct dentry *last)
{
	struct dentry *parent = cursor->d_parent;
	struct dentry *found = nullptr;
	struct hlist_node *p;

	spin_lock(&parent->d_lock);
	/* Read the link only now: under the lock it cannot be a child that
	 * is leaving the list. */
	p = *start;
	while (p) {
		struct dentry *d = hlist_entry(p, struct dentry, d_sib);

		p = d->d_sib.next;
		if (d->d_flags & D_CURSOR)
			continue;
		if (simple_positive(d) && !--count) {
			spin_lock_nested(&d->d_lock, 1);
			if (simple_positive(d))
				found = dget_dlock(d);
			spin_unlock(&d->d_lock);
			if (found)
				break;
			/* It went negative meanwhile: take the next one. */
			count = 1;
		}
		if (need_resched()) {
			/* Park the cursor after d so the walk can resume there
			 * once the lock is retaken. */
			hlist_del_init(&cursor->d_sib);
			hlist_add_behind(&cursor->d_sib, &d->d_sib);
			p = &cursor->d_sib;
			spin_unlock(&parent->d_lock);
			cond_resched();
			spin_lock(&parent->d_lock);
		}
	}
	spin_unlock(&parent->d_lock);
	dput(last);
	return found;
}

int dcache_dir_open(struct inode *inode, struct file *file)
{
	file->private_data = d_alloc_cursor(file->f_path.dentry);
	return file->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(struct inode *inode, struct file *file)
{
	dput((struct dentry *)file->private_data);
	return 0;
}

/* Takes the cursor out of dir's child list and parks it before or after
 * at (when given). */
static void park_cursor(struct dentry *dir, struct dentry *cursor, struct dentry *at, bool before)
{
	spin_lock(&dir->d_lock);
	hlist_del_init(&cursor->d_sib);
	if (at) {
		if (before)
			hlist_add_before(&cursor->d_sib, &at->d_sib);
		else
			hlist_add_behind(&cursor->d_sib, &at->d_sib);
	}
	spin_unlock(&dir->d_lock);
}

loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence)
{
	struct dentry *dentry = file->f_path.dentry;

	switch (whence) {
	case SEEK_CUR:
		offset += file->f_pos;
		break;
	case SEEK_SET:
		break;
	default:
		return -EINVAL;
	}
	if (offset < 0)
		return -EINVAL;
	if (offset != file->f_pos) {
		struct dentry *cursor = (struct dentry *)file->private_data;
		struct dentry *to = nullptr;

		inode_lock_shared(d_inode(dentry));
		if (offset > 2)
			to = scan_positives(cursor, &dentry->d_children.first, offset - 2, nullptr);
		park_cursor(dentry, cursor, to, false);
		dput(to);
		file->f_pos = offset;
		inode_unlock_shared(d_inode(dentry));
	}
	return offset;
}

int dcache_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	struct dentry *cursor = (struct dentry *)file->private_data;
	struct dentry *next = nullptr;
	struct hlist_node **p;

	if (!dir_emit_dots(file, ctx))
		return 0;

	/* At 2 the listing starts over; elsewhere it continues at the
	 * cursor, and a cursor out of the list has nothing after it. */
	if (ctx->pos == 2)
		p = &dentry->d_children.first;
	else
		p = &cursor->d_sib.next;

	while ((next = scan_positives(cursor, p, 1, next)) != nullptr) {
		struct inode *inode = d_inode(next);

		if (!dir_emit(ctx, (const char *)next->d_name.name, next->d_name.len, inode->i_ino,
			      fs_umode_to_dtype(inode->i_mode)))
			break;
		ctx->pos++;
		p = &next->d_sib.next;
	}
	/* The entry not emitted (if any) comes first on the next call. */
	park_cursor(dentry, cursor, next, true);
	dput(next);
	return 0;
}

const struct file_operations simple_dir_operations = {
	.llseek = dcache_dir_lseek,
	.read = generic_read_dir,
	.iterate_shared = dcache_readdir,
	.open = dcache_dir_open,
	.release = dcache_dir_close,
	.fsync = noop_fsync,
};

const struct inode_operations simple_dir_inode_operations = {
	.lookup = simple_lookup,
};

} // extern "C"
