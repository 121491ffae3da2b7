// MLS validity of levels, ranges and contexts under a loaded policy, and
// the MLS field of a context's text: printing, parsing, user ranges and
// conversion between policies.
#include <korvu/errno.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/zaridave.h>

#include "policydb.h"
#include "sidtab.h"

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

/* Names of a level's categories as printed: runs of three or more as
 * first.last, pairs as first,second. */
static const char *cat_name(struct policydb *p, unsigned int bit)
{
	return p->sym_val_to_name[SYM_CATS][bit];
}

extern "C" int mls_compute_context_len(struct policydb *p, struct context *context)
{
	if (!p->mls_enabled)
		return 0;

	int len = 1; /* the ":" after the type */
	for (int l = 0; l < 2; l++) {
		len += strlen(p->sym_val_to_name[SYM_LEVELS][context->range.level[l].sens - 1]);
		int head = -2, prev = -2;
		struct ebitmap_node *node;
		unsigned int i;
		ebitmap_for_each_positive_bit(&context->range.level[l].cat, node, i) {
			if ((int)i - prev > 1) {
				if (head != prev)
					len += strlen(cat_name(p, prev)) + 1;
				len += strlen(cat_name(p, i)) + 1;
				head = i;
			}
			prev = i;
		}
		if (prev != head)
			len += strlen(cat_name(p, prev)) + 1;
		if (l == 0) {
			if (mls_level_eq(&context->range.level[0], &context->range.level[1]))
				break;
			len++; /* "-" */
		}
	}
	return len;
}

static char *put_str(char *at, const char *s)
{
	size_t n = strlen(s);
	memcpy(at, s, n);
	return at + n;
}

extern "C" void mls_sid_to_context(struct policydb *p, struct context *context, char **scontext)
{
	if (!p->mls_enabled)
		return;

	char *at = *scontext;
	*at++ = ':';
	for (int l = 0; l < 2; l++) {
		at = put_str(at, p->sym_val_to_name[SYM_LEVELS][context->range.level[l].sens - 1]);
		int head = -2, prev = -2;
		struct ebitmap_node *node;
		unsigned int i;
		ebitmap_for_each_positive_bit(&context->range.level[l].cat, node, i) {
			if ((int)i - prev > 1) {
				/* The run before this category has ended. */
				if (prev != head) {
					*at++ = prev - head > 1 ? '.' : ',';
					at = put_str(at, cat_name(p, prev));
				}
				*at++ = prev < 0 ? ':' : ',';
				at = put_str(at, cat_name(p, i));
				head = i;
			}
			prev = i;
		}
		if (prev != head) {
			*at++ = prev - head > 1 ? '.' : ',';
			at = put_str(at, cat_name(p, prev));
		}
		if (l == 0) {
			if (mls_level_eq(&context->range.level[0], &context->range.level[1]))
				break;
			*at++ = '-';
		}
	}
	*scontext = at;
}

static int set_cat_run(struct ebitmap *e, u32 first, u32 last)
{
	for (u32 v = first; v <= last; v++) {
		int rc = ebitmap_set_bit(e, v - 1, 1);
		if (rc)
			return rc;
	}
	return 0;
}

/* One level, "sens" or "sens:cat,cat.cat", into l; the text is writable. */
static int mls_level_from_text(struct policydb *p, char *text, struct mls_level *l)
{
	char *cats = strchr(text, ':');
	if (cats)
		*cats++ = '\0';
	auto *levdatum = static_cast<struct level_datum *>(symtab_search(&p->p_levels, text));
	if (!levdatum)
		return -EINVAL;
	l->sens = levdatum->level.sens;

	while (cats) {
		char *item = cats;
		cats = strchr(cats, ',');
		if (cats)
			*cats++ = '\0';
		char *last = strchr(item, '.');
		if (last)
			*last++ = '\0';
		auto *catdatum = static_cast<struct cat_datum *>(symtab_search(&p->p_cats, item));
		if (!catdatum)
			return -EINVAL;
		u32 to = catdatum->value;
		if (last) {
			auto *rngdatum = static_cast<struct cat_datum *>(symtab_search(&p->p_cats, last));
			if (!rngdatum || rngdatum->value <= catdatum->value)
				return -EINVAL;
			to = rngdatum->value;
		}
		int rc = set_cat_run(&l->cat, catdatum->value, to);
		if (rc)
			return rc;
	}
	return 0;
}

/* oldc is the character that followed the type: ':' when an MLS field
 * follows in scontext. Names are checked here; whether the levels are
 * allowed is the context validity test's. */
extern "C" int mls_context_to_sid(struct policydb *pol, char oldc, char *scontext, struct context *context,
				  struct sidtab *s, u32 def_sid)
{
	if (!pol->mls_enabled)
		return oldc && !def_sid ? -EINVAL : 0;

	if (!oldc) {
		/* A label without an MLS field takes the default SID's range. */
		if (!def_sid)
			return -EINVAL;
		struct context *defcon = sidtab_search(s, def_sid);
		if (!defcon)
			return -EINVAL;
		return mls_context_cpy(context, defcon);
	}

	char *high = strchr(scontext, '-');
	if (high)
		*high++ = '\0';
	int rc = mls_level_from_text(pol, scontext, &context->range.level[0]);
	if (rc)
		return rc;
	if (high)
		return mls_level_from_text(pol, high, &context->range.level[1]);
	context->range.level[1].sens = context->range.level[0].sens;
	return ebitmap_cpy(&context->range.level[1].cat, &context->range.level[0].cat);
}

extern "C" int mls_range_set(struct context *context, struct mls_range *range)
{
	for (int l = 0; l < 2; l++) {
		context->range.level[l].sens = range->level[l].sens;
		int rc = ebitmap_cpy(&context->range.level[l].cat, &range->level[l].cat);
		if (rc)
			return rc;
	}
	return 0;
}

/* a lies between lo and hi. */
static bool level_between(const struct mls_level *a, const struct mls_level *lo, const struct mls_level *hi)
{
	return mls_level_dom(a, lo) && mls_level_dom(hi, a);
}

extern "C" int mls_setup_user_range(struct policydb *p, struct context *fromcon, struct user_datum *user,
				    struct context *usercon)
{
	if (!p->mls_enabled)
		return 0;

	struct mls_level *fromcon_sen = &fromcon->range.level[0];
	struct mls_level *fromcon_clr = &fromcon->range.level[1];
	struct mls_level *user_low = &user->range.level[0];
	struct mls_level *user_clr = &user->range.level[1];
	struct mls_level *user_def = &user->dfltlevel;

	/* The new levels share the category sets they come from: the caller
	 * only looks the context up and never destroys it. */
	if (level_between(user_def, fromcon_sen, fromcon_clr))
		usercon->range.level[0] = *user_def;
	else if (level_between(fromcon_sen, user_def, user_clr))
		usercon->range.level[0] = *fromcon_sen;
	else if (level_between(fromcon_clr, user_low, user_def))
		usercon->range.level[0] = *user_low;
	else
		return -EINVAL;

	if (mls_level_dom(user_clr, fromcon_clr))
		usercon->range.level[1] = *fromcon_clr;
	else if (mls_level_dom(fromcon_clr, user_clr))
		usercon->range.level[1] = *user_clr;
	else
		return -EINVAL;
	return 0;
}

extern "C" int mls_convert_context(struct policydb *oldp, struct policydb *newp, struct context *oldc,
				   struct context *newc)
{
	if (!oldp->mls_enabled || !newp->mls_enabled)
		return 0;

	for (int l = 0; l < 2; l++) {
		/* Sensitivities and categories carry over by name. */
		const char *name = oldp->sym_val_to_name[SYM_LEVELS][oldc->range.level[l].sens - 1];
		auto *levdatum = static_cast<struct level_datum *>(symtab_search(&newp->p_levels, name));
		if (!levdatum)
			return -EINVAL;
		newc->range.level[l].sens = levdatum->level.sens;

		struct ebitmap_node *node;
		unsigned int i;
		ebitmap_for_each_positive_bit(&oldc->range.level[l].cat, node, i) {
			auto *catdatum = static_cast<struct cat_datum *>(
				symtab_search(&newp->p_cats, oldp->sym_val_to_name[SYM_CATS][i]));
			if (!catdatum)
				return -EINVAL;
			int rc = ebitmap_set_bit(&newc->range.level[l].cat, catdatum->value - 1, 1);
			if (rc)
				return rc;
		}
	}
	return 0;
}

/* A bare MLS field, such as s0-s0:c0.c3, into context's range. */
extern "C" int mls_from_string(struct policydb *p, const char *str, struct context *context, gfp_t gfp_mask)
{
	if (!p->mls_enabled)
		return -EINVAL;
	char *tmpstr = kstrdup(str, gfp_mask);
	if (!tmpstr)
		return -ENOMEM;
	int rc = mls_context_to_sid(p, ':', tmpstr, context, nullptr, 0);
	kfree(tmpstr);
	return rc;
}

/* Labelled networking's levels count from 0 where sensitivities count
 * from 1; its category n is the bitmap's bit n, as in a context. Only the
 * low level crosses: a packet carries one level. */
extern "C" void mls_export_netlbl_lvl(struct policydb *p, struct context *context,
				      struct netlbl_hvk_secattr *secattr)
{
	if (!p->mls_enabled)
		return;
	secattr->attr.mls.lvl = context->range.level[0].sens - 1;
	secattr->flags |= NLBL_SECATTR_F_MLS_LVL;
}

extern "C" void mls_import_netlbl_lvl(struct policydb *p, struct context *context,
				      struct netlbl_hvk_secattr *secattr)
{
	if (!p->mls_enabled)
		return;
	context->range.level[0].sens = secattr->attr.mls.lvl + 1;
	context->range.level[1].sens = context->range.level[0].sens;
}

extern "C" int mls_export_netlbl_cat(struct policydb *p, struct context *context,
				     struct netlbl_hvk_secattr *secattr)
{
	if (!p->mls_enabled)
		return 0;
	int rc = ebitmap_netlbl_export(&context->range.level[0].cat, &secattr->attr.mls.cat);
	if (rc == 0 && secattr->attr.mls.cat)
		secattr->flags |= NLBL_SECATTR_F_MLS_CAT;
	return rc;
}

/* The high level shares the low level's nodes: the caller releases them
 * once, through the low level, and never through the high one. */
extern "C" int mls_import_netlbl_cat(struct policydb *p, struct context *context,
				     struct netlbl_hvk_secattr *secattr)
{
	if (!p->mls_enabled)
		return 0;
	int rc = ebitmap_netlbl_import(&context->range.level[0].cat, secattr->attr.mls.cat);
	if (rc)
		return rc;
	context->range.level[1].cat = context->range.level[0].cat;
	return 0;
}
