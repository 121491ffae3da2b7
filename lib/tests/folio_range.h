// A page-cache range for tests: folios of given orders stored in an XArray
// at their file page indices (one multi-index entry each), filled with a
// pattern. Indices not named are holes.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include <korvu/gfp.h>
#include <korvu/mm.h>
#include <korvu/xarray.h>

struct FolioRange {
	struct Slot {
		unsigned long index;
		unsigned int order;
	};

	struct xarray xa;
	std::vector<struct folio *> folios;
	std::vector<unsigned long> indices;

	explicit FolioRange(std::initializer_list<Slot> layout, unsigned seed = 1)
	{
		xa_init(&xa);
		for (const Slot &s : layout) {
			struct folio *folio = folio_alloc(GFP_KERNEL, s.order);
			EXPECT_NE(folio, nullptr);
			if (!folio)
				continue;
			char *p = (char *)folio_address(folio);
			for (size_t k = 0; k < folio_size(folio); k++)
				p[k] = (char)((s.index * 4099 + k * 7 + seed) % 251);
			XA_STATE_ORDER(xas, &xa, s.index, s.order);
			do {
				xas_lock(&xas);
				xas_store(&xas, folio);
				xas_unlock(&xas);
			} while (xas_nomem(&xas, GFP_KERNEL));
			folios.push_back(folio);
			indices.push_back(s.index);
		}
	}
	~FolioRange()
	{
		xa_destroy(&xa);
		for (struct folio *folio : folios)
			folio_put(folio);
	}

	struct folio *at(unsigned long index) const
	{
		for (size_t k = 0; k < folios.size(); k++)
			if (index >= indices[k] && index < indices[k] + folio_nr_pages(folios[k]))
				return folios[k];
		return nullptr;
	}

	// The bytes at file positions [pos, pos + n), read from the folios
	// (holes read as zero).
	std::vector<unsigned char> bytes(size_t pos, size_t n) const
	{
		std::vector<unsigned char> out(n);
		for (size_t k = 0; k < n; k++) {
			struct folio *f = at((pos + k) / PAGE_SIZE);
			if (f)
				out[k] = ((unsigned char *)folio_address(f))[(pos + k) % folio_size(f)];
		}
		return out;
	}
};
