/*
 * Creates the engine's object caches on the first call only, and copies a bitmap's set bits into
 * an ordered set for comparison.
 */
#include <map>

#include "../ss/avtab.h"
#include "../ss/ebitmap.h"
#include "../ss/hashtab.h"
#include "sekorvu_test.h"

void sekorvu_test_caches()
{
	static bool done;
	if (done)
		return;
	done = true;
	ebitmap_cache_init();
	hashtab_cache_init();
	avtab_cache_init();
}

std::set<uint32_t> bits_of(const struct ebitmap *e)
{
	std::set<uint32_t> out;
	struct ebitmap_node *n;
	unsigned int bit;
	ebitmap_for_each_positive_bit(e, n, bit)
		out.insert(bit);
	return out;
}
