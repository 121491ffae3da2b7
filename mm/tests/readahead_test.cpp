// The readahead window on a real page cache: how large the first window is,
// how it grows as a sequential reader reaches the flagged folio, where the
// flag goes, and how a random read is told from a stream that lost its
// window. A read_folio that completes at once stands in for the file system.
#include <gtest/gtest.h>

#include <vector>

#include <korvu/pagemap.h>
#include <korvu/readahead.h>

#include "cached_file_fixture.h"

namespace readahead_test {

namespace {

struct SizeCase {
	unsigned long size, max, want;
};

TEST(ReadaheadWindow, InitialSize)
{
	/* Small requests get four times their (rounded) size, middling ones
	 * twice, large ones the whole maximum. */
	const SizeCase cases[] = {
		{1, 32, 4},	{2, 32, 4},    {3, 32, 8},   {4, 32, 8},   {8, 32, 16},	 {9, 32, 32},
		{64, 32, 32},	{1, 128, 4},   {4, 128, 16}, {5, 128, 16}, {32, 128, 64}, {33, 128, 128},
		{1, 512, 4},	{16, 512, 64}, {17, 512, 64}, {128, 512, 256}, {129, 512, 512},
	};
	for (const auto &c : cases)
		EXPECT_EQ(get_init_ra_size(c.size, c.max), c.want) << "size " << c.size << " max " << c.max;
}

TEST(ReadaheadWindow, NextSize)
{
	/* Four times while far below the maximum, twice up to half of it,
	 * then the maximum. */
	const SizeCase cases[] = {
		{1, 32, 4},	{4, 32, 8},	{8, 32, 16},   {16, 32, 32},   {17, 32, 32}, {32, 32, 32},
		{4, 128, 16},	{7, 128, 28},	{8, 128, 16},  {64, 128, 128}, {65, 128, 128},
		{31, 512, 124}, {32, 512, 64}, {256, 512, 512},
	};
	for (const auto &c : cases) {
		struct file_ra_state ra {};
		ra.size = (unsigned int)c.size;
		EXPECT_EQ(get_next_ra_size(&ra, c.max), c.want) << "size " << c.size << " max " << c.max;
	}
}

struct Window {
	unsigned long start;
	unsigned int size, async_size;
	bool operator==(const Window &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Window &w)
{
	return os << "{start " << w.start << ", size " << w.size << ", async " << w.async_size << "}";
}

class Readahead : public ::testing::Test {
protected:
	static inline std::vector<unsigned long> reads;
	/* Folios the readahead operation reads before giving up; the rest
	 * are left to the caller. */
	static inline unsigned int readahead_budget;

	CachedFile cf;
	struct backing_dev_info &bdi = cf.bdi;
	struct inode &inode = cf.inode;
	struct address_space &m = cf.m;
	struct address_space_operations &aops = cf.aops;
	struct file_ra_state ra {};
	struct file &file = cf.file;

	static int read_folio(struct file *, struct folio *folio)
	{
		reads.push_back(folio->index);
		folio_end_read(folio, true);
		return 0;
	}
	static void readahead_some(struct readahead_control *ractl)
	{
		struct folio *folio;

		for (unsigned int i = 0; i < readahead_budget && (folio = readahead_folio(ractl)); i++) {
			reads.push_back(folio->index);
			folio_end_read(folio, true);
		}
	}

	void SetUp() override
	{
		reads.clear();
		cf.init(1 << 20, 32); /* 256 pages */
		file.f_mode = 0;
		aops.read_folio = read_folio;
		file_ra_state_init(&ra, &m);
	}
	void TearDown() override { cf.destroy(); }

	Window window() const { return {ra.start, ra.size, ra.async_size}; }

	void sync_ra(unsigned long index, unsigned long count, struct file *f = nullptr)
	{
		DEFINE_READAHEAD(ractl, f, &ra, &m, index);
		page_cache_sync_ra(&ractl, count);
		EXPECT_EQ(readahead_count(&ractl), 0u) << "pages collected and not submitted";
	}
	/* The reader reached the flagged folio holding index; like the
	 * buffered read, it asks from the folio's first page. */
	void async_ra(unsigned long index, unsigned long count)
	{
		struct folio *folio = filemap_get_folio(&m, index);
		ASSERT_FALSE(IS_ERR(folio));
		ASSERT_TRUE(folio_test_readahead(folio));
		DEFINE_READAHEAD(ractl, nullptr, &ra, &m, folio->index);
		page_cache_async_ra(&ractl, folio, count);
		EXPECT_FALSE(folio_test_readahead(folio));
		folio_put(folio);
	}

	/* Indices of cached folios in [0, end), and which carry the flag. */
	std::vector<unsigned long> cached(unsigned long end = 300)
	{
		std::vector<unsigned long> out;
		for (unsigned long i = 0; i < end; i++) {
			struct folio *folio = filemap_get_folio(&m, i);
			if (IS_ERR(folio))
				continue;
			EXPECT_TRUE(folio_test_uptodate(folio)) << "page " << i;
			EXPECT_FALSE(folio_test_locked(folio)) << "page " << i;
			out.push_back(i);
			folio_put(folio);
		}
		return out;
	}
	std::vector<unsigned long> flagged(unsigned long end = 300)
	{
		std::vector<unsigned long> out;
		for (unsigned long i = 0; i < end; i++) {
			struct folio *folio = filemap_get_folio(&m, i);
			if (IS_ERR(folio))
				continue;
			if (folio_test_readahead(folio) && folio->index == i)
				out.push_back(i);
			folio_put(folio);
		}
		return out;
	}
	static std::vector<unsigned long> range(unsigned long from, unsigned long to)
	{
		std::vector<unsigned long> out;
		for (unsigned long i = from; i < to; i++)
			out.push_back(i);
		return out;
	}
};

TEST_F(Readahead, FirstReadThenFlaggedFolioMovesWindow)
{
	EXPECT_EQ(ra.prev_pos, -1);
	EXPECT_EQ(ra.ra_pages, 32u);

	sync_ra(0, 1);
	EXPECT_EQ(window(), (Window{0, 4, 3}));
	EXPECT_EQ(cached(), range(0, 4));
	EXPECT_EQ(flagged(), (std::vector<unsigned long>{1}));

	async_ra(1, 1);
	EXPECT_EQ(window(), (Window{4, 8, 8}));
	EXPECT_EQ(cached(), range(0, 12));
	EXPECT_EQ(flagged(), (std::vector<unsigned long>{4}));
}

TEST_F(Readahead, SequentialReaderGrowsWindowToMaximum)
{
	bdi.ra_pages = 128;
	bdi.io_pages = 128;
	file_ra_state_init(&ra, &m);

	sync_ra(0, 1);
	std::vector<unsigned int> sizes{ra.size};
	while (ra.start + ra.size < 240) {
		/* The flag sits on the first page of the lookahead. */
		unsigned long mark = ra.start + ra.size - ra.async_size;
		ASSERT_EQ(flagged(), (std::vector<unsigned long>{mark}));
		async_ra(mark, 1);
		sizes.push_back(ra.size);
	}
	EXPECT_EQ(sizes, (std::vector<unsigned int>{4, 16, 32, 64, 128}));
	EXPECT_EQ(cached(), range(0, 244));
}

TEST_F(Readahead, OversizedReadIsCutToMaximum)
{
	/* Neither at the start nor after the previous read: only its size
	 * makes it open a window. */
	ra.prev_pos = 50 << 12;
	sync_ra(100, 64);
	EXPECT_EQ(window(), (Window{100, 32, 16}));
	EXPECT_EQ(cached(), range(100, 132));
	EXPECT_EQ(flagged(), (std::vector<unsigned long>{116}));
}

TEST_F(Readahead, ReadAfterPreviousOneOpensWindow)
{
	ra.prev_pos = (40 << 12) + 100; /* the last read ended inside page 40 */
	sync_ra(41, 2);
	EXPECT_EQ(window(), (Window{41, 4, 2}));
	EXPECT_EQ(cached(), range(41, 45));
	EXPECT_EQ(flagged(), (std::vector<unsigned long>{43}));
}

TEST_F(Readahead, RandomReadLeavesWindowAlone)
{
	ra = {.start = 7, .size = 9, .async_size = 5, .ra_pages = 32, .mmap_miss = 0, .prev_pos = 3 << 12};
	sync_ra(50, 2);
	EXPECT_EQ(window(), (Window{7, 9, 5}));
	EXPECT_EQ(cached(), range(50, 52));
	EXPECT_TRUE(flagged().empty());
}

TEST_F(Readahead, CachedRunBeforeReadIsTakenForStream)
{
	/* Someone read pages 20..49 (not from the start of the file); this
	 * reader's window lost track of it. */
	ra.prev_pos = 5 << 12;
	for (unsigned long i = 20; i < 50; i++) {
		struct folio *folio = filemap_alloc_folio(GFP_KERNEL, 0);
		ASSERT_EQ(filemap_add_folio(&m, folio, i, GFP_KERNEL), 0);
		folio_end_read(folio, true);
		folio_put(folio);
	}
	sync_ra(50, 1);
	/* 30 pages of history: a window of history plus request, async 1. */
	EXPECT_EQ(window(), (Window{50, 31, 1}));
	EXPECT_EQ(cached(), range(20, 81));
	EXPECT_EQ(flagged(), (std::vector<unsigned long>{80}));
}

TEST_F(Readahead, FileCachedFromStartCountsDouble)
{
	ra.prev_pos = 2 << 12;
	for (unsigned long i = 0; i < 10; i++) {
		struct folio *folio = filemap_alloc_folio(GFP_KERNEL, 0);
		ASSERT_EQ(filemap_add_folio(&m, folio, i, GFP_KERNEL), 0);
		folio_end_read(folio, true);
		folio_put(folio);
	}
	sync_ra(10, 1);
	EXPECT_EQ(window(), (Window{10, 21, 1}));
	EXPECT_EQ(cached(), range(0, 31));
}

TEST_F(Readahead, WindowStopsAtLastPageOfFile)
{
	inode.i_size = (10 << 12) + 100; /* page 10 holds the last byte */
	sync_ra(0, 8);
	EXPECT_EQ(window(), (Window{0, 16, 8}));
	EXPECT_EQ(cached(), range(0, 11));
	/* The lookahead is counted back from the cut end. */
	EXPECT_EQ(flagged(), (std::vector<unsigned long>{3}));
}

TEST_F(Readahead, DisabledReadaheadStillReadsNeededPage)
{
	bdi.ra_pages = 0;
	file_ra_state_init(&ra, &m);
	sync_ra(5, 4, &file);
	EXPECT_EQ(cached(), range(5, 6));
	EXPECT_EQ(reads, (std::vector<unsigned long>{5}));

	/* Without a file nobody waits for the page: nothing is read. */
	sync_ra(20, 1);
	EXPECT_EQ(cached(), range(5, 6));
}

TEST_F(Readahead, RandomAccessFileReadsExactlyRequest)
{
	file.f_mode = FM_RANDOM;
	sync_ra(0, 3, &file);
	EXPECT_EQ(cached(), range(0, 3));
	EXPECT_TRUE(flagged().empty());
	EXPECT_EQ(window(), (Window{0, 0, 0}));

	/* At most the larger of the window and the device's I/O size. */
	sync_ra(100, 80, &file);
	EXPECT_EQ(cached().size(), 3u + 32u);
}

TEST_F(Readahead, PagesLeftByFileSystemAreTakenBack)
{
	aops.readahead = readahead_some;
	readahead_budget = 5;
	sync_ra(0, 1); /* window 0..3, three of them lookahead */
	ASSERT_EQ(reads, range(0, 4));

	readahead_budget = 3;
	async_ra(1, 1); /* window 4..11, all lookahead; five pages unread */
	EXPECT_EQ(reads, range(0, 7));
	/* The unread lookahead left the cache and the window shrank. */
	EXPECT_EQ(cached(), range(0, 7));
	EXPECT_EQ(window(), (Window{4, 3, 3}));
}

TEST_F(Readahead, WholeUnreadLookaheadLeavesCache)
{
	aops.readahead = readahead_some;
	readahead_budget = 1;
	sync_ra(0, 1); /* window 0..3; the file system reads only page 0 */
	EXPECT_EQ(reads, range(0, 1));
	/* Every unread page was lookahead: none stays behind unread. */
	EXPECT_EQ(cached(), range(0, 1));
	EXPECT_EQ(window(), (Window{0, 1, 0}));
}

TEST_F(Readahead, LargeFoliosFillWindowAligned)
{
	mapping_set_large_folios(&m);
	sync_ra(0, 1);
	async_ra(1, 1); /* window 4..11 */
	EXPECT_EQ(cached(), range(0, 12));
	for (unsigned long i = 0; i < 12; i++) {
		struct folio *folio = filemap_get_folio(&m, i);
		ASSERT_FALSE(IS_ERR(folio));
		EXPECT_EQ(folio->index % folio_nr_pages(folio), 0u) << "page " << i;
		EXPECT_LE(folio_next_index(folio), 12u);
		folio_put(folio);
	}
	/* The flag went to the folio that holds the window's first
	 * lookahead page. */
	struct folio *mark = filemap_get_folio(&m, 4);
	EXPECT_TRUE(folio_test_readahead(mark));
	EXPECT_GT(folio_nr_pages(mark), 1);
	folio_put(mark);
}

} // namespace

} // namespace readahead_test
