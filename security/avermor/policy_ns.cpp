// Policy namespaces and the profile tree inside each: the root namespace
// and the kernel's own label, creation and removal of named namespaces,
// lookups by hierarchical name, visibility and relative naming.
//
// Locking: each namespace's mutex guards its profile tree, sub-namespace
// list and revision; a child's mutex is taken below its parent's. Profile
// lookups are made under the mutex; sub-namespace lists are also read
// under RCU. A namespace is counted through its unconfined profile's
// label and freed when that count reaches zero.
#include <korvu/err.h>
#include <korvu/guard.h>
#include <korvu/rculist.h>
#include <korvu/errno.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

#include "include/policy.h"
#include "include/policy_dirs.h"

struct aa_ns *root_ns;
struct aa_label *kernel_t;
const char aa_hidden_ns_name[] = "---";

extern "C" struct aa_profile *aa_alloc_null(struct aa_profile *parent, const char *name, gfp_t gfp)
{
	struct aa_profile *profile = aa_alloc_profile(name, nullptr, gfp);
	if (!profile)
		return nullptr;
	profile->label.flags |= FLAG_NULL;
	struct aa_ruleset *rules = aa_first_ruleset(profile);
	rules->file = aa_get_pdb(nullpdb);
	rules->policy = aa_get_pdb(nullpdb);
	profile->attach.xmatch = aa_get_pdb(nullpdb);
	if (parent) {
		profile->path_flags = parent->path_flags;
		profile->parent = aa_get_profile(parent);
		profile->ns = aa_get_ns(parent->ns);
	}
	return profile;
}

static struct aa_profile *alloc_unconfined(const char *name)
{
	struct aa_profile *profile = aa_alloc_null(nullptr, name, GFP_KERNEL);
	if (!profile)
		return nullptr;
	profile->label.flags |= FLAG_IX_ON_NAME_ERROR | FLAG_IMMUTIBLE | FLAG_NS_COUNT | FLAG_UNCONFINED;
	profile->mode = AVERMOR_UNCONFINED;
	return profile;
}

static struct aa_ns *alloc_ns(const char *prefix, const char *name)
{
	auto *ns = static_cast<struct aa_ns *>(kzalloc(sizeof(struct aa_ns), GFP_KERNEL));
	if (!ns)
		return nullptr;
	if (aa_g_debug)
		pr_debug_ratelimited("Avermor: %s(%p)\n", __func__, ns);
	if (!aa_policy_init(&ns->base, prefix, name, GFP_KERNEL))
		goto fail;
	INIT_LIST_HEAD(&ns->sub_ns);
	INIT_LIST_HEAD(&ns->rawdata_list);
	mutex_init(&ns->lock);
	init_waitqueue_head(&ns->wait);
	aa_labelset_init(&ns->labels);
	ns->unconfined = alloc_unconfined("unconfined");
	if (!ns->unconfined)
		goto fail;
	ns->unconfined->ns = ns;
	atomic_set(&ns->uniq_null, 0);
	return ns;
fail:
	aa_policy_destroy(&ns->base);
	kfree_sensitive(ns);
	return nullptr;
}

extern "C" void aa_free_ns(struct aa_ns *ns)
{
	if (!ns)
		return;
	aa_policy_destroy(&ns->base);
	aa_labelset_destroy(&ns->labels);
	aa_put_ns(ns->parent);
	ns->parent = nullptr;
	struct aa_profile *unconfined = ns->unconfined;
	ns->unconfined = nullptr;
	unconfined->ns = nullptr;
	aa_free_profile(unconfined);
	kfree_sensitive(ns);
}

/* Takes a reference unless the namespace is already being freed. */
static struct aa_ns *aa_get_ns_not0(struct aa_ns *ns)
{
	return ns && aa_get_label_not0(&ns->unconfined->label) ? ns : nullptr;
}

/* Caller holds RCU or view's lock. */
extern "C" struct aa_ns *__aa_lookupn_ns(struct aa_ns *view, const char *hname, size_t n)
{
	struct aa_ns *ns = view;
	while (n) {
		const char *split = strnstr(hname, "//", n);
		size_t len = split ? size_t(split - hname) : n;
		struct aa_ns *found = nullptr, *child;
		list_for_each_entry_rcu (child, &ns->sub_ns, base.list)
			if (strlen(child->base.name) == len && strncmp(child->base.name, hname, len) == 0) {
				found = child;
				break;
			}
		if (!found)
			return nullptr;
		ns = found;
		if (!split)
			return ns;
		n -= len + 2;
		hname = split + 2;
		if (!n)
			return nullptr;
	}
	return ns;
}

extern "C" struct aa_ns *aa_lookupn_ns(struct aa_ns *view, const char *hname, size_t n)
{
	rcu_read_lock();
	struct aa_ns *ns = aa_get_ns_not0(__aa_lookupn_ns(view, hname, n));
	rcu_read_unlock();
	return ns;
}

static void destroy_ns(struct aa_ns *ns);

/* Parent's lock held. */
extern "C" struct aa_ns *__aa_create_ns(struct aa_ns *parent, const char *name, struct dentry *dir)
{
	if (parent->level > 32)
		return static_cast<struct aa_ns *>(ERR_PTR(-ENOSPC));
	struct aa_ns *ns = alloc_ns(parent->base.hname, name);
	if (!ns)
		return static_cast<struct aa_ns *>(ERR_PTR(-ENOMEM));
	ns->level = parent->level + 1;
	mutex_lock_nested(&ns->lock, unsigned(ns->level));
	int error = __aafs_ns_mkdir(ns, ns_subns_dir(parent), name, dir);
	if (error) {
		mutex_unlock(&ns->lock);
		destroy_ns(ns);
		aa_put_ns(ns);
		return static_cast<struct aa_ns *>(ERR_PTR(error));
	}
	ns->parent = aa_get_ns(parent);
	list_add_rcu(&ns->base.list, &parent->sub_ns);
	/* The list's reference; the caller keeps the first. */
	aa_get_ns(ns);
	mutex_unlock(&ns->lock);
	return ns;
}

/* Parent's lock held. */
extern "C" struct aa_ns *__aa_find_or_create_ns(struct aa_ns *parent, const char *name, struct dentry *dir)
{
	if (__aa_lookupn_ns(parent, name, strlen(name)))
		return static_cast<struct aa_ns *>(ERR_PTR(-EEXIST));
	return __aa_create_ns(parent, name, dir);
}

/* The child namespace of that name, made when absent, with a reference. */
extern "C" struct aa_ns *aa_prepare_ns(struct aa_ns *parent, const char *name)
{
	mutex_lock_nested(&parent->lock, unsigned(parent->level));
	struct aa_ns *ns = aa_get_ns(__aa_lookupn_ns(parent, name, strlen(name)));
	if (!ns)
		ns = __aa_create_ns(parent, name, nullptr);
	mutex_unlock(&parent->lock);
	return ns;
}

extern "C" bool aa_ns_visible(struct aa_ns *curr, struct aa_ns *view, bool subns)
{
	if (curr == view)
		return true;
	if (!subns)
		return false;
	for (; view; view = view->parent)
		if (view->parent == curr)
			return true;
	return false;
}

extern "C" const char *aa_ns_name(struct aa_ns *curr, struct aa_ns *view, bool subns)
{
	if (curr == view)
		return "";
	if (aa_ns_visible(curr, view, subns))
		return view->base.hname + strlen(curr->base.hname) + 2;
	return aa_hidden_ns_name;
}

/* Empties a namespace that is leaving its parent: its profiles and
 * sub-namespaces go, and tasks still confined by its unconfined profile
 * continue as the parent's. */
static void destroy_ns(struct aa_ns *ns)
{
	mutex_lock_nested(&ns->lock, unsigned(ns->level));
	__aa_profile_list_release(&ns->base.profiles);
	while (!list_empty(&ns->sub_ns))
		__aa_remove_ns(list_first_entry(&ns->sub_ns, struct aa_ns, base.list));
	__aafs_ns_rmdir(ns);
	if (ns->parent) {
		Guard<rwlock_t, Write, IrqSave> g(&ns->labels.lock);
		__aa_proxy_redirect(&ns->unconfined->label, &ns->parent->unconfined->label);
	}
	mutex_unlock(&ns->lock);
}

/* Parent's lock held. */
extern "C" void __aa_remove_ns(struct aa_ns *ns)
{
	list_del_rcu(&ns->base.list);
	destroy_ns(ns);
	aa_put_ns(ns);
}

extern "C" int aa_alloc_root_ns(void)
{
	struct aa_ns *ns = alloc_ns(nullptr, "root");
	if (!ns)
		return -ENOMEM;
	struct aa_profile *kernel_profile = alloc_unconfined("kernel_t");
	if (!kernel_profile) {
		destroy_ns(ns);
		aa_put_ns(ns);
		return -ENOMEM;
	}
	kernel_t = &kernel_profile->label;
	/* The root's unconfined profile keeps the root alive. */
	aa_get_ns(ns);
	root_ns = ns;
	return 0;
}

extern "C" void aa_free_root_ns(void)
{
	struct aa_ns *ns = root_ns;
	root_ns = nullptr;
	aa_put_label(kernel_t);
	kernel_t = nullptr;
	destroy_ns(ns);
	/* The unconfined profile's hold and the root's own reference. */
	aa_put_ns(ns);
	aa_put_ns(ns);
}

/* Caller holds the namespace lock; the list takes the caller's reference. */
extern "C" void __add_profile(struct list_head *list, struct aa_profile *profile)
{
	list_add(&profile->base.list, list);
	aa_put_label(aa_label_insert(&profile->ns->labels, &profile->label));
}

static void remove_one(struct aa_profile *profile)
{
	/* Tasks still holding it continue unconfined in its namespace. */
	__aafs_profile_rmdir(profile);
	aa_label_remove(&profile->label);
	list_del_init(&profile->base.list);
	aa_put_profile(profile);
}

/* Removes the profile and its subtree, deepest first; namespace lock held. */
extern "C" void __remove_profile(struct aa_profile *profile)
{
	while (!list_empty(&profile->base.profiles)) {
		struct aa_profile *p = profile;
		while (!list_empty(&p->base.profiles))
			p = list_first_entry(&p->base.profiles, struct aa_profile, base.list);
		remove_one(p);
	}
	remove_one(profile);
}

extern "C" void __aa_profile_list_release(struct list_head *head)
{
	while (!list_empty(head))
		__remove_profile(list_first_entry(head, struct aa_profile, base.list));
}

extern "C" struct aa_profile *__aa_find_child(struct list_head *head, const char *name, size_t len)
{
	struct aa_profile *p;
	list_for_each_entry (p, head, base.list)
		if (strlen(p->base.name) == len && strncmp(p->base.name, name, len) == 0)
			return p;
	return nullptr;
}

/* Caller holds the namespace lock. */
extern "C" struct aa_profile *__aa_lookupn_profile(struct aa_ns *ns, const char *hname, size_t n)
{
	struct list_head *head = &ns->base.profiles;
	struct aa_profile *profile = nullptr;
	for (;;) {
		const char *split = strnstr(hname, "//", n);
		size_t len = split ? size_t(split - hname) : n;
		profile = __aa_find_child(head, hname, len);
		if (!profile || !split)
			return profile;
		n -= len + 2;
		hname = split + 2;
		if (!n)
			return nullptr;
		head = &profile->base.profiles;
	}
}

extern "C" struct aa_profile *aa_find_child(struct aa_profile *parent, const char *name)
{
	mutex_lock(&parent->ns->lock);
	struct aa_profile *p = aa_get_profile(__aa_find_child(&parent->base.profiles, name, strlen(name)));
	mutex_unlock(&parent->ns->lock);
	return p;
}

extern "C" struct aa_profile *aa_lookupn_profile(struct aa_ns *ns, const char *hname, size_t n)
{
	mutex_lock(&ns->lock);
	struct aa_profile *p = aa_get_profile(__aa_lookupn_profile(ns, hname, n));
	mutex_unlock(&ns->lock);
	/* Any leading part of "unconfined", the empty name included, names
	 * the namespace's unconfined profile. */
	if (!p && strncmp(hname, "unconfined", n < 11 ? n : 11) == 0 && n <= 10)
		p = aa_get_newest_profile(ns->unconfined);
	return p;
}

extern "C" struct aa_profile *aa_lookup_profile(struct aa_ns *ns, const char *name)
{
	return aa_lookupn_profile(ns, name, strlen(name));
}

extern "C" struct aa_profile *aa_fqlookupn_profile(struct aa_label *base, const char *fqname, size_t n)
{
	const char *ns_name;
	size_t ns_len;
	const char *name = aa_splitn_fqname(fqname, n, &ns_name, &ns_len);
	struct aa_ns *ns;
	if (ns_name) {
		ns = aa_lookupn_ns(labels_ns(base), ns_name, ns_len);
		if (!ns)
			return nullptr;
	} else {
		ns = aa_get_ns(labels_ns(base));
	}
	struct aa_profile *profile = nullptr;
	if (name)
		profile = aa_lookupn_profile(ns, name, n - size_t(name - fqname));
	else if (ns_name)
		profile = aa_get_newest_profile(ns->unconfined);
	aa_put_ns(ns);
	return profile;
}

extern "C" struct aa_profile *aa_new_learning_profile(struct aa_profile *parent, bool hat, const char *base, gfp_t gfp)
{
	struct aa_ns *ns = parent->ns;
	char *name = base ? kasprintf(gfp, "%s//null-%s", parent->base.hname, base) : nullptr;
	if (!name)
		name = kasprintf(gfp, "%s//null-%x", parent->base.hname, unsigned(atomic_inc_return(&ns->uniq_null)));
	if (!name)
		return nullptr;
	const char *hname = strim(name);
	const char *child = hname;
	for (const char *p = hname; (p = strstr(p, "//")) != nullptr; p += 2)
		child = p + 2;

	struct aa_profile *profile = aa_find_child(parent, child);
	if (profile)
		goto out;
	profile = aa_alloc_null(parent, hname, gfp);
	if (!profile)
		goto out;
	profile->mode = AVERMOR_COMPLAIN;
	if (hat)
		profile->label.flags |= FLAG_HAT;
	{
		mutex_lock_nested(&ns->lock, unsigned(ns->level));
		struct aa_profile *found = __aa_find_child(&parent->base.profiles, child, strlen(child));
		if (found) {
			/* Another task made it meanwhile. */
			aa_get_profile(found);
			mutex_unlock(&ns->lock);
			aa_put_profile(profile);
			profile = found;
		} else {
			__add_profile(&parent->base.profiles, aa_get_profile(profile));
			mutex_unlock(&ns->lock);
		}
	}
out:
	kfree(name);
	return profile;
}

/* Namespace lock held: readers of the revision sleep until it moves. */
extern "C" void __aa_bump_ns_revision(struct aa_ns *ns)
{
	WRITE_ONCE(ns->revision, ns->revision + 1);
	wake_up_interruptible_all(&ns->wait);
}
