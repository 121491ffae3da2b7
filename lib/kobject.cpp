// Kernel objects and sets of them.
//
// Life of a kobject: initialised (count 1) -> added (in its kset's list, a
// sysfs directory, a reference on its parent) -> deleted (no directory, out
// of the kset, parent reference dropped) -> released by the last put, which
// deletes it first if the owner never did, calls the ktype's release and
// frees the name. The release of a child drops its parent's reference, which
// may release the parent in turn: that chain runs as a loop, not recursion.
//
// Locks: each kset's list_lock guards its member list and nothing else;
// kobj_ns_type_lock guards the namespace type table and is held across the
// type operations, which therefore must not sleep. Adding, deleting,
// renaming and moving one object are serialised by the caller.
#define pr_fmt(fmt) "kobject: " fmt

#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/kernfs.h>
#include <korvu/kobject.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

namespace {

const char *name_or_null(const struct kobject *kobj)
{
	return kobj && kobj->name ? kobj->name : "<NULL>";
}

void kobj_kset_join(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	kset_get(kobj->kset);
	Guard<spinlock_t> guard(&kobj->kset->list_lock);
	list_add_tail(&kobj->entry, &kobj->kset->list);
}

void kobj_kset_leave(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	{
		Guard<spinlock_t> guard(&kobj->kset->list_lock);
		list_del_init(&kobj->entry);
	}
	kset_put(kobj->kset);
}

void kobject_init_internal(struct kobject *kobj)
{
	kref_init(&kobj->kref);
	INIT_LIST_HEAD(&kobj->entry);
	kobj->state_in_sysfs = 0;
	kobj->state_add_uevent_sent = 0;
	kobj->state_remove_uevent_sent = 0;
	kobj->state_initialized = 1;
}

int create_dir(struct kobject *kobj)
{
	const struct kobj_type *ktype = get_ktype(kobj);
	int error = sysfs_create_dir_ns(kobj, kobject_namespace(kobj));
	if (error)
		return error;

	if (ktype) {
		error = sysfs_create_groups(kobj, ktype->default_groups);
		if (error) {
			sysfs_remove_dir(kobj);
			return error;
		}
	}

	// The directory node must outlive a removal that races with the
	// object's own release; __kobject_del drops this reference.
	kernfs_get(kobj->sd);

	// Children of this object are tagged: its directory shows each mount
	// only the tags of that mount's namespace.
	const struct kobj_ns_type_operations *ops = kobj_child_ns_ops(kobj);
	if (ops) {
		BUG_ON(!kobj_ns_type_registered(ops->type));
		kernfs_enable_ns(kobj->sd);
	}
	return 0;
}

int kobject_add_internal(struct kobject *kobj)
{
	if (!kobj)
		return -ENOENT;
	if (!kobj->name || !kobj->name[0]) {
		WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
		return -EINVAL;
	}

	struct kobject *parent = kobject_get(kobj->parent);

	// A member of a set without an explicit parent lives in the set's
	// directory.
	if (kobj->kset) {
		if (!parent)
			parent = kobject_get(&kobj->kset->kobj);
		kobj_kset_join(kobj);
		kobj->parent = parent;
	}

	pr_debug("'%s' (%p): %s: parent: '%s', set: '%s'\n", kobject_name(kobj), kobj, __func__,
		 name_or_null(parent), kobj->kset ? kobject_name(&kobj->kset->kobj) : "<NULL>");

	int error = create_dir(kobj);
	if (error) {
		kobj_kset_leave(kobj);
		kobject_put(parent);
		kobj->parent = nullptr;

		if (error == -EEXIST)
			pr_err("%s failed for %s with -EEXIST, don't try to register things with the same name in the same directory.\n",
			       __func__, kobject_name(kobj));
		else
			pr_err("%s failed for %s (error: %d parent: %s)\n", __func__,
			       kobject_name(kobj), error, parent ? kobject_name(parent) : "'none'");
		return error;
	}
	kobj->state_in_sysfs = 1;
	return 0;
}

__printf(3, 0) int kobject_add_varg(struct kobject *kobj, struct kobject *parent, const char *fmt,
				    va_list vargs)
{
	int retval = kobject_set_name_vargs(kobj, fmt, vargs);
	if (retval) {
		pr_err("can not set name properly!\n");
		return retval;
	}
	kobj->parent = parent;
	return kobject_add_internal(kobj);
}

// Undo an add: files, the "remove" event owed to listeners, directory, set.
void __kobject_del(struct kobject *kobj)
{
	struct kernfs_node *sd = kobj->sd;
	const struct kobj_type *ktype = get_ktype(kobj);

	if (ktype)
		sysfs_remove_groups(kobj, ktype->default_groups);

	// Listeners saw the object appear, so they must see it go.
	if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent) {
		pr_debug("'%s' (%p): auto cleanup 'remove' event\n", kobject_name(kobj), kobj);
		kobject_uevent(kobj, KOBJ_REMOVE);
	}

	sysfs_remove_dir(kobj);
	kernfs_put(sd);

	kobj->state_in_sysfs = 0;
	kobj_kset_leave(kobj);
	kobj->parent = nullptr;
}

// Runs the release of kobj; returns the parent whose reference the caller
// must drop next, or nullptr.
struct kobject *kobject_cleanup(struct kobject *kobj)
{
	struct kobject *parent = kobj->parent;
	const struct kobj_type *t = get_ktype(kobj);
	const char *name = kobj->name;

	pr_debug("'%s' (%p): %s, parent %p\n", kobject_name(kobj), kobj, __func__, kobj->parent);

	if (t && !t->release)
		pr_debug("'%s' (%p): does not have a release() function, it is broken and must be fixed. See Documentation/core-api/kobject.rst.\n",
			 kobject_name(kobj), kobj);

	// The owner never deleted it: do so now, and drop the parent after the
	// release. Otherwise deletion has already dropped the parent.
	if (kobj->state_in_sysfs) {
		pr_debug("'%s' (%p): auto cleanup kobject_del\n", kobject_name(kobj), kobj);
		__kobject_del(kobj);
	} else {
		parent = nullptr;
	}

	if (t && t->release) {
		pr_debug("'%s' (%p): calling ktype release\n", kobject_name(kobj), kobj);
		t->release(kobj);
	}

	if (name) {
		pr_debug("'%s': free name\n", name);
		kfree_const(name);
	}
	return parent;
}

// The extra key of a "move" event: where the object was before.
class OldDevpath {
public:
	explicit OldDevpath(const struct kobject *kobj)
	{
		char *devpath = kobject_get_path(kobj, GFP_KERNEL);
		if (devpath)
			envp_[0] = kasprintf(GFP_KERNEL, "DEVPATH_OLD=%s", devpath);
		kfree(devpath);
	}
	~OldDevpath() { kfree(envp_[0]); }
	OldDevpath(const OldDevpath &) = delete;
	OldDevpath &operator=(const OldDevpath &) = delete;

	bool ok() const { return envp_[0] != nullptr; }
	char **envp() { return envp_; }

private:
	char *envp_[2] = {};
};

} // namespace

extern "C" {

const void *kobject_namespace(const struct kobject *kobj)
{
	const struct kobj_ns_type_operations *ns_ops = kobj_ns_ops(kobj);

	if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE)
		return nullptr;
	return kobj->ktype->namespace_(kobj);
}

void kobject_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	*uid = GLOBAL_ROOT_UID;
	*gid = GLOBAL_ROOT_GID;

	if (kobj->ktype && kobj->ktype->get_ownership)
		kobj->ktype->get_ownership(kobj, uid, gid);
}

char *kobject_get_path(const struct kobject *kobj, gfp_t gfp_mask)
{
	for (;;) {
		int len = 1;
		for (const struct kobject *parent = kobj; parent; parent = parent->parent) {
			if (!kobject_name(parent))
				return nullptr;
			len += (int)strlen(kobject_name(parent)) + 1;
		}
		if (len == 1)
			return nullptr;

		char *path = static_cast<char *>(kzalloc(len, gfp_mask));
		if (!path)
			return nullptr;

		// Filled from the end; an ancestor renamed meanwhile makes the
		// names no longer fit, and the whole path is built again.
		int pos = len - 1;
		bool fits = true;
		for (const struct kobject *parent = kobj; parent; parent = parent->parent) {
			const char *name = kobject_name(parent);
			int cur = name ? (int)strlen(name) : 0;
			pos -= cur;
			if (!name || pos <= 0) {
				fits = false;
				break;
			}
			memcpy(path + pos, name, cur);
			path[--pos] = '/';
		}
		if (!fits || pos != 0) {
			kfree(path);
			continue;
		}
		pr_debug("'%s' (%p): %s: path = '%s'\n", kobject_name(kobj), kobj, "fill_kobj_path",
			 path);
		return path;
	}
}

int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs)
{
	if (kobj->name && !fmt)
		return 0;

	const char *s = kvasprintf_const(GFP_KERNEL, fmt, vargs);
	if (!s)
		return -ENOMEM;

	// A '/' would make a path of the directory name; '!' stands in for it.
	if (strchr(s, '/')) {
		char *t = kstrdup(s, GFP_KERNEL);
		kfree_const(s);
		if (!t)
			return -ENOMEM;
		for (char *p = t; (p = strchr(p, '/')) != nullptr;)
			*p = '!';
		s = t;
	}
	kfree_const(kobj->name);
	kobj->name = s;
	return 0;
}

int kobject_set_name(struct kobject *kobj, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	int retval = kobject_set_name_vargs(kobj, fmt, vargs);
	va_end(vargs);
	return retval;
}

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype)
{
	const char *err_str;

	if (!kobj) {
		err_str = "invalid kobject pointer!";
		goto error;
	}
	if (!ktype) {
		err_str = "must have a ktype to be initialized properly!\n";
		goto error;
	}
	if (kobj->state_initialized) {
		pr_err("kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
		       kobj);
		dump_stack_lvl(KERN_ERR);
	}

	kobject_init_internal(kobj);
	kobj->ktype = ktype;
	return;

error:
	pr_err("kobject (%p): %s\n", kobj, err_str);
	dump_stack_lvl(KERN_ERR);
}

int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
	if (!kobj)
		return -EINVAL;

	if (!kobj->state_initialized) {
		pr_err("kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
		       kobject_name(kobj), kobj);
		dump_stack_lvl(KERN_ERR);
		return -EINVAL;
	}
	va_list args;
	va_start(args, fmt);
	int retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}

int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype,
			 struct kobject *parent, const char *fmt, ...)
{
	kobject_init(kobj, ktype);

	va_list args;
	va_start(args, fmt);
	int retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}

int kobject_rename(struct kobject *kobj, const char *new_name)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	if (!kobj->parent) {
		kobject_put(kobj);
		return -EINVAL;
	}

	int error = -ENOMEM;
	const char *name = nullptr;
	OldDevpath old(kobj);
	if (!old.ok())
		goto out;

	name = kstrdup_const(new_name, GFP_KERNEL);
	if (!name)
		goto out;

	error = sysfs_rename_dir_ns(kobj, new_name, kobject_namespace(kobj));
	if (error)
		goto out;

	// Install the new name; the old one is freed below.
	{
		const char *old_name = kobj->name;
		kobj->name = name;
		name = old_name;
	}

	kobject_uevent_env(kobj, KOBJ_MOVE, old.envp());

out:
	kfree_const(name);
	kobject_put(kobj);
	return error;
}

int kobject_move(struct kobject *kobj, struct kobject *new_parent)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	new_parent = kobject_get(new_parent);
	if (!new_parent && kobj->kset)
		new_parent = kobject_get(&kobj->kset->kobj);

	int error = -ENOMEM;
	struct kobject *old_parent;
	OldDevpath old(kobj);
	if (!old.ok())
		goto out;

	error = sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
	if (error)
		goto out;
	old_parent = kobj->parent;
	kobj->parent = new_parent;
	new_parent = nullptr; // its reference now belongs to kobj
	kobject_put(old_parent);
	kobject_uevent_env(kobj, KOBJ_MOVE, old.envp());

out:
	kobject_put(new_parent);
	kobject_put(kobj);
	return error;
}

void kobject_del(struct kobject *kobj)
{
	if (!kobj)
		return;

	struct kobject *parent = kobj->parent;
	__kobject_del(kobj);
	kobject_put(parent);
}

struct kobject *kobject_get(struct kobject *kobj)
{
	if (kobj) {
		if (!kobj->state_initialized)
			WARN(1, KERN_WARNING "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
			     kobject_name(kobj), kobj);
		kref_get(&kobj->kref);
	}
	return kobj;
}

struct kobject *kobject_get_unless_zero(struct kobject *kobj)
{
	if (!kobj)
		return nullptr;
	if (!kref_get_unless_zero(&kobj->kref))
		kobj = nullptr;
	return kobj;
}

void kobject_put(struct kobject *kobj)
{
	// Each released object hands back the parent reference it held; the
	// loop keeps a deep chain of last references from growing the stack.
	while (kobj) {
		if (!kobj->state_initialized)
			WARN(1, KERN_WARNING "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
			     kobject_name(kobj), kobj);
		if (!refcount_dec_and_test(&kobj->kref.refcount))
			return;
		kobj = kobject_cleanup(kobj);
	}
}

static void dynamic_kobj_release(struct kobject *kobj)
{
	pr_debug("(%p): %s\n", kobj, __func__);
	kfree(kobj);
}

const struct kobj_type dynamic_kobj_ktype = {
	.release = dynamic_kobj_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
	auto *kobj = static_cast<struct kobject *>(kzalloc(sizeof(struct kobject), GFP_KERNEL));
	if (!kobj)
		return nullptr;
	kobject_init(kobj, &dynamic_kobj_ktype);

	int retval = kobject_add(kobj, parent, "%s", name);
	if (retval) {
		pr_warn("%s: kobject_add error: %d\n", __func__, retval);
		kobject_put(kobj);
		kobj = nullptr;
	}
	return kobj;
}

void kset_init(struct kset *k)
{
	kobject_init_internal(&k->kobj);
	INIT_LIST_HEAD(&k->list);
	spin_lock_init(&k->list_lock);
}

ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *kattr = container_of(attr, struct kobj_attribute, attr);
	if (kattr->show)
		return kattr->show(kobj, kattr, buf);
	return -EIO;
}

ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
			size_t count)
{
	auto *kattr = container_of(attr, struct kobj_attribute, attr);
	if (kattr->store)
		return kattr->store(kobj, kattr, buf, count);
	return -EIO;
}

const struct sysfs_ops kobj_sysfs_ops = {
	.show = kobj_attr_show,
	.store = kobj_attr_store,
};

int kset_register(struct kset *k)
{
	if (!k)
		return -EINVAL;
	if (!k->kobj.ktype) {
		pr_err("must have a ktype to be initialized properly!\n");
		return -EINVAL;
	}

	kset_init(k);
	int err = kobject_add_internal(&k->kobj);
	if (err) {
		kfree_const(k->kobj.name);
		k->kobj.name = nullptr;
		return err;
	}
	kobject_uevent(&k->kobj, KOBJ_ADD);
	return 0;
}

void kset_unregister(struct kset *k)
{
	if (!k)
		return;
	kobject_del(&k->kobj);
	kobject_put(&k->kobj);
}

struct kobject *kset_find_obj(struct kset *kset, const char *name)
{
	Guard<spinlock_t> guard(&kset->list_lock);
	struct kobject *k;
	list_for_each_entry(k, &kset->list, entry) {
		if (kobject_name(k) && !strcmp(kobject_name(k), name))
			return kobject_get_unless_zero(k);
	}
	return nullptr;
}

static void kset_release(struct kobject *kobj)
{
	struct kset *kset = container_of(kobj, struct kset, kobj);
	pr_debug("'%s' (%p): %s\n", kobject_name(kobj), kobj, __func__);
	kfree(kset);
}

static void kset_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	if (kobj->parent)
		kobject_get_ownership(kobj->parent, uid, gid);
}

const struct kobj_type kset_ktype = {
	.release = kset_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.get_ownership = kset_get_ownership,
};

struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
				 struct kobject *parent_kobj)
{
	auto *kset = static_cast<struct kset *>(kzalloc(sizeof(struct kset), GFP_KERNEL));
	if (!kset)
		return nullptr;
	if (kobject_set_name(&kset->kobj, "%s", name)) {
		kfree(kset);
		return nullptr;
	}
	kset->uevent_ops = uevent_ops;
	kset->kobj.parent = parent_kobj;
	// The set's own object is not a member of any set.
	kset->kobj.ktype = &kset_ktype;
	kset->kobj.kset = nullptr;

	if (kset_register(kset)) {
		kfree(kset);
		return nullptr;
	}
	return kset;
}

static DEFINE_SPINLOCK(kobj_ns_type_lock);
static const struct kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES];

int kobj_ns_type_register(const struct kobj_ns_type_operations *ops)
{
	enum kobj_ns_type type = ops->type;

	// Only network namespaces tag objects.
	if (type != KOBJ_NS_TYPE_NET)
		return -EINVAL;

	Guard<spinlock_t> guard(&kobj_ns_type_lock);
	if (kobj_ns_ops_tbl[type])
		return -EBUSY;
	kobj_ns_ops_tbl[type] = ops;
	return 0;
}

bool kobj_ns_type_registered(enum kobj_ns_type type)
{
	if (type != KOBJ_NS_TYPE_NET)
		return false;
	Guard<spinlock_t> guard(&kobj_ns_type_lock);
	return kobj_ns_ops_tbl[type] != nullptr;
}

const struct kobj_ns_type_operations *kobj_child_ns_ops(const struct kobject *parent)
{
	if (parent && parent->ktype && parent->ktype->child_ns_type)
		return parent->ktype->child_ns_type(parent);
	return nullptr;
}

const struct kobj_ns_type_operations *kobj_ns_ops(const struct kobject *kobj)
{
	return kobj_child_ns_ops(kobj->parent);
}

// The registered operations of type, or nullptr; caller holds
// kobj_ns_type_lock.
static const struct kobj_ns_type_operations *registered_ops(enum kobj_ns_type type)
{
	if (type != KOBJ_NS_TYPE_NET)
		return nullptr;
	return kobj_ns_ops_tbl[type];
}

bool kobj_ns_current_may_mount(enum kobj_ns_type type)
{
	Guard<spinlock_t> guard(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = registered_ops(type);
	if (ops)
		return ops->current_may_mount();
	return true;
}

void *kobj_ns_grab_current(enum kobj_ns_type type)
{
	Guard<spinlock_t> guard(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = registered_ops(type);
	return ops ? ops->grab_current_ns() : nullptr;
}

const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk)
{
	Guard<spinlock_t> guard(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = registered_ops(type);
	return ops ? ops->netlink_ns(sk) : nullptr;
}

const void *kobj_ns_initial(enum kobj_ns_type type)
{
	Guard<spinlock_t> guard(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = registered_ops(type);
	return ops ? ops->initial_ns() : nullptr;
}

void kobj_ns_drop(enum kobj_ns_type type, void *ns)
{
	Guard<spinlock_t> guard(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = registered_ops(type);
	if (ops && ops->drop_ns)
		ops->drop_ns(ns);
}

} // extern "C"
