/* Kernel objects and sets of them.
 *
 * A kobject is the reference-counted, named node the device model and most
 * of sysfs are built from: once added it owns one sysfs directory, placed
 * under its parent's. Its kobj_type says how the record embedding it is
 * freed and which attribute files its directory gets. A kset is a kobject
 * that also keeps the list of its members and decides how their uevents are
 * filtered and labelled. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/compiler.h>
#include <korvu/gfp_types.h>
#include <korvu/kobject_ns.h>
#include <korvu/kref.h>
#include <korvu/list.h>
#include <korvu/spinlock_types.h>
#include <korvu/stdarg.h>
#include <korvu/sysfs.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>

struct kernfs_node;
struct kset;

/* Limits of one uevent's environment, keys and their NULs included. */
#define UEVENT_NUM_ENVP 64
#define UEVENT_BUFFER_SIZE 2048

enum kobject_action {
	KOBJ_ADD,
	KOBJ_REMOVE,
	KOBJ_CHANGE,
	KOBJ_MOVE,
	KOBJ_ONLINE,
	KOBJ_OFFLINE,
	KOBJ_BIND,
	KOBJ_UNBIND,
};

struct kobject {
	const char *name;
	struct list_head entry; /* in kset->list, under kset->list_lock */
	struct kobject *parent;
	struct kset *kset;
	const struct kobj_type *ktype;
	struct kernfs_node *sd; /* the sysfs directory */
	struct kref kref;
	unsigned int state_initialized : 1;
	unsigned int state_in_sysfs : 1;
	unsigned int state_add_uevent_sent : 1;
	unsigned int state_remove_uevent_sent : 1;
	unsigned int uevent_suppress : 1;
};

struct kobj_type {
	void (*release)(struct kobject *kobj);
	const struct sysfs_ops *sysfs_ops;
	const struct attribute_group **default_groups;
	const struct kobj_ns_type_operations *(*child_ns_type)(const struct kobject *kobj);
	const void *(*namespace_)(const struct kobject *kobj);
	void (*get_ownership)(const struct kobject *kobj, kuid_t *uid, kgid_t *gid);
};

/* The environment of one uevent, built key by key; too large for a stack. */
struct kobj_uevent_env {
	char *argv[3];
	char *envp[UEVENT_NUM_ENVP];
	int envp_idx;
	char buf[UEVENT_BUFFER_SIZE];
	int buflen;
};

struct kset_uevent_ops {
	int (*const filter)(const struct kobject *kobj);
	const char *(*const name)(const struct kobject *kobj);
	int (*const uevent)(const struct kobject *kobj, struct kobj_uevent_env *env);
};

struct kobj_attribute {
	struct attribute attr;
	ssize_t (*show)(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
	ssize_t (*store)(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
			 size_t count);
};

struct kset {
	struct list_head list;
	spinlock_t list_lock; /* guards list */
	struct kobject kobj;
	const struct kset_uevent_ops *uevent_ops;
} __aligned(sizeof(void *));

static inline struct kset *to_kset(struct kobject *kobj)
{
	return kobj ? container_of(kobj, struct kset, kobj) : nullptr;
}

static inline const char *kobject_name(const struct kobject *kobj)
{
	return kobj->name;
}

extern "C" {
extern const struct sysfs_ops kobj_sysfs_ops;
extern const struct kobj_type dynamic_kobj_ktype;
extern const struct kobj_type kset_ktype;

/* The top-level sysfs directories "kernel", "firmware" and "hypervisor". */
extern struct kobject *kernel_kobj;
extern struct kobject *firmware_kobj;
extern struct kobject *hypervisor_kobj;

extern atomic64_t uevent_seqnum;
extern const char *const kobject_actions[8];

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype);
__printf(3, 4) __must_check int kobject_add(struct kobject *kobj, struct kobject *parent,
					    const char *fmt, ...);
__printf(4, 5) __must_check int kobject_init_and_add(struct kobject *kobj,
						     const struct kobj_type *ktype,
						     struct kobject *parent, const char *fmt, ...);
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent);
void kobject_del(struct kobject *kobj);
struct kobject *kobject_get(struct kobject *kobj);
struct kobject *kobject_get_unless_zero(struct kobject *kobj);
void kobject_put(struct kobject *kobj);
__printf(2, 3) int kobject_set_name(struct kobject *kobj, const char *fmt, ...);
__printf(2, 0) int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs);
char *kobject_get_path(const struct kobject *kobj, gfp_t flag);
__must_check int kobject_rename(struct kobject *kobj, const char *new_name);
__must_check int kobject_move(struct kobject *kobj, struct kobject *new_parent);
const void *kobject_namespace(const struct kobject *kobj);
void kobject_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid);

void kset_init(struct kset *kset);
__must_check int kset_register(struct kset *kset);
void kset_unregister(struct kset *kset);
struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
				 struct kobject *parent_kobj);
struct kobject *kset_find_obj(struct kset *kset, const char *name);

ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf);
ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
			size_t count);

int kobject_uevent(struct kobject *kobj, enum kobject_action action);
int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp[]);
int kobject_synth_uevent(struct kobject *kobj, const char *buf, size_t count);
__printf(2, 3) int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...);

/* Sends a finished event (SEQNUM included) to the netlink listeners; 0
 * when delivered or when nobody listens. */
int kobject_uevent_net_broadcast(struct kobject *kobj, struct kobj_uevent_env *env,
				 const char *action_string, const char *devpath);
}

static inline struct kset *kset_get(struct kset *k)
{
	return k ? to_kset(kobject_get(&k->kobj)) : nullptr;
}

static inline void kset_put(struct kset *k)
{
	kobject_put(&k->kobj);
}

static inline const struct kobj_type *get_ktype(const struct kobject *kobj)
{
	return kobj->ktype;
}

static inline unsigned int kobject_refcount(const struct kobject *kobj)
{
	return kref_read(&kobj->kref);
}

/* Defined by the mount start-up (fs/mount_hash.cpp). */
extern "C" {
/* The kobject of /sys/fs, under which file systems hang their directories. */
extern struct kobject *fs_kobj;
}
