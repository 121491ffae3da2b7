// MLS validity of levels, ranges and contexts under a loaded policy, and
// the text of a context's MLS field.
#include <korvu/string.h>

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
