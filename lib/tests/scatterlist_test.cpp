/*
 * Checks scatterlists from building to use: tables made of chained chunks, page lists merged into
 * entries, walks and copies across them, and entries filled from I/O iterators. Most tests carve
 * their entries out of one contiguous block held by Pages, so that expected addresses and lengths
 * follow from a single base. The chunk tests hand counting_alloc and counting_free to the table
 * code and compare the sizes these record. The records and fail_at are shared globals, so such a
 * test must clear the records first and leave fail_at at -1.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <host/log_capture.h>
#include <korvu/bvec.h>
#include <korvu/errno.h>
#include <korvu/folio_queue.h>
#include <korvu/gfp.h>
#include <korvu/scatterlist.h>
#include <korvu/slab.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>
#include <korvu/xarray.h>

#include "folio_range.h"

namespace scatterlist_test {

namespace {

// Owns 2^o contiguous zeroed pages, so Pages(3) is eight. Freeing a table releases its entries but
// not these pages; the block must outlive every use of the entries that point into it.
struct Pages {
	struct page *page;
	unsigned int order;
	explicit Pages(unsigned int o, gfp_t extra = 0) : order(o)
	{
		page = alloc_pages(GFP_KERNEL | __GFP_ZERO | extra, o);
	}
	~Pages() { __free_pages(page, order); }
	char *addr() const { return (char *)page_address(page); }
};

// Chunk allocation that can be made to fail, recording what is freed.
std::vector<unsigned int> alloc_sizes, free_sizes;
// Number of the allocation to refuse, counted from 0. With 1 the first chunk succeeds and the
// second fails; -1 matches no count and so refuses nothing.
int fail_at = -1;

struct scatterlist *counting_alloc(unsigned int nents, gfp_t gfp)
{
	// A refused call is not recorded, so the count stays put and further calls would be refused
	// too.
	if ((int)alloc_sizes.size() == fail_at)
		return nullptr;
	alloc_sizes.push_back(nents);
	return (struct scatterlist *)kmalloc_array(nents, sizeof(struct scatterlist), gfp);
}

void counting_free(struct scatterlist *sgl, unsigned int nents)
{
	free_sizes.push_back(nents);
	kfree(sgl);
}

int data_entries(struct scatterlist *sgl)
{
	return sg_nents(sgl);
}

TEST(SgTable, ChunkSizesAndChains)
{
	// A chunk followed by another gives up its last slot to the chain link. So 129 entries need
	// 127 + 2, and 300 need 127 + 127 + 46, while 128 still fit into one chunk without a link.
	struct {
		unsigned int nents;
		std::vector<unsigned int> chunks;
	} cases[] = {
		{128, {128}},
		{129, {128, 2}},
		{300, {128, 128, 46}},
		{1, {1}},
	};
	for (const auto &c : cases) {
		alloc_sizes.clear();
		free_sizes.clear();
		fail_at = -1;
		struct sg_table t;
		ASSERT_EQ(__sg_alloc_table(&t, c.nents, 128, nullptr, 0, GFP_KERNEL, counting_alloc), 0);
		EXPECT_EQ(alloc_sizes, c.chunks) << c.nents;
		EXPECT_EQ(t.orig_nents, c.nents);
		EXPECT_EQ(data_entries(t.sgl), (int)c.nents);
		EXPECT_TRUE(sg_is_last(sg_last(t.sgl, c.nents)));
		// The free walk works out the chunk sizes again from the entry count and the maximum of
		// 128, so both must match what the allocation was given.
		__sg_free_table(&t, 128, 0, counting_free, t.orig_nents);
		EXPECT_EQ(free_sizes, c.chunks) << c.nents;
		EXPECT_EQ(t.sgl, nullptr);
	}
	struct sg_table t;
	EXPECT_EQ(sg_alloc_table(&t, 0, GFP_KERNEL), -EINVAL);
	// The page-sized chunk comes from the page allocator.
	ASSERT_EQ(sg_alloc_table(&t, 300, GFP_KERNEL), 0);
	EXPECT_TRUE(virt_addr_valid(t.sgl));
	sg_free_table(&t);
}

TEST(SgTable, FailedSecondChunkStaysFreeable)
{
	alloc_sizes.clear();
	free_sizes.clear();
	fail_at = 1;
	struct sg_table t;
	EXPECT_EQ(__sg_alloc_table(&t, 200, 128, nullptr, 0, GFP_KERNEL, counting_alloc), -ENOMEM);
	// The first chunk holds 127 entries and a slot kept for the link. The count covers that slot
	// too, so that the free reports the chunk at its full 128 and not as 127.
	EXPECT_EQ(t.orig_nents, 128u);
	__sg_free_table(&t, 128, 0, counting_free, t.orig_nents);
	EXPECT_EQ(free_sizes, std::vector<unsigned int>{128});
	fail_at = -1;
}

TEST(SgWalk, NextNentsAndLengths)
{
	struct scatterlist a[3], b[2];
	sg_init_table(a, 3);
	sg_init_table(b, 2);
	// The third slot of a turns into the link, leaving two data entries there. With the end mark
	// on b[0] the list has three entries and 100 + 200 + 300 = 600 bytes.
	sg_chain(a, 3, b);
	a[0].length = 100;
	a[1].length = 200;
	b[0].length = 300;
	sg_mark_end(&b[0]);
	EXPECT_EQ(sg_next(&a[1]), &b[0]);
	EXPECT_EQ(sg_next(&b[0]), nullptr);
	EXPECT_EQ(sg_nents(a), 3);
	EXPECT_EQ(sg_nents(nullptr), 0);
	// The first entry covers 100 bytes and the first two 300, so 150 needs two. One byte more than
	// the total of 600 is an error rather than a short count.
	EXPECT_EQ(sg_nents_for_len(a, 150), 2);
	EXPECT_EQ(sg_nents_for_len(a, 600), 3);
	EXPECT_EQ(sg_nents_for_len(a, 601), -EINVAL);
	EXPECT_EQ(sg_nents_for_len(a, 0), 0);
}

TEST(SgWalkDeath, LastWithoutEndMarkIsABug)
{
	struct scatterlist a[2];
	sg_init_table(a, 2);
	// The init call put the end mark on a[1], so a list said to be one entry long ends on an
	// unmarked entry.
	EXPECT_DEATH(sg_last(a, 1), "kernel BUG");
}

TEST(SgFromPages, MergingAndSegments)
{
	Pages mem(3);
	// Of pages 0, 2, 4 and 5 only the last two are neighbours, so they merge into one entry. A
	// segment limit of one page forbids even that and gives four.
	struct page *pages[4] = {mem.page, mem.page + 2, mem.page + 4, mem.page + 5};
	struct sg_table t;
	ASSERT_EQ(sg_alloc_table_from_pages_segment(&t, pages, 4, 0, 4 * PAGE_SIZE, 8192, GFP_KERNEL), 0);
	EXPECT_EQ(t.nents, 3u);
	EXPECT_EQ(t.sgl[2].length, 2 * PAGE_SIZE);
	sg_free_table(&t);
	ASSERT_EQ(sg_alloc_table_from_pages_segment(&t, pages, 4, 0, 4 * PAGE_SIZE, 4096, GFP_KERNEL), 0);
	EXPECT_EQ(t.nents, 4u);
	sg_free_table(&t);
	// Offset and size: the first entry starts at the offset, the last is cut.
	ASSERT_EQ(sg_alloc_table_from_pages_segment(&t, pages, 4, 100, 4 * PAGE_SIZE - 300, 1 << 20, GFP_KERNEL), 0);
	EXPECT_EQ(t.sgl[0].offset, 100u);
	EXPECT_EQ(t.sgl[0].length, PAGE_SIZE - 100);
	// The first entry takes PAGE_SIZE - 100 and the second a whole page. Of 4 * PAGE_SIZE - 300
	// bytes that leaves 2 * PAGE_SIZE - 200 for the merged pair.
	EXPECT_EQ(t.sgl[2].length, 2 * PAGE_SIZE - 200);
	sg_free_table(&t);
	{
		LogCapture log;
		// The segment limit must hold at least one whole page; 4095 is a byte short.
		EXPECT_EQ(sg_alloc_table_from_pages_segment(&t, pages, 4, 0, PAGE_SIZE, 4095, GFP_KERNEL), -EINVAL);
	}
}

TEST(SgFromPages, AppendsGrowTheLastEntry)
{
	Pages mem(3);
	struct sg_append_table app = {};
	struct page *first[2] = {mem.page, mem.page + 1};
	struct page *more[2] = {mem.page + 2, mem.page + 6};
	// The argument before the flags tells how many pages are still to come. Page 2 of the second
	// call continues the first entry, which grows to three pages, while page 6 opens a new one.
	// The 0 in that call closes the list.
	ASSERT_EQ(sg_alloc_append_table_from_pages(&app, first, 2, 0, 2 * PAGE_SIZE, 1 << 20, 2, GFP_KERNEL), 0);
	EXPECT_EQ(app.sgt.nents, 1u);
	ASSERT_EQ(sg_alloc_append_table_from_pages(&app, more, 2, 0, 2 * PAGE_SIZE, 1 << 20, 0, GFP_KERNEL), 0);
	EXPECT_EQ(app.sgt.nents, 2u);
	EXPECT_EQ(app.sgt.sgl[0].length, 3 * PAGE_SIZE);
	EXPECT_TRUE(sg_is_last(&app.sgt.sgl[1]));
	{
		LogCapture log;
		// An append has to begin at the start of a page, so an offset of 10 is refused.
		EXPECT_EQ(sg_alloc_append_table_from_pages(&app, more, 1, 10, PAGE_SIZE, 1 << 20, 0, GFP_KERNEL), -EINVAL);
	}
	sg_free_append_table(&app);

	// Many single pages: chunks chain once a chunk is full.
	Pages big(9);
	struct sg_append_table app2 = {};
	std::vector<struct page *> spread;
	// Taking every second page leaves no two neighbours, so nothing merges and 200 entries are
	// needed. They span two chunks, counted as 128 + 73 - 1.
	for (int k = 0; k < 200; k++)
		spread.push_back(big.page + 2 * k);
	ASSERT_EQ(sg_alloc_append_table_from_pages(&app2, spread.data(), 200, 0, 200 * PAGE_SIZE, 1 << 20, 0,
						   GFP_KERNEL),
		  0);
	EXPECT_EQ(app2.sgt.nents, 200u);
	EXPECT_EQ(sg_nents(app2.sgt.sgl), 200);
	EXPECT_EQ(app2.total_nents, 200u); // a chained chunk adds its size less the link slot
	sg_free_append_table(&app2);
}

TEST(SglAlloc, ListsWithTheirPages)
{
	unsigned int nent = 0;
	// 10000 is 4096 + 4096 + 1808.
	struct scatterlist *sgl = sgl_alloc(10000, GFP_KERNEL, &nent);
	ASSERT_NE(sgl, nullptr);
	EXPECT_EQ(nent, 3u);
	EXPECT_EQ(sgl[0].length, 4096u);
	EXPECT_EQ(sgl[2].length, 1808u);
	EXPECT_TRUE(sg_is_last(&sgl[2]));
	sgl_free(sgl);

	sgl = sgl_alloc_order(3 * 8192, 1, true, GFP_KERNEL, &nent);
	ASSERT_NE(sgl, nullptr);
	// The count covers the data entries only; the chainable list has a fourth.
	EXPECT_EQ(nent, 3u);
	EXPECT_TRUE(sg_is_last(&sgl[3])); // the spare for a later chain link
	EXPECT_EQ(sg_page(&sgl[3]), nullptr);
	sgl_free_order(sgl, 1);

	// 2^32 is one more than 32 bits can hold.
	EXPECT_EQ(sgl_alloc_order(1ULL << 32, 0, false, GFP_KERNEL, &nent), nullptr);
	// Out of pages: everything placed so far is freed again.
	EXPECT_EQ(sgl_alloc(1ULL << 30, GFP_KERNEL, &nent), nullptr);
	// A block of 256 contiguous pages can be had again only if the failed call gave its pages
	// back.
	struct page *probe = alloc_pages(GFP_KERNEL, 8);
	EXPECT_NE(probe, nullptr);
	__free_pages(probe, 8);
}

TEST(SgMapping, PiecesFollowPages)
{
	Pages mem(2);
	struct scatterlist sg;
	sg_init_table(&sg, 1);
	// The length comes before the offset: 100 bytes at 5000, which is 904 bytes into the second
	// page.
	sg_set_page(&sg, mem.page, 100, 5000);
	struct sg_mapping_iter m;
	sg_miter_start(&m, &sg, 1, SGL_ITER_FROM_LIST);
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(m.length, 100u);
	EXPECT_EQ(m.page, mem.page + 1);
	EXPECT_EQ((char *)m.addr, mem.addr() + 5000);
	EXPECT_FALSE(sg_miter_next(&m));
	sg_miter_stop(&m);

	// Offset 4000 leaves 96 bytes in the first page, and the other 104 follow in the next.
	sg_set_page(&sg, mem.page, 200, 4000);
	sg_miter_start(&m, &sg, 1, SGL_ITER_FROM_LIST | SGL_ITER_ATOMIC);
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(m.length, 96u);
	EXPECT_EQ(current->pagefault_disabled, 1);
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(m.length, 104u);
	EXPECT_FALSE(sg_miter_next(&m));
	// The atomic mapping keeps page faults disabled while a piece is held. The call that finds no
	// further piece releases the last one, so no stop is needed here.
	EXPECT_EQ(current->pagefault_disabled, 0);

	// Consuming less gives the rest of the page as the next piece.
	sg_set_page(&sg, mem.page, 3 * PAGE_SIZE, 0);
	sg_miter_start(&m, &sg, 1, SGL_ITER_TO_LIST);
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(m.length, 4096u);
	m.consumed = 10;
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(m.length, 4086u);
	EXPECT_EQ((char *)m.addr, mem.addr() + 10);
	sg_miter_stop(&m);
	// The piece just released ran to the end of the first page, so the skip counts from PAGE_SIZE
	// and lands at 2 * PAGE_SIZE + 5. The next piece reaches the end of the list, and nothing is
	// left for the second skip.
	EXPECT_TRUE(sg_miter_skip(&m, PAGE_SIZE + 5));
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ((char *)m.addr, mem.addr() + 2 * PAGE_SIZE + 5);
	sg_miter_stop(&m);
	EXPECT_FALSE(sg_miter_skip(&m, 3 * PAGE_SIZE));

	LogCapture log;
	// Neither direction flag is given, which the iterator warns about.
	sg_miter_start(&m, &sg, 1, 0);
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);
}

TEST(SgCopy, ChainedListAcrossPageBoundaries)
{
	// 300 entries in three chained chunks, each piece of odd size and
	// offset so that most cross a page boundary.
	Pages mem(9); // 512 pages
	struct sg_table t;
	ASSERT_EQ(sg_alloc_table(&t, 300, GFP_KERNEL), 0);
	std::mt19937 rng(7);
	std::vector<std::pair<size_t, size_t>> pieces;
	size_t at = 0, total = 0;
	struct scatterlist *sg;
	unsigned int k;
	for_each_sg(t.sgl, sg, 300, k) {
		size_t len = rng() % 5000 + 1, gap = rng() % 300;
		at += gap;
		sg_set_page(sg, mem.page + at / PAGE_SIZE, (unsigned)len, (unsigned)(at % PAGE_SIZE));
		pieces.push_back({at, len});
		at += len;
		total += len;
	}
	// At most 300 * (5000 + 299) = 1589700 bytes are laid out, and the block holds 2097152.
	ASSERT_LT(at, 512 * PAGE_SIZE);
	std::vector<char> src(total + 100), back(total + 100, 0);
	for (size_t n = 0; n < src.size(); n++)
		src[n] = (char)(n * 13 + 1);
	// The buffer is 100 bytes longer than the list, so the copy must stop at the list's end and
	// report only what it moved.
	EXPECT_EQ(sg_copy_from_buffer(t.sgl, t.nents, src.data(), src.size()), total);
	size_t off = 0;
	for (auto &p : pieces) {
		ASSERT_EQ(memcmp(mem.addr() + p.first, &src[off], p.second), 0);
		off += p.second;
	}
	EXPECT_EQ(sg_copy_to_buffer(t.sgl, t.nents, back.data(), back.size()), total);
	EXPECT_EQ(memcmp(back.data(), src.data(), total), 0);
	// With a skip, and past the end.
	std::vector<char> mid(50);
	EXPECT_EQ(sg_pcopy_to_buffer(t.sgl, t.nents, mid.data(), 50, 12345), 50u);
	EXPECT_EQ(memcmp(mid.data(), &src[12345], 50), 0);
	EXPECT_EQ(sg_pcopy_to_buffer(t.sgl, t.nents, mid.data(), 50, total + 1), 0u);
	EXPECT_EQ(sg_pcopy_from_buffer(t.sgl, t.nents, "XY", 2, 7), 2u);
	// Clears bytes 6 to 8, among them the XY just written at 7 and 8. The read from byte 5
	// therefore shows an original byte, three zeros and the original byte 9.
	EXPECT_EQ(sg_zero_buffer(t.sgl, t.nents, 3, 6), 3u);
	EXPECT_EQ(sg_pcopy_to_buffer(t.sgl, t.nents, mid.data(), 5, 5), 5u);
	EXPECT_EQ(mid[0], src[5]);
	EXPECT_EQ(mid[1], 0);
	EXPECT_EQ(mid[3], 0);
	EXPECT_EQ(mid[4], src[9]);
	sg_free_table(&t);
}

TEST(SgPageIter, PagesAndDmaLengths)
{
	Pages mem(2);
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], mem.page, 5000, 100); // two pages
	sg_set_page(&sg[1], mem.page + 3, 10, 0);
	// The DMA lengths are set apart from the plain ones and drive the second walk: 10 bytes touch
	// one page and the other entry three, so four in all, against three pages in the first walk.
	sg[0].dma_length = 10;
	sg[1].dma_length = 3 * PAGE_SIZE;
	struct sg_page_iter pi;
	std::vector<struct page *> seen;
	for_each_sg_page(sg, &pi, 2, 0)
		seen.push_back(sg_page_iter_page(&pi));
	EXPECT_EQ(seen, (std::vector<struct page *>{mem.page, mem.page + 1, mem.page + 3}));

	struct sg_dma_page_iter di;
	__sg_page_iter_start(&di.base, sg, 2, 0);
	int pages = 0;
	while (__sg_page_iter_dma_next(&di))
		pages++;
	EXPECT_EQ(pages, 4);
}

TEST(SgPool, ChainedTablesFromPools)
{
	ASSERT_EQ(sg_pool_init(), 0);
	struct scatterlist embedded[8];
	struct sg_table t;
	t.sgl = embedded;
	ASSERT_EQ(sg_alloc_table_chained(&t, 8, embedded, 8), 0);
	EXPECT_EQ(t.sgl, embedded);
	EXPECT_TRUE(sg_is_last(&embedded[7]));
	sg_free_table_chained(&t, 8); // nothing to free

	t.sgl = embedded;
	// One entry too many for the embedded array: its last slot becomes the link, leaving seven
	// there and two in a pool chunk. The free call is told 8 again so that it keeps its hands off
	// the embedded chunk.
	ASSERT_EQ(sg_alloc_table_chained(&t, 9, embedded, 8), 0);
	EXPECT_TRUE(sg_is_chain(&embedded[7]));
	EXPECT_EQ(sg_nents(t.sgl), 9);
	sg_free_table_chained(&t, 8);

	ASSERT_EQ(sg_alloc_table_chained(&t, 200, nullptr, 0), 0);
	EXPECT_EQ(sg_nents(t.sgl), 200);
	sg_free_table_chained(&t, 0);
}

TEST(ExtractIterToSg, KernelVectorsPageByPage)
{
	Pages mem(3);
	struct kvec kv[3] = {{mem.addr(), 6000}, {mem.addr() + 2 * PAGE_SIZE, 6000}, {mem.addr() + 4 * PAGE_SIZE, 6000}};
	struct iov_iter it;
	iov_iter_kvec(&it, ITER_SOURCE, kv, 3, 18000);
	struct scatterlist sg[4];
	sg_init_table(sg, 4);
	struct sg_table t = {sg, 0, 0};
	EXPECT_EQ(extract_iter_to_sg(&it, 0, &t, 4, 0), 0);
	// Each vector starts on a page boundary and splits into 4096 + 1904. Four entries are used up
	// after two vectors, 12000 bytes, and the iterator is left standing at the third.
	EXPECT_EQ(extract_iter_to_sg(&it, 18000, &t, 4, 0), 12000);
	EXPECT_EQ(t.nents, 4u);
	const unsigned int want[] = {4096, 1904, 4096, 1904};
	for (int k = 0; k < 4; k++)
		EXPECT_EQ(sg[k].length, want[k]) << k;
	EXPECT_EQ(sg_page(&sg[2]), mem.page + 2);
	EXPECT_EQ(it.kvec, &kv[2]);
	EXPECT_EQ(iov_iter_count(&it), 6000u);
}

TEST(ExtractIterToSg, UserPagesPageVectorsFolioQueuesAndDiscard)
{
	Pages mem(2, __GFP_COMP); // user memory comes in folios
	struct iov_iter it;
	iov_iter_ubuf(&it, ITER_DEST, mem.addr() + 100, 3 * PAGE_SIZE - 100);
	struct scatterlist sg[8];
	sg_init_table(sg, 8);
	struct sg_table t = {sg, 1, 1}; // one entry already in use
	sg_set_page(&sg[0], mem.page + 3, 7, 0);
	EXPECT_EQ(extract_iter_to_sg(&it, 3 * PAGE_SIZE - 100, &t, 7, 0), (ssize_t)(3 * PAGE_SIZE - 100));
	EXPECT_EQ(t.nents, 4u);
	EXPECT_EQ(sg[0].length, 7u); // untouched by the page array
	EXPECT_EQ(sg[1].offset, 100u);
	EXPECT_EQ(sg[1].length, PAGE_SIZE - 100);
	EXPECT_EQ(sg_page(&sg[3]), mem.page + 2);
	// Each extracted page holds one pin on the folio they share. All three must be dropped again
	// before the block is freed.
	EXPECT_EQ(atomic_read(&page_folio(mem.page)->_pincount), 3);
	for (int k = 1; k < 4; k++)
		unpin_user_page(sg_page(&sg[k]));
	EXPECT_FALSE(folio_maybe_dma_pinned(page_folio(mem.page)));
	EXPECT_EQ(page_ref_count(mem.page), 1);

	struct bio_vec bv[2] = {{mem.page, 300, 5000}, {mem.page + 3, 50, 10}};
	iov_iter_bvec(&it, ITER_SOURCE, bv, 2, 350);
	iov_iter_advance(&it, 100);
	t = {sg, 0, 0};
	// The advance eats 100 of the first vector's 300 bytes, moving its offset to 5100. What
	// remains is 200 + 50 = 250, less than the 1000 asked for.
	EXPECT_EQ(extract_iter_to_sg(&it, 1000, &t, 8, 0), 250);
	EXPECT_EQ(sg[0].offset, 5100u);
	EXPECT_EQ(sg[1].length, 50u);

	struct folio_queue q;
	folioq_init(&q);
	struct page *f1 = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
	folioq_append(&q, page_folio(f1));
	iov_iter_folio_queue(&it, ITER_SOURCE, &q, 0, 1000, 2 * PAGE_SIZE - 1000);
	t = {sg, 0, 0};
	EXPECT_EQ(extract_iter_to_sg(&it, 2 * PAGE_SIZE, &t, 8, 0), (ssize_t)(2 * PAGE_SIZE - 1000));
	EXPECT_EQ(sg[0].offset, 1000u);
	// One folio gives one entry, even though the range runs over two pages.
	EXPECT_EQ(t.nents, 1u);
	put_page(f1);

	struct iov_iter d;
	iov_iter_discard(&d, ITER_DEST, 10);
	LogCapture log;
	EXPECT_EQ(extract_iter_to_sg(&d, 10, &t, 8, 0), -EIO);
	EXPECT_NE(log.text().find("extract_iter_to_sg(6) unsupported"), std::string::npos);
}

TEST(ExtractIterToSg, PageCacheRangeGivesOneEntryPerFolio)
{
	const size_t P = PAGE_SIZE;
	// The folios start at pages 4, 8, 9 and 10 and hold four, one, one and two pages. A start at 5
	// * P + 100 lies P + 100 into the first, so the pieces are 3 * P - 100, P, P and 2 * P,
	// together 7 * P - 100.
	FolioRange r({{4, 2}, {8, 0}, {9, 0}, {10, 1}});
	struct scatterlist sg[8];
	struct sg_table t;
	struct iov_iter it;
	struct Case {
		unsigned int sg_max;
		ssize_t bytes;
		unsigned int nents;
	} cases[] = {
		{8, (ssize_t)(7 * P - 100), 4},
		{2, (ssize_t)(4 * P - 100), 2}, // the entries run out first
	};
	for (const Case &c : cases) {
		sg_init_table(sg, 8);
		t = {sg, 0, 0};
		iov_iter_xarray(&it, ITER_SOURCE, &r.xa, 5 * P + 100, 7 * P - 100);
		EXPECT_EQ(extract_iter_to_sg(&it, 7 * P - 100, &t, c.sg_max, 0), c.bytes);
		EXPECT_EQ(t.nents, c.nents);
		// The iterator moves only past what found an entry. With two entries that is 3 * P - 100 +
		// P, leaving 3 * P to extract later.
		EXPECT_EQ(iov_iter_count(&it), (size_t)(7 * P - 100 - c.bytes));
		// The first entry starts inside its folio; the others at their heads.
		EXPECT_EQ(sg_page(&sg[0]), &r.at(4)->page);
		EXPECT_EQ(sg[0].offset, P + 100);
		EXPECT_EQ(sg[0].length, 3 * P - 100);
		EXPECT_EQ(sg_page(&sg[1]), &r.at(8)->page);
		EXPECT_EQ(sg[1].offset, 0u);
		EXPECT_EQ(sg[c.nents - 1].length, c.nents == 4 ? 2 * P : P);
	}
	EXPECT_EQ(folio_ref_count(r.at(4)), 1); // no references are taken
}

} // namespace

} // namespace scatterlist_test
