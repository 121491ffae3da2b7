// Landlock's file-system rights: rules tied to inodes, the walk from an
// object up to the real root that gathers each layer's grants, link and
// rename checks that never let a file gain rights by moving, the rights an
// open file keeps for truncation and device commands, and mount changes
// refused to restricted tasks.
#include <korvu/bug.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/hvk_hooks.h>
#include <korvu/kernel.h>
#include <korvu/list.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/path.h>
#include <korvu/pid.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/wait_bit.h>

#include "landlock.h"

#define RENAME_EXCHANGE_FLAG 2
#define RENAME_WHITEOUT_FLAG 4

static const struct access_masks any_fs = {.fs = LANDLOCK_MASK_ACCESS_FS, .net = 0, .scope = 0};
static const struct access_masks signal_scope = {.fs = 0, .net = 0, .scope = LANDLOCK_SCOPE_SIGNAL};

extern "C" const struct landlock_ruleset *get_current_fs_domain(void)
{
	return landlock_cred_domain(current_cred(), any_fs);
}

/* Objects and inodes */

/* Detaches the object from its inode once the last rule naming it goes. */
static void release_inode(struct landlock_object *const object)
{
	struct inode *const inode = static_cast<struct inode *>(object->underobj);

	if (!inode) {
		spin_unlock(&object->lock);
		return;
	}
	object->underobj = nullptr;
	struct landlock_superblock_security *sb_sec = landlock_superblock(inode->i_sb);
	/* An unmount waits until this reference is dropped. */
	atomic_long_inc(&sb_sec->inode_refs);
	spin_unlock(&object->lock);
	rcu_assign_pointer(landlock_inode(inode)->object, nullptr);
	iput(inode);
	if (atomic_long_dec_and_test(&sb_sec->inode_refs))
		wake_up_var(&sb_sec->inode_refs);
}

static const struct landlock_object_underops landlock_fs_underops = {.release = release_inode};

static struct landlock_object *get_inode_object(struct inode *const inode)
{
	struct landlock_inode_security *inode_sec = landlock_inode(inode);
	struct landlock_object *object;

	if (WARN_ON_ONCE(!inode_sec))
		return static_cast<struct landlock_object *>(ERR_PTR(-EBADFD));
retry:
	rcu_read_lock();
	object = rcu_dereference(inode_sec->object);
	if (object) {
		if (likely(landlock_get_object(object))) {
			rcu_read_unlock();
			return object;
		}
		/* Its last reference is going: wait for the release. */
		spin_lock(&object->lock);
		spin_unlock(&object->lock);
		rcu_read_unlock();
		cpu_relax();
		goto retry;
	}
	rcu_read_unlock();

	struct landlock_object *new_object = landlock_create_object(&landlock_fs_underops, inode);
	if (IS_ERR(new_object))
		return new_object;
	spin_lock(&inode->i_lock);
	if (unlikely(rcu_access_pointer(inode_sec->object))) {
		spin_unlock(&inode->i_lock);
		kfree(new_object);
		goto retry;
	}
	/* The object keeps its inode, the inode only points to it. */
	ihold(inode);
	rcu_assign_pointer(inode_sec->object, new_object);
	spin_unlock(&inode->i_lock);
	return new_object;
}

extern "C" int landlock_append_fs_rule(struct landlock_ruleset *const ruleset, const struct path *const path,
				       access_mask_t access_rights)
{
	if (!d_is_dir(path->dentry) && (access_rights | ACCESS_FILE) != ACCESS_FILE)
		return -EINVAL;
	if (WARN_ON_ONCE(ruleset->num_layers != 1))
		return -EINVAL;
	/* Rights the ruleset does not handle never restrict. */
	access_rights |= LANDLOCK_MASK_ACCESS_FS & ~landlock_get_fs_access_mask(ruleset, 0);
	struct landlock_id id = {.key = {.object = get_inode_object(d_backing_inode(path->dentry))},
				 .type = LANDLOCK_KEY_INODE};
	if (IS_ERR(id.key.object))
		return PTR_ERR(id.key.object);
	mutex_lock(&ruleset->lock);
	int err = landlock_insert_rule(ruleset, id, access_rights);
	mutex_unlock(&ruleset->lock);
	landlock_put_object(id.key.object);
	return err;
}

/* Path walks */

static const struct landlock_rule *find_rule(const struct landlock_ruleset *const domain,
					     const struct dentry *const dentry)
{
	if (!dentry || d_is_negative(dentry))
		return nullptr;
	struct landlock_inode_security *inode_sec = landlock_inode(d_backing_inode(dentry));
	if (!inode_sec)
		return nullptr;
	rcu_read_lock();
	struct landlock_id id = {.key = {.object = rcu_dereference(inode_sec->object)}, .type = LANDLOCK_KEY_INODE};
	const struct landlock_rule *rule = id.key.object ? landlock_find_rule(domain, id) : nullptr;
	rcu_read_unlock();
	return rule;
}

/* Internal file systems are never checked. */
static bool is_exempt(const struct dentry *dentry)
{
	return (dentry->d_sb->s_flags & SB_NOUSER) ||
	       (d_is_positive(dentry) && IS_PRIVATE(d_backing_inode(dentry)));
}

/* One side of a check: the rights asked of the directory, the layers
 * still denying each right, and the rights the walk looks up. */
struct walk_side {
	access_mask_t request;
	layer_masks_fs_t *masks;
	access_mask_t working;
	bool granted;
};

/* Forgets the rights beyond the side's request; true when the request is
 * then met in full. */
static bool keep_requested_only(struct walk_side *side)
{
	if (!side->masks)
		return true;
	bool met = true;
	for (unsigned r = 0; r < LANDLOCK_NUM_ACCESS_FS; r++) {
		if (!(side->request & (1U << r)))
			(*side->masks)[r] = 0;
		else if ((*side->masks)[r])
			met = false;
	}
	return met;
}

/* A moved child's own rule, as the layers still denying each of the 16
 * rights once it is applied. */
static void child_residue(const struct landlock_ruleset *domain, const struct dentry *child, layer_masks_fs_t *out)
{
	access_mask_t all = landlock_init_layer_masks(domain, LANDLOCK_MASK_ACCESS_FS, out, LANDLOCK_KEY_INODE);

	landlock_unmask_layers(find_rule(domain, child), all, out, LANDLOCK_NUM_ACCESS_FS);
}

/* Moving a child from src to dst gains nothing when every layer denying a
 * right at the source (and on the child itself) still denies it at the
 * destination. A non-directory is judged by the file rights alone. */
static bool moves_without_gain(const layer_masks_fs_t *src, const layer_masks_fs_t *child, bool child_is_dir,
			       const layer_masks_fs_t *dst)
{
	for (unsigned r = 0; r < LANDLOCK_NUM_ACCESS_FS; r++) {
		if (!child_is_dir && !(ACCESS_FILE & (1U << r)))
			continue;
		layer_mask_t still_denied = (layer_mask_t)((*src)[r] & (*child)[r]);
		if ((still_denied & (*dst)[r]) != still_denied)
			return false;
	}
	return true;
}

static bool no_more_access(const layer_masks_fs_t *const src_masks, const layer_masks_fs_t *const child1_masks,
			   const bool child1_is_dir, const layer_masks_fs_t *const dst_masks,
			   const layer_masks_fs_t *const child2_masks, const bool child2_is_dir)
{
	if (!moves_without_gain(src_masks, child1_masks, child1_is_dir, dst_masks))
		return false;
	/* An exchange moves the second child the other way. */
	return !child2_masks || moves_without_gain(dst_masks, child2_masks, child2_is_dir, src_masks);
}

enum class walk_step { go_on, denied, allowed };

/* Moves the cursor one directory towards the real root, crossing mount
 * points (a mount point hidden beneath another mount counts as the mount
 * above it). */
static walk_step step_up(struct path *cursor)
{
	while (cursor->dentry == cursor->mnt->mnt_root) {
		if (!follow_up(cursor))
			return walk_step::denied;
	}
	if (unlikely(IS_ROOT(cursor->dentry))) {
		/* A disconnected root, such as a bind mount of a removed
		 * directory: internal mounts pass, the others go on from the
		 * root of their mount. */
		if (cursor->mnt->mnt_flags & MNT_INTERNAL)
			return walk_step::allowed;
		dput(cursor->dentry);
		cursor->dentry = dget(cursor->mnt->mnt_root);
		return walk_step::go_on;
	}
	struct dentry *parent = dget_parent(cursor->dentry);
	dput(cursor->dentry);
	cursor->dentry = parent;
	return walk_step::go_on;
}

/* Walks from path up to the real root, clearing each side's denying
 * layers with the rules met. Given a second mask array it is the double
 * check of link and rename: while the move might still make the file gain
 * a right, the walk looks up every handled right, and only then narrows
 * down to what was asked. */
static bool is_access_to_paths_allowed(const struct landlock_ruleset *const domain, const struct path *const path,
				       const access_mask_t request1, layer_masks_fs_t *const masks1,
				       const struct dentry *const child1, const access_mask_t request2,
				       layer_masks_fs_t *const masks2, const struct dentry *const child2)
{
	struct walk_side one = {.request = request1, .masks = masks1, .working = request1, .granted = false};
	struct walk_side two = {.request = request2, .masks = masks2, .working = request2, .granted = false};
	layer_masks_fs_t residue1, residue2;
	bool child1_is_dir = true, child2_is_dir = true, gain_possible = false;

	if (!request1 && !request2)
		return true;
	if (WARN_ON_ONCE(!domain || !path))
		return true;
	if (is_exempt(path->dentry))
		return true;
	if (WARN_ON_ONCE(domain->num_layers < 1 || !masks1))
		return false;

	if (masks2) {
		if (WARN_ON_ONCE(!child1))
			return false;
		one.working = two.working =
			(access_mask_t)(landlock_union_access_masks(domain).masks.fs | ACCESS_INITIALLY_DENIED);
		gain_possible = true;
		child_residue(domain, child1, &residue1);
		child1_is_dir = d_is_dir(child1);
		if (child2) {
			child_residue(domain, child2, &residue2);
			child2_is_dir = d_is_dir(child2);
		}
	} else if (WARN_ON_ONCE(child1 || child2)) {
		return false;
	}

	struct path cursor = *path;
	path_get(&cursor);
	for (;;) {
		if (gain_possible && no_more_access(masks1, &residue1, child1_is_dir, masks2,
						    child2 ? &residue2 : nullptr, child2_is_dir)) {
			one.granted = keep_requested_only(&one);
			two.granted = keep_requested_only(&two);
			if (one.granted && two.granted)
				break;
			one.working = request1;
			two.working = request2;
			gain_possible = false;
		}
		const struct landlock_rule *rule = find_rule(domain, cursor.dentry);
		one.granted = one.granted || landlock_unmask_layers(rule, one.working, one.masks, LANDLOCK_NUM_ACCESS_FS);
		two.granted = two.granted || landlock_unmask_layers(rule, two.working, two.masks, LANDLOCK_NUM_ACCESS_FS);
		if (one.granted && two.granted)
			break;
		walk_step next = step_up(&cursor);
		if (next == walk_step::denied)
			break;
		if (next == walk_step::allowed) {
			one.granted = two.granted = true;
			break;
		}
	}
	path_put(&cursor);
	return one.granted && two.granted;
}

extern "C" int check_access_path(const struct landlock_ruleset *const domain, const struct path *const path,
				 access_mask_t access_request)
{
	layer_masks_fs_t layer_masks;

	access_request = landlock_init_layer_masks(domain, access_request, &layer_masks, LANDLOCK_KEY_INODE);
	if (is_access_to_paths_allowed(domain, path, access_request, &layer_masks, nullptr, 0, nullptr, nullptr))
		return 0;
	return -EACCES;
}

static int current_check_access_path(const struct path *const path, const access_mask_t access_request)
{
	const struct landlock_ruleset *const dom = get_current_fs_domain();

	if (!dom)
		return 0;
	return check_access_path(dom, path, access_request);
}

/* The right to create a file of this type (a character device numbered 0
 * is a whiteout, created like a regular file). */
static access_mask_t creation_right(const umode_t mode, const dev_t dev)
{
	switch (mode & S_IFMT) {
	case S_IFLNK:
		return LANDLOCK_ACCESS_FS_MAKE_SYM;
	case S_IFDIR:
		return LANDLOCK_ACCESS_FS_MAKE_DIR;
	case S_IFCHR:
		return dev ? LANDLOCK_ACCESS_FS_MAKE_CHAR : LANDLOCK_ACCESS_FS_MAKE_REG;
	case S_IFBLK:
		return LANDLOCK_ACCESS_FS_MAKE_BLOCK;
	case S_IFIFO:
		return LANDLOCK_ACCESS_FS_MAKE_FIFO;
	case S_IFSOCK:
		return LANDLOCK_ACCESS_FS_MAKE_SOCK;
	default:
		return LANDLOCK_ACCESS_FS_MAKE_REG;
	}
}

static access_mask_t inode_creation_right(const struct inode *inode)
{
	return creation_right(inode->i_mode, S_ISCHR(inode->i_mode) ? inode->i_rdev : 0);
}

static access_mask_t removal_right(const struct dentry *const dentry)
{
	if (d_is_negative(dentry))
		return 0;
	return d_is_dir(dentry) ? LANDLOCK_ACCESS_FS_REMOVE_DIR : LANDLOCK_ACCESS_FS_REMOVE_FILE;
}

/* Applies the rules from dir up to the mount root to the layers of every
 * handled right; true as soon as all are granted on the way. */
static bool collect_domain_accesses(const struct landlock_ruleset *const domain, const struct dentry *const mnt_root,
				    struct dentry *dir, layer_masks_fs_t *const masks)
{
	if (is_exempt(dir))
		return true;
	access_mask_t handled = landlock_init_layer_masks(domain, LANDLOCK_MASK_ACCESS_FS, masks, LANDLOCK_KEY_INODE);
	bool all_granted = false;
	struct dentry *at = dget(dir);

	for (;;) {
		all_granted = landlock_unmask_layers(find_rule(domain, at), handled, masks, LANDLOCK_NUM_ACCESS_FS);
		if (all_granted || at == mnt_root || WARN_ON_ONCE(IS_ROOT(at)))
			break;
		struct dentry *parent = dget_parent(at);
		dput(at);
		at = parent;
	}
	dput(at);
	return all_granted;
}

/* A refused move that some layer refuses for more than reparenting is a
 * plain denial, not a cross-directory refusal. */
static bool lacks_more_than_refer(const layer_masks_fs_t *const masks, const access_mask_t request)
{
	const access_mask_t others = request & (access_mask_t)~LANDLOCK_ACCESS_FS_REFER;

	for (unsigned r = 0; r < LANDLOCK_NUM_ACCESS_FS; r++)
		if ((others & (1U << r)) && (*masks)[r])
			return true;
	return false;
}

static int current_check_refer_path(struct dentry *const old_dentry, const struct path *const new_dir,
				    struct dentry *const new_dentry, const bool removable, const bool exchange,
				    const bool whiteout)
{
	const struct landlock_ruleset *const dom = get_current_fs_domain();
	access_mask_t request1, request2;
	layer_masks_fs_t masks1, masks2;

	if (!dom)
		return 0;
	if (WARN_ON_ONCE(dom->num_layers < 1))
		return -EACCES;
	if (unlikely(d_is_negative(old_dentry)))
		return -ENOENT;
	if (exchange) {
		if (unlikely(d_is_negative(new_dentry)))
			return -ENOENT;
		request1 = inode_creation_right(d_backing_inode(new_dentry));
	} else {
		request1 = 0;
	}
	if (removable)
		request1 |= removal_right(old_dentry);
	/* The whiteout left in the source directory. */
	if (whiteout)
		request1 |= LANDLOCK_ACCESS_FS_MAKE_REG;
	request2 = inode_creation_right(d_backing_inode(old_dentry));
	if (removable)
		request2 |= removal_right(new_dentry);

	/* Within one directory reparenting is not needed. */
	if (old_dentry->d_parent == new_dir->dentry) {
		access_mask_t request = landlock_init_layer_masks(dom, request1 | request2,
								  &masks1, LANDLOCK_KEY_INODE);
		if (is_access_to_paths_allowed(dom, new_dir, request, &masks1, nullptr, 0, nullptr,
					       nullptr))
			return 0;
		return -EACCES;
	}

	request1 |= LANDLOCK_ACCESS_FS_REFER;
	request2 |= LANDLOCK_ACCESS_FS_REFER;
	/* Source and destination share the mount. */
	struct path mount_root = {.mnt = new_dir->mnt, .dentry = new_dir->mnt->mnt_root};
	struct dentry *old_parent = old_dentry == mount_root.dentry ? dget(old_dentry) : dget_parent(old_dentry);
	bool whole1 = collect_domain_accesses(dom, mount_root.dentry, old_parent, &masks1);
	bool whole2 = collect_domain_accesses(dom, mount_root.dentry, new_dir->dentry, &masks2);
	dput(old_parent);
	if (whole1 && whole2)
		return 0;
	if (is_access_to_paths_allowed(dom, &mount_root, request1, &masks1, old_dentry,
				       request2, &masks2, exchange ? new_dentry : nullptr))
		return 0;
	if (lacks_more_than_refer(&masks1, request1) ||
	    lacks_more_than_refer(&masks2, request2))
		return -EACCES;
	return -EXDEV;
}

/* Inode and superblock hooks */

static void hook_inode_free_security_rcu(void *inode_security)
{
	struct landlock_inode_security *inode_sec =
		hvk_blob_at<struct landlock_inode_security>(inode_security, landlock_blob_sizes.lbs_inode);

	/* Objects keep their inode alive: none can be left here. */
	WARN_ON_ONCE(inode_sec && rcu_access_pointer(inode_sec->object));
}

/* Releases every object tied to the superblock's inodes, then waits for
 * the releases still under way. */
static void hook_sb_delete(struct super_block *const sb)
{
	struct inode *inode, *prev_inode = nullptr;

	if (!landlock_initialized)
		return;
	spin_lock(&sb->s_inode_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list)
	{
		struct landlock_inode_security *inode_sec = landlock_inode(inode);
		struct landlock_object *object;

		spin_lock(&inode->i_lock);
		if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || !atomic_read(&inode->i_count) ||
		    !inode_sec) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		rcu_read_lock();
		object = rcu_dereference(inode_sec->object);
		if (!object) {
			rcu_read_unlock();
			spin_unlock(&inode->i_lock);
			continue;
		}
		/* Keeps the inode on the list while the list lock is let go. */
		atomic_inc(&inode->i_count);
		spin_unlock(&inode->i_lock);

		spin_lock(&object->lock);
		if (object->underobj == inode) {
			object->underobj = nullptr;
			spin_unlock(&object->lock);
			rcu_read_unlock();
			rcu_assign_pointer(inode_sec->object, nullptr);
			/* Drops the object's reference; the extra one taken above keeps it from being the last. */
			iput(inode);
		} else {
			/* A concurrent release has it. */
			spin_unlock(&object->lock);
			rcu_read_unlock();
		}
		if (prev_inode) {
			spin_unlock(&sb->s_inode_list_lock);
			iput(prev_inode);
			cond_resched();
			spin_lock(&sb->s_inode_list_lock);
		}
		prev_inode = inode;
	}
	spin_unlock(&sb->s_inode_list_lock);
	if (prev_inode)
		iput(prev_inode);
	struct landlock_superblock_security *sb_sec = landlock_superblock(sb);
	if (sb_sec)
		wait_var_event(&sb_sec->inode_refs, !atomic_long_read(&sb_sec->inode_refs));
}

/* A restricted task cannot change the mounts its rules were written for. */
static int deny_if_fs_domain(void) { return get_current_fs_domain() ? -EPERM : 0; }

static int hook_sb_mount(const char *, const struct path *, const char *, unsigned long, void *)
{
	return deny_if_fs_domain();
}

static int hook_move_mount(const struct path *, const struct path *) { return deny_if_fs_domain(); }

static int hook_sb_umount(struct vfsmount *, int) { return deny_if_fs_domain(); }

static int hook_sb_remount(struct super_block *, void *) { return deny_if_fs_domain(); }

static int hook_sb_pivotroot(const struct path *, const struct path *) { return deny_if_fs_domain(); }

/* Path hooks */

static int hook_path_link(struct dentry *const old_dentry, const struct path *const new_dir,
			  struct dentry *const new_dentry)
{
	return current_check_refer_path(old_dentry, new_dir, new_dentry, false, false, false);
}

static int hook_path_rename(const struct path *const old_dir, struct dentry *const old_dentry,
			    const struct path *const new_dir, struct dentry *const new_dentry, const unsigned int flags)
{
	(void)old_dir;
	return current_check_refer_path(old_dentry, new_dir, new_dentry, true, !!(flags & RENAME_EXCHANGE_FLAG),
					!!(flags & RENAME_WHITEOUT_FLAG));
}

static int hook_path_mkdir(const struct path *const dir, struct dentry *, umode_t)
{
	return current_check_access_path(dir, LANDLOCK_ACCESS_FS_MAKE_DIR);
}

static int hook_path_mknod(const struct path *const dir, struct dentry *, const umode_t mode, const unsigned int dev)
{
	return current_check_access_path(dir, creation_right(mode, dev));
}

static int hook_path_symlink(const struct path *const dir, struct dentry *, const char *)
{
	return current_check_access_path(dir, LANDLOCK_ACCESS_FS_MAKE_SYM);
}

static int hook_path_unlink(const struct path *const dir, struct dentry *)
{
	return current_check_access_path(dir, LANDLOCK_ACCESS_FS_REMOVE_FILE);
}

static int hook_path_rmdir(const struct path *const dir, struct dentry *)
{
	return current_check_access_path(dir, LANDLOCK_ACCESS_FS_REMOVE_DIR);
}

static int hook_path_truncate(const struct path *const path)
{
	return current_check_access_path(path, LANDLOCK_ACCESS_FS_TRUNCATE);
}

/* File hooks */

static bool is_device(const struct file *const file)
{
	const struct inode *inode = file_inode(file);

	return S_ISBLK(inode->i_mode) || S_ISCHR(inode->i_mode);
}

static access_mask_t open_rights(const struct file *const file)
{
	access_mask_t access = 0;

	if (file->f_mode & FM_READ) {
		if (S_ISDIR(file_inode(file)->i_mode))
			return LANDLOCK_ACCESS_FS_READ_DIR;
		access = LANDLOCK_ACCESS_FS_READ_FILE;
	}
	if (file->f_mode & FM_WRITE)
		access |= LANDLOCK_ACCESS_FS_WRITE_FILE;
	if (file->f_flags & OF_EXEC)
		access |= LANDLOCK_ACCESS_FS_EXECUTE;
	return access;
}

void landlock_start_file_blob(void *blob)
{
	/* Files opened outside any domain keep every right. */
	hvk_blob_at<struct landlock_file_security>(blob, landlock_blob_sizes.lbs_file)->allowed_access =
		LANDLOCK_MASK_ACCESS_FS;
}

static int hook_file_alloc_security(struct file *const file)
{
	if (file->f_security)
		landlock_start_file_blob(file->f_security);
	return 0;
}

static int hook_file_open(struct file *const file)
{
	layer_masks_fs_t layer_masks;
	access_mask_t allowed_access = 0;
	struct landlock_file_security *file_sec = landlock_file(file);

	/* No blob: opened outside every domain. */
	if (!file_sec)
		return 0;
	const struct landlock_ruleset *const dom = landlock_cred_domain(file->f_cred, any_fs);
	if (!dom)
		return 0;
	access_mask_t required = open_rights(file);
	/* Looked up now so that truncation and device commands later are
	 * decided by the rights held at open time. */
	access_mask_t optional = LANDLOCK_ACCESS_FS_TRUNCATE;
	if (is_device(file))
		optional |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
	access_mask_t lookup = required | optional;

	if (is_access_to_paths_allowed(dom, &file->f_path,
				       landlock_init_layer_masks(dom, lookup, &layer_masks,
								 LANDLOCK_KEY_INODE),
				       &layer_masks, nullptr, 0, nullptr, nullptr)) {
		allowed_access = lookup;
	} else {
		for (unsigned bit = 0; bit < LANDLOCK_NUM_ACCESS_FS; bit++)
			if ((lookup & (1U << bit)) && !layer_masks[bit])
				allowed_access |= (access_mask_t)(1U << bit);
	}
	file_sec->allowed_access = allowed_access;
	if ((required & allowed_access) == required)
		return 0;
	return -EACCES;
}

static int hook_file_truncate(struct file *const file)
{
	const struct landlock_file_security *file_sec = landlock_file(file);

	if (!file_sec || (file_sec->allowed_access & LANDLOCK_ACCESS_FS_TRUNCATE))
		return 0;
	return -EACCES;
}

/* Commands on any open file, which a device's driver never sees. */
static bool is_masked_device_ioctl(const unsigned int cmd)
{
	switch (cmd) {
	case 0x5451:     /* set close-on-exec */
	case 0x5450:     /* clear close-on-exec */
	case 0x5421:     /* non-blocking mode */
	case 0x5452:     /* asynchronous notification */
	case 0x5460:     /* size of the file */
	case 0xc0045877: /* freeze the file system */
	case 0xc0045878: /* thaw it */
	case 0xc020660b: /* extent map */
	case 0x2:        /* block size */
	case 0x40049409: /* clone a whole file */
	case 0x4020940d: /* clone a range */
	case 0xc0189436: /* deduplicate a range */
	case 0x80111500: /* file-system identifier */
	case 0x80811501: /* the file system's sysfs path */
		return true;
	default:
		return false;
	}
}

static bool is_masked_device_ioctl_compat(const unsigned int cmd)
{
	switch (cmd) {
	case 0x40049409:
		return true;
	case 0x402c5828: /* 32-bit reserve and unreserve space */
	case 0x402c5829:
	case 0x402c582a:
	case 0x402c582b:
	case 0x402c5839: /* 32-bit zero range */
	case 0x80046601: /* 32-bit file flags */
	case 0x40046602:
		return false;
	default:
		return is_masked_device_ioctl(cmd);
	}
}

static int check_file_ioctl(const struct file *const file, bool (*masked)(unsigned int), const unsigned int cmd)
{
	const struct landlock_file_security *file_sec = landlock_file(file);

	if (!file_sec || (file_sec->allowed_access & LANDLOCK_ACCESS_FS_IOCTL_DEV) || !is_device(file) || masked(cmd))
		return 0;
	return -EACCES;
}

static int hook_file_ioctl(struct file *const file, const unsigned int cmd, unsigned long)
{
	return check_file_ioctl(file, is_masked_device_ioctl, cmd);
}

static int hook_file_ioctl_compat(struct file *const file, const unsigned int cmd, unsigned long)
{
	return check_file_ioctl(file, is_masked_device_ioctl_compat, cmd);
}

/* Records who set the owner, for the scope of the signals the file sends.
 * Called with the owner lock held, possibly inside an RCU section. */
static void hook_file_set_fowner(struct file *const file)
{
	struct landlock_file_security *file_sec = landlock_file(file);
	struct fown_struct *fown = file->f_owner;
	struct landlock_ruleset *new_dom = nullptr;
	struct pid *new_tg = nullptr;

	if (!fown)
		return;
	bool own_group = false;
	if (fown->pid_type == PIDTYPE_PID || fown->pid_type == PIDTYPE_TGID) {
		rcu_read_lock();
		struct task_struct *p = pid_task(fown->pid, fown->pid_type);
		own_group = p && same_thread_group(p, current);
		rcu_read_unlock();
	}
	if (!own_group) {
		const struct landlock_ruleset *dom = landlock_cred_domain(current_cred(), signal_scope);
		if (dom) {
			new_dom = const_cast<struct landlock_ruleset *>(dom);
			landlock_get_ruleset(new_dom);
			new_tg = get_pid(task_tgid(current));
		}
	}
	if (!file_sec) {
		/* Opened outside every domain and never given a record. */
		if (!new_dom)
			return;
		file_sec = hvk_blob_at<struct landlock_file_security>(hvk_file_blob_get(file, GFP_ATOMIC),
								       landlock_blob_sizes.lbs_file);
		if (!file_sec) {
			/* With no room for the scope, the file gets no owner
			 * rather than one whose signals would leave the
			 * domain. */
			put_pid(fown->pid);
			fown->pid = nullptr;
			landlock_put_ruleset_deferred(new_dom);
			put_pid(new_tg);
			return;
		}
	}
	struct landlock_ruleset *prev_dom = file_sec->fown_subject.domain;
	struct pid *prev_tg = file_sec->fown_tg;
	file_sec->fown_subject.domain = new_dom;
	file_sec->fown_tg = new_tg;
	file_sec->fown_layer = 0;
	landlock_put_ruleset_deferred(prev_dom);
	put_pid(prev_tg);
}

static void hook_file_free_security(struct file *file)
{
	struct landlock_file_security *file_sec = landlock_file(file);

	if (!file_sec)
		return;
	put_pid(file_sec->fown_tg);
	landlock_put_ruleset_deferred(file_sec->fown_subject.domain);
}

static struct security_hook_list landlock_fs_hooks[] = {
	HVK_HOOK_INIT(inode_free_security_rcu, hook_inode_free_security_rcu),
	HVK_HOOK_INIT(sb_delete, hook_sb_delete),
	HVK_HOOK_INIT(sb_mount, hook_sb_mount),
	HVK_HOOK_INIT(move_mount, hook_move_mount),
	HVK_HOOK_INIT(sb_umount, hook_sb_umount),
	HVK_HOOK_INIT(sb_remount, hook_sb_remount),
	HVK_HOOK_INIT(sb_pivotroot, hook_sb_pivotroot),
	HVK_HOOK_INIT(path_link, hook_path_link),
	HVK_HOOK_INIT(path_rename, hook_path_rename),
	HVK_HOOK_INIT(path_mkdir, hook_path_mkdir),
	HVK_HOOK_INIT(path_mknod, hook_path_mknod),
	HVK_HOOK_INIT(path_symlink, hook_path_symlink),
	HVK_HOOK_INIT(path_unlink, hook_path_unlink),
	HVK_HOOK_INIT(path_rmdir, hook_path_rmdir),
	HVK_HOOK_INIT(path_truncate, hook_path_truncate),
	HVK_HOOK_INIT(file_alloc_security, hook_file_alloc_security),
	HVK_HOOK_INIT(file_open, hook_file_open),
	HVK_HOOK_INIT(file_truncate, hook_file_truncate),
	HVK_HOOK_INIT(file_ioctl, hook_file_ioctl),
	HVK_HOOK_INIT(file_ioctl_compat, hook_file_ioctl_compat),
	HVK_HOOK_INIT(file_set_fowner, hook_file_set_fowner),
	HVK_HOOK_INIT(file_free_security, hook_file_free_security),
};

extern "C" void landlock_add_fs_hooks(void)
{
	security_add_hooks(landlock_fs_hooks, ARRAY_SIZE(landlock_fs_hooks), &landlock_hvkid);
}
