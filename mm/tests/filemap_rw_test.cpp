// Buffered reads and writes over a simulated file system: its read_folio
// copies from a backing array (short of it, zeroes), and its write_begin
// and write_end behave as the simple in-memory file systems do, refusing a
// short copy into a folio that is not up to date. User buffers with
// unmapped pages show how copies that fault end a read or a write.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <host/user_memory.h>

#include <korvu/err.h>
#include <korvu/pagemap.h>
#include <korvu/uio.h>

#include "cached_file_fixture.h"

namespace filemap_rw_test {

namespace {

unsigned char pattern(loff_t i) { return (unsigned char)(i % 251 + 1); }

struct Chunk {
	loff_t pos;
	unsigned len;
	bool operator==(const Chunk &) const = default;
};

class FilemapRw : public ::testing::Test {
protected:
	static inline FilemapRw *self;
	CachedFile cf;
	std::vector<unsigned char> disk; /* what read_folio finds */
	std::vector<Chunk> chunks;	 /* write_begin calls */
	int read_calls = 0;
	bool fail_reads = false;

	static int read_folio(struct file *, struct folio *folio)
	{
		self->read_calls++;
		unsigned char *p = static_cast<unsigned char *>(folio_address(folio));
		for (size_t i = 0; i < folio_size(folio); i++) {
			size_t at = (size_t)folio_pos(folio) + i;
			p[i] = at < self->disk.size() ? self->disk[at] : 0;
		}
		folio_end_read(folio, !self->fail_reads);
		return 0;
	}

	/* The new bytes will cover [pos, pos + len); the rest of a new folio
	 * is zeroed, but it stays not up to date until the copy is whole. */
	static int write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned len,
			       struct folio **foliop, void **)
	{
		self->chunks.push_back({pos, len});
		struct folio *folio = __filemap_get_folio(mapping, (pgoff_t)(pos >> PAGE_SHIFT), FGP_WRITE_BEGIN,
							  mapping_gfp_mask(mapping));
		if (IS_ERR(folio))
			return (int)PTR_ERR(folio);
		if (!folio_test_uptodate(folio) && len != folio_size(folio)) {
			size_t from = (size_t)(pos - folio_pos(folio));
			unsigned char *p = static_cast<unsigned char *>(folio_address(folio));
			memset(p, 0, from);
			memset(p + from + len, 0, folio_size(folio) - from - len);
		}
		*foliop = folio;
		return 0;
	}
	static int write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
			     struct folio *folio, void *)
	{
		if (!folio_test_uptodate(folio)) {
			if (copied < len)
				copied = 0;
			else
				__folio_mark_uptodate(folio); /* locked, and no one else waits */
		}
		if (copied && pos + copied > mapping->host->i_size)
			mapping->host->i_size = pos + copied;
		folio_unlock(folio);
		folio_put(folio);
		return (int)copied;
	}

	void SetUp() override
	{
		self = this;
		cf.init(0, 0);
		cf.aops.read_folio = read_folio;
		cf.aops.write_begin = write_begin;
		cf.aops.write_end = write_end;
	}
	void TearDown() override { cf.destroy(); }

	/* A file of size bytes of the pattern, on the backing array only. */
	void on_disk(size_t size)
	{
		disk.resize(size);
		for (size_t i = 0; i < size; i++)
			disk[i] = pattern((loff_t)i);
		cf.inode.i_size = (loff_t)size;
	}

	ssize_t read(void *to, size_t len, loff_t pos)
	{
		struct iov_iter iter;
		struct kiocb kiocb {};

		iov_iter_ubuf(&iter, ITER_DEST, to, len);
		kiocb.ki_filp = &cf.file;
		kiocb.ki_pos = pos;
		ssize_t ret = generic_file_read_iter(&kiocb, &iter);
		EXPECT_EQ(kiocb.ki_pos, pos + (ret > 0 ? ret : 0)) << "position moved by other than the bytes read";
		return ret;
	}
	ssize_t write(const void *from, size_t len, loff_t pos)
	{
		struct iov_iter iter;
		struct kiocb kiocb {};

		iov_iter_ubuf(&iter, ITER_SOURCE, const_cast<void *>(from), len);
		kiocb.ki_filp = &cf.file;
		kiocb.ki_pos = pos;
		ssize_t ret = generic_perform_write(&kiocb, &iter);
		EXPECT_EQ(kiocb.ki_pos, pos + (ret > 0 ? ret : 0)) << "position moved by other than the bytes written";
		return ret;
	}
};

TEST_F(FilemapRw, ReadsWhatFileSystemHoldsUpToEnd)
{
	on_disk(3 * PAGE_SIZE + 100);
	std::vector<unsigned char> buf(5 * PAGE_SIZE, 0xee);

	/* Windows inside a page, across boundaries, and across the end. */
	const struct {
		loff_t pos;
		size_t len, want;
	} cases[] = {
		{0, 10, 10},
		{4000, 5000, 5000},
		{(loff_t)PAGE_SIZE - 1, 2, 2},
		{(loff_t)PAGE_SIZE, PAGE_SIZE, PAGE_SIZE},
		{1, 5 * PAGE_SIZE, 3 * PAGE_SIZE + 99},
		{3 * PAGE_SIZE + 99, 10, 1},
		{3 * PAGE_SIZE + 100, 10, 0},
		{10 * PAGE_SIZE, 10, 0},
	};
	for (const auto &c : cases) {
		std::fill(buf.begin(), buf.end(), 0xee);
		ASSERT_EQ(read(buf.data(), c.len, c.pos), (ssize_t)c.want) << "at " << c.pos;
		for (size_t i = 0; i < c.want; i++)
			ASSERT_EQ(buf[i], pattern(c.pos + (loff_t)i)) << "at " << c.pos << " byte " << i;
		EXPECT_EQ(buf[c.want], 0xee) << "copied past the end, at " << c.pos;
	}
	/* Each folio was read from the file system once. */
	EXPECT_EQ(read_calls, 4);
}

TEST_F(FilemapRw, ReadRemembersWhereItEnded)
{
	on_disk(3 * PAGE_SIZE);
	std::vector<unsigned char> buf(PAGE_SIZE);
	EXPECT_EQ(read(buf.data(), 1000, 2500), 1000);
	EXPECT_EQ(cf.file.f_ra.prev_pos, 3500);
	/* Nothing read: the position stays. */
	EXPECT_EQ(read(buf.data(), 1000, 3 * PAGE_SIZE), 0);
	EXPECT_EQ(cf.file.f_ra.prev_pos, 3500);
}

TEST_F(FilemapRw, FailedReadQuartersReadahead)
{
	on_disk(PAGE_SIZE);
	fail_reads = true;
	std::vector<unsigned char> buf(PAGE_SIZE);
	const struct {
		unsigned ra_pages, want;
	} cases[] = {{20, 5}, {3, 0}, {0, 0}};
	for (const auto &c : cases) {
		cf.file.f_ra.ra_pages = c.ra_pages;
		EXPECT_EQ(read(buf.data(), 100, 0), -EIO);
		EXPECT_EQ(cf.file.f_ra.ra_pages, c.want);
	}
	/* The folio stays cached, not up to date; a good read fixes it. */
	fail_reads = false;
	EXPECT_EQ(read(buf.data(), 100, 0), 100);
	EXPECT_EQ(buf[99], pattern(99));
}

TEST_F(FilemapRw, ReadIntoFaultingBufferStopsAtFault)
{
	on_disk(3 * PAGE_SIZE);
	std::vector<unsigned char> buf(3 * PAGE_SIZE);
	{
		UserFaultWindow hole(buf.data() + PAGE_SIZE + 10, 2 * PAGE_SIZE - 10);
		/* Bytes up to the fault are read and reported. */
		EXPECT_EQ(read(buf.data(), 3 * PAGE_SIZE, 0), (ssize_t)PAGE_SIZE + 10);
		/* Nothing could be copied: the fault is the answer. */
		EXPECT_EQ(read(buf.data() + PAGE_SIZE + 10, 100, 0), -EFAULT);
	}
	for (size_t i = 0; i < PAGE_SIZE + 10; i++)
		ASSERT_EQ(buf[i], pattern((loff_t)i));
}

TEST_F(FilemapRw, WriteGoesInFolioSizedChunks)
{
	std::vector<unsigned char> src(10000);
	for (size_t i = 0; i < src.size(); i++)
		src[i] = pattern(4000 + (loff_t)i);

	EXPECT_EQ(write(src.data(), src.size(), 4000), 10000);
	EXPECT_EQ(chunks, (std::vector<Chunk>{{4000, 96}, {4096, 4096}, {8192, 4096}, {12288, 1712}}));
	EXPECT_EQ(cf.inode.i_size, 14000);

	/* Read back: the hole before the data reads as zeroes. */
	std::vector<unsigned char> buf(14000, 0xee);
	ASSERT_EQ(read(buf.data(), buf.size(), 0), 14000);
	for (size_t i = 0; i < 4000; i++)
		ASSERT_EQ(buf[i], 0) << i;
	EXPECT_EQ(memcmp(buf.data() + 4000, src.data(), src.size()), 0);
}

TEST_F(FilemapRw, WriteStopsWhereSourceIsUnmapped)
{
	std::vector<unsigned char> src(2 * PAGE_SIZE, 0x5a);
	{
		UserFaultWindow hole(src.data() + PAGE_SIZE, PAGE_SIZE);
		EXPECT_EQ(write(src.data(), src.size(), 0), (ssize_t)PAGE_SIZE);
	}
	EXPECT_EQ(cf.inode.i_size, (loff_t)PAGE_SIZE);
	{
		UserFaultWindow hole(src.data(), PAGE_SIZE);
		EXPECT_EQ(write(src.data(), src.size(), 0), -EFAULT);
	}
	EXPECT_EQ(cf.inode.i_size, (loff_t)PAGE_SIZE);
}

TEST_F(FilemapRw, RefusedShortCopyIsRetriedSmaller)
{
	std::vector<unsigned char> src(3000, 0x77);
	{
		/* Only the first 1000 bytes of the source are readable. */
		UserFaultWindow hole(src.data() + 1000, 2000);
		EXPECT_EQ(write(src.data(), src.size(), 100), 1000);
	}
	/* The refused attempt, then one that asks only for what could be
	 * copied. */
	EXPECT_EQ(chunks, (std::vector<Chunk>{{100, 3000}, {100, 1000}}));
	EXPECT_EQ(cf.inode.i_size, 1100);

	std::vector<unsigned char> buf(1100);
	ASSERT_EQ(read(buf.data(), buf.size(), 0), 1100);
	for (size_t i = 0; i < 100; i++)
		ASSERT_EQ(buf[i], 0);
	for (size_t i = 100; i < 1100; i++)
		ASSERT_EQ(buf[i], 0x77);
}

TEST_F(FilemapRw, PartialOverwriteKeepsRestOfFolio)
{
	on_disk(2 * PAGE_SIZE);
	const unsigned char zeros[100] = {};
	/* The file system brings the folio up to date before it is touched. */
	std::vector<unsigned char> buf(2 * PAGE_SIZE);
	ASSERT_EQ(read(buf.data(), buf.size(), 0), (ssize_t)buf.size());

	EXPECT_EQ(write(zeros, 100, 1000), 100);
	EXPECT_EQ(write(zeros, 50, PAGE_SIZE - 20), 50);
	EXPECT_EQ(cf.inode.i_size, (loff_t)(2 * PAGE_SIZE));

	ASSERT_EQ(read(buf.data(), buf.size(), 0), (ssize_t)buf.size());
	for (size_t i = 0; i < buf.size(); i++) {
		bool zeroed = (i >= 1000 && i < 1100) || (i >= PAGE_SIZE - 20 && i < PAGE_SIZE + 30);
		ASSERT_EQ(buf[i], zeroed ? 0 : pattern((loff_t)i)) << i;
	}
}

TEST_F(FilemapRw, EmptyRequestsDoNothing)
{
	on_disk(100);
	unsigned char b[1];
	EXPECT_EQ(read(b, 0, 0), 0);
	EXPECT_EQ(read_calls, 0);
	EXPECT_EQ(write(b, 0, 50), 0);
	EXPECT_TRUE(chunks.empty());
}

TEST_F(FilemapRw, ReadCacheFolioReadsOnceAndReportsFailure)
{
	on_disk(2 * PAGE_SIZE);
	struct folio *folio = read_cache_folio(&cf.m, 1, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(folio));
	EXPECT_TRUE(folio_test_uptodate(folio));
	EXPECT_FALSE(folio_test_locked(folio));
	EXPECT_EQ(static_cast<unsigned char *>(folio_address(folio))[5], pattern(PAGE_SIZE + 5));
	folio_put(folio);

	folio = read_cache_folio(&cf.m, 1, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(folio));
	folio_put(folio);
	EXPECT_EQ(read_calls, 1);

	fail_reads = true;
	struct page *page = read_cache_page(&cf.m, 0, nullptr, nullptr);
	EXPECT_EQ(PTR_ERR(page), -EIO);
}

} // namespace

} // namespace filemap_rw_test
