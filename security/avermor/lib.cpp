// Small operations the path-profile module shares: splitting fully
// qualified profile names (":namespace:profile" or ":namespace://profile")
// and naming policy objects.
#include <korvu/ctype.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "include/policy.h"

extern "C" const char *skipn_spaces(const char *str, size_t n)
{
	for (; n && isspace(*str); --n)
		++str;
	return n ? str : nullptr;
}

extern "C" char *aa_split_fqname(char *fqname, char **ns_name)
{
	char *name = strim(fqname);
	*ns_name = nullptr;
	if (name[0] == ':') {
		char *split = strchr(&name[1], ':');
		*ns_name = skip_spaces(&name[1]);
		if (split) {
			*split++ = 0;
			if (strncmp(split, "//", 2) == 0)
				split += 2;
			name = skip_spaces(split);
		} else {
			/* The whole remainder names the namespace. */
			name = nullptr;
		}
	}
	if (name && *name == 0)
		name = nullptr;
	return name;
}

extern "C" const char *aa_splitn_fqname(const char *fqname, size_t n, const char **ns_name, size_t *ns_len)
{
	const char *end = fqname + n;
	const char *name = skipn_spaces(fqname, n);

	*ns_name = nullptr;
	*ns_len = 0;
	if (!name)
		return nullptr;
	if (name[0] == ':') {
		const char *split = nullptr;
		for (const char *p = name + 1; p < end && *p; p++)
			if (*p == ':') {
				split = p;
				break;
			}
		*ns_name = skipn_spaces(&name[1], size_t(end - &name[1]));
		if (!*ns_name)
			return nullptr;
		if (split) {
			*ns_len = size_t(split - *ns_name);
			if (*ns_len == 0)
				*ns_name = nullptr;
			split++;
			if (end - split > 1 && strncmp(split, "//", 2) == 0)
				split += 2;
			name = skipn_spaces(split, size_t(end - split));
		} else {
			name = nullptr;
			*ns_len = strnlen(*ns_name, size_t(end - *ns_name));
		}
	}
	if (name && (name == end || *name == 0))
		name = nullptr;
	return name;
}

extern "C" bool aa_policy_init(struct aa_policy *policy, const char *prefix, const char *name, gfp_t gfp)
{
	char *hname = prefix ? kasprintf(gfp, "%s//%s", prefix, name) : kstrdup(name, gfp);
	if (!hname)
		return false;
	policy->hname = hname;
	/* The base name is the last component of the hierarchical one. */
	const char *base = hname;
	for (const char *p = hname; (p = strstr(p, "//")) != nullptr; p += 2)
		base = p + 2;
	policy->name = base;
	INIT_LIST_HEAD(&policy->list);
	INIT_LIST_HEAD(&policy->profiles);
	return true;
}

extern "C" void aa_policy_destroy(struct aa_policy *policy)
{
	kfree_sensitive(policy->hname);
	policy->hname = nullptr;
	policy->name = nullptr;
}

extern "C" void aa_free_str_table(struct aa_str_table *t)
{
	if (!t)
		return;
	if (t->table) {
		for (int i = 0; i < t->size; i++)
			kfree_sensitive(t->table[i]);
		kfree_sensitive(t->table);
		t->table = nullptr;
	}
	t->size = 0;
}
