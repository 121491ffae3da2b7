/* A file for in-kernel tests of reclaim: its pages are clean copies of
 * what clean_file_byte says, read in by its own read_folio, so reclaim may
 * drop any of them and a later read brings the same bytes back. It has no
 * inode: nothing but the page cache and the LRU lists see it. */
#pragma once

#include <korvu/err.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/string.h>
#include <korvu/swap.h>

namespace clean_file {

/* The byte every page of the test file holds at offset i: its index mixed
 * in, so that a page read back at the wrong index shows. */
static inline unsigned char clean_file_byte(pgoff_t index, size_t i) { return (unsigned char)(index * 7 + i / 64 + 1); }

static inline void fill_folio(struct folio *folio)
{
	unsigned char *p = (unsigned char *)folio_address(folio);

	/* The byte changes every 64: one memset per run keeps reads cheap
	 * beside the reclaim they are measured against. */
	for (size_t i = 0; i < PAGE_SIZE; i += 64)
		memset(p + i, clean_file_byte(folio->index, i), 64);
}

/* The file system of the test: every page is a clean copy of what
 * clean_file_byte says. */
static inline int test_read_folio(struct file *file, struct folio *folio)
{
	fill_folio(folio);
	folio_mark_uptodate(folio);
	folio_unlock(folio);
	return 0;
}

inline const struct address_space_operations clean_aops = {
	.read_folio = test_read_folio,
	.migrate_folio = filemap_migrate_folio,
};

struct CleanFile {
	struct address_space m {};

	explicit CleanFile(gfp_t gfp = GFP_HIGHUSER_MOVABLE)
	{
		xa_init_flags(&m.i_pages, XA_FLAGS_LOCK_IRQ | XA_FLAGS_ACCOUNT);
		m.a_ops = &clean_aops;
		m.gfp_mask = gfp;
		init_rwsem(&m.invalidate_lock);
	}
	~CleanFile() { truncate_inode_pages(&m, 0); }
	CleanFile(const CleanFile &) = delete;
	CleanFile &operator=(const CleanFile &) = delete;

	/* Reads pages [0, n) into the cache; how many made it. */
	unsigned long populate(unsigned long n)
	{
		unsigned long i;

		for (i = 0; i < n; i++) {
			struct folio *folio = read_cache_folio(&m, i, nullptr, nullptr);

			if (IS_ERR(folio))
				break;
			folio_put(folio);
		}
		lru_add_drain_all();
		return i;
	}
	/* Whether every page still cached holds its bytes; counts the slots
	 * holding shadows of evicted pages. */
	bool cached_pages_intact(unsigned long n, unsigned long *shadows)
	{
		*shadows = 0;
		for (pgoff_t i = 0; i < n; i++) {
			void *entry = xa_load(&m.i_pages, i);

			if (xa_is_value(entry)) {
				(*shadows)++;
				continue;
			}
			if (!entry)
				continue;
			const unsigned char *p = (const unsigned char *)folio_address((struct folio *)entry);

			for (size_t b = 0; b < PAGE_SIZE; b += 509)
				if (p[b] != clean_file_byte(i, b))
					return false;
		}
		return true;
	}
};

} // namespace clean_file
