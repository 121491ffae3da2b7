// Buffer heads on a folio: the ring's layout per block size, dirtying,
// which buffers an invalidation discards, and that a folio keeps its
// buffers while any is held or dirty. The folio belongs to no mapping, so
// dirtying it touches no inode's write-back state.
#include <host/log_capture.h>
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/numa.h>
#include <korvu/pagemap.h>
#include <korvu/radix-tree.h>

#include "../../block/tests/block_harness.h"

namespace buffer_test {

// Runs each case once per block size against a fresh, locked order-0 folio, so every expectation
// has to hold both for several buffers and for a single one. SetUp allocates and locks the folio,
// a test attaches buffers to it, and ring() turns their circular list into a vector that can be
// indexed by position. TearDown strips whatever buffers remain before unlocking and dropping the
// folio, so a test must end with no buffer held or locked.
class Buffers : public ::testing::TestWithParam<unsigned> {
protected:
	static void SetUpTestSuite()
	{
		block_harness::init_block_layer();
	}

	void SetUp() override
	{
		folio = folio_alloc(GFP_KERNEL, 0);
		ASSERT_NE(folio, nullptr);
		folio_lock(folio);
	}

	void TearDown() override
	{
		// A test may already have freed its buffers. Otherwise the dirty bits go first, since
		// try_to_free_buffers refuses a folio with a dirty buffer.
		if (folio_buffers(folio)) {
			for (auto *bh : ring())
				clear_buffer_dirty(bh);
			folio_clear_dirty(folio);
			EXPECT_TRUE(try_to_free_buffers(folio));
		}
		folio_unlock(folio);
		folio_put(folio);
	}

	// Follows b_this_page from the head until it comes round again; empty when the folio has no
	// buffers. The size check ends the walk after 65 entries, so a ring that never closes fails a
	// test instead of hanging it.
	std::vector<struct buffer_head *> ring()
	{
		std::vector<struct buffer_head *> out;
		struct buffer_head *head = folio_buffers(folio), *bh = head;
		if (!head)
			return out;
		do {
			out.push_back(bh);
			bh = bh->b_this_page;
		} while (bh != head && out.size() <= 64);
		return out;
	}

	unsigned bs() const { return GetParam(); }

	struct folio *folio = nullptr;
};

TEST_P(Buffers, RingCoversTheFolioInOrder)
{
	int refs = folio_ref_count(folio);
	// Set before the buffers are created, because they take their uptodate state from the folio;
	// only BH_Mapped is passed in.
	folio_mark_uptodate(folio);
	struct buffer_head *head = create_empty_buffers(folio, bs(), 1ul << BH_Mapped);
	EXPECT_EQ(head, folio_buffers(folio));
	EXPECT_TRUE(folio_test_private(folio));
	// Attached buffers hold one folio reference between them, however many there are.
	EXPECT_EQ(folio_ref_count(folio), refs + 1);
	auto bhs = ring();
	ASSERT_EQ(bhs.size(), PAGE_SIZE / bs());
	for (size_t i = 0; i < bhs.size(); i++) {
		EXPECT_EQ(bhs[i]->b_data, static_cast<char *>(folio_address(folio)) + i * bs());
		EXPECT_EQ(bhs[i]->b_size, bs());
		EXPECT_EQ(bhs[i]->b_blocknr, (sector_t)-1);
		EXPECT_EQ(bhs[i]->b_folio, folio);
		EXPECT_TRUE(buffer_uptodate(bhs[i]) && buffer_mapped(bhs[i]));
		EXPECT_FALSE(buffer_dirty(bhs[i]));
	}
	EXPECT_TRUE(try_to_free_buffers(folio));
	EXPECT_EQ(folio_buffers(folio), nullptr);
	EXPECT_FALSE(folio_test_private(folio));
	EXPECT_EQ(folio_ref_count(folio), refs);
}

TEST_P(Buffers, HeldOrDirtyBuffersStay)
{
	folio_mark_uptodate(folio);
	create_empty_buffers(folio, bs(), 0);
	auto bhs = ring();
	struct buffer_head *last = bhs.back();

	get_bh(last);
	EXPECT_FALSE(try_to_free_buffers(folio));
	brelse(last);

	mark_buffer_dirty(last);
	EXPECT_TRUE(buffer_dirty(last));
	EXPECT_TRUE(folio_test_dirty(folio));
	// With one buffer, front and last are the same and it is rightly dirty, hence the size
	// condition.
	EXPECT_FALSE(buffer_dirty(bhs.front()) && bhs.size() > 1);
	bool dirty, writeback;
	buffer_check_dirty_writeback(folio, &dirty, &writeback);
	EXPECT_TRUE(dirty);
	EXPECT_FALSE(writeback);
	EXPECT_FALSE(try_to_free_buffers(folio));
	EXPECT_EQ(folio_buffers(folio), bhs.front());

	/* A folio dirty already stays so; the next buffer only adds itself. */
	mark_buffer_dirty(bhs.front());
	EXPECT_TRUE(buffer_dirty(bhs.front()));
}

TEST_P(Buffers, InvalidationDiscardsWhatLiesInside)
{
	folio_mark_uptodate(folio);
	create_empty_buffers(folio, bs(), (1ul << BH_Mapped) | (1ul << BH_New));
	for (auto *bh : ring())
		set_buffer_dirty(bh);
	/* From the second block to the end: every buffer but the first. */
	size_t from = bs() < PAGE_SIZE ? bs() : 0;
	// With 1024-byte blocks and a 4096-byte page this covers 1024 to 4095 and keeps buffer 0; with
	// one block per page it covers everything.
	block_invalidate_folio(folio, from, PAGE_SIZE - from);
	auto bhs = ring();
	for (size_t i = 0; i < bhs.size(); i++) {
		bool kept = i * bs() < from;
		EXPECT_EQ(buffer_dirty(bhs[i]), kept) << i;
		EXPECT_EQ(buffer_mapped(bhs[i]), kept) << i;
		EXPECT_EQ(buffer_new(bhs[i]), kept) << i;
		// Discarding drops the mapping, not the validity of the data.
		EXPECT_TRUE(buffer_uptodate(bhs[i]));
	}
	if (bs() == PAGE_SIZE)
		return;
	/* A range ending inside a buffer stops the walk before it. */
	set_buffer_mapped(bhs[1]);
	// For 512-byte blocks the range is 0 to 767: buffer 0 ends at 512 and is discarded, buffer 1
	// ends at 1024 and survives. It was remapped above so that survival shows.
	block_invalidate_folio(folio, 0, bs() + bs() / 2);
	EXPECT_FALSE(buffer_mapped(bhs[0]));
	EXPECT_TRUE(buffer_mapped(bhs[1]));
}

TEST_P(Buffers, ReleasingAFreeBufferOnlyWarns)
{
	create_empty_buffers(folio, bs(), 0);
	struct buffer_head *bh = folio_buffers(folio);
	LogCapture log;
	brelse(bh);
	EXPECT_EQ(atomic_read(&bh->b_count), 0);
	EXPECT_NE(log.text().find("VFS: brelse: Trying to free free buffer"), std::string::npos);
	brelse(nullptr);
}

TEST_P(Buffers, LockIsExclusive)
{
	create_empty_buffers(folio, bs(), 0);
	struct buffer_head *bh = folio_buffers(folio);
	lock_buffer(bh);
	EXPECT_TRUE(buffer_locked(bh));
	EXPECT_FALSE(trylock_buffer(bh));
	bool dirty, writeback;
	buffer_check_dirty_writeback(folio, &dirty, &writeback);
	// A locked buffer is reported as under write-back, even with no I/O started.
	EXPECT_TRUE(writeback);
	EXPECT_FALSE(try_to_free_buffers(folio));
	unlock_buffer(bh);
	wait_on_buffer(bh);
	EXPECT_TRUE(trylock_buffer(bh));
	unlock_buffer(bh);
}

INSTANTIATE_TEST_SUITE_P(BlockSize, Buffers, ::testing::Values(512u, 1024u, 4096u));

} // namespace buffer_test
