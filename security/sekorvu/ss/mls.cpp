// MLS validity of levels, ranges and contexts under a loaded policy.
#include "policydb.h"

extern "C" int mls_level_isvalid(struct policydb *p, struct mls_level *l)
{
	if (!l->sens || l->sens > p->p_levels.nprim)
		return 0;
	const char *name = p->sym_val_to_name[SYM_LEVELS] ? p->sym_val_to_name[SYM_LEVELS][l->sens - 1] : nullptr;
	if (!name)
		return 0;
	auto *levdatum = static_cast<struct level_datum *>(symtab_search(&p->p_levels, name));
	if (!levdatum)
		return 0;
	/* The categories must be ones the sensitivity allows, none past the
	 * last category the policy declares. */
	return ebitmap_contains(&levdatum->level.cat, &l->cat, p->p_cats.nprim);
}

extern "C" int mls_range_isvalid(struct policydb *p, struct mls_range *r)
{
	return mls_level_isvalid(p, &r->level[0]) && mls_level_isvalid(p, &r->level[1]) &&
	       mls_level_dom(&r->level[1], &r->level[0]);
}

extern "C" int mls_context_isvalid(struct policydb *p, struct context *c)
{
	if (!p->mls_enabled)
		return 1;
	if (!mls_range_isvalid(p, &c->range))
		return 0;
	if (c->role == OBJECT_R_VAL)
		return 1;
	if (!c->user || c->user > p->p_users.nprim)
		return 0;
	struct user_datum *usrdatum = p->user_val_to_struct[c->user - 1];
	if (!usrdatum || !mls_range_contains(&usrdatum->range, &c->range))
		return 0;
	return 1;
}
