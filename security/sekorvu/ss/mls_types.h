/* MLS levels and ranges as contexts and users carry them. A level is a
 * sensitivity value (1-based; 0 only while unset) and the set of category
 * values minus one. */
#pragma once

#include "ebitmap.h"

struct mls_level {
	u32 sens;
	struct ebitmap cat;
};

/* level[0] is the low level, level[1] the high level. */
struct mls_range {
	struct mls_level level[2];
};

static inline int mls_level_eq(const struct mls_level *l1, const struct mls_level *l2)
{
	return l1->sens == l2->sens && ebitmap_cmp(&l1->cat, &l2->cat);
}

/* l1 dominates l2: at least its sensitivity and every one of its categories. */
static inline int mls_level_dom(const struct mls_level *l1, const struct mls_level *l2)
{
	return l1->sens >= l2->sens && ebitmap_contains(&l1->cat, &l2->cat, 0);
}

/* r1 contains r2. */
static inline int mls_range_contains(const struct mls_range *r1, const struct mls_range *r2)
{
	return mls_level_dom(&r2->level[0], &r1->level[0]) && mls_level_dom(&r1->level[1], &r2->level[1]);
}

static inline void mls_range_destroy(struct mls_range *r)
{
	ebitmap_destroy(&r->level[0].cat);
	ebitmap_destroy(&r->level[1].cat);
	r->level[0].sens = r->level[1].sens = 0;
}
