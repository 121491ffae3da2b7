// Bios on the host: allocation sizes from a set and its per-CPU cache,
// the pool's reserve, chained completion (deep chains, first error wins),
// adding pages with and without merging, iteration over the fragments,
// advancing, trimming, splitting and the shared bio caches.
#include <array>
#include <vector>

#include <korvu/bio.h>
#include <korvu/blkdev.h>
#include <korvu/gfp.h>
#include <korvu/mm.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/radix-tree.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "../../lib/tests/alloc_failures.h"

namespace bio_test {

/* The slab registry is an xarray: its nodes come from the radix-tree
 * cache, created once per program as start-up does. */
struct BioCaches : ::testing::Environment {
	void SetUp() override
	{
		radix_tree_init();
		ASSERT_EQ(init_bio(), 0);
	}
};
// Initialising this variable registers the environment before main runs; the test framework takes
// ownership of the object.
[[maybe_unused]] const auto *registered = ::testing::AddGlobalTestEnvironment(new BioCaches);

// Gives each test its own bio set with a reserve of two and a per-CPU cache, so reserve counts
// start at 2 and the cache count at 0.
class Bio : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(bioset_init(&bs_, 2, 0, BIOSET_NEED_BVECS | BIOSET_PERCPU_CACHE), 0);
	}
	void TearDown() override
	{
		// Order 2 matches the allocation in pages(). Tests put their bios themselves before this
		// point.
		for (struct page *p : pages_)
			__free_pages(p, 2);
		bioset_exit(&bs_);
	}
	/* Four physically contiguous pages. */
	struct page *pages()
	{
		struct page *p = alloc_pages(GFP_KERNEL | __GFP_ZERO, 2);
		pages_.push_back(p);
		return p;
	}
	struct bio_alloc_cache *cache() { return this_cpu_ptr(bs_.cache); }

	struct bio_set bs_ = {};
	std::vector<struct page *> pages_;
};

TEST_F(Bio, VectorCapacityBySource)
{
	struct Case {
		unsigned short asked;
		blk_opf_t opf;
		unsigned short capacity;
	};
	// Up to four vectors are served by the four built into the bio; above that the request is
	// rounded up to a table of 16, 64, 128 or 256.
	const Case cases[] = {
		{0, REQ_OP_READ, 0},   {3, REQ_OP_READ, 4},    {4, REQ_OP_WRITE, 4},   {5, REQ_OP_READ, 16},
		{17, REQ_OP_READ, 64}, {65, REQ_OP_READ, 128}, {256, REQ_OP_READ, 256},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.asked << " vectors");
		struct bio *bio = bio_alloc_bioset(nullptr, c.asked, c.opf, GFP_KERNEL, &bs_);
		ASSERT_NE(bio, nullptr);
		EXPECT_EQ(bio->bi_max_vecs, c.capacity);
		// Both sides are booleans: the table is the inline one exactly when one to four vectors
		// were asked for.
		EXPECT_EQ(bio->bi_io_vec == bio->bi_inline_vecs, c.asked > 0 && c.asked <= 4);
		EXPECT_EQ(bio->bi_io_vec == nullptr, c.asked == 0);
		EXPECT_EQ(bio->bi_cookie, ~0u);
		EXPECT_EQ(bio->bi_pool, &bs_);
		bio_put(bio);
	}
}

TEST_F(Bio, PerCpuCacheRecyclesSmallBios)
{
	struct bio *bio = bio_alloc_bioset(nullptr, 3, REQ_OP_READ | REQ_ALLOC_CACHE, GFP_KERNEL, &bs_);
	ASSERT_NE(bio, nullptr);
	EXPECT_EQ(bio->bi_max_vecs, 4) << "an empty cache falls back to the pool";
	bio_put(bio);
	// REQ_ALLOC_CACHE on the bio sends the put to the cache instead of the pool.
	EXPECT_EQ(cache()->nr, 1u);
	struct bio *again = bio_alloc_bioset(nullptr, 3, REQ_OP_READ | REQ_ALLOC_CACHE, GFP_KERNEL, &bs_);
	EXPECT_EQ(again, bio);
	EXPECT_EQ(again->bi_max_vecs, 3) << "the cache gives the count asked";
	EXPECT_EQ(cache()->nr, 0u);
	bio_put(again);

	/* A large bio never goes through the cache. */
	struct bio *big = bio_alloc_bioset(nullptr, 17, REQ_OP_READ | REQ_ALLOC_CACHE, GFP_KERNEL, &bs_);
	// The flag is cleared at allocation, so the later put does not file a bio with a separate
	// table in the cache.
	EXPECT_FALSE(big->bi_opf & REQ_ALLOC_CACHE);
	bio_put(big);
	// The one still held is the small bio put just before.
	EXPECT_EQ(cache()->nr, 1u);

	/* The cache stops taking bios past 256 held. */
	std::vector<struct bio *> many;
	// The first of these takes the cached bio and the rest come from the pool, so the cache is
	// empty before the 260 puts.
	for (int i = 0; i < 260; i++)
		many.push_back(bio_alloc_bioset(nullptr, 1, REQ_OP_READ | REQ_ALLOC_CACHE, GFP_KERNEL, &bs_));
	for (struct bio *b : many)
		bio_put(b);
	// The limit is tested before a bio is added: with 256 held one more is accepted, and at 257
	// the remaining three go to the pool.
	EXPECT_EQ(cache()->nr, 257u);

	/* A put from a soft interrupt frees to the pool. */
	struct bio *soft = bio_alloc_bioset(nullptr, 1, REQ_OP_READ | REQ_ALLOC_CACHE, GFP_KERNEL, &bs_);
	EXPECT_EQ(cache()->nr, 256u);
	// Raising the preemption count by this offset makes the code believe it runs in a soft
	// interrupt. It must be lowered again before anything else depends on the context.
	__preempt_count_add(SOFTIRQ_OFFSET);
	bio_put(soft);
	__preempt_count_sub(SOFTIRQ_OFFSET);
	EXPECT_EQ(cache()->nr, 256u);
}

TEST_F(Bio, ReserveBiosGoBackToThePool)
{
	{
		// Lets no allocation through before failing one. The cache is still empty, so that one is
		// the bio itself, and the reserve drops from 2 to 1.
		AllocFailures fail(0, 1);
		struct bio *bio = bio_alloc_bioset(nullptr, 1, REQ_OP_READ | REQ_ALLOC_CACHE, GFP_KERNEL, &bs_);
		ASSERT_NE(bio, nullptr) << "the reserve serves";
		EXPECT_EQ(bs_.bio_pool->curr_nr, 1);
		EXPECT_FALSE(bio->bi_opf & REQ_ALLOC_CACHE) << "a reserve bio refills the reserve";
		bio_put(bio);
	}
	// The put went to the pool because the flag was cleared. Had the bio gone to the cache, the
	// reserve would have stayed one short.
	EXPECT_EQ(bs_.bio_pool->curr_nr, 2);
	EXPECT_EQ(cache()->nr, 0u);
}

TEST_F(Bio, VectorTableFailure)
{
	struct Case {
		const char *what;
		gfp_t gfp;
		bool got;
		unsigned short capacity;
	};
	/* The bio itself comes first; its 64-entry table fails. */
	const Case cases[] = {
		{"a waiting caller gets the largest table from the reserve", GFP_KERNEL, true, 256},
		{"a caller that cannot wait gets nothing", GFP_NOWAIT, false, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Skips one allocation, the bio, and fails the next, the table for 17 vectors.
		AllocFailures fail(1, 1);
		struct bio *bio = bio_alloc_bioset(nullptr, 17, REQ_OP_READ, c.gfp, &bs_);
		EXPECT_EQ(bio != nullptr, c.got);
		if (bio) {
			// The reserve holds tables of the largest size, so the caller gets 256 entries rather
			// than the 64 that 17 would normally round up to.
			EXPECT_EQ(bio->bi_max_vecs, c.capacity);
			bio_put(bio);
		}
		EXPECT_EQ(bs_.bio_pool->curr_nr, 2) << "nothing is lost";
		// Checked in both cases: when the table cannot be had, the bio already obtained has to be
		// released again.
		EXPECT_EQ(bs_.bvec_pool->curr_nr, 2);
	}
}

TEST_F(Bio, SetWithoutVectorsRefusesThem)
{
	struct bio_set plain;
	// Without BIOSET_NEED_BVECS the set has no vector pool, and even a single vector, which would
	// otherwise be inline, is refused.
	ASSERT_EQ(bioset_init(&plain, 2, 16, 0), 0);
	EXPECT_EQ(bio_alloc_bioset(nullptr, 1, REQ_OP_READ, GFP_KERNEL, &plain), nullptr);
	struct bio *bio = bio_alloc_bioset(nullptr, 0, REQ_OP_READ, GFP_KERNEL, &plain);
	ASSERT_NE(bio, nullptr);
	bio_put(bio);
	bioset_exit(&plain);
}

TEST_F(Bio, SetsOfOneSizeShareACache)
{
	struct bio_set a, b;
	ASSERT_EQ(bioset_init(&a, 1, 24, BIOSET_NEED_BVECS), 0);
	ASSERT_EQ(bioset_init(&b, 1, 24, BIOSET_NEED_BVECS), 0);
	// Equal front padding gives equal object sizes, and the sets then share one slab cache, which
	// has to last until its last user exits.
	EXPECT_EQ(a.bio_slab, b.bio_slab);
	// Saved before the first set is torn down, for the comparison with the third set.
	struct kmem_cache *shared = a.bio_slab;
	bioset_exit(&a);
	struct bio *bio = bio_alloc_bioset(nullptr, 1, REQ_OP_READ, GFP_KERNEL, &b);
	ASSERT_NE(bio, nullptr) << "the cache outlives the first set";
	bio_put(bio);
	struct bio_set c;
	ASSERT_EQ(bioset_init(&c, 1, 32, BIOSET_NEED_BVECS), 0);
	// The second set still holds the shared cache here, so its address cannot have been reused for
	// the new one.
	EXPECT_NE(c.bio_slab, shared);
	bioset_exit(&b);
	bioset_exit(&c);
}

struct Done {
	int calls = 0;
	blk_status_t status = 0;
};

void note_end(struct bio *bio)
{
	// bi_private leads back to the test's record. The bio is not put here; the test keeps its
	// reference to the head and puts it at the end.
	Done *d = static_cast<Done *>(bio->bi_private);
	d->calls++;
	d->status = bio->bi_status;
}

TEST_F(Bio, DeepChainCompletesHeadLastFirstErrorWins)
{
	// Deep enough that completing the parents by recursion would put a heavy load on the stack.
	const int n = 10000;
	Done done;
	struct bio *head = bio_alloc_bioset(nullptr, 0, REQ_OP_WRITE, GFP_KERNEL, &bs_);
	head->bi_end_io = note_end;
	head->bi_private = &done;
	std::vector<struct bio *> chain{head};
	for (int i = 1; i < n; i++) {
		struct bio *b = bio_alloc_bioset(nullptr, 0, REQ_OP_WRITE, GFP_KERNEL, &bs_);
		ASSERT_NE(b, nullptr);
		// Makes the previous bio wait for this one, so every link adds one outstanding completion
		// to its parent.
		bio_chain(b, chain.back());
		chain.push_back(b);
	}
	// Two different errors, one in the middle and one at the tail, show which of them reaches the
	// head.
	chain[5000]->bi_status = BLK_STS_MEDIUM;
	chain[n - 1]->bi_status = BLK_STS_IOERR;
	/* Each parent waits for its own end and its child's. */
	for (int i = 0; i < n - 1; i++)
		bio_endio(chain[i]);
	// Every bio but the tail has been ended, yet each still waits for its child, so nothing has
	// reached the head.
	EXPECT_EQ(done.calls, 0);
	/* The tail's end runs the whole chain up, in a loop. */
	bio_endio(chain[n - 1]);
	EXPECT_EQ(done.calls, 1);
	/* The tail's error climbs to the bio that failed itself and stops
	 * there: a parent keeps the status it had first. */
	EXPECT_EQ(done.status, BLK_STS_MEDIUM);
	// The head alone is put: the chained bios are released as their completions run, so the other
	// pointers in the vector are stale by now.
	bio_put(head);
}

TEST_F(Bio, AddPageMergesContiguousFragments)
{
	struct page *p = pages();
	struct page *q = pages();
	struct bio *bio = bio_alloc_bioset(nullptr, 2, REQ_OP_WRITE, GFP_KERNEL, &bs_);
	// Two vectors were asked for but the inline table holds four; lowering the capacity makes the
	// bio fill up after two.
	bio->bi_max_vecs = 2;
	EXPECT_EQ(bio_add_page(bio, p, 512, 0), 512u);
	EXPECT_EQ(bio_add_page(bio, p, 3584, 512), 3584u);
	EXPECT_EQ(bio->bi_vcnt, 1) << "contiguous in one page";
	EXPECT_EQ(bio_add_page(bio, p + 1, 4096, 0), 4096u);
	EXPECT_EQ(bio->bi_vcnt, 1) << "contiguous across the next page";
	EXPECT_EQ(bio_add_page(bio, q, 512, 512), 512u);
	// The fragment starts in another block of pages and does not continue the first vector, so it
	// takes the second slot.
	EXPECT_EQ(bio->bi_vcnt, 2);
	EXPECT_EQ(bio_add_page(bio, q, 512, 1024), 512u) << "a full bio still takes a contiguous page";
	// This page continues neither vector: the first ends where p + 2 begins and the last lies in
	// q. A new slot would be needed, and both are used.
	EXPECT_EQ(bio_add_page(bio, p + 3, 512, 0), 0u) << "full";
	EXPECT_EQ(bio->bi_iter.bi_size, 512u + 3584 + 4096 + 1024);
	EXPECT_EQ(bio->bi_io_vec[0].bv_len, 8192u);
	EXPECT_EQ(bio->bi_io_vec[1].bv_len, 1024u);

	struct bio *clone = bio_alloc_clone(nullptr, bio, GFP_KERNEL, &bs_);
	// Appending through the clone would write into a table that the original bio also reads.
	EXPECT_EQ(bio_add_page(clone, p, 512, 0), 0u) << "a clone shares the table";
	EXPECT_EQ(clone->bi_io_vec, bio->bi_io_vec);
	EXPECT_EQ(clone->bi_iter.bi_size, bio->bi_iter.bi_size);
	bio_put(clone);
	bio_put(bio);
}

/* Fragments seen by the page-wise iterator, as (page index, offset, len). */
std::vector<std::array<unsigned, 3>> segments(struct bio *bio, struct page *base)
{
	std::vector<std::array<unsigned, 3>> out;
	struct bio_vec bv;
	struct bvec_iter it;
	// Starts at the bio's current position, so data already advanced over is left out, and a
	// vector spanning several pages yields one entry per page.
	bio_for_each_segment(bv, bio, it)
		out.push_back({(unsigned)(bv.bv_page - base), bv.bv_offset, bv.bv_len});
	return out;
}

TEST_F(Bio, AdvanceTrimSplitAndIterate)
{
	struct page *p = pages();
	struct page *q = pages();
	struct bio *bio = bio_alloc_bioset(nullptr, 4, REQ_OP_WRITE, GFP_KERNEL, &bs_);
	bio->bi_iter.bi_sector = 100;
	// Starting at 1024, the first page holds 3072 of the 6144 bytes and the second the other 3072.
	// With the next vector the bio is 8192 bytes, or 16 sectors.
	__bio_add_page(bio, p, 6144, 1024); /* pages 0-1 of p */
	__bio_add_page(bio, q, 2048, 0);
	using S = std::vector<std::array<unsigned, 3>>;
	EXPECT_EQ(segments(bio, p), (S{{0, 1024, 3072}, {1, 0, 3072}, {(unsigned)(q - p), 0, 2048}}));

	/* Split at 4 sectors: a 2 KiB front clone, the rest moves on. */
	struct bio *front = bio_split(bio, 4, GFP_KERNEL, &bs_);
	ASSERT_NE(front, nullptr);
	EXPECT_EQ(front->bi_iter.bi_sector, 100u);
	EXPECT_EQ(bio_sectors(front), 4u);
	EXPECT_EQ(segments(front, p), (S{{0, 1024, 2048}}));
	EXPECT_EQ(bio->bi_iter.bi_sector, 104u);
	EXPECT_EQ(bio_sectors(bio), 12u);
	// The split falls inside the first vector. The table stays as it was, and the iterator records
	// the 2048 bytes already passed.
	EXPECT_EQ(bio->bi_iter.bi_bvec_done, 2048u);
	EXPECT_EQ(segments(bio, p), (S{{0, 3072, 1024}, {1, 0, 3072}, {(unsigned)(q - p), 0, 2048}}));
	bio_put(front);

	/* Trimming to the whole bio changes nothing; a window moves in. */
	struct bvec_iter before = bio->bi_iter;
	bio_trim(bio, 0, 12);
	EXPECT_EQ(memcmp(&before, &bio->bi_iter, sizeof(before)), 0);
	// Eight sectors are 4096 bytes, exactly the 1024 + 3072 left in the first vector, so the
	// window opens at the start of q. Its three sectors are 1536 bytes, and the start sector moves
	// from 104 to 112.
	bio_trim(bio, 8, 3);
	EXPECT_EQ(bio->bi_iter.bi_sector, 112u);
	EXPECT_EQ(segments(bio, p), (S{{(unsigned)(q - p), 0, 1536}}));
	bio_trim(bio, 2, 2); /* beyond the end: warned, nothing done */
	EXPECT_EQ(bio_sectors(bio), 3u);

	/* Advancing past the end leaves an empty bio. */
	__bio_advance(bio, 4096);
	// 1536 bytes were left, fewer than the 4096 asked for, so the size stops at zero instead of
	// wrapping round.
	EXPECT_EQ(bio->bi_iter.bi_size, 0u);
	bio_put(bio);

	/* Discards move by size only: the table is not read. */
	struct bio *discard = bio_alloc_bioset(nullptr, 0, REQ_OP_DISCARD, GFP_KERNEL, &bs_);
	discard->bi_iter.bi_size = 1 << 20;
	__bio_advance(discard, 4096);
	EXPECT_EQ(discard->bi_iter.bi_size, (1u << 20) - 4096);
	// 4096 bytes are 8 sectors, counted from a start of 0.
	EXPECT_EQ(discard->bi_iter.bi_sector, 8u);
	bio_put(discard);
}

TEST_F(Bio, ResetKeepsTableAndPool)
{
	struct bio *bio = bio_alloc_bioset(nullptr, 2, REQ_OP_WRITE | REQ_FUA, GFP_KERNEL, &bs_);
	struct page *p = pages();
	__bio_add_page(bio, p, 512, 0);
	bio->bi_status = BLK_STS_IOERR;
	// A second reference, to show that the count of 2 survives the reset.
	bio_get(bio);
	bio_reset(bio, nullptr, REQ_OP_READ);
	EXPECT_EQ(bio->bi_opf, (blk_opf_t)REQ_OP_READ);
	EXPECT_EQ(bio->bi_vcnt, 0);
	EXPECT_EQ(bio->bi_iter.bi_size, 0u);
	EXPECT_EQ(bio->bi_status, 0);
	// The two vectors asked for came from the four inline ones, and both the table pointer and the
	// capacity have to outlast the reset.
	EXPECT_EQ(bio->bi_io_vec, bio->bi_inline_vecs);
	EXPECT_EQ(bio->bi_max_vecs, 4);
	EXPECT_EQ(bio->bi_pool, &bs_);
	EXPECT_EQ(atomic_read(&bio->__bi_cnt), 2);
	/* The flags are gone, the reference count with them: two puts as taken. */
	bio_get(bio);
	// The count was 2 and the get above makes it 3, so the last of the three puts frees the bio.
	bio_put(bio);
	bio_put(bio);
	bio_put(bio);

	// One more than the limit of 1024 vectors.
	EXPECT_EQ(bio_kmalloc(1025, GFP_KERNEL), nullptr);
	struct bio *own = bio_kmalloc(8, GFP_KERNEL);
	ASSERT_NE(own, nullptr);
	// bio_kmalloc returns memory that still has to be initialised with its own inline table. Such
	// a bio belongs to no set, so it is released with bio_uninit and kfree rather than bio_put.
	bio_init(own, nullptr, own->bi_inline_vecs, 8, REQ_OP_READ);
	__bio_add_page(own, p, 4096, 0);
	EXPECT_EQ(bio_sectors(own), 8u);
	bio_uninit(own);
	kfree(own);
}

} // namespace bio_test

namespace bio_test {

TEST_F(Bio, HardwareRuleKeepsSegmentsWithinTheQueue)
{
	struct request_queue q = {};
	q.limits.max_segment_size = 65536;
	q.limits.seg_boundary_mask = 0xffffffffUL;
	q.limits.max_segments = 2;
	// Eight sectors are 4096 bytes, the same limit that the calls below pass as an argument.
	q.limits.max_hw_sectors = 8;
	struct page *p = pages();
	struct page *r = pages();
	bool same = false;

	struct bio *bio = bio_alloc_bioset(nullptr, 4, REQ_OP_READ, GFP_KERNEL, &bs_);
	EXPECT_EQ(bio_add_hw_page(&q, bio, p, 8192, 0, 8, &same), 4096) << "a first fragment is cut to the size";
	EXPECT_EQ(bio_add_hw_page(&q, bio, p + 1, 512, 0, 8, &same), 0) << "nothing past eight sectors";
	bio_put(bio);

	struct Case {
		const char *what;
		unsigned long boundary, virt;
		struct page *second;
		unsigned int off2;
		int added;
		unsigned short vcnt;
	};
	// Each case first adds all of page p, then the fragment named here. With boundary 0xfff a
	// segment may not cross a 4096-byte line, so even the adjoining page starts a new one. With a
	// virtual mask of 0xfff a new vector must begin on a page boundary, so offset 512 is refused.
	const Case cases[] = {
		{"a contiguous fragment merges", 0xffffffffUL, 0, p + 1, 0, 2048, 1},
		{"not across the segment boundary", 0xfff, 0, p + 1, 0, 2048, 2},
		{"a fragment elsewhere is a new segment", 0xffffffffUL, 0, r, 0, 2048, 2},
		{"a virtual-page gap is refused", 0xffffffffUL, 0xfff, r, 512, 0, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		q.limits.seg_boundary_mask = c.boundary;
		q.limits.virt_boundary_mask = c.virt;
		// Raised from 8, as 4096 + 2048 bytes make 12 sectors and the size limit would otherwise
		// decide the result.
		q.limits.max_hw_sectors = 64;
		bio = bio_alloc_bioset(nullptr, 4, REQ_OP_READ, GFP_KERNEL, &bs_);
		ASSERT_EQ(bio_add_pc_page(&q, bio, p, 4096, 0), 4096);
		EXPECT_EQ(bio_add_pc_page(&q, bio, c.second, 2048, c.off2), c.added);
		EXPECT_EQ(bio->bi_vcnt, c.vcnt);
		bio_put(bio);
	}
	/* The queue's segment count bounds the vectors, whatever the table holds. */
	q.limits.seg_boundary_mask = 0xffffffffUL;
	// The last case left its mask set, which would go on applying to the additions below.
	q.limits.virt_boundary_mask = 0;
	bio = bio_alloc_bioset(nullptr, 4, REQ_OP_READ, GFP_KERNEL, &bs_);
	EXPECT_EQ(bio_add_pc_page(&q, bio, p, 512, 0), 512);
	EXPECT_EQ(bio_add_pc_page(&q, bio, r, 512, 0), 512);
	// The table has four slots, but max_segments is 2 and this page does not continue the previous
	// fragment.
	EXPECT_EQ(bio_add_pc_page(&q, bio, p + 3, 512, 0), 0);
	bio_put(bio);
}

TEST(BioEod, ReadsPastTheEndAreCutAndZeroed)
{
	struct block_device bdev = {};
	bdev.bd_nr_sectors = 100;
	struct page *page = alloc_page(GFP_KERNEL);
	ASSERT_NE(page, nullptr);
	struct Case {
		blk_opf_t op;
		sector_t sector;
		unsigned int size, want_size, zeroed;
	};
	// The device ends at sector 100. From 97 three sectors remain, 1536 bytes, and a read has the
	// other 2560 zeroed while a write is just cut. A bio that starts at the end is left whole, and
	// one from 92 fits exactly.
	const Case cases[] = {
		{REQ_OP_READ, 97, 4096, 1536, 2560},
		{REQ_OP_WRITE, 97, 4096, 1536, 0},
		{REQ_OP_READ, 100, 4096, 4096, 0},
		{REQ_OP_READ, 92, 4096, 4096, 0},
	};
	for (const Case &c : cases) {
		// A non-zero fill, so that each zero byte counted later was written by guard_bio_eod.
		memset(page_address(page), 0x5a, PAGE_SIZE);
		struct bio_vec bv;
		struct bio bio;
		bio_init(&bio, &bdev, &bv, 1, c.op);
		bio.bi_iter.bi_sector = c.sector;
		__bio_add_page(&bio, page, c.size, 0);
		guard_bio_eod(&bio);
		EXPECT_EQ(bio.bi_iter.bi_size, c.want_size);
		const unsigned char *p = static_cast<const unsigned char *>(page_address(page));
		unsigned int zeros = 0;
		for (unsigned int i = 0; i < PAGE_SIZE; i++)
			zeros += p[i] == 0;
		EXPECT_EQ(zeros, c.zeroed);
		if (c.zeroed) {
			// For the cut read this is byte 1535, the last one that belongs to the device; zeroing
			// must not reach it.
			EXPECT_EQ(p[PAGE_SIZE - c.zeroed - 1], 0x5a);
		}
		bio_uninit(&bio);
	}
	__free_page(page);
}

} // namespace bio_test
