/* Extensible bitmaps: sparse sets of small numbers kept as a sorted list of
 * 384-bit nodes, the set type of the type-enforcement policy database.
 *
 * A node holds bits startbit to startbit + 383; nodes are in ascending
 * startbit, startbit is a multiple of 384 and no node is all zero, so two
 * equal sets always have the same nodes. highbit is one past the last
 * node's range (0 for an empty set). A bitmap has no lock: its owner's
 * protection covers it. */
#pragma once

#include <korvu/bitops.h>
#include <korvu/find.h>
#include <korvu/types.h>

#define EBITMAP_UNIT_NUMS 6
#define EBITMAP_UNIT_SIZE 64
#define EBITMAP_SIZE (EBITMAP_UNIT_NUMS * EBITMAP_UNIT_SIZE)

struct ebitmap_node {
	struct ebitmap_node *next;
	u64 maps[EBITMAP_UNIT_NUMS];
	u32 startbit;
};

struct ebitmap {
	struct ebitmap_node *node;
	u32 highbit;
};

struct policy_file;
struct netlbl_hvk_catmap;

static_assert(sizeof(unsigned long) == sizeof(u64));

extern "C" {
int ebitmap_cmp(const struct ebitmap *e1, const struct ebitmap *e2);
int ebitmap_cpy(struct ebitmap *dst, const struct ebitmap *src);
int ebitmap_and(struct ebitmap *dst, const struct ebitmap *e1, const struct ebitmap *e2);
int ebitmap_contains(const struct ebitmap *e1, const struct ebitmap *e2, u32 last_e2bit);
int ebitmap_get_bit(const struct ebitmap *e, unsigned long bit);
int ebitmap_set_bit(struct ebitmap *e, unsigned long bit, int value);
void ebitmap_destroy(struct ebitmap *e);
int ebitmap_read(struct ebitmap *e, struct policy_file *fp);
int ebitmap_write(const struct ebitmap *e, struct policy_file *fp);
u32 ebitmap_hash(const struct ebitmap *e, u32 hash);
/* Conversions to and from labelled networking's category maps; both
 * allocate without sleeping. */
int ebitmap_netlbl_export(struct ebitmap *ebmap, struct netlbl_hvk_catmap **catmap);
int ebitmap_netlbl_import(struct ebitmap *ebmap, struct netlbl_hvk_catmap *catmap);
void ebitmap_cache_init(void);
}

static inline void ebitmap_init(struct ebitmap *e)
{
	e->node = nullptr;
	e->highbit = 0;
}

static inline u32 ebitmap_length(const struct ebitmap *e)
{
	return e->highbit;
}

/* The walk over set bits: each step answers the next set bit, or highbit
 * once none is left, and leaves n at the node holding it. */
static inline unsigned int ebitmap_start_positive(const struct ebitmap *e, struct ebitmap_node **n)
{
	for (*n = e->node; *n; *n = (*n)->next) {
		unsigned long ofs = find_first_bit((const unsigned long *)(*n)->maps, EBITMAP_SIZE);
		if (ofs < EBITMAP_SIZE)
			return (*n)->startbit + ofs;
	}
	return ebitmap_length(e);
}

static inline unsigned int ebitmap_next_positive(const struct ebitmap *e, struct ebitmap_node **n,
						 unsigned int bit)
{
	unsigned long ofs = find_next_bit((const unsigned long *)(*n)->maps, EBITMAP_SIZE,
					  bit - (*n)->startbit + 1);
	if (ofs < EBITMAP_SIZE)
		return ofs + (*n)->startbit;
	for (*n = (*n)->next; *n; *n = (*n)->next) {
		ofs = find_first_bit((const unsigned long *)(*n)->maps, EBITMAP_SIZE);
		if (ofs < EBITMAP_SIZE)
			return ofs + (*n)->startbit;
	}
	return ebitmap_length(e);
}

#define ebitmap_for_each_positive_bit(e, n, bit) \
	for ((bit) = ebitmap_start_positive(e, &(n)); (bit) < ebitmap_length(e); \
	     (bit) = ebitmap_next_positive(e, &(n), bit))

static inline int ebitmap_node_get_bit(const struct ebitmap_node *n, unsigned int bit)
{
	unsigned int ofs = bit - n->startbit;
	return (n->maps[ofs / EBITMAP_UNIT_SIZE] >> (ofs % EBITMAP_UNIT_SIZE)) & 1;
}
