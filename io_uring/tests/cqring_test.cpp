// The shared rings' index arithmetic against a model: CQE slot
// reservation across the 32-bit wrap of the positions, the overflow list
// that keeps what the CQ has no room for in order (no completion is
// dropped while memory lasts), the loss accounting when it does not, and
// the SQ fetch with its dropped entries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <random>

#include <korvu/slab.h>

#include "../io_uring.h"

namespace cqring_test {

namespace {

struct Cqe {
	u64 user_data;
	s32 res;
	u64 extra1;
};

class Ring {
public:
	Ring(unsigned int sq_entries, unsigned int cq_entries, unsigned int flags, unsigned int start)
	{
		size_t size = rings_size(flags, sq_entries, cq_entries, &sq_off_);
		mem_ = aligned_alloc(64, (size + 63) & ~size_t(63));
		memset(mem_, 0, size);
		sqes_ = (struct io_uring_sqe *)calloc(sq_entries * 2, sizeof(struct io_uring_sqe));
		memset(&ctx, 0, sizeof(ctx));
		ctx.flags = flags;
		ctx.rings = (struct io_rings *)mem_;
		ctx.sq_entries = sq_entries;
		ctx.cq_entries = cq_entries;
		ctx.sq_array = (flags & IORING_SETUPF_NO_SQ_ARRAY) ? nullptr : (u32 *)((char *)mem_ + sq_off_);
		ctx.sq_sqes = sqes_;
		spin_lock_init(&ctx.completion_lock);
		INIT_LIST_HEAD(&ctx.cq_overflow_list);
		ctx.rings->cq.head = ctx.rings->cq.tail = ctx.cached_cq_tail = start;
		ctx.rings->sq.head = ctx.rings->sq.tail = ctx.cached_sq_head = start;
	}
	~Ring()
	{
		spin_lock(&ctx.completion_lock);
		__io_cqring_overflow_move(&ctx, true);
		spin_unlock(&ctx.completion_lock);
		free(mem_);
		free(sqes_);
	}

	// Posts one completion as the kernel's auxiliary path does: into
	// the CQ if it has room, else onto the overflow list.
	bool post(u64 user_data, s32 res)
	{
		spin_lock(&ctx.completion_lock);
		bool kept = io_fill_cqe_aux(&ctx, user_data, res, 0) ||
			    io_cqring_event_overflow(&ctx, user_data, res, 0, user_data + 1, 0);
		io_commit_cqring(&ctx);
		spin_unlock(&ctx.completion_lock);
		return kept;
	}

	void flush()
	{
		spin_lock(&ctx.completion_lock);
		__io_cqring_overflow_move(&ctx, false);
		io_commit_cqring(&ctx);
		spin_unlock(&ctx.completion_lock);
	}

	struct io_uring_cqe *slot(unsigned int pos)
	{
		unsigned int idx = pos & (ctx.cq_entries - 1);

		return &ctx.rings->cqes[(ctx.flags & IORING_SETUPF_CQE32) ? idx * 2 : idx];
	}

	unsigned int visible() const { return ctx.rings->cq.tail - ctx.rings->cq.head; }

	size_t overflowed() const
	{
		size_t n = 0;
		struct list_head *pos;

		list_for_each(pos, &ctx.cq_overflow_list)
			n++;
		return n;
	}

	struct io_ring_ctx ctx;

private:
	void *mem_;
	struct io_uring_sqe *sqes_;
	size_t sq_off_ = 0;
};

bool fail_atomic_allocations(struct kmem_cache *, size_t, gfp_t flags) { return !(flags & __GFP_DIRECT_RECLAIM); }

struct Params {
	unsigned int cq_entries;
	unsigned int flags;
	unsigned int start;
};

class CqringModel : public ::testing::TestWithParam<Params> {};

// Random posts, reaps, flushes and allocation failures; the user sees
// every completion exactly once and in posting order, except those
// whose overflow entry could not be allocated, which are counted.
TEST_P(CqringModel, MatchesModel)
{
	const Params p = GetParam();
	Ring ring(4, p.cq_entries, p.flags, p.start);
	std::deque<Cqe> ring_model, overflow_model;
	std::mt19937 rng(p.cq_entries * 7 + p.flags + p.start);
	unsigned int lost = 0;
	u64 next = 1;

	for (int step = 0; step < 20000; step++) {
		int op = (int)(rng() % 10);

		if (op < 5) {
			bool fail = rng() % 16 == 0;
			Cqe c{next, (s32)(next * 3), next + 1};

			if (fail)
				failslab_hook = fail_atomic_allocations;
			bool kept = ring.post(next, c.res);
			failslab_hook = nullptr;
			next++;
			bool room = overflow_model.empty() && ring_model.size() < p.cq_entries;
			if (room) {
				ASSERT_TRUE(kept);
				ring_model.push_back(c);
			} else if (fail) {
				ASSERT_FALSE(kept);
				lost++;
			} else {
				ASSERT_TRUE(kept);
				overflow_model.push_back(c);
			}
		} else if (op < 8) {
			unsigned int n = (unsigned int)(rng() % (p.cq_entries + 1));

			for (unsigned int i = 0; i < n && ring.visible(); i++) {
				struct io_uring_cqe *cqe = ring.slot(ring.ctx.rings->cq.head);

				ASSERT_FALSE(ring_model.empty());
				ASSERT_EQ(cqe->user_data, ring_model.front().user_data);
				ASSERT_EQ(cqe->res, ring_model.front().res);
				if (p.flags & IORING_SETUPF_CQE32) {
					// An overflowed completion keeps its extra words.
					ASSERT_TRUE(cqe->big_cqe[0] == 0 || cqe->big_cqe[0] == ring_model.front().extra1);
				}
				ring_model.pop_front();
				ring.ctx.rings->cq.head++;
			}
		} else {
			ring.flush();
			while (!overflow_model.empty() && ring_model.size() < p.cq_entries) {
				ring_model.push_back(overflow_model.front());
				overflow_model.pop_front();
			}
		}
		ASSERT_EQ(ring.visible(), ring_model.size());
		ASSERT_EQ(ring.overflowed(), overflow_model.size());
		ASSERT_LE(ring.visible(), p.cq_entries);
		bool flag = atomic_read(&ring.ctx.rings->sq_flags) & IORING_SQF_CQ_OVERFLOW;
		ASSERT_EQ(flag, !overflow_model.empty());
		ASSERT_EQ(test_bit(IO_CHECK_CQ_OVERFLOW_BIT, &ring.ctx.check_cq), !overflow_model.empty());
		ASSERT_EQ(ring.ctx.rings->cq_overflow, lost);
		ASSERT_EQ(test_bit(IO_CHECK_CQ_DROPPED_BIT, &ring.ctx.check_cq), lost > 0);
	}
	EXPECT_GT(lost, 0u);
	EXPECT_EQ(ring.ctx.cq_extra, (int)(next - 1) - (int)lost);
}

INSTANTIATE_TEST_SUITE_P(Rings, CqringModel,
			 ::testing::Values(Params{8, 0, 0}, Params{8, 0, 0xfffffff0u}, Params{2, 0, 0xffffffffu},
					   Params{16, IORING_SETUPF_CQE32, 0xffffffe0u}, Params{1, 0, 0x7fffffffu}));

// With the CQ full, the next completion is kept on the overflow list and
// the flag tells user space; after it reaps, a flush moves it in and the
// flag goes.
TEST(Cqring, FullRingOverflowsThenFlushes)
{
	Ring ring(4, 8, 0, 0);

	for (u64 i = 0; i < 9; i++)
		ASSERT_TRUE(ring.post(i, 0));
	EXPECT_EQ(ring.visible(), 8u);
	EXPECT_EQ(ring.overflowed(), 1u);
	EXPECT_TRUE(atomic_read(&ring.ctx.rings->sq_flags) & IORING_SQF_CQ_OVERFLOW);

	// While the list holds entries, a free slot does not let a newer
	// completion pass it.
	ring.ctx.rings->cq.head += 1;
	ASSERT_TRUE(ring.post(9, 0));
	EXPECT_EQ(ring.visible(), 7u);
	EXPECT_EQ(ring.overflowed(), 2u);

	ring.ctx.rings->cq.head += 7;
	ring.flush();
	EXPECT_EQ(ring.visible(), 2u);
	EXPECT_EQ(ring.overflowed(), 0u);
	EXPECT_FALSE(atomic_read(&ring.ctx.rings->sq_flags) & IORING_SQF_CQ_OVERFLOW);
	EXPECT_EQ(ring.slot(ring.ctx.rings->cq.head)->user_data, 8u);
	EXPECT_EQ(ring.slot(ring.ctx.rings->cq.head + 1)->user_data, 9u);
}

// A user head beyond the kernel's tail is not trusted: the CQ counts as
// full, so nothing is written over entries the user has not reaped.
TEST(Cqring, BogusUserHeadNeverGivesExtraRoom)
{
	Ring ring(4, 8, 0, 100);

	ring.ctx.rings->cq.head = 100 + 1000;
	for (u64 i = 0; i < 8; i++)
		ring.post(i, 0);
	ring.ctx.rings->cq.head = 100;
	EXPECT_EQ(ring.visible(), 0u);
	EXPECT_EQ(ring.overflowed(), 8u);
}

TEST(Cqring, RingsSize)
{
	struct Case {
		unsigned int flags, sq, cq;
		size_t size, sq_off;
	} cases[] = {
		{0, 4, 8, 208, 192},
		{IORING_SETUPF_CQE32, 4, 8, 400, 384},
		{IORING_SETUPF_NO_SQ_ARRAY, 4, 8, 192, 192},
		{0, 1, 2, 132, 128},
		{0, 32768, 65536, 64 + 16 * 65536 + 4 * 32768, 64 + 16 * 65536},
	};
	for (const Case &c : cases) {
		size_t sq_off = 0;

		EXPECT_EQ(rings_size(c.flags, c.sq, c.cq, &sq_off), c.size) << c.flags << " " << c.sq;
		EXPECT_EQ(sq_off, c.sq_off) << c.flags << " " << c.sq;
	}
}

// The SQ hands out at most sq_entries even when the user's tail claims
// more, follows the index array across the wrap of the positions, and
// drops an entry whose index names no SQE.
TEST(Sqring, FetchAcrossWrapAndDrop)
{
	Ring ring(4, 8, 0, 0xfffffffeu);
	const struct io_uring_sqe *sqe;

	ring.ctx.rings->sq.tail = 0xfffffffeu + 100;
	EXPECT_EQ(io_sqring_entries(&ring.ctx), 4u);
	ring.ctx.rings->sq.tail = 0xfffffffeu + 3;
	ASSERT_EQ(io_sqring_entries(&ring.ctx), 3u);
	ring.ctx.sq_array[0xfffffffeu & 3] = 3;
	ring.ctx.sq_array[0xffffffffu & 3] = 0;
	ring.ctx.sq_array[0 & 3] = 4;

	ASSERT_TRUE(io_get_sqe(&ring.ctx, &sqe));
	EXPECT_EQ(sqe, &ring.ctx.sq_sqes[3]);
	ASSERT_TRUE(io_get_sqe(&ring.ctx, &sqe));
	EXPECT_EQ(sqe, &ring.ctx.sq_sqes[0]);
	EXPECT_FALSE(io_get_sqe(&ring.ctx, &sqe));
	EXPECT_EQ(ring.ctx.rings->sq_dropped, 1u);
	EXPECT_EQ(ring.ctx.cq_extra, -1);
	EXPECT_EQ(ring.ctx.cached_sq_head, 1u);
	EXPECT_EQ(io_sqring_entries(&ring.ctx), 0u);
}

TEST(Sqring, NoArrayAndWideEntries)
{
	Ring plain(4, 8, IORING_SETUPF_NO_SQ_ARRAY | IORING_SETUPF_SQE128, 6);
	const struct io_uring_sqe *sqe;

	plain.ctx.rings->sq.tail = 8;
	ASSERT_TRUE(io_get_sqe(&plain.ctx, &sqe));
	EXPECT_EQ(sqe, &plain.ctx.sq_sqes[(6 & 3) * 2]);
	ASSERT_TRUE(io_get_sqe(&plain.ctx, &sqe));
	EXPECT_EQ(sqe, &plain.ctx.sq_sqes[(7 & 3) * 2]);
}

} // namespace

} // namespace cqring_test
