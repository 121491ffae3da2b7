// Profiles: allocation and freeing of a profile with its single rule set.
//
// A profile's reference count is that of its own label (size one), which
// lives at the end of the record; dropping the last reference frees the
// profile with everything it owns, each owned buffer cleared first.
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "include/policy.h"

extern "C" struct aa_ruleset *aa_alloc_ruleset(gfp_t gfp)
{
	auto *rules = static_cast<struct aa_ruleset *>(kzalloc(sizeof(struct aa_ruleset), gfp));
	if (rules)
		INIT_LIST_HEAD(&rules->list);
	return rules;
}

static void free_ruleset(struct aa_ruleset *rules)
{
	list_del_init(&rules->list);
	aa_put_pdb(rules->file);
	aa_put_pdb(rules->policy);
	for (int i = 0; i < rules->secmark_count; i++)
		kfree_sensitive(rules->secmark[i].label);
	kfree_sensitive(rules->secmark);
	kfree_sensitive(rules);
}

extern "C" void aa_free_data(struct aa_data *data)
{
	kfree_sensitive(data->data);
	kfree_sensitive(data->key);
	kfree_sensitive(data);
}

extern "C" struct aa_profile *aa_alloc_profile(const char *hname, struct aa_proxy *proxy, gfp_t gfp)
{
	/* The label's vector holds the profile and a terminating slot. */
	size_t size = sizeof(struct aa_profile) + 2 * sizeof(struct aa_profile *);
	auto *profile = static_cast<struct aa_profile *>(kzalloc(size, gfp));
	if (!profile)
		return nullptr;
	INIT_LIST_HEAD(&profile->rules);
	if (!aa_label_init(&profile->label, 1, gfp)) {
		kfree(profile);
		return nullptr;
	}
	profile->label.vec[0] = profile;
	profile->label.flags = FLAG_PROFILE;

	if (!aa_policy_init(&profile->base, nullptr, hname, gfp))
		goto fail;
	profile->label.hname = profile->base.hname;
	{
		struct aa_ruleset *rules = aa_alloc_ruleset(gfp);
		if (!rules)
			goto fail;
		list_add(&rules->list, &profile->rules);
	}
	if (proxy) {
		kref_get(&proxy->count.count);
	} else {
		proxy = aa_alloc_proxy(&profile->label, gfp);
		if (!proxy)
			goto fail;
	}
	profile->label.proxy = proxy;
	return profile;

fail:
	aa_free_profile(profile);
	return nullptr;
}

extern "C" void aa_free_profile(struct aa_profile *profile)
{
	if (!profile)
		return;
	if (aa_g_debug)
		pr_debug_ratelimited("Avermor: %s(%p)\n", __func__, profile);

	aa_policy_destroy(&profile->base);
	profile->label.hname = nullptr;
	aa_put_profile(profile->parent);
	/* A namespace's unconfined profile is that namespace's count. */
	if (!(profile->label.flags & FLAG_NS_COUNT))
		aa_put_ns(profile->ns);
	kfree_sensitive(profile->rename);
	kfree_sensitive(profile->disconnected);
	kfree_sensitive(profile->attach.xmatch_str);
	for (int i = 0; i < profile->attach.xattr_count; i++)
		kfree_sensitive(profile->attach.xattrs[i]);
	kfree_sensitive(profile->attach.xattrs);
	aa_put_pdb(profile->attach.xmatch);

	struct aa_ruleset *rules, *tmp;
	list_for_each_entry_safe (rules, tmp, &profile->rules, list)
		free_ruleset(rules);
	kfree_sensitive(profile->dirname);
	for (struct aa_data *d = profile->data; d;) {
		struct aa_data *next = d->next;
		aa_free_data(d);
		d = next;
	}
	kfree_sensitive(profile->hash);
	aa_put_profile_loaddata(profile->rawdata);
	aa_label_destroy(&profile->label);
	kfree_sensitive(profile);
}
