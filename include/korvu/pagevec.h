/* Batches of folios handled together. */
#pragma once

#include <korvu/types.h>

struct folio;

/* Up to PAGEVEC_SIZE folios, filled then handled (freed, added to a queue)
 * in one go. */
#define PAGEVEC_SIZE 31

struct folio_batch {
	unsigned char nr;
	unsigned char i;
	bool percpu_pvec_drained;
	struct folio *folios[PAGEVEC_SIZE];
};

static inline void folio_batch_init(struct folio_batch *fbatch)
{
	fbatch->nr = 0;
	fbatch->i = 0;
	fbatch->percpu_pvec_drained = false;
}

/* Empties a batch that keeps its drained mark. */
static inline void folio_batch_reinit(struct folio_batch *fbatch)
{
	fbatch->nr = 0;
	fbatch->i = 0;
}

static inline unsigned int folio_batch_count(struct folio_batch *fbatch) { return fbatch->nr; }

/* Adds a folio; returns the room left (0 when the batch is now full). */
static inline unsigned int folio_batch_add(struct folio_batch *fbatch, struct folio *folio)
{
	fbatch->folios[fbatch->nr++] = folio;
	return PAGEVEC_SIZE - fbatch->nr;
}

extern "C" {
/* Drops one reference on every folio of the batch and empties it. */
void __folio_batch_release(struct folio_batch *fbatch);
}

static inline void folio_batch_release(struct folio_batch *fbatch)
{
	if (folio_batch_count(fbatch))
		__folio_batch_release(fbatch);
}

/* Takes out the value entries a page-cache lookup put in (lowest pointer
 * bit set), keeping the order of the folios. */
static inline void folio_batch_remove_exceptionals(struct folio_batch *fbatch)
{
	unsigned int j = 0;

	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++) {
		struct folio *folio = fbatch->folios[i];
		if (!((unsigned long)folio & 1))
			fbatch->folios[j++] = folio;
	}
	fbatch->nr = j;
}
