// Policy namespaces and the profile tree inside each: creation of the root
// namespace and of named ones, lookups by hierarchical name, and the
// proxies through which holders of a replaced profile find its successor.
//
// Locking: each namespace's mutex guards its tree and sub-namespace list;
// lookups are made under it. Proxies are read and redirected under
// aa_proxy_lock, a spin lock that nests inside namespace mutexes.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

#include "include/policy.h"

struct aa_ns *root_ns;

/* Guards every proxy's label pointer; a proxy holds a counted reference on
 * its label once redirected away from the label that owns it. */
static DEFINE_SPINLOCK(aa_proxy_lock);

extern "C" struct aa_label *aa_get_newest_label(struct aa_label *l)
{
	struct aa_label *res;
	spin_lock(&aa_proxy_lock);
	res = l;
	while ((res->flags & FLAG_STALE) && res->proxy && res->proxy->label != res)
		res = res->proxy->label;
	kref_get(&res->count);
	spin_unlock(&aa_proxy_lock);
	return res;
}

/* Caller holds the namespace lock of orig. */
extern "C" void __aa_proxy_redirect(struct aa_label *orig, struct aa_label *next)
{
	struct aa_proxy *proxy = orig->proxy;
	aa_get_label(next);
	spin_lock(&aa_proxy_lock);
	struct aa_label *prev = proxy->label;
	proxy->label = next;
	orig->flags |= FLAG_STALE;
	spin_unlock(&aa_proxy_lock);
	if (prev != orig)
		aa_put_label(prev);
}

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
		profile->ns = parent->ns;
	}
	return profile;
}

static struct aa_ns *alloc_ns(const char *prefix, const char *name)
{
	auto *ns = static_cast<struct aa_ns *>(kzalloc(sizeof(struct aa_ns), GFP_KERNEL));
	if (!ns)
		return nullptr;
	if (!aa_policy_init(&ns->base, prefix, name, GFP_KERNEL))
		goto fail;
	INIT_LIST_HEAD(&ns->sub_ns);
	mutex_init(&ns->lock);
	ns->unconfined = aa_alloc_null(nullptr, "unconfined", GFP_KERNEL);
	if (!ns->unconfined)
		goto fail;
	ns->unconfined->label.flags |= FLAG_IX_ON_NAME_ERROR | FLAG_IMMUTIBLE | FLAG_NS_COUNT | FLAG_UNCONFINED;
	ns->unconfined->mode = AVERMOR_UNCONFINED;
	ns->unconfined->ns = ns;
	atomic_set(&ns->uniq_null, 0);
	return ns;
fail:
	aa_policy_destroy(&ns->base);
	kfree(ns);
	return nullptr;
}

extern "C" int aa_alloc_root_ns(void)
{
	root_ns = alloc_ns(nullptr, "root");
	return root_ns ? 0 : -ENOMEM;
}

/* Caller holds view's lock. */
extern "C" struct aa_ns *__aa_lookupn_ns(struct aa_ns *view, const char *hname, size_t n)
{
	struct aa_ns *ns = view;
	while (n) {
		const char *split = strnstr(hname, "//", n);
		size_t len = split ? size_t(split - hname) : n;
		struct aa_ns *found = nullptr, *child;
		list_for_each_entry (child, &ns->sub_ns, base.list)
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

/* The child namespace of that name, made when absent. Namespaces live as
 * long as the module: nothing removes one. */
extern "C" struct aa_ns *aa_prepare_ns(struct aa_ns *parent, const char *name)
{
	mutex_lock(&parent->lock);
	struct aa_ns *ns = __aa_lookupn_ns(parent, name, strlen(name));
	if (!ns) {
		if (parent->level > 32) {
			mutex_unlock(&parent->lock);
			return static_cast<struct aa_ns *>(ERR_PTR(-ENOSPC));
		}
		ns = alloc_ns(parent->base.hname, name);
		if (!ns) {
			mutex_unlock(&parent->lock);
			return static_cast<struct aa_ns *>(ERR_PTR(-ENOMEM));
		}
		ns->level = parent->level + 1;
		ns->parent = parent;
		list_add(&ns->base.list, &parent->sub_ns);
	}
	mutex_unlock(&parent->lock);
	return ns;
}

/* Caller holds the namespace lock; the list takes the caller's reference. */
extern "C" void __add_profile(struct list_head *list, struct aa_profile *profile)
{
	list_add(&profile->base.list, list);
}

static void remove_one(struct aa_profile *profile)
{
	list_del_init(&profile->base.list);
	/* Tasks still holding it continue unconfined in its namespace. */
	__aa_proxy_redirect(&profile->label, &profile->ns->unconfined->label);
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
