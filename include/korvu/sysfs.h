/* sysfs: kernel objects as directories, their attributes as files.
 *
 * A text attribute holds one value of at most a page; its show() formats
 * it with sysfs_emit()/sysfs_emit_at() into a zeroed page and store()
 * parses a NUL-terminated copy of what was written. Binary attributes are
 * read and written at offsets within a fixed (or unbounded) size.
 *
 * show() and store() run with an active reference on the file's node, so
 * removing a kobject waits for them; a store() that removes its own file
 * uses sysfs_remove_file_self(). */
#pragma once

#include <korvu/compiler.h>
#include <korvu/kernfs.h>
#include <korvu/stdarg.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>

struct address_space;
struct file;
struct kobject;
struct vm_area_struct;

struct attribute {
	const char *name;
	umode_t mode;
};

/* Mode bit: a fixed buffer allocated at open, plain reads and writes that
 * never allocate. */
#define SYSFS_PREALLOC 010000
/* Returned by a group's is_visible for its first attribute: no group at
 * all. Ignored for the other attributes. */
#define SYSFS_GROUP_INVISIBLE 020000

struct bin_attribute {
	struct attribute attr;
	size_t size; /* 0: unbounded */
	/* The owner's data. ("private" is a C++ keyword.) */
	void *private_;
	struct address_space *(*f_mapping)(void);
	ssize_t (*read)(struct file *file, struct kobject *kobj, const struct bin_attribute *attr, char *buf,
			loff_t off, size_t count);
	ssize_t (*write)(struct file *file, struct kobject *kobj, const struct bin_attribute *attr, char *buf,
			 loff_t off, size_t count);
	loff_t (*llseek)(struct file *file, struct kobject *kobj, const struct bin_attribute *attr, loff_t off,
			 int whence);
	int (*mmap)(struct file *file, struct kobject *kobj, const struct bin_attribute *attr,
		    struct vm_area_struct *vma);
};

struct attribute_group {
	const char *name; /* NULL: files go into the kobject's own directory */
	umode_t (*is_visible)(struct kobject *kobj, struct attribute *attr, int n);
	umode_t (*is_bin_visible)(struct kobject *kobj, const struct bin_attribute *attr, int n);
	struct attribute **attrs;	  /* NULL-terminated */
	const struct bin_attribute *const *bin_attrs; /* NULL-terminated */
};

/* Per kobject type: how its text attributes are shown and stored. */
struct sysfs_ops {
	ssize_t (*show)(struct kobject *kobj, struct attribute *attr, char *buf);
	ssize_t (*store)(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count);
};

/* Attribute initialisers for records that embed a struct attribute first
 * and carry show/store members named after the attribute. */
#define __ATTR(_name, _mode, _show, _store) \
	{ .attr = {.name = #_name, .mode = (umode_t)(_mode)}, .show = _show, .store = _store }
#define __ATTR_RO_MODE(_name, _mode) \
	{ .attr = {.name = #_name, .mode = (umode_t)(_mode)}, .show = _name##_show, .store = nullptr }
#define __ATTR_RO(_name) __ATTR_RO_MODE(_name, 0444)
#define __ATTR_WO(_name) \
	{ .attr = {.name = #_name, .mode = 0200}, .show = nullptr, .store = _name##_store }
#define __ATTR_RW_MODE(_name, _mode) __ATTR(_name, _mode, _name##_show, _name##_store)
#define __ATTR_RW(_name) __ATTR_RW_MODE(_name, 0644)

/* sysfs's magic number. */
#define SYSFS_MAGIC 0x62656572

extern "C" {
extern struct kernfs_node *sysfs_root_kn;

/* Formatting for show(): buf must be the page show() was given. */
__printf(2, 3) int sysfs_emit(char *buf, const char *fmt, ...);
__printf(3, 4) int sysfs_emit_at(char *buf, int at, const char *fmt, ...);

/* Directories. */
int sysfs_create_dir_ns(struct kobject *kobj, const void *ns);
void sysfs_remove_dir(struct kobject *kobj);
int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns);
int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj, const void *new_ns);
int sysfs_create_mount_point(struct kobject *parent_kobj, const char *name);
void sysfs_remove_mount_point(struct kobject *parent_kobj, const char *name);
void sysfs_warn_dup(struct kernfs_node *parent, const char *name);

/* Attribute files. */
int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, umode_t mode, kuid_t uid,
			   kgid_t gid, const void *ns);
int sysfs_add_bin_file_mode_ns(struct kernfs_node *parent, const struct bin_attribute *battr, umode_t mode,
			       kuid_t uid, kgid_t gid, const void *ns);
int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
int sysfs_create_files(struct kobject *kobj, const struct attribute *const *attrs);
int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group);
int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr);
void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
void sysfs_remove_files(struct kobject *kobj, const struct attribute *const *attrs);
void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr);
void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group);
bool sysfs_remove_file_self(struct kobject *kobj, const struct attribute *attr);
struct kernfs_node *sysfs_break_active_protection(struct kobject *kobj, const struct attribute *attr);
void sysfs_unbreak_active_protection(struct kernfs_node *kn);
int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode);
void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr);
ssize_t sysfs_bin_attr_simple_read(struct file *file, struct kobject *kobj, const struct bin_attribute *attr,
				   char *buf, loff_t off, size_t count);

/* Owners. */
int sysfs_file_change_owner(struct kobject *kobj, const char *name, kuid_t kuid, kgid_t kgid);
int sysfs_link_change_owner(struct kobject *kobj, struct kobject *targ, const char *name, kuid_t kuid,
			    kgid_t kgid);
int sysfs_change_owner(struct kobject *kobj, kuid_t kuid, kgid_t kgid);
int sysfs_group_change_owner(struct kobject *kobj, const struct attribute_group *grp, kuid_t kuid, kgid_t kgid);
int sysfs_groups_change_owner(struct kobject *kobj, const struct attribute_group *const *groups, kuid_t kuid,
			      kgid_t kgid);

/* Groups. */
int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_create_groups(struct kobject *kobj, const struct attribute_group *const *groups);
int sysfs_update_groups(struct kobject *kobj, const struct attribute_group *const *groups);
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group *const *groups);
int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp);

/* Links. */
int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name);
int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name);
int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target, const char *name);
void sysfs_remove_link(struct kobject *kobj, const char *name);
void sysfs_delete_link(struct kobject *kobj, struct kobject *targ, const char *name);
int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *targ, const char *old_name, const char *new_name,
			 const void *new_ns);
int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name, struct kobject *target,
			    const char *link_name);
void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name, const char *link_name);
int compat_only_sysfs_link_entry_to_kobj(struct kobject *kobj, struct kobject *target_kobj,
					 const char *target_name, const char *symlink_name);

/* Start-up: the sysfs root and the "sysfs" file-system type. */
int sysfs_init(void);
}

static inline int sysfs_create_file(struct kobject *kobj, const struct attribute *attr)
{
	return sysfs_create_file_ns(kobj, attr, nullptr);
}

static inline void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr)
{
	sysfs_remove_file_ns(kobj, attr, nullptr);
}

static inline int sysfs_rename_link(struct kobject *kobj, struct kobject *target, const char *old_name,
				    const char *new_name)
{
	return sysfs_rename_link_ns(kobj, target, old_name, new_name, nullptr);
}

static inline void sysfs_notify_dirent(struct kernfs_node *kn)
{
	kernfs_notify(kn);
}

static inline struct kernfs_node *sysfs_get_dirent(struct kernfs_node *parent, const char *name)
{
	return kernfs_find_and_get(parent, name);
}

static inline void sysfs_put(struct kernfs_node *kn)
{
	kernfs_put(kn);
}
