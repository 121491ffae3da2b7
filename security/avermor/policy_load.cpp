// Loading, replacing and removing profiles: a stream is installed as one
// set, every check that can fail made before anything visible changes.
#include <korvu/audit.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "include/audit.h"
#include "include/policy.h"
#include "include/policy_dirs.h"
#include "include/policy_unpack.h"

// Unpacks a policy stream into a list of entries, pairs each with the installed profile of the
// same name or finds it a parent, and installs them all under one hold of the namespace lock.
// aa_replace_profiles drives this: resolve_parent serves names not yet installed, directories are
// made next, and the last loop hands each profile to __replace_profile or __add_profile. An entry
// owns its new profile until that loop passes the reference to the tree. aa_remove_profiles takes
// out one profile with its subtree, or a whole namespace. Both return the input size on success
// and a negative error otherwise.
static const char OP_PROF_LOAD[] = "profile_load";
static const char OP_PROF_REPL[] = "profile_replace";
static const char OP_PROF_RM[] = "profile_remove";

/* Moves old's children under new (recursively replacing those new
 * redefines), gives new old's parent when it has none, and redirects old's
 * holders to new. Namespace lock held; sibling links are the caller's. */
static void replace_tree(struct aa_profile *old, struct aa_profile *new_)
{
	// Each pass unlinks the first child, so the loop ends when old has none left. The list's
	// reference on the child goes on to new_'s list, or is dropped when a namesake there
	// supersedes the child.
	while (!list_empty(&old->base.profiles)) {
		struct aa_profile *child = list_first_entry(&old->base.profiles, struct aa_profile, base.list);
		list_del_init(&child->base.list);
		struct aa_profile *rep = __aa_find_child(&new_->base.profiles, child->base.name, strlen(child->base.name));
		if (rep) {
			replace_tree(child, rep);
			aa_put_profile(child);
			continue;
		}
		aa_put_profile(child->parent);
		child->parent = aa_get_profile(new_);
		list_add(&child->base.list, &new_->base.profiles);
	}
	// A replacing profile arrives without a parent, since aa_replace_profiles skips resolve_parent
	// for names already installed.
	if (!new_->parent && old->parent)
		new_->parent = aa_get_profile(old->parent);
	aa_label_replace(&old->label, &new_->label);
}

/* new takes old's place in the tree, which drops its reference on old. */
static void __replace_profile(struct aa_profile *old, struct aa_profile *new_)
{
	__aafs_profile_migrate_dents(old, new_);
	// new_ takes old's exact slot, and the reference it came with becomes the list's. The caller's
	// own reference keeps old valid after the list's is dropped below.
	list_replace_init(&old->base.list, &new_->base.list);
	replace_tree(old, new_);
	aa_put_profile(old);
}

/* The parent of a new profile whose ancestors are not all installed: the
 * set's own profile of that name, else null profiles made for each
 * missing ancestor (held only by their descendants). */
static struct aa_profile *resolve_parent(struct aa_ns *ns, struct list_head *lh, struct aa_load_ent *ent)
{
	const char *hname = ent->new_->base.hname;
	const char *last = nullptr;
	// Finds the last separator: for a//b//c that is the second one, giving plen 4 and the parent
	// name a//b.
	for (const char *p = hname; (p = strstr(p, "//")) != nullptr; p += 2)
		last = p;
	if (!last)
		return nullptr;
	size_t plen = size_t(last - hname);
	struct aa_profile *parent = __aa_lookupn_profile(ns, hname, plen);
	if (parent)
		return aa_get_profile(parent);
	struct aa_load_ent *other;
	// A parent arriving in the same stream is not in the tree yet. Comparing lengths first keeps
	// a//bc from passing for a//b.
	list_for_each_entry (other, lh, list)
		if (strlen(other->new_->base.hname) == plen && strncmp(other->new_->base.hname, hname, plen) == 0)
			return aa_get_profile(other->new_);

	struct aa_profile *prev = nullptr;
	const char *comp = hname;
	// Walks the ancestors from the top. With only a installed and a//b//c wanted, the first pass
	// finds a, the second makes a null b under it, and comp then lies past last. split cannot be
	// null, because last is itself a separator at or after comp.
	while (comp < last) {
		const char *split = strstr(comp, "//");
		size_t len = size_t(split - comp);
		struct aa_profile *found = prev ? __aa_find_child(&prev->base.profiles, comp, len)
						: __aa_lookupn_profile(ns, comp, len);
		if (found) {
			aa_put_profile(prev);
			prev = aa_get_profile(found);
		} else {
			char *name = kstrndup(comp, len, GFP_KERNEL);
			struct aa_profile *null = name ? aa_alloc_null(prev, name, GFP_KERNEL) : nullptr;
			kfree(name);
			if (!null) {
				aa_put_profile(prev);
				return static_cast<struct aa_profile *>(ERR_PTR(-ENOENT));
			}
			// aa_alloc_null copies the namespace from a parent, so a null profile without one gets
			// it here.
			if (!prev)
				null->ns = aa_get_ns(ns);
			aa_put_profile(prev);
			prev = null;
		}
		comp = split + 2;
	}
	return prev;
}

static void free_entries(struct list_head *lh)
{
	struct aa_load_ent *ent, *tmp;
	list_for_each_entry_safe (ent, tmp, lh, list) {
		list_del_init(&ent->list);
		aa_load_ent_free(ent);
	}
}

extern "C" ssize_t aa_replace_profiles(struct aa_ns *view, struct aa_label *label, u32 mask, struct aa_loaddata *udata)
{
	const char *op = (mask & AA_MAY_REPLACE_POLICY) ? OP_PROF_REPL : OP_PROF_LOAD;
	const char *ns_name = nullptr, *info = nullptr;
	struct aa_load_ent *ent, *failed = nullptr;
	struct aa_ns *ns = nullptr;
	struct list_head lh;
	ssize_t error;
	bool locked = false;

	INIT_LIST_HEAD(&lh);
	aa_get_profile_loaddata(udata);
	error = aa_unpack(udata, &lh, &ns_name);
	if (error)
		goto out;

	/* One namespace for the whole set. */
	{
		int unnamed = 0;
		list_for_each_entry (ent, &lh, list) {
			if (!ent->ns_name) {
				unnamed++;
				continue;
			}
			// The first name found becomes the set's, but only if no unnamed entry came before it.
			// Unnamed entries after it are accepted and follow the set.
			if (!ns_name && !unnamed) {
				ns_name = ent->ns_name;
				// Ownership of the string moves to ns_name, which is freed at out.
				ent->ns_name = nullptr;
			} else if (!ns_name || strcmp(ns_name, ent->ns_name) != 0) {
				info = "policy load has mixed namespaces";
				error = -EACCES;
				failed = ent;
				goto fail;
			}
		}
	}
	{
		struct aa_ns *base = view ? view : labels_profile(label)->ns;
		if (ns_name) {
			ns = aa_prepare_ns(base, ns_name);
			if (IS_ERR(ns)) {
				op = OP_PROF_LOAD;
				info = "failed to prepare namespace";
				error = PTR_ERR(ns);
				// The cleanup at out puts ns, so it must not see an error pointer.
				ns = nullptr;
				goto fail;
			}
		} else {
			ns = aa_get_ns(base);
		}
	}

	// Held from the lookups to the installation, so each old profile found here is still the
	// installed one when it is replaced.
	mutex_lock(&ns->lock);
	locked = true;
	list_for_each_entry (ent, &lh, list) {
		if (aa_g_export_binary)
			ent->new_->rawdata = aa_get_profile_loaddata(udata);
		struct aa_profile *old = __aa_lookupn_profile(ns, ent->new_->base.hname, strlen(ent->new_->base.hname));
		if (old) {
			ent->old = aa_get_profile(old);
			if (old->label.flags & FLAG_IMMUTIBLE) {
				info = "profile can not be replaced";
				error = -EPERM;
				failed = ent;
				goto fail;
			}
			if (!(mask & AA_MAY_REPLACE_POLICY)) {
				info = "profile can not be replaced";
				error = -EEXIST;
				failed = ent;
				goto fail;
			}
		}
		// __add_profile inserts the label into the set of profile->ns, so this must be filled in
		// before installation.
		if (!ent->new_->ns)
			ent->new_->ns = aa_get_ns(ns);
		if (ent->old)
			continue;
		struct aa_profile *parent = resolve_parent(ns, &lh, ent);
		if (IS_ERR(parent)) {
			info = "parent does not exist";
			error = -ENOENT;
			failed = ent;
			goto fail;
		}
		ent->new_->parent = parent;
	}

	if (aa_g_export_binary && !udata->dents[AAFS_LOADDATA_DIR]) {
		error = __aa_fs_create_rawdata(ns, udata);
		if (error) {
			info = "failed to create raw_data dir and files";
			goto fail;
		}
	}
	/* New profiles get their directories, parents before children (a
	 * parent outside the tree, made for a missing ancestor, has none and
	 * neither do its children); replaced ones take over their
	 * predecessors' entries below. */
	for (bool progress = true; progress;) {
		// Passes repeat until one makes no directory. For a set listed as a//b, a, the first makes
		// a, the second a//b, and the third ends the loop.
		progress = false;
		list_for_each_entry (ent, &lh, list) {
			struct aa_profile *p = ent->new_;
			if (ent->old || prof_dir(p) || (p->parent && !prof_dir(p->parent)))
				continue;
			error = __aafs_profile_mkdir(p, p->parent ? nullptr : ns_subprofs_dir(ns));
			if (error) {
				info = "failed to create";
				failed = ent;
				goto fail;
			}
			// A call that succeeds without leaving a directory does not count, or the loop would
			// never end.
			progress |= prof_dir(p) != nullptr;
		}
	}

	/* Nothing fails from here on. */
	__aa_bump_ns_revision(ns);
	if (aa_g_export_binary)
		__aa_loaddata_update(udata, ns->revision);
	{
		struct aa_load_ent *tmp;
		list_for_each_entry_safe (ent, tmp, &lh, list) {
			list_del_init(&ent->list);
			const char *eop = (ent->old || ent->rename) ? OP_PROF_REPL : OP_PROF_LOAD;
			audit_policy(label, eop, ns_name, ent->new_->base.hname, nullptr, 0);
			struct aa_profile *new_ = ent->new_;
			ent->new_ = nullptr;
			if (ent->old) {
				__replace_profile(ent->old, new_);
			} else if (new_->parent) {
				// The parent may have been replaced earlier in this loop. If a set replaces a and
				// adds a//b, the parent found was the old a; when a goes first, a//b must join the
				// new one. In the other order replace_tree moves it.
				struct aa_profile *newest = aa_get_newest_profile(new_->parent);
				aa_put_profile(new_->parent);
				new_->parent = newest;
				__add_profile(&newest->base.profiles, new_);
			} else {
				__add_profile(&ns->base.profiles, new_);
			}
			/* __replace_profile dropped the tree's old reference; the
			 * entry's own is dropped with it. */
			aa_load_ent_free(ent);
		}
	}
	__aa_labelset_update_subtree(ns);
	mutex_unlock(&ns->lock);
	error = ssize_t(udata->size);
	goto out;

fail:
	if (locked) {
		// Replaced entries were never given directories of their own, so only new ones are undone.
		list_for_each_entry (ent, &lh, list)
			if (!ent->old)
				__aafs_profile_rmdir(ent->new_);
		mutex_unlock(&ns->lock);
	}
	if (failed) {
		const char *fop = failed->old ? OP_PROF_REPL : op;
		audit_policy(label, fop, ns_name, failed->new_->base.hname, info, int(error));
		// If b fails in a set a, b, c, then b is logged with the cause, a as valid and c as
		// unchecked, all with the same error.
		bool before = true;
		list_for_each_entry (ent, &lh, list) {
			if (ent == failed) {
				before = false;
				continue;
			}
			audit_policy(label, ent->old ? OP_PROF_REPL : op, ns_name, ent->new_->base.hname,
				     before ? "valid profile in failed atomic policy load"
					    : "unchecked profile in failed atomic policy load",
				     int(error));
		}
	} else {
		// No single profile is to blame here, as when preparing the namespace or creating the raw
		// data files failed.
		audit_policy(label, op, ns_name, nullptr, info, int(error));
	}
// Success also ends here, with the list already emptied by the install loop. After a failed unpack
// ns is still null.
out:
	aa_put_ns(ns);
	free_entries(&lh);
	kfree(ns_name);
	aa_put_profile_loaddata(udata);
	return error;
}

extern "C" ssize_t aa_remove_profiles(struct aa_ns *view, struct aa_label *label, char *fqname, size_t size)
{
	struct aa_ns *ns = aa_get_ns(view ? view : labels_ns(label));
	const char *info = "no profile specified";
	const char *ns_name = nullptr;
	char *name = fqname;
	struct aa_profile *profile;

	if (*fqname == 0)
		goto fail;
	if (fqname[0] == ':') {
		char *nsn;
		name = aa_split_fqname(fqname, &nsn);
		ns_name = nsn;
		struct aa_ns *sub = aa_lookupn_ns(ns, nsn, strlen(nsn));
		if (!sub) {
			info = "namespace does not exist";
			goto fail;
		}
		aa_put_ns(ns);
		ns = sub;
		if (!name) {
			/* The namespace goes with all it holds. */
			struct aa_ns *parent = ns->parent;
			// The parent's lock guards the list ns is unlinked from; destroy_ns takes the lock of
			// ns itself. Our reference on ns keeps the parent alive until the unlock, as a
			// namespace holds its parent until freed.
			mutex_lock_nested(&parent->lock, unsigned(parent->level));
			/* Another removal may have been first. */
			if (!(ns->unconfined->label.flags & FLAG_STALE)) {
				__aa_bump_ns_revision(ns);
				__aa_remove_ns(ns);
			}
			mutex_unlock(&parent->lock);
			audit_policy(label, OP_PROF_RM, ns_name, nullptr, nullptr, 0);
			aa_put_ns(ns);
			return ssize_t(size);
		}
	}
	mutex_lock_nested(&ns->lock, unsigned(ns->level));
	profile = __aa_lookupn_profile(ns, name, strlen(name));
	if (!profile) {
		mutex_unlock(&ns->lock);
		info = "profile does not exist";
		goto fail;
	}
	__aa_bump_ns_revision(ns);
	// Logged before removal, since no reference is taken on the profile and its name may go with
	// it.
	audit_policy(label, OP_PROF_RM, ns_name, profile->base.hname, nullptr, 0);
	__remove_profile(profile);
	__aa_labelset_update_subtree(ns);
	mutex_unlock(&ns->lock);
	aa_put_ns(ns);
	return ssize_t(size);

fail:
	audit_policy(label, OP_PROF_RM, ns_name, name, info, -ENOENT);
	aa_put_ns(ns);
	return -ENOENT;
}
