/* Notification dispatch: the VFS reports what happened to a file through
 * the hooks at the bottom of this file; fsnotify finds every group with an
 * interested mark on the objects involved (the super block, the mount, the
 * inode, its parent or the second directory of a rename) and hands the
 * event to each group once, highest priority first.
 *
 * Dispatch takes no lock: it walks the sorted mark lists inside the
 * fsnotify_mark_srcu read section, and the common case of nobody watching
 * is decided from the super block's count of watched objects and the
 * objects' masks before the read section is entered. */
#include <korvu/bug.h>
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fsnotify_backend.h>
#include <korvu/init.h>
#include <korvu/namei.h>
#include <korvu/printk.h>
#include <korvu/path.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/wait_bit.h>

#include "../mount.h"
#include "fsnotify.h"

namespace {

struct super_block *fsnotify_data_sb(const void *data, int data_type)
{
	if (data_type == FSNOTIFY_EVENT_ERROR)
		return ((const struct fs_error_report *)data)->sb;
	struct inode *inode = fsnotify_data_inode(data, data_type);
	return inode ? inode->i_sb : nullptr;
}

struct fsnotify_mark *fsnotify_first_mark(struct fsnotify_mark_connector *const *connp)
{
	struct fsnotify_mark_connector *conn = srcu_dereference(*connp, &fsnotify_mark_srcu);

	if (!conn)
		return nullptr;
	struct hlist_node *node = srcu_dereference(conn->list.first, &fsnotify_mark_srcu);
	return hlist_entry_safe(node, struct fsnotify_mark, obj_list);
}

/* Picks the group that comes first among the slots' current marks and
 * the slots that report to it; false when every list is done. */
bool fsnotify_iter_select_report_types(struct fsnotify_iter_info *iter_info)
{
	struct fsnotify_group *max_prio_group = nullptr;

	for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
		struct fsnotify_mark *mark = iter_info->marks[type];
		if (mark && fsnotify_compare_groups(max_prio_group, mark->group) > 0)
			max_prio_group = mark->group;
	}
	if (!max_prio_group)
		return false;

	iter_info->current_group = max_prio_group;
	iter_info->report_mask = 0;
	for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
		struct fsnotify_mark *mark = iter_info->marks[type];
		if (!mark || mark->group != max_prio_group)
			continue;
		/* A parent mark that neither watches nor ignores children
		 * has nothing to say about this child. */
		if (type == FSNOTIFY_ITER_TYPE_PARENT && !(mark->mask & FSN_EVENT_ON_CHILD) &&
		    !(fsnotify_ignore_mask(mark) & FSN_EVENT_ON_CHILD))
			continue;
		iter_info->report_mask |= 1u << type;
	}
	return true;
}

/* Moves every slot that belonged to the group just served on, reported
 * or not. */
void fsnotify_iter_next(struct fsnotify_iter_info *iter_info)
{
	for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
		struct fsnotify_mark *mark = iter_info->marks[type];
		if (mark && mark->group == iter_info->current_group)
			iter_info->marks[type] = fsnotify_next_mark(mark);
	}
}

/* Delivery mark by mark, for backends that take events per inode mark. */
int fsnotify_handle_event(struct fsnotify_group *group, u32 mask, const void *data, int data_type,
			  struct inode *dir, const struct qstr *name, u32 cookie, struct fsnotify_iter_info *iter_info)
{
	struct fsnotify_mark *inode_mark = fsnotify_iter_mark(iter_info, FSNOTIFY_ITER_TYPE_INODE);
	struct fsnotify_mark *parent_mark = fsnotify_iter_mark(iter_info, FSNOTIFY_ITER_TYPE_PARENT);
	int ret;

	if (WARN_ON_ONCE(fsnotify_iter_mark(iter_info, FSNOTIFY_ITER_TYPE_VFSMOUNT) ||
			 fsnotify_iter_mark(iter_info, FSNOTIFY_ITER_TYPE_SB)))
		return 0;

	/* These backends see a rename only within one directory; across
	 * directories they have the moved-from and moved-to halves. */
	if (mask & FSN_RENAME) {
		struct dentry *moved = fsnotify_data_dentry(data, data_type);
		if (!moved || dir != moved->d_parent->d_inode)
			return 0;
	}

	if (parent_mark) {
		ret = fsnotify_handle_inode_event(group, parent_mark, mask, data, data_type, dir, name, 0);
		if (ret)
			return ret;
	}
	if (!inode_mark)
		return 0;

	if (mask & FSN_EVENT_ON_CHILD) {
		mask &= ~FSN_EVENT_ON_CHILD;
		if (!(mask & ALL_FSNOTIFY_DIRENT_EVENTS)) {
			dir = nullptr;
			name = nullptr;
		}
	}
	return fsnotify_handle_inode_event(group, inode_mark, mask, data, data_type, dir, name, cookie);
}

int send_to_group(u32 mask, const void *data, int data_type, struct inode *dir, const struct qstr *file_name,
		  u32 cookie, struct fsnotify_iter_info *iter_info)
{
	struct fsnotify_group *group = iter_info->current_group;
	u32 test_mask = mask & ALL_FSNOTIFY_EVENTS;
	u32 marks_mask = 0, marks_ignore_mask = 0;
	bool is_dir = mask & FSN_ISDIR;

	if (!iter_info->report_mask)
		return 0;

	/* A change of the file ends what its marks were told to ignore. */
	if (mask & FSN_MODIFY) {
		for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
			struct fsnotify_mark *mark = fsnotify_iter_mark(iter_info, type);
			if (mark && !(mark->flags & FSN_MARK_IGNORE_SURV_MODIFY))
				WRITE_ONCE(mark->ignore_mask, 0);
		}
	}

	for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
		struct fsnotify_mark *mark = fsnotify_iter_mark(iter_info, type);
		if (!mark)
			continue;
		marks_mask |= READ_ONCE(mark->mask);
		marks_ignore_mask |= fsnotify_effective_ignore_mask(mark, is_dir, type);
	}

	pr_debug("%s: group=%p mask=%x marks_mask=%x marks_ignore_mask=%x data=%p data_type=%d dir=%p "
		 "cookie=%d\n",
		 __func__, group, mask, marks_mask, marks_ignore_mask, data, data_type, dir, cookie);

	if (!(test_mask & marks_mask & ~marks_ignore_mask))
		return 0;
	if (group->ops->handle_event)
		return group->ops->handle_event(group, mask, data, data_type, dir, file_name, cookie, iter_info);
	return fsnotify_handle_event(group, mask, data, data_type, dir, file_name, cookie, iter_info);
}

u32 fsnotify_parent_needed_mask(u32 mask)
{
	if (!(mask & FSN_EVENT_ON_CHILD))
		return 0;
	return mask & FS_EVENTS_POSS_ON_CHILD;
}

/* Whether the inode, its super block or the mount wants this event. */
bool fsnotify_object_watched(struct inode *inode, u32 mnt_mask, u32 mask)
{
	u32 marks_mask = READ_ONCE(inode->i_fsnotify_mask) | mnt_mask | READ_ONCE(inode->i_sb->s_fsnotify_mask);

	return mask & marks_mask & ALL_FSNOTIFY_EVENTS;
}

/* Whether one of those objects wants this event with the child's name,
 * which only its parent can give. */
bool fsnotify_event_needs_parent(struct inode *inode, u32 mnt_mask, u32 mask)
{
	u32 marks_mask = 0;

	if (mask & FSN_ISDIR)
		return false;
	marks_mask |= fsnotify_parent_needed_mask(READ_ONCE(inode->i_fsnotify_mask));
	marks_mask |= fsnotify_parent_needed_mask(READ_ONCE(inode->i_sb->s_fsnotify_mask));
	marks_mask |= fsnotify_parent_needed_mask(mnt_mask);
	return mask & marks_mask;
}

bool fsnotify_sb_has_watchers(struct super_block *sb)
{
	struct fsnotify_sb_info *sbinfo = fsnotify_sb_info(sb);

	return sbinfo && atomic_long_read(&sbinfo->watched_objects[0]);
}

/* Reports an event on the object of dentry, to its parent as well when
 * the parent may be watching. */
int fsnotify_parent(struct dentry *dentry, u32 mask, const void *data, int data_type)
{
	struct inode *inode = d_inode(dentry);

	if (!fsnotify_sb_has_watchers(inode->i_sb))
		return 0;
	if (S_ISDIR(inode->i_mode)) {
		mask |= FSN_ISDIR;
		/* A directory reports to its parent only when flagged. */
		if (!(dentry->d_flags & D_PARENT_WATCHED))
			return fsnotify(mask, data, data_type, nullptr, nullptr, inode, 0);
	}
	if (IS_ROOT(dentry))
		return fsnotify(mask, data, data_type, nullptr, nullptr, inode, 0);
	return __fsnotify_parent(dentry, mask, data, data_type);
}

int fsnotify_path(const struct path *path, u32 mask)
{
	return fsnotify_parent(path->dentry, mask, path, FSNOTIFY_EVENT_PATH);
}

/* An event of an open file, unless the file raises none. */
int fsnotify_file(struct file *file, u32 mask)
{
	if (file->f_mode & FM_NONOTIFY)
		return 0;
	return fsnotify_path(&file->f_path, mask);
}

/* A permission question of an open file: asked unless the file says no
 * permission events (exactly one of its two suppression bits). */
int fsnotify_file_perm(struct file *file, u32 mask)
{
	fmode_t bits = file->f_mode & (FM_NONOTIFY | FM_NONOTIFY_PERM);

	if (bits == FM_NONOTIFY || bits == FM_NONOTIFY_PERM)
		return 0;
	return fsnotify_path(&file->f_path, mask);
}

int fsnotify_dentry(struct dentry *dentry, u32 mask)
{
	return fsnotify_parent(dentry, mask, dentry, FSNOTIFY_EVENT_DENTRY);
}

/* An event on an inode only, no parent, no name. */
void fsnotify_inode(struct inode *inode, u32 mask)
{
	if (!fsnotify_sb_has_watchers(inode->i_sb))
		return;
	if (S_ISDIR(inode->i_mode))
		mask |= FSN_ISDIR;
	fsnotify(mask, inode, FSNOTIFY_EVENT_INODE, nullptr, nullptr, inode, 0);
}

/* Sends FSN_UNMOUNT to every watched inode of the super block and
 * destroys their marks. */
void fsnotify_unmount_inodes(struct super_block *sb)
{
	struct inode *inode, *iput_inode = nullptr;

	spin_lock(&sb->s_inode_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list)
	{
		spin_lock(&inode->i_lock);
		if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || !atomic_read(&inode->i_count)) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		/* The reference keeps the inode, and so the walk's place, on
		 * the list while the lock is dropped. */
		atomic_inc(&inode->i_count);
		spin_unlock(&inode->i_lock);
		spin_unlock(&sb->s_inode_list_lock);

		iput(iput_inode);
		fsnotify_inode(inode, FSN_UNMOUNT);
		fsnotify_inode_delete(inode);
		iput_inode = inode;
		cond_resched();
		spin_lock(&sb->s_inode_list_lock);
	}
	spin_unlock(&sb->s_inode_list_lock);
	iput(iput_inode);
}

} // namespace

extern "C" {

int fsnotify_handle_inode_event(struct fsnotify_group *group, struct fsnotify_mark *inode_mark, u32 mask,
				const void *data, int data_type, struct inode *dir, const struct qstr *name,
				u32 cookie)
{
	const struct path *path = fsnotify_data_path(data, data_type);
	struct inode *inode = fsnotify_data_inode(data, data_type);
	const struct fsnotify_ops *ops = group->ops;

	if (WARN_ON_ONCE(!ops->handle_inode_event))
		return 0;
	if ((inode_mark->flags & FSN_MARK_EXCL_UNLINK) && path && d_unlinked(path->dentry))
		return 0;
	/* The group may have been sent the event for another of its marks. */
	if (!(mask & READ_ONCE(inode_mark->mask) & ALL_FSNOTIFY_EVENTS))
		return 0;
	return ops->handle_inode_event(inode_mark, mask, inode, dir, name, cookie);
}

int fsnotify(u32 mask, const void *data, int data_type, struct inode *dir, const struct qstr *file_name,
	     struct inode *inode, u32 cookie)
{
	const struct path *path = fsnotify_data_path(data, data_type);
	struct super_block *sb = fsnotify_data_sb(data, data_type);
	struct fsnotify_iter_info iter_info = {};
	struct mount *mnt = nullptr;
	struct inode *inode2 = nullptr;
	int inode2_type = FSNOTIFY_ITER_TYPE_INODE2;
	int ret = 0;

	if (path)
		mnt = real_mount(path->mnt);

	if (!inode) {
		/* A directory-entry event: reported on the directory, and for
		 * a rename on the moved entry's new parent as well. */
		inode = dir;
		if (mask & FSN_RENAME) {
			struct dentry *moved = fsnotify_data_dentry(data, data_type);
			if (moved)
				inode2 = moved->d_parent->d_inode;
		}
	} else if (mask & FSN_EVENT_ON_CHILD) {
		inode2 = dir;
		inode2_type = FSNOTIFY_ITER_TYPE_PARENT;
	}
	if (!sb && inode)
		sb = inode->i_sb;
	if (!sb)
		return 0;
	struct fsnotify_sb_info *sbinfo = fsnotify_sb_info(sb);

	if ((!sbinfo || !READ_ONCE(sbinfo->sb_marks)) && (!mnt || !READ_ONCE(mnt->mnt_fsnotify_marks)) &&
	    (!inode || !READ_ONCE(inode->i_fsnotify_marks)) && (!inode2 || !READ_ONCE(inode2->i_fsnotify_marks)))
		return 0;

	u32 marks_mask = READ_ONCE(sb->s_fsnotify_mask);
	if (mnt)
		marks_mask |= READ_ONCE(mnt->mnt_fsnotify_mask);
	if (inode)
		marks_mask |= READ_ONCE(inode->i_fsnotify_mask);
	if (inode2)
		marks_mask |= READ_ONCE(inode2->i_fsnotify_mask);
	if (!(mask & ALL_FSNOTIFY_EVENTS & marks_mask))
		return 0;

	iter_info.srcu_idx = srcu_read_lock(&fsnotify_mark_srcu);
	if (sbinfo)
		iter_info.marks[FSNOTIFY_ITER_TYPE_SB] = fsnotify_first_mark(&sbinfo->sb_marks);
	if (mnt)
		iter_info.marks[FSNOTIFY_ITER_TYPE_VFSMOUNT] = fsnotify_first_mark(&mnt->mnt_fsnotify_marks);
	if (inode)
		iter_info.marks[FSNOTIFY_ITER_TYPE_INODE] = fsnotify_first_mark(&inode->i_fsnotify_marks);
	if (inode2)
		iter_info.marks[inode2_type] = fsnotify_first_mark(&inode2->i_fsnotify_marks);

	while (fsnotify_iter_select_report_types(&iter_info)) {
		ret = send_to_group(mask, data, data_type, dir, file_name, cookie, &iter_info);
		/* The first refusal of a permission question stands. */
		if (ret && (mask & ALL_FSNOTIFY_PERM_EVENTS))
			goto out;
		fsnotify_iter_next(&iter_info);
	}
	ret = 0;
out:
	srcu_read_unlock(&fsnotify_mark_srcu, iter_info.srcu_idx);
	return ret;
}

int __fsnotify_parent(struct dentry *dentry, u32 mask, const void *data, int data_type)
{
	const struct path *path = fsnotify_data_path(data, data_type);
	u32 mnt_mask = path ? READ_ONCE(real_mount(path->mnt)->mnt_fsnotify_mask) : 0;
	struct inode *inode = d_inode(dentry);
	struct dentry *parent = nullptr;
	struct inode *p_inode = nullptr;
	bool parent_watched = dentry->d_flags & D_PARENT_WATCHED;
	struct name_snapshot name;
	const struct qstr *file_name = nullptr;
	int ret;

	if (!parent_watched && !fsnotify_object_watched(inode, mnt_mask, mask))
		return 0;

	bool parent_needed = fsnotify_event_needs_parent(inode, mnt_mask, mask);
	if (!parent_watched && !parent_needed)
		return fsnotify(mask, data, data_type, nullptr, nullptr, inode, 0);

	parent = dget_parent(dentry);
	p_inode = parent->d_inode;
	u32 p_mask = fsnotify_inode_watches_children(p_inode);
	if (parent_watched && !p_mask) {
		/* The flag is cleared lazily, here, once the parent stopped
		 * watching its children. */
		spin_lock(&dentry->d_lock);
		if (!fsnotify_inode_watches_children(p_inode))
			dentry->d_flags &= ~D_PARENT_WATCHED;
		spin_unlock(&dentry->d_lock);
	}

	bool parent_interested = mask & p_mask & ALL_FSNOTIFY_EVENTS;
	/* Reads and writes of device nodes, FIFOs and sockets would flood
	 * a directory watcher. */
	if (parent_interested && path && (mask & (FSN_ACCESS | FSN_MODIFY)) && d_is_special(path->dentry))
		parent_interested = false;

	if (parent_needed || parent_interested) {
		take_dentry_name_snapshot(&name, dentry);
		file_name = &name.name;
		if (parent_interested)
			mask |= FSN_EVENT_ON_CHILD;
	}
	ret = fsnotify(mask, data, data_type, p_inode, file_name, inode, 0);
	if (file_name)
		release_dentry_name_snapshot(&name);
	dput(parent);
	return ret;
}

void fsnotify_set_children_dentry_flags(struct inode *inode)
{
	struct dentry *alias, *child;

	if (!S_ISDIR(inode->i_mode))
		return;
	spin_lock(&inode->i_lock);
	hlist_for_each_entry(alias, &inode->i_dentry, d_u.d_alias)
	{
		spin_lock(&alias->d_lock);
		hlist_for_each_entry(child, &alias->d_children, d_sib)
		{
			if (!child->d_inode)
				continue;
			spin_lock_nested(&child->d_lock, 1);
			child->d_flags |= D_PARENT_WATCHED;
			spin_unlock(&child->d_lock);
		}
		spin_unlock(&alias->d_lock);
	}
	spin_unlock(&inode->i_lock);
}

void __fsnotify_inode_delete(struct inode *inode) { fsnotify_destroy_marks(&inode->i_fsnotify_marks); }

void __fsnotify_vfsmount_delete(struct vfsmount *mnt)
{
	fsnotify_destroy_marks(&real_mount(mnt)->mnt_fsnotify_marks);
}

void fsnotify_sb_delete(struct super_block *sb)
{
	struct fsnotify_sb_info *sbinfo = fsnotify_sb_info(sb);

	if (!sbinfo)
		return;
	fsnotify_unmount_inodes(sb);
	fsnotify_destroy_marks(&sbinfo->sb_marks);
	/* Pins are dropped by the mark reaper after a grace period. */
	wait_var_event(&sbinfo->watched_objects[0], !atomic_long_read(&sbinfo->watched_objects[0]));
	WARN_ON(atomic_long_read(&sbinfo->watched_objects[FSNOTIFY_PRIO_CONTENT]));
	WARN_ON(atomic_long_read(&sbinfo->watched_objects[FSNOTIFY_PRIO_PRE_CONTENT]));
}

void fsnotify_sb_free(struct super_block *sb) { kfree(sb->s_fsnotify_info); }

void file_set_fsnotify_mode(struct file *file)
{
	struct fsnotify_sb_info *sbinfo = fsnotify_sb_info(file->f_path.dentry->d_sb);

	/* A file that raises no events at all stays so. */
	if ((file->f_mode & (FM_NONOTIFY | FM_NONOTIFY_PERM)) == FM_NONOTIFY)
		return;
	if (!sbinfo || !atomic_long_read(&sbinfo->watched_objects[FSNOTIFY_PRIO_CONTENT])) {
		file->f_mode |= FM_NONOTIFY_PERM;
		return;
	}
	if (!atomic_long_read(&sbinfo->watched_objects[FSNOTIFY_PRIO_PRE_CONTENT]))
		file->f_mode |= FM_NONOTIFY | FM_NONOTIFY_PERM;
}

/* ---- the hooks the VFS reports through ---- */

void fsnotify_open(struct file *file)
{
	u32 mask = FSN_OPEN;

	if (file->f_flags & OF_EXEC)
		mask |= FSN_OPEN_EXEC;
	fsnotify_file(file, mask);
}

int fsnotify_open_perm(struct file *file)
{
	if (!(file->f_flags & OF_EXEC))
		return fsnotify_file_perm(file, FSN_OPEN_PERM);
	return fsnotify_file_perm(file, FSN_OPEN_EXEC_PERM);
}

void fsnotify_access(struct file *file) { fsnotify_file(file, FSN_ACCESS); }

void fsnotify_modify(struct file *file) { fsnotify_file(file, FSN_MODIFY); }

void fsnotify_close(struct file *file)
{
	fsnotify_file(file, (file->f_mode & FM_WRITE) ? FSN_CLOSE_WRITE : FSN_CLOSE_NOWRITE);
}

int fsnotify_file_area_perm(struct file *file, int perm_mask, const loff_t *ppos, size_t count)
{
	/* Writes ask nothing. */
	if (!(perm_mask & MAY_READ))
		return 0;
	return fsnotify_file_perm(file, FSN_ACCESS_PERM);
}

void fsnotify_create(struct inode *dir, struct dentry *dentry)
{
	fsnotify(FSN_CREATE | (d_is_dir(dentry) ? FSN_ISDIR : 0), dentry, FSNOTIFY_EVENT_DENTRY, dir,
		 &dentry->d_name, nullptr, 0);
}

void fsnotify_change(struct dentry *dentry, u32 mask) { fsnotify_dentry(dentry, mask); }

void fsnotify_xattr(struct dentry *dentry) { fsnotify_dentry(dentry, FSN_ATTRIB); }

void fsnotify_inoderemove(struct inode *inode)
{
	fsnotify_inode(inode, FSN_DELETE_SELF);
	__fsnotify_inode_delete(inode);
}

void fsnotify_inode_delete(struct inode *inode) { __fsnotify_inode_delete(inode); }

void fsnotify_vfsmount_delete(struct vfsmount *mnt) { __fsnotify_vfsmount_delete(mnt); }

void fsnotify_sb_error(struct super_block *sb, struct inode *inode, int error)
{
	struct fs_error_report report = {
		.error = error,
		.inode = inode,
		.sb = sb,
	};

	/* Only whole-file-system marks hear errors: no object inode. */
	fsnotify(FSN_ERROR, &report, FSNOTIFY_EVENT_ERROR, nullptr, nullptr, nullptr, 0);
}

void fsnotify_move(struct inode *old_dir, struct inode *new_dir, const struct qstr *old_name, int isdir,
		   struct inode *target, struct dentry *moved)
{
	struct inode *source = moved->d_inode;
	u32 fs_cookie = fsnotify_get_cookie();
	u32 isdir_mask = isdir ? FSN_ISDIR : 0;

	fsnotify(FSN_RENAME | isdir_mask, moved, FSNOTIFY_EVENT_DENTRY, old_dir, old_name, nullptr, 0);
	fsnotify(FSN_MOVED_FROM | isdir_mask, source, FSNOTIFY_EVENT_INODE, old_dir, old_name, nullptr, fs_cookie);
	fsnotify(FSN_MOVED_TO | isdir_mask, source, FSNOTIFY_EVENT_INODE, new_dir, &moved->d_name, nullptr,
		 fs_cookie);
	if (target)
		fsnotify_inode(target, FSN_ATTRIB);
	if (source)
		fsnotify_inode(source, FSN_MOVE_SELF);
}

} // extern "C"

static int __init fsnotify_init(void)
{
	/* The mark read-section domain is ready from its definition. */
	fsnotify_mark_connector_cachep = KMEM_CACHE(fsnotify_mark_connector, SLAB_PANIC);
	return 0;
}
core_initcall(fsnotify_init);
