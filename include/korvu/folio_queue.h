/* Chains of folio segments: up to 31 folios per segment, each with its
 * order, linked both ways. */
#pragma once

#include <arch/page_types.h>
#include <korvu/mm.h>
#include <korvu/pagevec.h>
#include <korvu/types.h>

struct folio_queue {
	struct folio_batch vec;
	u8 orders[PAGEVEC_SIZE];
	struct folio_queue *next;
	struct folio_queue *prev;
	unsigned long marks;
	unsigned long marks2;
	unsigned long marks3;
};

static inline void folioq_init(struct folio_queue *folioq)
{
	*folioq = {};
}

static inline unsigned int folioq_nr_slots(const struct folio_queue *folioq) { return PAGEVEC_SIZE; }
static inline unsigned int folioq_count(const struct folio_queue *folioq) { return folioq->vec.nr; }
static inline bool folioq_full(const struct folio_queue *folioq) { return folioq->vec.nr >= PAGEVEC_SIZE; }

static inline struct folio *folioq_folio(const struct folio_queue *folioq, unsigned int slot)
{
	return folioq->vec.folios[slot];
}

static inline unsigned int folioq_folio_order(const struct folio_queue *folioq, unsigned int slot)
{
	return folioq->orders[slot];
}

static inline size_t folioq_folio_size(const struct folio_queue *folioq, unsigned int slot)
{
	return PAGE_SIZE << folioq_folio_order(folioq, slot);
}

/* Adds a folio in the next free slot; the slot number. */
static inline unsigned int folioq_append(struct folio_queue *folioq, struct folio *folio)
{
	unsigned int slot = folioq->vec.nr++;

	folioq->vec.folios[slot] = folio;
	folioq->orders[slot] = (u8)folio_order(folio);
	return slot;
}
