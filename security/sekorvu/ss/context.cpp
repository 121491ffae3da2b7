// Security context records: initialisation, comparison, copies and hashing.
#include <korvu/errno.h>
#include <korvu/jhash.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/stringhash.h>

#include "context.h"

// Manages a record of numeric ids, optional text and a two-level range: it is zeroed, compared,
// hashed, copied and released here. context_cpy duplicates the text first, then hands the range to
// mls_context_cpy, which shares copy_levels with the low and high variants. Comparison and hashing
// both branch on len before anything else, so records that compare equal also hash alike.
void context_init(struct context *c)
{
	memset(c, 0, sizeof(*c));
}

void context_destroy(struct context *c)
{
	c->user = c->role = c->type = 0;
	kfree(c->str);
	c->str = nullptr;
	c->len = 0;
	mls_range_destroy(&c->range);
}

int context_equal(const struct context *c1, const struct context *c2)
{
	if (c1->len && c2->len)
		return c1->len == c2->len && !strcmp(c1->str, c2->str);
	// Exactly one side has text here, and such a pair is unequal whatever the numeric fields hold.
	if (c1->len || c2->len)
		return 0;
	return c1->user == c2->user && c1->role == c2->role && c1->type == c2->type &&
	       mls_level_eq(&c1->range.level[0], &c2->range.level[0]) &&
	       mls_level_eq(&c1->range.level[1], &c2->range.level[1]);
}

/* dst's two levels from src's levels from_low and from_high. When the
 * second copy fails the first is undone. */
static int copy_levels(struct context *dst, const struct context *src, int from_low, int from_high)
{
	int rc;

	dst->range.level[0].sens = src->range.level[from_low].sens;
	// The nodes are duplicated, so dst and src can be destroyed independently. dst must own no
	// categories on entry, because ebitmap_cpy overwrites the list head without freeing it.
	rc = ebitmap_cpy(&dst->range.level[0].cat, &src->range.level[from_low].cat);
	if (rc)
		return rc;
	dst->range.level[1].sens = src->range.level[from_high].sens;
	rc = ebitmap_cpy(&dst->range.level[1].cat, &src->range.level[from_high].cat);
	if (rc)
		ebitmap_destroy(&dst->range.level[0].cat);
	return rc;
}

int mls_context_cpy_low(struct context *dst, const struct context *src)
{
	return copy_levels(dst, src, 0, 0);
}

int mls_context_cpy_high(struct context *dst, const struct context *src)
{
	return copy_levels(dst, src, 1, 1);
}

int mls_context_cpy(struct context *dst, const struct context *src)
{
	return copy_levels(dst, src, 0, 1);
}

int context_cpy(struct context *dst, const struct context *src)
{
	dst->user = src->user;
	dst->role = src->role;
	dst->type = src->type;
	if (src->str) {
		dst->str = static_cast<char *>(kstrdup(src->str, GFP_ATOMIC));
		if (!dst->str)
			return -ENOMEM;
		dst->len = src->len;
	} else {
		dst->str = nullptr;
		dst->len = 0;
	}
	int rc = mls_context_cpy(dst, src);
	if (rc) {
		// copy_levels has already released what it copied, so only the text is left to give back.
		// Clearing str and len keeps a later release from freeing it twice.
		kfree(dst->str);
		dst->str = nullptr;
		dst->len = 0;
	}
	return rc;
}

extern "C" u32 context_compute_hash(const struct context *c)
{
	/* Text-only contexts hash by their text, known ones by their fields;
	 * the two never share a table. */
	if (c->len)
		return full_name_hash(nullptr, c->str, c->len);
	u32 hash = jhash_3words(c->user, c->role, c->type, 0);
	hash = jhash_2words(c->range.level[0].sens, c->range.level[1].sens, hash);
	hash = ebitmap_hash(&c->range.level[0].cat, hash);
	hash = ebitmap_hash(&c->range.level[1].cat, hash);
	return hash;
}
