// Directories whose entries keep their positions.
//
// A count of entries is a poor directory position: it moves whenever an
// earlier entry goes, so a reader that resumes from a saved position
// skips or repeats names. Here every entry gets an offset when it is
// created, kept until it is removed; readdir and lseek work in those
// offsets. The directory's maple tree maps offset -> child dentry (the
// tree locks itself; readers look up under RCU) and each dentry keeps
// its own offset in d_fsdata (0: none). Name changes are serialised by
// the directory inode's lock, which readers hold shared.
//
// The child list runs from the newest entry to the oldest and offsets
// grow with creation, so a listing walks offsets downwards: resuming at
// a position whose entry has gone carries on with the next older one.
#include <korvu/bug.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/maple_tree.h>
#include <korvu/rcupdate.h>
#include <korvu/spinlock.h>
#include <uapi/korvu/fs.h>

static inline bool offset_positive(const struct dentry *d) { return d_really_is_positive(d) && !d_unhashed(d); }

static inline unsigned long dentry2offset(const struct dentry *dentry)
{
	return (unsigned long)dentry->d_fsdata;
}

static inline void offset_set(struct dentry *dentry, unsigned long offset)
{
	dentry->d_fsdata = (void *)offset;
}

static struct offset_ctx *dir_offset_ctx(struct inode *dir) { return dir->i_op->get_offset_ctx(dir); }

extern "C" {

void simple_offset_init(struct offset_ctx *octx)
{
	mt_init_flags(&octx->mt, MT_FLAGS_ALLOC_RANGE);
	octx->next_offset = DIR_OFFSET_MIN;
}

int simple_offset_add(struct offset_ctx *octx, struct dentry *dentry)
{
	unsigned long offset;
	int ret;

	if (dentry2offset(dentry) != 0)
		return -EBUSY;
	ret = mtree_alloc_cyclic(&octx->mt, &offset, dentry, DIR_OFFSET_MIN, DIR_OFFSET_MAX, &octx->next_offset,
				 GFP_KERNEL);
	/* The tree calls a full range busy; to the caller it is no space. */
	if (ret == -EBUSY)
		return -ENOSPC;
	if (ret < 0)
		return ret;
	offset_set(dentry, offset);
	return 0;
}

void simple_offset_remove(struct offset_ctx *octx, struct dentry *dentry)
{
	unsigned long offset = dentry2offset(dentry);

	if (offset == 0)
		return;
	mtree_erase(&octx->mt, offset);
	offset_set(dentry, 0);
}

/* The moved entry takes over the position of the name it lands on. */
void simple_offset_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry)
{
	struct offset_ctx *old_ctx = dir_offset_ctx(old_dir);
	struct offset_ctx *new_ctx = dir_offset_ctx(new_dir);
	unsigned long new_offset = dentry2offset(new_dentry);

	if (WARN_ON(new_offset == 0))
		return;
	simple_offset_remove(old_ctx, old_dentry);
	offset_set(new_dentry, 0);
	WARN_ON(mtree_store(&new_ctx->mt, new_offset, old_dentry, GFP_KERNEL));
	offset_set(old_dentry, new_offset);
}

int simple_offset_rename_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
				  struct dentry *new_dentry)
{
	struct offset_ctx *old_ctx = dir_offset_ctx(old_dir);
	struct offset_ctx *new_ctx = dir_offset_ctx(new_dir);
	unsigned long old_index = dentry2offset(old_dentry);
	unsigned long new_index = dentry2offset(new_dentry);
	int ret;

	if (WARN_ON(old_index == 0 || new_index == 0))
		return -EINVAL;
	ret = mtree_store(&new_ctx->mt, new_index, old_dentry, GFP_KERNEL);
	if (ret)
		return ret;
	ret = mtree_store(&old_ctx->mt, old_index, new_dentry, GFP_KERNEL);
	if (ret) {
		/* Put the new directory's slot back as it was. */
		mtree_store(&new_ctx->mt, new_index, new_dentry, GFP_KERNEL);
		return ret;
	}
	offset_set(old_dentry, new_index);
	offset_set(new_dentry, old_index);
	simple_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
	return 0;
}

/* The entries are dentries owned by the dentry cache; only the tree goes. */
void simple_offset_destroy(struct offset_ctx *octx) { mtree_destroy(&octx->mt); }

struct dentry *find_positive_dentry(struct dentry *parent, struct dentry *dentry, bool next)
{
	struct dentry *found = nullptr;
	struct hlist_node *p;

	spin_lock(&parent->d_lock);
	if (!dentry)
		p = parent->d_children.first;
	else if (next)
		p = dentry->d_sib.next;
	else
		p = &dentry->d_sib;
	for (; p; p = p->next) {
		struct dentry *d = hlist_entry(p, struct dentry, d_sib);

		if (!offset_positive(d))
			continue;
		spin_lock_nested(&d->d_lock, 1);
		if (offset_positive(d))
			found = dget_dlock(d);
		spin_unlock(&d->d_lock);
		if (found)
			break;
	}
	spin_unlock(&parent->d_lock);
	return found;
}

struct dentry *offset_dir_lookup(struct dentry *parent, loff_t offset)
{
	struct offset_ctx *octx = dir_offset_ctx(d_inode(parent));
	struct dentry *child, *found;
	MA_STATE(mas, &octx->mt, (unsigned long)offset, (unsigned long)offset);

	if (offset == DIR_OFFSET_FIRST)
		return find_positive_dentry(parent, nullptr, false);
	rcu_read_lock();
	/* The entry at the position, or the next older one if it has gone. */
	child = (struct dentry *)mas_find_rev(&mas, DIR_OFFSET_MIN);
	found = find_positive_dentry(parent, child, false);
	rcu_read_unlock();
	return found;
}

int offset_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dir = file->f_path.dentry;
	struct dentry *dentry;

	if (!dir_emit_dots(file, ctx))
		return 0;
	if (ctx->pos == DIR_OFFSET_EOD)
		return 0;
	dentry = offset_dir_lookup(dir, ctx->pos);
	while (dentry) {
		struct inode *inode = d_inode(dentry);
		struct dentry *next;

		ctx->pos = (loff_t)dentry2offset(dentry);
		/* A full buffer leaves the position on this entry, so the
		 * next call starts with it. */
		if (!dir_emit(ctx, (const char *)dentry->d_name.name, (int)dentry->d_name.len, inode->i_ino,
			      fs_umode_to_dtype(inode->i_mode))) {
			dput(dentry);
			return 0;
		}
		next = find_positive_dentry(dir, dentry, true);
		dput(dentry);
		dentry = next;
	}
	ctx->pos = DIR_OFFSET_EOD;
	return 0;
}

loff_t offset_dir_llseek(struct file *file, loff_t offset, int whence)
{
	switch (whence) {
	case SEEK_CUR:
		offset += file->f_pos;
		[[fallthrough]];
	case SEEK_SET:
		if (offset >= 0)
			break;
		[[fallthrough]];
	default:
		return -EINVAL;
	}
	/* No cursor to move: the next read looks the position up. */
	return vfs_setpos(file, offset, LLONG_MAX);
}

const struct file_operations simple_offset_dir_operations = {
	.llseek = offset_dir_llseek,
	.read = generic_read_dir,
	.iterate_shared = offset_readdir,
	.fsync = noop_fsync,
};

} // extern "C"
