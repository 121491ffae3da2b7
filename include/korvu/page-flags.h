/* Page flags, page types and the compound-page structure of page records. */
#pragma once

#include <korvu/bitops.h>
#include <korvu/jump_label.h>
#include <korvu/mm_types.h>

extern "C" {
/* Counts the huge pages whose tail records share one page of the record
 * map (see mm/hugetlb_vmemmap.cpp); while it is zero no record is a copy. */
DECLARE_STATIC_KEY_FALSE(hugetlb_optimize_vmemmap_key);
}

enum pageflags {
	PG_locked,
	PG_writeback,
	PG_referenced,
	PG_uptodate,
	PG_dirty,
	PG_lru,
	PG_head,
	PG_waiters,
	PG_active,
	PG_workingset,
	PG_owner_priv_1,
	PG_owner_2,
	PG_arch_1,
	PG_reserved,
	PG_private,
	PG_private_2,
	PG_reclaim,
	PG_swapbacked,
	PG_unevictable,
	PG_mlocked,
	PG_hwpoison,
	PG_young,
	PG_idle,
	PG_arch_2,
	__NR_PAGEFLAGS,

	PG_readahead = PG_reclaim,
	PG_swapcache = PG_owner_priv_1,
	PG_checked = PG_owner_priv_1,
	PG_pinned = PG_owner_priv_1,
	PG_foreign = PG_owner_priv_1,
	PG_xen_remapped = PG_owner_priv_1,
	PG_vmemmap_self_hosted = PG_owner_priv_1,
	PG_anon_exclusive = PG_owner_2,
	PG_mappedtodisk = PG_owner_2,
	PG_fscache = PG_private_2,
	PG_savepinned = PG_dirty,
	PG_isolated = PG_reclaim,
	PG_reported = PG_uptodate,
	/* Flags of the second page of a folio. */
	PG_has_hwpoisoned = PG_active,
	PG_large_rmappable = PG_workingset,
	PG_partially_mapped = PG_reclaim,
};

static_assert(__NR_PAGEFLAGS == 24);

/* Checked when a page is freed, and when it is handed out. */
#define PAGE_FLAGS_CHECK_AT_FREE 0x380CE123UL
#define PAGE_FLAGS_CHECK_AT_PREP 0x3EEFFFFFUL
/* Second-page folio flags cleared on free: the order byte and the
 * large-folio flags. */
#define PAGE_FLAGS_SECOND 0x103FFUL

/* The poison a tail page holds in its mapping field. */
#define TAIL_MAPPING ((struct address_space *)0xdead000000000400UL)
/* The network page-pool signature. */
#define PP_SIGNATURE 0xdead000000000040UL
#define PP_MAGIC_MASK 0xffffff800000007cUL

static inline bool page_flag_test(const struct page *page, int nr) { return test_bit(nr, &page->flags); }

#define PAGEFLAG(uname, lname)                                                                  \
	static inline bool Page##uname(const struct page *page) { return page_flag_test(page, PG_##lname); } \
	static inline void SetPage##uname(struct page *page) { set_bit(PG_##lname, &page->flags); } \
	static inline void ClearPage##uname(struct page *page) { clear_bit(PG_##lname, &page->flags); } \
	static inline void __SetPage##uname(struct page *page) { __set_bit(PG_##lname, &page->flags); } \
	static inline void __ClearPage##uname(struct page *page) { __clear_bit(PG_##lname, &page->flags); }

PAGEFLAG(Locked, locked)
PAGEFLAG(LRU, lru)
PAGEFLAG(Reserved, reserved)
PAGEFLAG(Mlocked, mlocked)
PAGEFLAG(HWPoison, hwpoison)
PAGEFLAG(Reported, reported)
PAGEFLAG(Dirty, dirty)
PAGEFLAG(Private, private)
PAGEFLAG(Uptodate, uptodate)
PAGEFLAG(SwapBacked, swapbacked)
PAGEFLAG(AnonExclusive, anon_exclusive)
PAGEFLAG(SwapCache, swapcache)

/*
 * A huge page whose record map is reduced shows the same 64 records
 * through every page of its map: the record that starts each of those
 * pages reads as a copy of the head. Such a copy is known by its place (it
 * starts a page of the map) and by the record after it, a tail of another
 * head; that head is the real one. NULL when page is no such copy.
 */
static inline struct page *page_shared_head(const struct page *page)
{
	unsigned long next;

	if (!static_branch_unlikely(&hugetlb_optimize_vmemmap_key))
		return nullptr;
	if ((unsigned long)page % PAGE_SIZE || !page_flag_test(page, PG_head))
		return nullptr;
	next = READ_ONCE(page[1].compound_head);
	if (!(next & 1) || (const struct page *)(next - 1) == page)
		return nullptr;
	return (struct page *)(next - 1);
}

static inline bool PageHead(const struct page *page)
{
	return page_flag_test(page, PG_head) && !page_shared_head(page);
}
static inline void __SetPageHead(struct page *page) { __set_bit(PG_head, &page->flags); }
static inline void __ClearPageHead(struct page *page) { __clear_bit(PG_head, &page->flags); }

static inline bool PageTail(const struct page *page)
{
	return (READ_ONCE(page->compound_head) & 1) || page_shared_head(page);
}
static inline bool PageCompound(const struct page *page) { return page_flag_test(page, PG_head) || PageTail(page); }

static inline struct page *compound_head(const struct page *page)
{
	unsigned long head = READ_ONCE(page->compound_head);
	struct page *shared;

	if (head & 1)
		return (struct page *)(head - 1);
	shared = page_shared_head(page);
	return shared ? shared : (struct page *)page;
}

static inline void set_compound_head(struct page *page, struct page *head)
{
	WRITE_ONCE(page->compound_head, (unsigned long)head + 1);
}

static inline void clear_compound_head(struct page *page) { WRITE_ONCE(page->compound_head, 0); }

#define page_folio(p) ((struct folio *)compound_head(p))
#define folio_page(folio, n) (&(folio)->page + (n))

static inline bool folio_test_large(const struct folio *folio) { return PageHead(&folio->page); }

/* The order of a compound page, kept in the low byte of the second page's
 * flags; 0 for a single page. */
static inline unsigned int folio_order(const struct folio *folio)
{
	if (!folio_test_large(folio))
		return 0;
	return folio->_flags_1 & 0xff;
}

static inline unsigned int compound_order(const struct page *page)
{
	return folio_order((const struct folio *)page);
}

static inline long folio_nr_pages(const struct folio *folio) { return 1L << folio_order(folio); }

static inline bool folio_test_large_rmappable(const struct folio *folio)
{
	return folio_test_large(folio) && test_bit(PG_large_rmappable, &folio->_flags_1);
}

static inline void folio_set_large_rmappable(struct folio *folio)
{
	set_bit(PG_large_rmappable, &folio->_flags_1);
}

/*
 * Page types: a page whose page_type has a top byte of 0xF0 or above has
 * the type that byte names (no mappings are counted then); 0xFFFFFFFF means
 * no type and no mappings.
 */
enum pagetype {
	PGTY_buddy = 0xf0,
	PGTY_offline = 0xf1,
	PGTY_table = 0xf2,
	PGTY_guard = 0xf3,
	PGTY_hugetlb = 0xf4,
	PGTY_slab = 0xf5,
	PGTY_zsmalloc = 0xf6,
	PGTY_unaccepted = 0xf7,
	PGTY_mapcount_underflow = 0xff,
};

#define PAGE_TYPE_NONE 0xffffffffU

/* A count (-1 for none, up) is no type: types sit below -2^24. */
static inline bool page_has_type(const struct page *page) { return (int)READ_ONCE(page->page_type) < -(1 << 24); }

#define PAGE_TYPE_OPS(uname, lname)                                                           \
	static inline bool Page##uname(const struct page *page)                               \
	{                                                                                     \
		return (READ_ONCE(page->page_type) >> 24) == PGTY_##lname;                    \
	}                                                                                     \
	static inline void __SetPage##uname(struct page *page)                                \
	{                                                                                     \
		page->page_type = (unsigned int)PGTY_##lname << 24;                           \
	}                                                                                     \
	static inline void __ClearPage##uname(struct page *page) { page->page_type = PAGE_TYPE_NONE; }

PAGE_TYPE_OPS(Buddy, buddy)
PAGE_TYPE_OPS(Offline, offline)
PAGE_TYPE_OPS(Table, table)
PAGE_TYPE_OPS(Guard, guard)
PAGE_TYPE_OPS(Slab, slab)
PAGE_TYPE_OPS(Unaccepted, unaccepted)

/* The order of a free buddy block, valid only with the zone lock held. */
static inline unsigned int buddy_order(const struct page *page) { return (unsigned int)page->private_; }

/* The same read outside the zone lock: the value may be stale, callers
 * check it for sense. */
static inline unsigned int buddy_order_unsafe(const struct page *page)
{
	return (unsigned int)READ_ONCE(page->private_);
}

/*
 * Folio flags of the page cache. FOLIO_FLAG(name, bit) gives
 * folio_test_<name>, folio_set_<name>, folio_clear_<name> (atomic) and
 * __folio_set_<name>, __folio_clear_<name> (for a folio nobody else sees).
 */
#define FOLIO_FLAG(name, bit)                                                                    \
	static inline bool folio_test_##name(const struct folio *folio)                          \
	{                                                                                        \
		return test_bit(bit, &folio->flags);                                             \
	}                                                                                        \
	static inline void folio_set_##name(struct folio *folio) { set_bit(bit, &folio->flags); } \
	static inline void folio_clear_##name(struct folio *folio) { clear_bit(bit, &folio->flags); } \
	static inline void __folio_set_##name(struct folio *folio) { __set_bit(bit, &folio->flags); } \
	static inline void __folio_clear_##name(struct folio *folio) { __clear_bit(bit, &folio->flags); }

FOLIO_FLAG(waiters, PG_waiters)
FOLIO_FLAG(referenced, PG_referenced)
FOLIO_FLAG(active, PG_active)
FOLIO_FLAG(workingset, PG_workingset)
FOLIO_FLAG(private, PG_private)
FOLIO_FLAG(private_2, PG_private_2)
FOLIO_FLAG(reclaim, PG_reclaim)
FOLIO_FLAG(idle, PG_idle)
FOLIO_FLAG(mappedtodisk, PG_mappedtodisk)

static inline void __folio_set_locked(struct folio *folio) { __set_bit(PG_locked, &folio->flags); }
static inline void __folio_clear_locked(struct folio *folio) { __clear_bit(PG_locked, &folio->flags); }

/* Private data that a file system must be asked to release. */
static inline bool folio_has_private(const struct folio *folio)
{
	return (folio->flags & ((1UL << PG_private) | (1UL << PG_private_2))) != 0;
}

/* Dirty and write-back state of page-cache folios. The test-and-change
 * forms are atomic: they decide which caller accounts a transition. */
FOLIO_FLAG(dirty, PG_dirty)
FOLIO_FLAG(writeback, PG_writeback)

static inline bool folio_test_set_dirty(struct folio *folio) { return test_and_set_bit(PG_dirty, &folio->flags); }
static inline bool folio_test_clear_dirty(struct folio *folio)
{
	return test_and_clear_bit(PG_dirty, &folio->flags);
}
static inline bool folio_test_set_writeback(struct folio *folio)
{
	return test_and_set_bit(PG_writeback, &folio->flags);
}
