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

static inline unsigned int folio_batch_count(struct folio_batch *fbatch) { return fbatch->nr; }

/* Adds a folio; returns the room left (0 when the batch is now full). */
static inline unsigned int folio_batch_add(struct folio_batch *fbatch, struct folio *folio)
{
	fbatch->folios[fbatch->nr++] = folio;
	return PAGEVEC_SIZE - fbatch->nr;
}
