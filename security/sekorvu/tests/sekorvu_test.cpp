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

Bytes &Bytes::ebitmap(const std::vector<uint32_t> &bits)
{
	std::map<uint32_t, uint64_t> words;
	uint32_t last = 0;
	for (uint32_t b : bits) {
		words[b - b % 64] |= 1ULL << (b % 64);
		if (b - b % 64 + 64 > last)
			last = b - b % 64 + 64;
	}
	u32(64).u32(last).u32((uint32_t)words.size());
	for (auto [start, map] : words)
		u32(start).u64(map);
	return *this;
}
