// The host memory buffer's allocation over a model of the DMA layer that
// can refuse chunks above a size or after a count: which chunk size is
// chosen, how many descriptors, what the list says, and that everything
// is given back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <korvu/nvme.h>

namespace nvme_host_mem_test {

constexpr u64 MiB = 1 << 20;

struct Model {
	u64 largest = ~0ull;     // chunks above this fail
	size_t max_chunks = ~size_t(0); // chunks live at once
	size_t chunks = 0;
	std::map<void *, size_t> live;
	u64 next_dma = 0x100000000ull;
	std::map<void *, dma_addr_t> dma_of;

	static Model *of(void *ctx) { return static_cast<Model *>(ctx); }
	static void *take(void *ctx, size_t len, dma_addr_t *dma)
	{
		Model *m = of(ctx);
		void *p = malloc(64); // contents unused: a token
		m->live[p] = len;
		*dma = m->next_dma;
		m->dma_of[p] = *dma;
		m->next_dma += len;
		return p;
	}
	static void give(void *ctx, size_t len, void *p, dma_addr_t dma)
	{
		Model *m = of(ctx);
		m->chunks--;
		ASSERT_EQ(1u, m->live.count(p));
		EXPECT_EQ(m->live[p], len);
		EXPECT_EQ(m->dma_of[p], dma);
		m->live.erase(p);
		free(p);
	}
	static void *chunk(void *ctx, size_t len, dma_addr_t *dma)
	{
		Model *m = of(ctx);
		if (len > m->largest || m->chunks >= m->max_chunks)
			return nullptr;
		m->chunks++;
		return take(ctx, len, dma);
	}
	static void *descs(void *ctx, size_t len, dma_addr_t *dma)
	{
		// The list itself is real memory: the code writes it.
		Model *m = of(ctx);
		void *p = calloc(1, len);
		m->live[p] = len;
		*dma = 0x5000;
		m->dma_of[p] = *dma;
		return p;
	}
	static void descs_free(void *ctx, size_t len, void *p, dma_addr_t dma)
	{
		Model *m = of(ctx);
		EXPECT_EQ(m->live[p], len);
		m->live.erase(p);
		free(p);
	}
	struct nvme_host_mem_alloc ops() { return {this, chunk, give, descs, descs_free}; }
};

struct HostMem : ::testing::Test {
	Model m;
	struct nvme_host_mem hm = {};
	int alloc(u64 min, u64 preferred, u32 hmminds = 0, u32 hmmaxd = 0)
	{
		auto a = m.ops();
		return nvme_alloc_host_mem(&hm, &a, min, preferred, hmminds, hmmaxd);
	}
	void TearDown() override
	{
		auto a = m.ops();
		nvme_free_host_mem_bufs(&hm, &a);
		EXPECT_TRUE(m.live.empty()) << m.live.size() << " allocations left";
	}
	// Every descriptor: 4 MiB-or-less chunks in pages, and the sizes add
	// up to the total.
	u64 described() const
	{
		u64 sum = 0;
		for (u32 i = 0; i < hm.nr_descs; i++)
			sum += (u64)hm.descs[i].size * 4096;
		return sum;
	}
};

TEST_F(HostMem, PreferredSizeInFourMegabyteChunks)
{
	ASSERT_EQ(0, alloc(0, 32 * MiB));
	EXPECT_EQ(8u, hm.nr_descs);
	EXPECT_EQ(32 * MiB, hm.size);
	EXPECT_EQ(32 * MiB, described());
	EXPECT_EQ(8u * 16, hm.descs_size);
	for (u32 i = 0; i < hm.nr_descs; i++)
		EXPECT_EQ(1024u, hm.descs[i].size) << i;
}

TEST_F(HostMem, DescriptorLimitCapsTheTotal)
{
	// Four descriptors of 4 MiB: 16 MiB, accepted since there is no minimum.
	ASSERT_EQ(0, alloc(0, 32 * MiB, 0, 4));
	EXPECT_EQ(4u, hm.nr_descs);
	EXPECT_EQ(16 * MiB, hm.size);
}

TEST_F(HostMem, SmallerChunksWhenBigOnesFail)
{
	m.largest = 1 * MiB;
	ASSERT_EQ(0, alloc(8 * MiB, 8 * MiB));
	EXPECT_EQ(8u, hm.nr_descs);
	EXPECT_EQ(256u, hm.descs[0].size);
	EXPECT_EQ(8 * MiB, described());
}

TEST_F(HostMem, MinimumDescriptorSizeStopsTheHalving)
{
	// Chunks must be at least 4 MiB, and none of that size exists.
	m.largest = 2 * MiB;
	EXPECT_EQ(-ENOMEM, alloc(0, 32 * MiB, 1024));
	EXPECT_EQ(nullptr, hm.descs);
}

TEST_F(HostMem, TooLittleForTheMinimumIsGivenBack)
{
	// Only three chunks at a time: 12 MiB at 4 MiB is below the 16 MiB
	// minimum, as is everything smaller, and each try is given back.
	m.max_chunks = 3;
	EXPECT_EQ(-ENOMEM, alloc(16 * MiB, 32 * MiB));
}

TEST_F(HostMem, LastChunkIsCutToThePreferredSize)
{
	ASSERT_EQ(0, alloc(0, 9 * MiB));
	EXPECT_EQ(3u, hm.nr_descs);
	EXPECT_EQ(256u, hm.descs[2].size); // 1 MiB
	EXPECT_EQ(9 * MiB, hm.size);
}

} // namespace nvme_host_mem_test
