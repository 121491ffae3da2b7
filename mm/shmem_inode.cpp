// tmpfs: inodes, directories, links, symlinks, attributes, extended
// attributes and file handles.
//
// The tree exists only as dentries and inodes: every name is a dentry
// pinned by the extra reference its creation took, dropped again by
// unlink. Each directory keeps an offset context so that its entries
// hold their readdir positions. The VFS holds the directory locks for
// every name operation; tmpfs adds stat_lock for inode space and a
// private lock that keeps two exporters from hashing one inode twice.
#include <korvu/dcache.h>
#include <korvu/delayed_call.h>
#include <korvu/err.h>
#include <korvu/exportfs.h>
#include <korvu/fileattr.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/mm.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/namei.h>
#include <korvu/pagemap.h>
#include <korvu/posix_acl.h>
#include <korvu/random.h>
#include <korvu/security.h>
#include <korvu/shmem_fs.h>
#include <korvu/slab.h>
#include <korvu/stat.h>
#include <korvu/string.h>

#include "filemap_internal.h"

/* Every directory starts at twice the nominal entry size. */
static constexpr loff_t shmem_dir_start_size = 2 * BOGO_DIRENT_SIZE;
/* Mapping flags of large folios: page-middle-directory size at most. */
static constexpr unsigned int shmem_max_folio_order = 9;

// The second argument forces the bump, so the version moves whether or not anybody has queried it
// since the last change.
static void shmem_inc_iversion(struct inode *inode) { inode_maybe_inc_iversion(inode, true); }

/* Applies the attribute flags to the inode's own flags (no-dump has none). */
static void shmem_set_inode_flags(struct inode *inode, unsigned int fsflags)
{
	// Starting from zero makes this a full replacement. With only SHMEM_APPEND_FL set, S_APPEND
	// goes on and a leftover S_NOATIME or S_IMMUTABLE comes off, because the mask in the final
	// call covers all three bits and leaves the other inode flags alone.
	unsigned int i_flags = 0;

	if (fsflags & SHMEM_NOATIME_FL)
		i_flags |= S_NOATIME;
	if (fsflags & SHMEM_APPEND_FL)
		i_flags |= S_APPEND;
	if (fsflags & SHMEM_IMMUTABLE_FL)
		i_flags |= S_IMMUTABLE;
	inode_set_flags(inode, i_flags, S_NOATIME | S_APPEND | S_IMMUTABLE);
}

/* Takes bytes of inode space on a limited mount; false when short. */
static bool shmem_take_ispace(struct shmem_sb_info *sbinfo, size_t ispace)
{
	bool ok = true;

	// Test and subtraction share one hold of stat_lock, so two takers cannot both pass on the same
	// remaining bytes. A request equal to free_ispace succeeds and leaves zero.
	raw_spin_lock(&sbinfo->stat_lock);
	if (sbinfo->free_ispace < ispace)
		ok = false;
	else
		sbinfo->free_ispace -= ispace;
	raw_spin_unlock(&sbinfo->stat_lock);
	return ok;
}

// Counterpart of shmem_take_ispace. The caller must pass exactly what was charged, since nothing
// here checks for an excess.
static void shmem_give_ispace(struct shmem_sb_info *sbinfo, size_t ispace)
{
	raw_spin_lock(&sbinfo->stat_lock);
	sbinfo->free_ispace += ispace;
	raw_spin_unlock(&sbinfo->stat_lock);
}

extern "C" struct offset_ctx *shmem_get_offset_ctx(struct inode *inode) { return &SHMEM_I(inode)->dir_offsets; }

// Builds an inode of any type for the creating operations below. The caller gets one reference or
// an ERR_PTR, never null, and must drop that reference with iput if a later step fails. Symlinks
// come back without inode operations, because shmem_symlink picks those by target length.
extern "C" struct inode *__shmem_get_inode(struct mnt_idmap *idmap, struct super_block *sb, struct inode *dir,
					   umode_t mode, dev_t dev, unsigned long flags)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	struct shmem_inode_info *info;
	struct inode *inode;
	ino_t ino;
	int err;

	// The slot is reserved before the inode is allocated, so a full mount fails early. If the
	// allocation then fails, the reservation has to be handed back explicitly, as there is no
	// inode yet to carry it.
	err = shmem_reserve_inode(sb, &ino);
	if (err)
		return (struct inode *)ERR_PTR(err);

	inode = new_inode(sb);
	if (!inode) {
		shmem_free_inode(sb, 0);
		return (struct inode *)ERR_PTR(-ENOSPC);
	}
	inode->i_ino = ino;
	inode_init_owner(idmap, inode, dir, mode);
	inode->i_blocks = 0;
	simple_inode_init_ts(inode);
	// File handles store this random generation beside the inode number, so a handle to an old
	// inode does not match a new one that reuses its number.
	inode->i_generation = get_random_u32();

	info = SHMEM_I(inode);
	// Clears the private fields that lie in front of the embedded VFS inode and stops where it
	// starts, so what new_inode set up survives. A field placed after the embedded inode would not
	// be cleared. The locks, lists and xattr store must be initialised after this line.
	memset(info, 0, (char *)inode - (char *)info);
	spin_lock_init(&info->lock);
	atomic_set(&info->stop_eviction, 0);
	// SEAL_SEAL forbids adding further seals, so sealing is off unless something later replaces
	// this value.
	info->seals = SHMEM_F_SEAL_SEAL;
	info->flags = flags & VM_NORESERVE;
	info->i_crtime = inode_get_mtime(inode);
	// A new inode takes only the inheritable flags of its directory. With no directory it starts
	// with none, and the VFS flags need no update.
	info->fsflags = dir ? (SHMEM_I(dir)->fsflags & SHMEM_FL_INHERITED) : 0;
	if (info->fsflags)
		shmem_set_inode_flags(inode, info->fsflags);
	INIT_LIST_HEAD(&info->shrinklist);
	INIT_LIST_HEAD(&info->swaplist);
	simple_xattrs_init(&info->xattrs);
	inode->i_acl = nullptr;
	inode->i_default_acl = nullptr;

	if (sbinfo->noswap)
		mapping_set_unevictable(inode->i_mapping);
	// The ceiling is the smaller of order 9 and what the page cache supports. Order 9 means 512
	// base pages, which is 2 MiB with 4 KiB pages.
	mapping_set_folio_order_range(inode->i_mapping, 0,
				      shmem_max_folio_order < MAX_PAGECACHE_ORDER ? shmem_max_folio_order
										  : MAX_PAGECACHE_ORDER);

	switch (mode & S_IFMT) {
	case S_IFREG: {
		struct mempolicy *mpol;

		inode->i_mapping->a_ops = &shmem_aops;
		inode->i_op = &shmem_inode_operations;
		inode->i_fop = &shmem_file_operations;
		// The policy pointer is read and its reference taken under one hold of stat_lock, so
		// another holder of the lock cannot swap and release the policy between the two steps.
		raw_spin_lock(&sbinfo->stat_lock);
		mpol = sbinfo->mpol;
		mpol_get(mpol);
		raw_spin_unlock(&sbinfo->stat_lock);
		mpol_shared_policy_init(&info->policy, mpol);
		break;
	}
	case S_IFDIR:
		// A directory starts with two links, the name in its parent and its own ".". new_inode
		// supplies the first and this adds the second; shmem_rmdir drops both.
		inc_nlink(inode);
		inode->i_size = shmem_dir_start_size;
		inode->i_op = &shmem_dir_inode_operations;
		inode->i_fop = &simple_offset_dir_operations;
		// The offset context must be ready before any entry is created inside, since each new name
		// is added to it.
		simple_offset_init(shmem_get_offset_ctx(inode));
		break;
	case S_IFLNK:
		// Symlinks take no mount policy; the shared policy is still initialised so that the field
		// is valid.
		mpol_shared_policy_init(&info->policy, nullptr);
		break;
	default:
		inode->i_op = &shmem_special_inode_operations;
		init_special_inode(inode, mode, dev);
		break;
	}
	return inode;
}

/* Stamps the directory after a name was added or removed. */
static void shmem_dir_changed(struct inode *dir, loff_t size_delta)
{
	dir->i_size += size_delta;
	inode_set_mtime_to_ts(dir, inode_set_ctime_current(dir));
	shmem_inc_iversion(dir);
}

extern "C" {

// Common path for files, directories and device nodes. Everything that can fail runs before the
// directory's size or times change, so the error path has only the inode to drop.
int shmem_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode;
	int error;

	inode = __shmem_get_inode(idmap, dir->i_sb, dir, mode, dev, VM_NORESERVE);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	/* Security modules label the new file and keep their attributes. */
	error = security_inode_init_security(inode, dir, &dentry->d_name, shmem_initxattrs, nullptr);
	/* tmpfs has ACLs, so the umask is its duty, not the path walk's. */
	if (!error)
		error = simple_acl_create(dir, inode);
	// The readdir offset comes last among the fallible steps, which is why no failure here needs a
	// simple_offset_remove.
	if (!error)
		error = simple_offset_add(shmem_get_offset_ctx(dir), dentry);
	if (error) {
		iput(inode);
		return error;
	}
	shmem_dir_changed(dir, BOGO_DIRENT_SIZE);
	// The dentry takes over the inode reference from __shmem_get_inode, so there is no iput on
	// success.
	d_instantiate(dentry, inode);
	dget(dentry); /* the name stays until unlink */
	return 0;
}

int shmem_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	return shmem_mknod(idmap, dir, dentry, mode | S_IFREG, 0);
}

int shmem_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int error = shmem_mknod(idmap, dir, dentry, mode | S_IFDIR, 0);

	if (error)
		return error;
	// Done only after shmem_mknod succeeds, so a failed mkdir leaves the parent's link count
	// untouched.
	inc_nlink(dir); /* the new directory's ".." */
	return 0;
}

/* An unnamed file for an open with the temporary-file flag: link count
 * 0 until it is linked in. */
int shmem_tmpfile(struct mnt_idmap *idmap, struct inode *dir, struct file *file, umode_t mode)
{
	struct inode *inode = __shmem_get_inode(idmap, dir->i_sb, dir, mode, 0, VM_NORESERVE);
	int error;

	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	// There is no name yet, hence the null in place of the dentry's name. No directory offset is
	// added either; shmem_link does that if the file is later given a name.
	error = security_inode_init_security(inode, dir, nullptr, shmem_initxattrs, nullptr);
	if (!error)
		error = simple_acl_create(dir, inode);
	if (error) {
		iput(inode);
		return error;
	}
	// Ties the inode to the open file's dentry and takes its link count from 1 to 0, the value
	// shmem_link tests to recognise a first link.
	d_tmpfile(file, inode);
	return finish_open(file, file->f_path.dentry, nullptr);
}

int shmem_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(old_dentry);
	int ret;

	/* An extra link costs an inode's worth of space; linking a
	 * temporary file in for the first time uses the space its creation
	 * already took. */
	if (inode->i_nlink) {
		ret = shmem_reserve_inode(inode->i_sb, nullptr);
		if (ret)
			return ret;
	}
	ret = simple_offset_add(shmem_get_offset_ctx(dir), dentry);
	if (ret) {
		// The link count has not changed since the test above, so it still tells whether a
		// reservation was made that must be undone.
		if (inode->i_nlink)
			shmem_free_inode(inode->i_sb, 0);
		return ret;
	}
	dir->i_size += BOGO_DIRENT_SIZE;
	// One timestamp serves the inode's ctime and the directory's ctime and mtime, so the three
	// agree.
	inode_set_mtime_to_ts(dir, inode_set_ctime_to_ts(dir, inode_set_ctime_current(inode)));
	shmem_inc_iversion(dir);
	inc_nlink(inode);
	// The new dentry needs its own inode reference, since the one from creation belongs to the
	// first name.
	ihold(inode);
	dget(dentry);
	d_instantiate(dentry, inode);
	return 0;
}

int shmem_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);

	// Returns the charge shmem_link took for an extra name. With two names, the first unlink sees
	// a count of 2 and gives one back; the second sees 1 and does not, as that charge belongs to
	// the inode itself. The test must precede drop_nlink. Directories are excluded because their
	// count also includes "." and subdirectories.
	if (inode->i_nlink > 1 && !S_ISDIR(inode->i_mode))
		shmem_free_inode(inode->i_sb, 0);
	simple_offset_remove(shmem_get_offset_ctx(dir), dentry);
	dir->i_size -= BOGO_DIRENT_SIZE;
	inode_set_mtime_to_ts(dir, inode_set_ctime_to_ts(dir, inode_set_ctime_current(inode)));
	shmem_inc_iversion(dir);
	drop_nlink(inode);
	dput(dentry); /* the pin taken at creation */
	return 0;
}

int shmem_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	// An empty directory has a count of 2. One goes here for its ".", the other in shmem_unlink
	// for its name. The parent loses the link held by the child's "..".
	drop_nlink(d_inode(dentry));
	drop_nlink(dir);
	return shmem_unlink(dir, dentry);
}

} // extern "C"

/* Leaves a character device 0/0 under the old name, hashed at once while
 * the old entry is still in place. */
static int shmem_whiteout(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry)
{
	struct dentry *whiteout;
	int error;

	// A second dentry with the same parent and name as the old one. d_alloc does not hash it, so
	// lookups cannot find it until d_rehash below.
	whiteout = d_alloc(old_dentry->d_parent, &old_dentry->d_name);
	if (!whiteout)
		return -ENOMEM;
	error = shmem_mknod(idmap, old_dir, whiteout, S_IFCHR | 0, 0);
	// Drops the reference from d_alloc. On success the one taken by shmem_mknod keeps the dentry
	// alive for d_rehash; on failure this was the last one.
	dput(whiteout);
	if (error)
		return error;
	d_rehash(whiteout);
	return 0;
}

// Moves a name between directories or within one. An exchange is delegated entirely. Otherwise the
// steps that can fail run first, then the target is removed, link counts and sizes are settled and
// times are stamped. The dentry move itself is left to the VFS.
extern "C" int shmem_rename2(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry,
			     struct inode *new_dir, struct dentry *new_dentry, unsigned int flags)
{
	struct inode *inode = d_inode(old_dentry);
	int they_are_dirs = S_ISDIR(inode->i_mode);
	bool had_offset = false;
	int error;

	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
		return -EINVAL;
	if (flags & RENAME_EXCHANGE)
		return simple_offset_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
	// Also passes for a missing target or a plain file, as neither has children. Only a populated
	// directory is refused.
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;

	// Claims a readdir position for the new name before anything is altered, so running out of
	// positions or memory fails the rename cleanly.
	error = simple_offset_add(shmem_get_offset_ctx(new_dir), new_dentry);
	if (error == -EBUSY)
		had_offset = true; /* the target exists and keeps its place */
	else if (error)
		return error;

	if (flags & RENAME_WHITEOUT) {
		error = shmem_whiteout(idmap, old_dir, old_dentry);
		if (error) {
			// Undo only a position claimed by this call. One the target already had must stay,
			// because the target is still in place.
			if (!had_offset)
				simple_offset_remove(shmem_get_offset_ctx(new_dir), new_dentry);
			return error;
		}
	}

	// No error is returned from here on; both directories are now being changed.
	simple_offset_rename(old_dir, old_dentry, new_dir, new_dentry);
	if (d_really_is_positive(new_dentry)) {
		(void)shmem_unlink(new_dir, new_dentry);
		// The replaced directory was empty with a count of 2: shmem_unlink took one and this takes
		// the other. new_dir keeps its count, as it loses one ".." and gains another, while
		// old_dir is down by one.
		if (they_are_dirs) {
			drop_nlink(d_inode(new_dentry));
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		// With no target, the moved directory's ".." simply changes owner. Within a single
		// directory the two calls cancel out.
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}

	// Each side moves by one entry. If a target was replaced, shmem_unlink already took one entry
	// off new_dir, so its size ends unchanged; likewise a whiteout added one to old_dir.
	old_dir->i_size -= BOGO_DIRENT_SIZE;
	new_dir->i_size += BOGO_DIRENT_SIZE;
	simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
	shmem_inc_iversion(old_dir);
	shmem_inc_iversion(new_dir);
	return 0;
}

/* Symlinks: a target that fits SHORT_SYMLINK_LEN with its NUL hangs off
 * the inode; a longer one lives in page 0 of the file. */
extern "C" int shmem_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
			     const char *symname)
{
	// Counts the terminating NUL. For the target "abc" len is 4 and i_size becomes 3, so the
	// reported length leaves the NUL out.
	size_t len = strlen(symname) + 1;
	struct inode *inode;
	struct folio *folio;
	int error;

	if (len > PAGE_SIZE)
		return -ENAMETOOLONG;

	inode = __shmem_get_inode(idmap, dir->i_sb, dir, S_IFLNK | 0777, 0, VM_NORESERVE);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	error = security_inode_init_security(inode, dir, &dentry->d_name, shmem_initxattrs, nullptr);
	if (error) {
		iput(inode);
		return error;
	}
	error = simple_offset_add(shmem_get_offset_ctx(dir), dentry);
	if (error)
		goto out_iput;

	inode->i_size = (loff_t)(len - 1);
	if (len <= SHORT_SYMLINK_LEN) {
		// The inode gets its own copy, since symname belongs to the caller.
		inode->i_link = (char *)kmemdup(symname, len, GFP_KERNEL);
		if (!inode->i_link) {
			error = -ENOMEM;
			goto out_remove_offset;
		}
		inode->i_op = &shmem_short_symlink_operations;
	} else {
		// Page 0 must come from directly mapped memory, because both the memcpy below and
		// shmem_get_link use folio_address without mapping the page. It has to be set before the
		// folio is allocated.
		inode_nohighmem(inode);
		inode->i_mapping->a_ops = &shmem_aops;
		// Hands back page 0 locked and referenced. Both are released once the text is in and the
		// folio is dirty; an undirtied page could be reclaimed and the target lost.
		error = shmem_get_folio(inode, 0, (loff_t)len, &folio, SGP_WRITE);
		if (error)
			goto out_remove_offset;
		inode->i_op = &shmem_symlink_inode_operations;
		memcpy(folio_address(folio), symname, len);
		/* The body is written before the flag that publishes it. */
		smp_wmb();
		SetPageUptodate(&folio->page);
		folio_mark_dirty(folio);
		folio_unlock(folio);
		folio_put(folio);
	}
	shmem_dir_changed(dir, BOGO_DIRENT_SIZE);
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;

// Unwinds in reverse order: the directory position first, then falling through to the inode.
out_remove_offset:
	simple_offset_remove(shmem_get_offset_ctx(dir), dentry);
out_iput:
	iput(inode);
	return error;
}

// Runs when the path walk has finished with the string, releasing the folio reference that kept it
// in memory.
extern "C" void shmem_put_link(void *arg)
{
	struct folio *folio = (struct folio *)arg;

	folio_mark_accessed(folio);
	folio_put(folio);
}

// Returns a pointer straight into page 0, valid until shmem_put_link runs through done. A null
// dentry marks the lock-free walk; -ECHILD then makes the VFS retry with references held, when the
// branch that may sleep is taken.
extern "C" const char *shmem_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	struct folio *folio = nullptr;
	int error;

	if (!dentry) {
		/* A lock-free walk may only use a cached, ready page. */
		folio = filemap_get_folio(inode->i_mapping, 0);
		if (IS_ERR(folio))
			return (const char *)ERR_PTR(-ECHILD);
		if (PageHWPoison(folio_page(folio, 0)) || !folio_test_uptodate(folio)) {
			folio_put(folio);
			return (const char *)ERR_PTR(-ECHILD);
		}
	} else {
		error = shmem_get_folio(inode, 0, 0, &folio, SGP_READ);
		if (error)
			return (const char *)ERR_PTR(error);
		// SGP_READ can succeed without a folio when nothing is stored at that index, so success
		// alone does not guarantee a page.
		if (!folio)
			return (const char *)ERR_PTR(-ECHILD);
		if (PageHWPoison(folio_page(folio, 0))) {
			folio_unlock(folio);
			folio_put(folio);
			return (const char *)ERR_PTR(-ECHILD);
		}
		// Only the lock is dropped. The reference stays with the delayed call, which keeps the
		// string readable.
		folio_unlock(folio);
	}
	set_delayed_call(done, shmem_put_link, folio);
	return (const char *)folio_address(folio);
}

extern "C" int shmem_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
			     unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);
	struct shmem_inode_info *info = SHMEM_I(inode);

	// Cached pages should equal allocated minus swapped. With 10 allocated and 3 swapped, 7 are
	// expected; if the mapping holds 5, the counts are brought up to date before the block count
	// is reported.
	if (info->alloced - info->swapped != inode->i_mapping->nrpages)
		shmem_recalc_inode(inode, 0, 0);

	if (info->fsflags & SHMEM_APPEND_FL)
		stat->attributes |= STATX_ATTR_APPEND;
	if (info->fsflags & SHMEM_IMMUTABLE_FL)
		stat->attributes |= STATX_ATTR_IMMUTABLE;
	if (info->fsflags & SHMEM_NODUMP_FL)
		stat->attributes |= STATX_ATTR_NODUMP;
	// The mask tells user space which attributes are supported, so a clear bit reads as "off" and
	// not as "unknown".
	stat->attributes_mask |= STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE | STATX_ATTR_NODUMP;
	generic_fillattr(idmap, request_mask, inode, stat);

	// Must follow generic_fillattr, which sets blksize itself and would overwrite this hint.
	if (shmem_allowable_huge_orders(inode, nullptr, 0, 0, false))
		stat->blksize = PMD_SIZE;
	if (request_mask & STATX_BTIME) {
		stat->result_mask |= STATX_BTIME;
		stat->btime = info->i_crtime;
	}
	return 0;
}

/* Attribute flags: immutable, append-only, no-dump and no-atime. */

extern "C" int shmem_fileattr_get(struct dentry *dentry, struct fileattr *fa)
{
	fileattr_fill_flags(fa, SHMEM_I(d_inode(dentry))->fsflags & SHMEM_FL_USER_VISIBLE);
	return 0;
}

extern "C" int shmem_fileattr_set(struct mnt_idmap *idmap, struct dentry *dentry, struct fileattr *fa)
{
	struct inode *inode = d_inode(dentry);
	struct shmem_inode_info *info = SHMEM_I(inode);

	/* The extended form may carry only what the plain word can say. */
	if (fa->fsx_valid && ((fa->fsx_xflags & ~FS_XFLAG_COMMON) || fa->fsx_extsize || fa->fsx_projid ||
			      fa->fsx_cowextsize))
		return -EOPNOTSUPP;
	if (fa->flags & ~SHMEM_FL_USER_MODIFIABLE)
		return -EOPNOTSUPP;
	// Bits outside the modifiable set are carried over, and those inside are replaced as a group,
	// so a flag missing from fa->flags is cleared. The checks above guarantee that fa->flags
	// brings in no other bits.
	info->fsflags = (info->fsflags & ~SHMEM_FL_USER_MODIFIABLE) | fa->flags;
	shmem_set_inode_flags(inode, info->fsflags);
	inode_set_ctime_current(inode);
	shmem_inc_iversion(inode);
	return 0;
}

/* Extended attributes. */

extern "C" int shmem_initxattrs(struct inode *inode, const struct xattr *xattr_array, void *fs_info)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	const struct xattr *xattr;
	size_t ispace = 0;

	if (sbinfo->max_inodes) {
		// The names arrive without their "security." prefix, so its length is added to the value
		// length to charge for the full stored name. The whole array is charged at once, before
		// anything is allocated.
		for (xattr = xattr_array; xattr->name; xattr++)
			ispace += simple_xattr_space(xattr->name, xattr->value_len + XATTR_SECURITY_PREFIX_LEN);
		if (ispace && !shmem_take_ispace(sbinfo, ispace))
			return -ENOSPC;
	}

	for (xattr = xattr_array; xattr->name; xattr++) {
		struct simple_xattr *new_xattr = simple_xattr_alloc(xattr->value, xattr->value_len);
		size_t len;

		if (!new_xattr)
			break;
		// Includes the NUL, so the second memcpy also terminates the joined name.
		len = strlen(xattr->name) + 1;
		new_xattr->name = (char *)kmalloc(XATTR_SECURITY_PREFIX_LEN + len, GFP_KERNEL_ACCOUNT);
		if (!new_xattr->name) {
			simple_xattr_free(new_xattr);
			break;
		}
		memcpy(new_xattr->name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN);
		memcpy(new_xattr->name + XATTR_SECURITY_PREFIX_LEN, xattr->name, len);
		simple_xattr_add(&info->xattrs, new_xattr);
	}

	// The loop reaches the null name only if every entry was stored. A name still present here
	// means an allocation failed and the loop broke off.
	if (xattr->name) {
		if (ispace)
			shmem_give_ispace(sbinfo, ispace);
		simple_xattrs_free(&info->xattrs, nullptr);
		return -ENOMEM;
	}
	return 0;
}

extern "C" int shmem_xattr_handler_get(const struct xattr_handler *handler, struct dentry *unused,
				       struct inode *inode, const char *name, void *buffer, size_t size)
{
	// The VFS passes the part after the handler's prefix; this recovers the full name, which is
	// the key used in the store.
	name = xattr_full_name(handler, name);
	return simple_xattr_get(&SHMEM_I(inode)->xattrs, name, buffer, size);
}

extern "C" int shmem_xattr_handler_set(const struct xattr_handler *handler, struct mnt_idmap *idmap,
				       struct dentry *unused, struct inode *inode, const char *name,
				       const void *value, size_t size, int flags)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	struct simple_xattr *old_xattr;
	size_t ispace = 0;

	name = xattr_full_name(handler, name);
	// The new value is charged in full before the store is touched. Replacing a 100-byte charge
	// with a 140-byte one needs 140 free, then returns 100, for a net cost of 40. A null value
	// means removal and costs nothing up front.
	if (value && sbinfo->max_inodes) {
		ispace = simple_xattr_space(name, size);
		if (!shmem_take_ispace(sbinfo, ispace))
			return -ENOSPC;
	}

	old_xattr = simple_xattr_set(&info->xattrs, name, value, size, flags);
	if (!IS_ERR(old_xattr)) {
		/* Success: what goes back is the displaced value's space. */
		ispace = 0;
		if (old_xattr && sbinfo->max_inodes)
			ispace = simple_xattr_space(old_xattr->name, old_xattr->size);
		simple_xattr_free(old_xattr);
		old_xattr = nullptr;
		inode_set_ctime_current(inode);
		shmem_inc_iversion(inode);
	}
	// Covers both outcomes: after a failure ispace is still the whole new charge, after success it
	// is the old value's. On success old_xattr is null, so PTR_ERR below yields 0.
	if (ispace)
		shmem_give_ispace(sbinfo, ispace);
	return (int)PTR_ERR(old_xattr);
}

extern "C" {

// The three handlers differ only in prefix. They share one store per inode, where the full names
// keep the namespaces apart.
const struct xattr_handler shmem_security_xattr_handler = {
	.prefix = XATTR_SECURITY_PREFIX,
	.get = shmem_xattr_handler_get,
	.set = shmem_xattr_handler_set,
};

const struct xattr_handler shmem_trusted_xattr_handler = {
	.prefix = XATTR_TRUSTED_PREFIX,
	.get = shmem_xattr_handler_get,
	.set = shmem_xattr_handler_set,
};

const struct xattr_handler shmem_user_xattr_handler = {
	.prefix = XATTR_USER_PREFIX,
	.get = shmem_xattr_handler_get,
	.set = shmem_xattr_handler_set,
};

ssize_t shmem_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
	struct inode *inode = d_inode(dentry);

	return simple_xattr_list(inode, &SHMEM_I(inode)->xattrs, buffer, size);
}

} // extern "C"

/* File handles: generation, then the inode number's low and high words.
 * Inodes are hashed only once exported, under a hash of number and
 * generation. */

static DEFINE_SPINLOCK(shmem_export_lock);

static constexpr int shmem_fh_words = 3;

// Compares both number and generation, since different inodes can share a hash value. The
// arithmetic is done in 64 bits, as shifting a 32-bit word by 32 would be undefined.
extern "C" int shmem_match(struct inode *ino, void *vfh)
{
	u32 *fh = (u32 *)vfh;
	u64 inum = fh[2];

	inum = (inum << 32) | fh[1];
	return ino->i_ino == inum && fh[0] == ino->i_generation;
}

extern "C" int shmem_encode_fh(struct inode *inode, u32 *fh, int *len, struct inode *parent)
{
	if (*len < shmem_fh_words) {
		*len = shmem_fh_words;
		// A buffer that is too small is not filled; the caller learns the needed length through
		// len and can try again.
		return FILEID_INVALID;
	}
	if (inode_unhashed(inode)) {
		/* Two exporters must not hash the inode twice. */
		Guard<spinlock_t> guard(&shmem_export_lock);

		// Tested again under the lock, because another exporter may have hashed the inode since
		// the first test. The hash is the sum that shmem_fh_to_dentry looks up, so the two must
		// stay in step.
		if (inode_unhashed(inode))
			__insert_inode_hash(inode, inode->i_ino + inode->i_generation);
	}
	// Inode number 0x100000002 with generation 7 is stored as 7, 2, 1. Decoding gives (1 << 32) |
	// 2 again, and the lookup hash is that number plus 7.
	fh[0] = inode->i_generation;
	fh[1] = (u32)inode->i_ino;
	fh[2] = (u32)((u64)inode->i_ino >> 32);
	*len = shmem_fh_words;
	return FILEID_INO32_GEN;
}

extern "C" struct dentry *shmem_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
	struct dentry *dentry = nullptr;
	struct inode *inode;
	u64 inum;

	if (fh_len < shmem_fh_words)
		return nullptr;
	inum = fid->raw[2];
	inum = (inum << 32) | fid->raw[1];
	// Finds only hashed inodes, meaning ones exported since they were created. A miss returns
	// null.
	inode = ilookup5(sb, (unsigned long)(inum + fid->raw[0]), shmem_match, fid->raw);
	if (inode) {
		/* A file unlinked while open keeps only an unhashed alias: the
		 * handle still names it while it lives. */
		dentry = d_find_alias(inode);
		if (!dentry)
			dentry = d_find_any_alias(inode);
		// Drops the lookup's reference; a dentry that was found holds the inode by itself.
		iput(inode);
	}
	return dentry;
}

/* Parents cannot be found from a handle. */
extern "C" struct dentry *shmem_get_parent(struct dentry *child) { return (struct dentry *)ERR_PTR(-ESTALE); }

extern "C" const struct export_operations shmem_export_ops = {
	.encode_fh = shmem_encode_fh,
	.fh_to_dentry = shmem_fh_to_dentry,
	.get_parent = shmem_get_parent,
};

/* Operation tables. */

extern "C" {

const struct inode_operations shmem_inode_operations = {
	.setattr = shmem_setattr,
	.getattr = shmem_getattr,
	.listxattr = shmem_listxattr,
	.set_acl = simple_set_acl,
	.fileattr_set = shmem_fileattr_set,
	.fileattr_get = shmem_fileattr_get,
};

// Creation, linking and renaming exist only for directories. get_offset_ctx lets the generic
// offset code reach the same context that the name operations here update.
const struct inode_operations shmem_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = shmem_create,
	.link = shmem_link,
	.unlink = shmem_unlink,
	.symlink = shmem_symlink,
	.mkdir = shmem_mkdir,
	.rmdir = shmem_rmdir,
	.mknod = shmem_mknod,
	.rename = shmem_rename2,
	.setattr = shmem_setattr,
	.getattr = shmem_getattr,
	.listxattr = shmem_listxattr,
	.tmpfile = shmem_tmpfile,
	.set_acl = simple_set_acl,
	.fileattr_set = shmem_fileattr_set,
	.fileattr_get = shmem_fileattr_get,
	.get_offset_ctx = shmem_get_offset_ctx,
};

// Device nodes, pipes and sockets: attributes and ACLs work, but there are no fileattr calls.
const struct inode_operations shmem_special_inode_operations = {
	.setattr = shmem_setattr,
	.getattr = shmem_getattr,
	.listxattr = shmem_listxattr,
	.set_acl = simple_set_acl,
};

// The target hangs off i_link, so the generic getter suffices and there is no folio to release.
const struct inode_operations shmem_short_symlink_operations = {
	.get_link = simple_get_link,
	.setattr = shmem_setattr,
	.getattr = shmem_getattr,
	.listxattr = shmem_listxattr,
};

// Differs from the short table only in get_link, which has to fetch and hold page 0.
const struct inode_operations shmem_symlink_inode_operations = {
	.get_link = shmem_get_link,
	.setattr = shmem_setattr,
	.getattr = shmem_getattr,
	.listxattr = shmem_listxattr,
};

} // extern "C"
