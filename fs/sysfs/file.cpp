/* sysfs attribute files: how an attribute becomes a kernfs file, how its
 * value is read through show() and written through store(), binary
 * attributes, and the calls that add, remove, re-own and re-mode files.
 *
 * A text file's node has the attribute in priv and its kobject in the
 * parent directory's priv; a binary file's node has the bin_attribute.
 * The operation set is chosen at creation from the kobject type's
 * sysfs_ops (text) or the attribute's callbacks (binary). */
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/kobject.h>
#include <korvu/printk.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "sysfs.h"

// Connects kernfs open files to attribute callbacks. The add functions pick a kernfs_ops table
// once, at creation, and store the attribute in the node; reads and writes later recover the
// attribute from the node and the kobject from the parent directory's priv, so a group's directory
// must carry the kobject there too. Text goes through the type's sysfs_ops, binary data through
// the attribute's own callbacks. Calls that look a node up by name hold a reference while they use
// it, and breaking active protection hands that reference to the caller until the matching
// unbreak.
static struct kobject *sysfs_file_kobj(struct kernfs_node *kn)
{
	return (struct kobject *)kn->parent->priv;
}

/* The type's show/store; only files created with a type that has them
 * reach here. */
static const struct sysfs_ops *sysfs_file_ops(struct kernfs_node *kn)
{
	return get_ktype(sysfs_file_kobj(kn))->sysfs_ops;
}

/* show() must produce less than a page; more would overrun the reader. */
static ssize_t sysfs_clamp_show(ssize_t count, ssize_t (*show)(struct kobject *, struct attribute *, char *))
{
	// A count of exactly one page is refused too: with 4096-byte pages, 4096 or 5000 both become
	// 4095. Negative counts are errors and must be returned by the caller before it gets here.
	if (count >= (ssize_t)PAGE_SIZE) {
		printk("fill_read_buffer: %pS returned bad count\n", (void *)show);
		count = PAGE_SIZE - 1;
	}
	return count;
}

/* Text reads: one show() into a zeroed page of the sequential buffer. */
static int sysfs_kf_seq_show(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	struct kobject *kobj = sysfs_file_kobj(of->kn);
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);

	if (WARN_ON_ONCE(!ops->show))
		return -EINVAL;

	/* Ask the engine for a whole page: show() may fill all of it. */
	size_t room = sf->size - sf->count;
	if (room < PAGE_SIZE) {
		// A full buffer is how seq_file recognises overflow; it then calls again with a larger
		// one, so show() has not run yet and nothing is lost by returning 0.
		sf->count = sf->size;
		return 0;
	}
	char *buf = sf->buf + sf->count;
	// If show() claims more bytes than it wrote, the reader gets zeros and not old memory
	// contents.
	memset(buf, 0, PAGE_SIZE);

	ssize_t count = ops->show(kobj, (struct attribute *)of->kn->priv, buf);
	if (count < 0)
		return (int)count;
	count = sysfs_clamp_show(count, ops->show);
	sf->count += (size_t)count;
	return 0;
}

/* Preallocated text reads: show() into the open file's own buffer, on
 * every read call, never allocating. */
static ssize_t sysfs_kf_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	struct kobject *kobj = sysfs_file_kobj(of->kn);

	// show() may write up to a page and is not told the reader's count, so only the preallocated
	// buffer will do here.
	if (WARN_ON_ONCE(buf != of->prealloc_buf))
		return 0;
	ssize_t len = ops->show(kobj, (struct attribute *)of->kn->priv, buf);
	if (len < 0)
		return len;
	len = sysfs_clamp_show(len, ops->show);
	// show() always produces the value from its start, so the part before pos is cut off and the
	// rest moved to the front. With 10 bytes shown and pos 4, 6 bytes move down and at most 6 are
	// returned; pos 10 or more is end of file.
	if (pos) {
		if (len <= pos)
			return 0;
		len -= pos;
		memmove(buf, buf + pos, len);
	}
	return min_t(ssize_t, (ssize_t)count, len);
}

/* Text writes go to store() whole, whatever the position. */
static ssize_t sysfs_kf_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	struct kobject *kobj = sysfs_file_kobj(of->kn);

	// An empty write succeeds without store() being called.
	if (!count)
		return 0;
	return ops->store(kobj, (struct attribute *)of->kn->priv, buf, count);
}

static ssize_t sysfs_kf_bin_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	const struct bin_attribute *battr = (const struct bin_attribute *)of->kn->priv;
	struct kobject *kobj = sysfs_file_kobj(of->kn);
	loff_t size = file_inode(of->file)->i_size;

	if (!count)
		return 0;
	// A size of 0 means no known limit, and the callback then gets pos and count unchanged.
	// Otherwise the request is cut at the end: for size 100, pos 90 and count 20, the callback is
	// asked for 10 bytes.
	if (size) {
		if (pos >= size)
			return 0;
		if (pos + (loff_t)count > size)
			count = (size_t)(size - pos);
	}
	// Reachable because an attribute with mmap gets the full operation table even when it has no
	// read callback.
	if (!battr->read)
		return -EIO;
	return battr->read(of->file, kobj, battr, buf, pos, count);
}

static ssize_t sysfs_kf_bin_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	const struct bin_attribute *battr = (const struct bin_attribute *)of->kn->priv;
	struct kobject *kobj = sysfs_file_kobj(of->kn);
	loff_t size = file_inode(of->file)->i_size;

	if (size) {
		// Writing at or past a known end is an error, where reading there is just end of file.
		// This test comes before the one for an empty count, so even a zero-length write there
		// gets -EFBIG. A write that straddles the end is shortened.
		if (pos >= size)
			return -EFBIG;
		count = min_t(ssize_t, (ssize_t)count, size - pos);
	}
	if (!count)
		return 0;
	if (!battr->write)
		return -EIO;
	return battr->write(of->file, kobj, battr, buf, pos, count);
}

static int sysfs_kf_bin_mmap(struct kernfs_open_file *of, struct vm_area_struct *vma)
{
	const struct bin_attribute *battr = (const struct bin_attribute *)of->kn->priv;
	// Called without a null check: the only table holding this function is chosen when battr->mmap
	// is set.
	return battr->mmap(of->file, sysfs_file_kobj(of->kn), battr, vma);
}

static loff_t sysfs_kf_bin_llseek(struct kernfs_open_file *of, loff_t offset, int whence)
{
	const struct bin_attribute *battr = (const struct bin_attribute *)of->kn->priv;
	if (battr->llseek)
		return battr->llseek(of->file, sysfs_file_kobj(of->kn), battr, offset, whence);
	return generic_file_llseek(of->file, offset, whence);
}

/* Mappings of the attribute live in the address space the owner names,
 * so that the owner can find and zap them. */
static int sysfs_kf_bin_open(struct kernfs_open_file *of)
{
	const struct bin_attribute *battr = (const struct bin_attribute *)of->kn->priv;
	if (battr->f_mapping)
		of->file->f_mapping = battr->f_mapping();
	return 0;
}

static const struct kernfs_ops sysfs_file_kfops_empty = {};

static const struct kernfs_ops sysfs_file_kfops_ro = {
	.seq_show = sysfs_kf_seq_show,
};

static const struct kernfs_ops sysfs_file_kfops_wo = {
	.write = sysfs_kf_write,
};

static const struct kernfs_ops sysfs_file_kfops_rw = {
	.seq_show = sysfs_kf_seq_show,
	.write = sysfs_kf_write,
};

// The prealloc tables read through .read and not .seq_show, so the value goes straight into the
// open file's buffer and bypasses seq_file.
static const struct kernfs_ops sysfs_prealloc_kfops_ro = {
	.read = sysfs_kf_read,
	.prealloc = true,
};

static const struct kernfs_ops sysfs_prealloc_kfops_wo = {
	.prealloc = true,
	.write = sysfs_kf_write,
};

static const struct kernfs_ops sysfs_prealloc_kfops_rw = {
	.read = sysfs_kf_read,
	.prealloc = true,
	.write = sysfs_kf_write,
};

static const struct kernfs_ops sysfs_bin_kfops_ro = {
	.read = sysfs_kf_bin_read,
};

static const struct kernfs_ops sysfs_bin_kfops_wo = {
	.write = sysfs_kf_bin_write,
};

static const struct kernfs_ops sysfs_bin_kfops_rw = {
	.read = sysfs_kf_bin_read,
	.write = sysfs_kf_bin_write,
};

static const struct kernfs_ops sysfs_bin_kfops_mmap = {
	.open = sysfs_kf_bin_open,
	.read = sysfs_kf_bin_read,
	.write = sysfs_kf_bin_write,
	.mmap = sysfs_kf_bin_mmap,
	.llseek = sysfs_kf_bin_llseek,
};

// Shared last step of the text and binary add functions. The mask keeps only the permission bits,
// so flags carried in mode, such as SYSFS_PREALLOC, must be evaluated by the caller beforehand. A
// name already taken is logged with a stack trace and still returned as -EEXIST.
static int sysfs_add_node(struct kernfs_node *parent, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
			  loff_t size, const struct kernfs_ops *ops, const void *priv, const void *ns)
{
	struct kernfs_node *kn =
		__kernfs_create_file(parent, name, mode & 0777, uid, gid, size, ops, (void *)priv, ns, nullptr);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, name);
		return (int)PTR_ERR(kn);
	}
	return 0;
}

int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, umode_t mode, kuid_t uid,
			   kgid_t gid, const void *ns)
{
	// The parent's priv must be the kobject itself, because its type decides which callbacks the
	// file gets; a type without sysfs_ops is refused here, so the read and write paths can use
	// them unchecked.
	struct kobject *kobj = (struct kobject *)parent->priv;
	const struct kobj_type *ktype = get_ktype(kobj);
	const struct sysfs_ops *sysfs_ops = ktype ? ktype->sysfs_ops : nullptr;

	if (WARN(!sysfs_ops, KERN_ERR "missing sysfs attribute operations for kobject: %s\n",
		 kobject_name(kobj)))
		return -EINVAL;

	const struct kernfs_ops *ops;
	// The table depends on what the type implements, not on the permission bits: a 0444 attribute
	// of a type with both callbacks still gets the read-write table.
	if (mode & SYSFS_PREALLOC) {
		if (sysfs_ops->show && sysfs_ops->store)
			ops = &sysfs_prealloc_kfops_rw;
		else if (sysfs_ops->show)
			ops = &sysfs_prealloc_kfops_ro;
		else if (sysfs_ops->store)
			ops = &sysfs_prealloc_kfops_wo;
		else
			ops = &sysfs_file_kfops_empty;
	} else {
		if (sysfs_ops->show && sysfs_ops->store)
			ops = &sysfs_file_kfops_rw;
		else if (sysfs_ops->show)
			ops = &sysfs_file_kfops_ro;
		else if (sysfs_ops->store)
			ops = &sysfs_file_kfops_wo;
		else
			ops = &sysfs_file_kfops_empty;
	}
	return sysfs_add_node(parent, attr->name, mode, uid, gid, PAGE_SIZE, ops, attr, ns);
}

int sysfs_add_bin_file_mode_ns(struct kernfs_node *parent, const struct bin_attribute *battr, umode_t mode,
			       kuid_t uid, kgid_t gid, const void *ns)
{
	const struct kernfs_ops *ops;

	// mmap is tested first since only that table has the open, mmap and llseek hooks; its read and
	// write functions cope with missing callbacks themselves.
	if (battr->mmap)
		ops = &sysfs_bin_kfops_mmap;
	else if (battr->read && battr->write)
		ops = &sysfs_bin_kfops_rw;
	else if (battr->read)
		ops = &sysfs_bin_kfops_ro;
	else if (battr->write)
		ops = &sysfs_bin_kfops_wo;
	else
		ops = &sysfs_file_kfops_empty;
	return sysfs_add_node(parent, battr->attr.name, mode, uid, gid, (loff_t)battr->size, ops, battr, ns);
}

int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	if (WARN_ON(!kobj || !kobj->sd || !attr))
		return -EINVAL;

	kuid_t uid;
	kgid_t gid;
	kobject_get_ownership(kobj, &uid, &gid);
	return sysfs_add_file_mode_ns(kobj->sd, attr, attr->mode, uid, gid, ns);
}

int sysfs_create_files(struct kobject *kobj, const struct attribute *const *ptr)
{
	int err = 0;
	int i;

	// The array ends with a null pointer. The increment also runs after a failure, so on error i
	// is one past the entry that failed.
	for (i = 0; ptr[i] && !err; i++)
		err = sysfs_create_file(kobj, ptr[i]);
	if (err) {
		/* Undo only what this call created: the failing name may be
		 * another owner's file. */
		i--;
		// If entry 2 fails, i leaves the loop as 3, the decrement above makes it 2, and this loop
		// removes entries 1 and 0.
		while (--i >= 0)
			sysfs_remove_file(kobj, ptr[i]);
	}
	return err;
}

/* The directory of a group (NULL: the kobject's own), referenced. */
static struct kernfs_node *sysfs_group_dir(struct kobject *kobj, const char *group)
{
	if (group)
		return kernfs_find_and_get(kobj->sd, group);
	// The extra reference makes both cases alike, so callers can drop the result with kernfs_put
	// without knowing which one they got.
	kernfs_get(kobj->sd);
	return kobj->sd;
}

int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
	struct kernfs_node *parent = sysfs_group_dir(kobj, group);
	if (!parent)
		return -ENOENT;

	kuid_t uid;
	kgid_t gid;
	kobject_get_ownership(kobj, &uid, &gid);
	int error = sysfs_add_file_mode_ns(parent, attr, attr->mode, uid, gid, nullptr);
	kernfs_put(parent);
	return error;
}

int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	if (WARN_ON(!kobj || !kobj->sd || !attr))
		return -EINVAL;

	kuid_t uid;
	kgid_t gid;
	kobject_get_ownership(kobj, &uid, &gid);
	return sysfs_add_bin_file_mode_ns(kobj->sd, attr, attr->attr.mode, uid, gid, nullptr);
}

void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	kernfs_remove_by_name_ns(kobj->sd, attr->name, ns);
}

void sysfs_remove_files(struct kobject *kobj, const struct attribute *const *ptr)
{
	for (int i = 0; ptr[i]; i++)
		sysfs_remove_file(kobj, ptr[i]);
}

void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	kernfs_remove_by_name(kobj->sd, attr->attr.name);
}

void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
	struct kernfs_node *parent = sysfs_group_dir(kobj, group);
	if (parent) {
		kernfs_remove_by_name(parent, attr->name);
		kernfs_put(parent);
	}
}

bool sysfs_remove_file_self(struct kobject *kobj, const struct attribute *attr)
{
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
	if (WARN_ON_ONCE(!kn))
		return false;
	// The lookup's reference keeps kn valid through the removal, so it is dropped only afterwards.
	// The result is passed on for the caller to tell whether this call did the removing.
	bool ret = kernfs_remove_self(kn);
	kernfs_put(kn);
	return ret;
}

struct kernfs_node *sysfs_break_active_protection(struct kobject *kobj, const struct attribute *attr)
{
	// Once protection is broken, a removal no longer waits for the running callback, so this
	// reference keeps the kobject alive until sysfs_unbreak_active_protection. If the name is not
	// found it is dropped at once, and a null return leaves the caller nothing to undo.
	kobject_get(kobj);
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
	if (kn)
		kernfs_break_active_protection(kn);
	else
		kobject_put(kobj);
	return kn;
}

void sysfs_unbreak_active_protection(struct kernfs_node *kn)
{
	// Read before the node's reference is dropped, since kn may be gone after kernfs_put. The
	// kobject's reference goes last.
	struct kobject *kobj = sysfs_file_kobj(kn);

	kernfs_unbreak_active_protection(kn);
	kernfs_put(kn);
	kobject_put(kobj);
}

int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode)
{
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
	if (!kn)
		return -ENOENT;

	struct iattr newattrs = {};
	// Only the permission, set-id and sticky bits change; the file type is kept. A node of mode
	// 0100644 given 0600 becomes 0100600.
	newattrs.ia_mode = (umode_t)((mode & 07777) | (kn->mode & ~07777));
	newattrs.ia_valid = ATTR_MODE;
	int rc = kernfs_setattr(kn, &newattrs);
	kernfs_put(kn);
	return rc;
}

void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr)
{
	struct kernfs_node *kn = kobj->sd;
	kernfs_get(kn);

	// Each step swaps the reference on the current node for one on the child it finds. A missing
	// dir or attr leaves kn null, which ends the walk without a notification; with both names
	// null, the kobject's own directory is notified.
	if (kn && dir) {
		struct kernfs_node *tmp = kernfs_find_and_get(kn, dir);
		kernfs_put(kn);
		kn = tmp;
	}
	if (kn && attr) {
		struct kernfs_node *tmp = kernfs_find_and_get(kn, attr);
		kernfs_put(kn);
		kn = tmp;
	}
	if (kn) {
		kernfs_notify(kn);
		kernfs_put(kn);
	}
}

ssize_t sysfs_bin_attr_simple_read(struct file *file, struct kobject *kobj, const struct bin_attribute *attr,
				   char *buf, loff_t off, size_t count)
{
	// Does no range check of its own: private_ must hold at least off + count bytes.
	// sysfs_kf_bin_read cuts the request to the file's size only when that is nonzero, so the
	// attribute's size has to match its data.
	memcpy(buf, (const char *)attr->private_ + off, count);
	return (ssize_t)count;
}

/* Owners. */

int sysfs_internal_change_owner(struct kernfs_node *kn, kuid_t kuid, kgid_t kgid)
{
	struct iattr newattrs = {};
	// Only these two fields are marked valid, so the mode and times in the zeroed iattr are not
	// applied.
	newattrs.ia_valid = ATTR_UID | ATTR_GID;
	newattrs.ia_uid = kuid;
	newattrs.ia_gid = kgid;
	return kernfs_setattr(kn, &newattrs);
}

int sysfs_file_change_owner(struct kobject *kobj, const char *name, kuid_t kuid, kgid_t kgid)
{
	if (!kobj->state_in_sysfs || !name)
		return -EINVAL;

	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, name);
	if (!kn)
		return -ENOENT;
	int error = sysfs_internal_change_owner(kn, kuid, kgid);
	kernfs_put(kn);
	return error;
}

int sysfs_change_owner(struct kobject *kobj, kuid_t kuid, kgid_t kgid)
{
	if (!kobj->state_in_sysfs)
		return -EINVAL;

	// The directory comes first, then the files of the type's default groups. A failure in the
	// groups is returned without restoring the directory's former owner. Files added outside the
	// default groups need sysfs_file_change_owner.
	int error = sysfs_internal_change_owner(kobj->sd, kuid, kgid);
	if (error)
		return error;

	const struct kobj_type *ktype = get_ktype(kobj);
	if (ktype)
		error = sysfs_groups_change_owner(kobj, ktype->default_groups, kuid, kgid);
	return error;
}
