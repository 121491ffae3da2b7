// Event directories of the trace file system. Thousands of events each
// have a directory with a few files, so only a small descriptor per
// directory is kept; dentries and inodes are made when a name is looked
// up or a directory is listed, and live only as long as the dentry cache
// keeps them. Owner and mode changes are remembered in the descriptors so
// that a rebuilt inode gets them back.
#include <korvu/bug.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/fsnotify.h>
#include <korvu/mutex.h>
#include <korvu/rculist.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/srcu.h>
#include <korvu/string.h>
#include "internal.h"

// Every file has this number; directories take others.
#define EVENTFS_FILE_INODE_INO 19680823

// Guards the children lists, is_freed of published descriptors, and the remembered attributes. An
// entry's callback runs under it after is_freed was checked, so no callback starts on a removed
// directory. The inode list's spinlock in inode.cpp nests inside it, as an inode is allocated
// during a lookup.
static DEFINE_MUTEX(eventfs_mutex);
// Keeps a descriptor's memory valid for a listing that walks children without the mutex. A plain
// RCU reader could not sleep, but eventfs_iterate takes the mutex and emits names inside its read
// section.
DEFINE_STATIC_SRCU(eventfs_srcu);

static struct dentry *eventfs_root_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
static int eventfs_iterate(struct file *file, struct dir_context *ctx);
static int eventfs_set_attr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr);

static const struct inode_operations eventfs_dir_inode_operations = {
	.lookup = eventfs_root_lookup,
	.setattr = eventfs_set_attr,
};

static const struct inode_operations eventfs_file_inode_operations = {
	.setattr = eventfs_set_attr,
};

static const struct file_operations eventfs_file_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = eventfs_iterate,
};

// The number is picked on first use, by a lookup or a listing, and then kept, so both report the
// same one and a rebuilt inode gets it back. Zero means not yet picked.
static unsigned int eventfs_dir_ino(struct eventfs_inode *ei)
{
	if (!ei->ino) {
		ei->ino = get_next_ino();
		// The counter can reach the number shared by all files; drawing once more moves past it.
		if (ei->ino == EVENTFS_FILE_INODE_INO)
			ei->ino = get_next_ino();
	}
	return ei->ino;
}

// Runs after the grace period, when no listing can still reach the descriptor. A top descriptor
// sits inside a larger block, so the enclosing structure is what gets freed.
static void free_ei_rcu(struct rcu_head *rcu)
{
	struct eventfs_inode *ei = container_of(rcu, struct eventfs_inode, rcu);
	struct eventfs_root_inode *rei;

	kfree(ei->entry_attrs);
	kfree((void *)ei->name);
	if (ei->is_events) {
		rei = container_of(ei, struct eventfs_root_inode, ei);
		kfree(rei);
	} else {
		kfree(ei);
	}
}

// Runs when the last reference goes, be it the tree's or a dentry's. The entries' release
// callbacks run at once; the memory waits for the SRCU readers. The entries table is read here, so
// it must outlive the descriptor.
static void release_ei(struct kref *ref)
{
	struct eventfs_inode *ei = container_of(ref, struct eventfs_inode, kref);

	WARN_ON_ONCE(!ei->is_freed);
	for (unsigned int i = 0; i < ei->nr_entries; i++) {
		if (ei->entries[i].release)
			ei->entries[i].release(ei->entries[i].name, ei->data);
	}
	call_srcu(&eventfs_srcu, &ei->rcu, free_ei_rcu);
}

static void put_ei(struct eventfs_inode *ei)
{
	if (ei)
		kref_put(&ei->kref, release_ei);
}

static struct eventfs_inode *get_ei(struct eventfs_inode *ei)
{
	kref_get(&ei->kref);
	return ei;
}

// Freed before it was published: no release callback runs.
static void free_ei(struct eventfs_inode *ei)
{
	ei->nr_entries = 0;
	ei->is_freed = 1;
	put_ei(ei);
}

// Records just the fields the change names. The EVENTFS_SAVE bits live in mode beside the
// permission bits and tell eventfs_get_inode which values override the defaults.
static void update_attr(struct eventfs_attr *attr, struct iattr *iattr)
{
	unsigned int ia_valid = iattr->ia_valid;

	if (ia_valid & ATTR_MODE)
		attr->mode = (attr->mode & ~EVENTFS_MODE_MASK) | (iattr->ia_mode & EVENTFS_MODE_MASK) |
			     EVENTFS_SAVE_MODE;
	if (ia_valid & ATTR_UID) {
		attr->mode |= EVENTFS_SAVE_UID;
		attr->uid = iattr->ia_uid;
	}
	if (ia_valid & ATTR_GID) {
		attr->mode |= EVENTFS_SAVE_GID;
		attr->gid = iattr->ia_gid;
	}
}

// Applies a chmod or chown to the live inode and remembers it in the descriptor. For a file,
// dentry->d_fsdata is its directory's descriptor, so the entry is found by name.
static int eventfs_set_attr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr)
{
	struct eventfs_inode *ei = (struct eventfs_inode *)dentry->d_fsdata;
	const char *name;
	int ret;

	mutex_lock(&eventfs_mutex);
	if (!ei || ei->is_freed) {
		ret = -ENODEV;
		goto out;
	}
	// The per-file array is made on the first change of any file here; zeroed slots carry no save
	// bits. Allocating before simple_setattr means that a failure leaves the inode unchanged.
	// GFP_NOFS keeps reclaim from calling back into a file system while the mutex is held.
	if (!S_ISDIR(d_inode(dentry)->i_mode) && !ei->entry_attrs) {
		ei->entry_attrs =
			(struct eventfs_attr *)kcalloc(ei->nr_entries, sizeof(*ei->entry_attrs), GFP_NOFS);
		if (!ei->entry_attrs) {
			ret = -ENOMEM;
			goto out;
		}
	}
	ret = simple_setattr(idmap, dentry, iattr);
	if (ret < 0)
		goto out;
	if (S_ISDIR(d_inode(dentry)->i_mode)) {
		// The top directory's own attributes are the defaults below
		// it: a change of its inode stays there.
		if (!ei->is_events)
			update_attr(&ei->attr, iattr);
		goto out;
	}
	name = (const char *)dentry->d_name.name;
	for (unsigned int i = 0; i < ei->nr_entries; i++) {
		if (!strcmp(ei->entries[i].name, name)) {
			update_attr(&ei->entry_attrs[i], iattr);
			break;
		}
	}
out:
	mutex_unlock(&eventfs_mutex);
	return ret;
}

// Pushes a new mount owner down the tree, forgetting earlier chowns but keeping saved modes.
// Example: a directory chowned to 7 has the save bit and uid 7; a remount with uid 9 clears the
// bit and stores 9, and a later lookup takes 9 from the top descriptor. Recursion covers levels 0
// to 3.
static void eventfs_set_attrs(struct eventfs_inode *ei, bool update_uid, kuid_t uid, bool update_gid, kgid_t gid,
			      int level)
{
	struct eventfs_inode *child;

	if (WARN_ON_ONCE(level > 3))
		return;
	if (update_uid) {
		ei->attr.mode &= ~EVENTFS_SAVE_UID;
		ei->attr.uid = uid;
	}
	if (update_gid) {
		ei->attr.mode &= ~EVENTFS_SAVE_GID;
		ei->attr.gid = gid;
	}
	list_for_each_entry(child, &ei->children, list)
		eventfs_set_attrs(child, update_uid, uid, update_gid, gid, level + 1);
	if (!ei->entry_attrs)
		return;
	for (unsigned int i = 0; i < ei->nr_entries; i++) {
		if (update_uid) {
			ei->entry_attrs[i].mode &= ~EVENTFS_SAVE_UID;
			ei->entry_attrs[i].uid = uid;
		}
		if (update_gid) {
			ei->entry_attrs[i].mode &= ~EVENTFS_SAVE_GID;
			ei->entry_attrs[i].gid = gid;
		}
	}
}

extern "C" {

// Called for each event inode, but acts just on the top directory's, whose walk reaches all
// descriptors below; file inodes carry a null private_data. The caller holds eventfs_remount_lock
// and a spinlock, so nothing here may sleep.
void eventfs_remount(struct tracefs_inode *ti, bool update_uid, bool update_gid)
{
	struct eventfs_inode *ei = (struct eventfs_inode *)ti->private_data;
	struct inode *root;

	if (!ei || !ei->is_events || ei->is_freed)
		return;
	root = d_inode(ti->vfs_inode.i_sb->s_root);
	eventfs_set_attrs(ei, update_uid, root->i_uid, update_gid, root->i_gid, 0);
}

// Taken before the inode list's spinlock, because a mutex may sleep. The returned index must be
// handed to eventfs_remount_unlock.
int eventfs_remount_lock(void)
{
	mutex_lock(&eventfs_mutex);
	return srcu_read_lock(&eventfs_srcu);
}

void eventfs_remount_unlock(int srcu_idx)
{
	srcu_read_unlock(&eventfs_srcu, srcu_idx);
	mutex_unlock(&eventfs_mutex);
}

// Drops the reference that the dentry took when it was filled in. It takes no mutex, so a dentry
// may be released in any context that holds it.
void eventfs_d_release(struct dentry *dentry)
{
	put_ei((struct eventfs_inode *)dentry->d_fsdata);
}

} // extern "C"

// The top "events" descriptor above dentry.
static struct eventfs_inode *eventfs_find_events(struct dentry *dentry)
{
	struct eventfs_inode *ei;

	for (;;) {
		ei = (struct eventfs_inode *)dentry->d_fsdata;
		if (ei && ei->is_events)
			return ei;
		if (IS_ROOT(dentry))
			return nullptr;
		dentry = dentry->d_parent;
	}
}

// A new inode for dentry (a file when ei is null), with the remembered
// attributes, or the mode given and the top directory's owner.
static struct inode *eventfs_get_inode(struct dentry *dentry, struct eventfs_attr *attr, umode_t mode,
				       struct eventfs_inode *ei)
{
	struct inode *inode = tracefs_get_inode(dentry->d_sb);
	struct eventfs_inode *events;
	struct tracefs_inode *ti;

	if (!inode)
		return nullptr;
	ti = get_tracefs(inode);
	ti->flags |= TRACEFS_EVENT_INODE;
	ti->private_data = ei;
	// The search starts at the parent because the new dentry's own d_fsdata is set after this
	// returns.
	events = eventfs_find_events(dentry->d_parent);
	inode->i_mode = mode;
	if (events) {
		inode->i_uid = events->attr.uid;
		inode->i_gid = events->attr.gid;
	}
	if (attr) {
		// The file type comes from the mode passed in, so a saved mode can change permissions but
		// not turn a file into a directory.
		if (attr->mode & EVENTFS_SAVE_MODE)
			inode->i_mode = (mode & S_IFMT) | (attr->mode & EVENTFS_MODE_MASK & ~S_IFMT);
		if (attr->mode & EVENTFS_SAVE_UID)
			inode->i_uid = attr->uid;
		if (attr->mode & EVENTFS_SAVE_GID)
			inode->i_gid = attr->gid;
	}
	return inode;
}

// Fills in a dentry for one file. A mode without type bits becomes a regular file: 0444 turns into
// S_IFREG | 0444. Any other type is refused. Null means success, as the lookup operation expects.
static struct dentry *lookup_file(struct eventfs_inode *parent_ei, struct dentry *dentry, umode_t mode,
				  struct eventfs_attr *attr, void *data, const struct file_operations *fops)
{
	struct inode *inode;

	if (!(mode & S_IFMT))
		mode |= S_IFREG;
	if (WARN_ON_ONCE(!S_ISREG(mode)))
		return (struct dentry *)ERR_PTR(-EIO);
	inode = eventfs_get_inode(dentry, attr, mode, nullptr);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOMEM);
	inode->i_op = &eventfs_file_inode_operations;
	inode->i_fop = fops;
	inode->i_private = data;
	inode->i_ino = EVENTFS_FILE_INODE_INO;
	// The file's dentry holds its directory's descriptor.
	dentry->d_fsdata = get_ei(parent_ei);
	d_add(dentry, inode);
	return nullptr;
}

static struct dentry *lookup_dir_entry(struct dentry *dentry, struct eventfs_inode *ei)
{
	struct inode *inode = eventfs_get_inode(dentry, &ei->attr, S_IFDIR | 0755, ei);

	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOMEM);
	inode->i_op = &eventfs_dir_inode_operations;
	inode->i_fop = &eventfs_file_operations;
	inode->i_ino = eventfs_dir_ino(ei);
	// The inode's private_data points at the descriptor without a reference; this one, held by the
	// dentry, keeps it valid.
	dentry->d_fsdata = get_ei(ei);
	d_add(dentry, inode);
	return nullptr;
}

// Builds the dentry and inode for one name on demand, trying child directories before file
// entries. An unknown name, or a removed directory, returns null and leaves the dentry without an
// inode, which the caller sees as absent.
static struct dentry *eventfs_root_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct tracefs_inode *ti = get_tracefs(dir);
	const char *name = (const char *)dentry->d_name.name;
	struct eventfs_inode *ei, *child;
	struct dentry *result = nullptr;

	if (WARN_ON_ONCE(!(ti->flags & TRACEFS_EVENT_INODE)))
		return (struct dentry *)ERR_PTR(-EIO);
	mutex_lock(&eventfs_mutex);
	ei = (struct eventfs_inode *)ti->private_data;
	if (!ei || ei->is_freed)
		goto out;
	list_for_each_entry(child, &ei->children, list) {
		if (strcmp(child->name, name))
			continue;
		if (WARN_ON_ONCE(child->is_freed))
			goto out;
		result = lookup_dir_entry(dentry, child);
		goto out;
	}
	for (unsigned int i = 0; i < ei->nr_entries; i++) {
		const struct eventfs_entry *entry = &ei->entries[i];
		const struct file_operations *fops = nullptr;
		void *data = ei->data;
		umode_t mode = 0;

		if (strcmp(name, entry->name))
			continue;
		// The callback decides whether the file exists now and supplies its mode, data and
		// operations; zero or less hides the name.
		if (entry->callback(name, &mode, &data, &fops) <= 0)
			goto out;
		result = lookup_file(ei, dentry, mode, ei->entry_attrs ? &ei->entry_attrs[i] : nullptr, data, fops);
		goto out;
	}
out:
	mutex_unlock(&eventfs_mutex);
	return result;
}

// Positions 2.. map to the entries in table order, then the children.
static int eventfs_iterate(struct file *file, struct dir_context *ctx)
{
	struct inode *f_inode = file_inode(file);
	struct tracefs_inode *ti = get_tracefs(f_inode);
	struct eventfs_inode *ei, *child;
	unsigned long c;
	int idx, ret = -EINVAL;

	if (!dir_emit_dots(file, ctx))
		return 0;
	if (!(ti->flags & TRACEFS_EVENT_INODE))
		return -EINVAL;
	// Positions 0 and 1 are the dots. With two entries, resuming at position 5 gives c = 3: the
	// entry loop is skipped, c drops to 1, one child is passed over, and the second child is
	// emitted.
	c = (unsigned long)ctx->pos - 2;
	idx = srcu_read_lock(&eventfs_srcu);
	mutex_lock(&eventfs_mutex);
	ei = (struct eventfs_inode *)READ_ONCE(ti->private_data);
	if (ei && ei->is_freed)
		ei = nullptr;
	mutex_unlock(&eventfs_mutex);
	if (!ei)
		goto out;

	ret = 0;
	// A hidden entry still advances the position, which keeps it equal to the table index plus 2.
	// A full buffer leaves before the increment, so the same entry is tried again next time.
	for (unsigned long i = c; i < ei->nr_entries; i++, ctx->pos++) {
		const struct eventfs_entry *entry = &ei->entries[i];
		const struct file_operations *fops;
		void *data;
		umode_t mode;
		int r;

		mutex_lock(&eventfs_mutex);
		// The mutex is dropped around dir_emit, which may write to user memory, so the directory
		// can be removed between two entries.
		if (ei->is_freed) {
			mutex_unlock(&eventfs_mutex);
			goto out;
		}
		data = ei->data;
		mode = 0;
		fops = nullptr;
		r = entry->callback(entry->name, &mode, &data, &fops);
		mutex_unlock(&eventfs_mutex);
		if (r <= 0)
			continue;
		if (!dir_emit(ctx, entry->name, (int)strlen(entry->name), EVENTFS_FILE_INODE_INO, DT_REG))
			goto out;
	}

	// Turns the starting offset into the number of children already listed; it is 0 if the listing
	// began among the entries.
	c -= min(c, (unsigned long)ei->nr_entries);
	list_for_each_entry_rcu(child, &ei->children, list) {
		if (c > 0) {
			c--;
			continue;
		}
		ctx->pos++;
		if (child->is_freed)
			continue;
		// The position was advanced before the emit, so a full buffer takes it back and this child
		// comes first in the next call.
		if (!dir_emit(ctx, child->name, (int)strlen(child->name), eventfs_dir_ino(child), DT_DIR)) {
			ctx->pos--;
			goto out;
		}
	}
	ret = 1;
out:
	srcu_read_unlock(&eventfs_srcu, idx);
	return ret;
}


// Returns a zeroed descriptor with its own copy of the name and one reference, which belongs to
// the tree and is dropped on removal. The list link points to itself, so eventfs_create_dir can
// test whether it was linked, and a top directory, which is on no list, can still be unlinked.
static struct eventfs_inode *alloc_ei(size_t size, const char *name)
{
	struct eventfs_inode *ei = (struct eventfs_inode *)kzalloc(size, GFP_KERNEL);

	if (!ei)
		return nullptr;
	ei->name = kstrdup(name, GFP_KERNEL);
	if (!ei->name) {
		kfree(ei);
		return nullptr;
	}
	kref_init(&ei->kref);
	INIT_LIST_HEAD(&ei->children);
	INIT_LIST_HEAD(&ei->list);
	return ei;
}

extern "C" {

// Adds a directory below parent without making a dentry or inode. All fields are set before the
// list insertion, since a listing may see the descriptor at once. The entries table is kept by
// pointer, not copied. A parent already removed gives -EBUSY.
struct eventfs_inode *eventfs_create_dir(const char *name, struct eventfs_inode *parent,
					 const struct eventfs_entry *entries, int size, void *data)
{
	struct eventfs_inode *ei;

	if (!parent)
		return (struct eventfs_inode *)ERR_PTR(-EINVAL);
	ei = alloc_ei(sizeof(*ei), name);
	if (!ei)
		return (struct eventfs_inode *)ERR_PTR(-ENOMEM);
	ei->entries = entries;
	ei->nr_entries = (unsigned int)size;
	ei->data = data;
	mutex_lock(&eventfs_mutex);
	if (!parent->is_freed)
		list_add_tail_rcu(&ei->list, &parent->children);
	mutex_unlock(&eventfs_mutex);
	if (list_empty(&ei->list)) {
		free_ei(ei);
		return (struct eventfs_inode *)ERR_PTR(-EBUSY);
	}
	return ei;
}

// Makes the top directory, which unlike those below has a real dentry from the start. Returns null
// under lockdown and an error pointer on other failures. On success the dentry reference and the
// mount pin from tracefs_start_creating stay held until eventfs_remove_events_dir.
struct eventfs_inode *eventfs_create_events_dir(const char *name, struct dentry *parent,
						const struct eventfs_entry *entries, int size, void *data)
{
	struct eventfs_root_inode *rei;
	struct eventfs_inode *ei;
	struct dentry *dentry;
	struct inode *inode;
	struct tracefs_inode *ti;

	if (security_locked_down(LOCKDOWN_TRACEFS))
		return nullptr;
	dentry = tracefs_start_creating(name, parent);
	if (IS_ERR(dentry))
		return (struct eventfs_inode *)dentry;
	// The block is sized for the root structure but used through its ei member, so ei has to be
	// the first member for the container_of below to give the block's start.
	ei = alloc_ei(sizeof(*rei), name);
	inode = ei ? tracefs_get_inode(dentry->d_sb) : nullptr;
	if (!inode) {
		if (ei)
			free_ei(ei);
		tracefs_failed_creating(dentry);
		return (struct eventfs_inode *)ERR_PTR(-ENOMEM);
	}
	rei = container_of(ei, struct eventfs_root_inode, ei);
	ei->is_events = 1;
	rei->events_dir = dentry;
	ei->entries = entries;
	ei->nr_entries = (unsigned int)size;
	ei->data = data;
	// The defaults of everything below.
	ei->attr.uid = d_inode(dentry->d_parent)->i_uid;
	ei->attr.gid = d_inode(dentry->d_parent)->i_gid;

	ti = get_tracefs(inode);
	ti->flags |= TRACEFS_EVENT_INODE;
	ti->private_data = ei;
	inode->i_mode = S_IFDIR | 0755;
	inode->i_uid = ei->attr.uid;
	inode->i_gid = ei->attr.gid;
	inode->i_op = &eventfs_dir_inode_operations;
	inode->i_fop = &eventfs_file_operations;
	dentry->d_fsdata = get_ei(ei);
	// Event directories keep one link: their subdirectories are not
	// counted.
	d_instantiate(dentry, inode);
	inc_nlink(d_inode(dentry->d_parent));
	fsnotify_create(d_inode(dentry->d_parent), dentry);
	tracefs_end_creating(dentry);
	return ei;
}

} // extern "C"

// Removes children before their parent, with the mutex held. list_del_rcu leaves the forward link
// intact for a listing standing on this descriptor. is_freed must be set before put_ei, because
// release_ei warns without it.
static void eventfs_remove_rec(struct eventfs_inode *ei, int level)
{
	struct eventfs_inode *child, *tmp;

	if (WARN_ON_ONCE(level > 3))
		return;
	list_for_each_entry_safe(child, tmp, &ei->children, list)
		eventfs_remove_rec(child, level + 1);
	list_del_rcu(&ei->list);
	ei->is_freed = 1;
	put_ei(ei);
}

extern "C" {

// Takes the mutex itself, so the caller must not hold it. Null is accepted, but an error pointer
// from eventfs_create_dir is not.
void eventfs_remove_dir(struct eventfs_inode *ei)
{
	if (!ei)
		return;
	mutex_lock(&eventfs_mutex);
	eventfs_remove_rec(ei, 0);
	mutex_unlock(&eventfs_mutex);
}

// Undoes eventfs_create_events_dir: marks the whole tree removed, drops the cached dentries, then
// gives back the dentry reference and the mount pin. The descriptors are marked first so that a
// lookup in between finds nothing.
void eventfs_remove_events_dir(struct eventfs_inode *ei)
{
	struct eventfs_root_inode *rei;
	struct dentry *dentry;

	if (!ei || WARN_ON_ONCE(!ei->is_events))
		return;
	rei = container_of(ei, struct eventfs_root_inode, ei);
	dentry = rei->events_dir;
	if (!dentry)
		return;
	rei->events_dir = nullptr;
	eventfs_remove_dir(ei);
	// Dentries still held keep their descriptors until released.
	d_invalidate(dentry);
	dput(dentry);
	tracefs_release_pin();
}

} // extern "C"
