#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include <host/user_memory.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/kfifo.h>
#include <korvu/scatterlist.h>

namespace kfifo_test {

namespace {

struct Fifo {
	struct __kfifo f = {};
	~Fifo() { __kfifo_free(&f); }
	unsigned int len() const { return f.in - f.out; }
};

} // namespace

TEST(Kfifo, SetUpSizes)
{
	struct Case {
		unsigned int size;
		size_t esize;
		int ret;
		unsigned int mask;
	} cases[] = {
		{5, 1, 0, 7}, {1, 1, -EINVAL, 0}, {0, 1, -EINVAL, 0}, {2, 1, 0, 1},
		{8, 4, 0, 7}, {9, 16, 0, 15},
		{(1U << 31) + 1, 1, -ENOMEM, 0}, {1U << 20, ~(size_t)0 / 2, -ENOMEM, 0},
	};
	for (auto &c : cases) {
		Fifo q;
		EXPECT_EQ(__kfifo_alloc(&q.f, c.size, c.esize, GFP_KERNEL), c.ret) << c.size;
		EXPECT_EQ(q.f.mask, c.mask) << c.size;
		EXPECT_EQ(q.f.in, 0u);
		EXPECT_EQ(q.f.out, 0u);
		EXPECT_EQ(q.f.data == nullptr, c.ret != 0) << c.size;
	}

	struct __kfifo f;
	char buf[100];
	EXPECT_EQ(__kfifo_init(&f, buf, 100, 4), 0);
	EXPECT_EQ(f.mask, 15u);
	EXPECT_EQ(f.esize, 4u);
	EXPECT_EQ(__kfifo_init(&f, buf, 7, 4), -EINVAL);
	EXPECT_EQ(f.mask, 0u);
}

TEST(Kfifo, InStopsAtFreeSpace)
{
	Fifo q;
	ASSERT_EQ(__kfifo_alloc(&q.f, 8, 1, GFP_KERNEL), 0);
	char ten[10] = "abcdefghi";
	EXPECT_EQ(__kfifo_in(&q.f, ten, 2), 2u);
	EXPECT_EQ(__kfifo_in(&q.f, ten, 10), 6u);
	EXPECT_EQ(__kfifo_in(&q.f, ten, 10), 0u);
	// Zero-length copies with no buffer at all.
	EXPECT_EQ(__kfifo_in(&q.f, nullptr, 0), 0u);
	char out[10];
	EXPECT_EQ(__kfifo_out(&q.f, out, 10), 8u);
	EXPECT_EQ(memcmp(out, "ababcdef", 8), 0);
	EXPECT_EQ(__kfifo_out(&q.f, nullptr, 0), 0u);
}

// Random element traffic against a deque, with counters started just short
// of 2^32 so that they wrap during the run.
TEST(Kfifo, ElementsMatchModel)
{
	for (size_t esize : {1, 3, 8}) {
		Fifo q;
		ASSERT_EQ(__kfifo_alloc(&q.f, 16, esize, GFP_KERNEL), 0);
		q.f.in = q.f.out = 0xfffffff0u;
		std::deque<unsigned char> model; // bytes
		std::mt19937 rng(esize);
		unsigned char next = 1;
		for (int step = 0; step < 4000; step++) {
			unsigned int n = rng() % 20;
			std::vector<unsigned char> buf(n * esize + 1);
			switch (rng() % 4) {
			case 0: {
				for (auto &b : buf)
					b = next++;
				unsigned int want = std::min<unsigned int>(n, 16 - (unsigned int)(model.size() / esize));
				ASSERT_EQ(__kfifo_in(&q.f, buf.data(), n), want);
				model.insert(model.end(), buf.begin(), buf.begin() + want * esize);
				break;
			}
			case 1:
			case 2: {
				bool peek = rng() % 4 == 0;
				unsigned int want = std::min<unsigned int>(n, (unsigned int)(model.size() / esize));
				unsigned int got = peek ? __kfifo_out_peek(&q.f, buf.data(), n) : __kfifo_out(&q.f, buf.data(), n);
				ASSERT_EQ(got, want);
				for (size_t i = 0; i < want * esize; i++)
					ASSERT_EQ(buf[i], model[i]) << step;
				if (!peek)
					model.erase(model.begin(), model.begin() + want * esize);
				break;
			}
			case 3: {
				unsigned int tail = ~0u;
				unsigned int got = __kfifo_out_linear(&q.f, &tail, n);
				ASSERT_EQ(tail, q.f.out & q.f.mask);
				unsigned int to_end = 16 - tail;
				ASSERT_EQ(got, (std::min)({n, to_end, (unsigned int)(model.size() / esize)}));
				const unsigned char *d = (const unsigned char *)q.f.data + tail * esize;
				for (size_t i = 0; i < got * esize; i++)
					ASSERT_EQ(d[i], model[i]);
				break;
			}
			}
			ASSERT_EQ(q.len() * esize, model.size());
			ASSERT_LE(q.len(), 16u);
		}
		EXPECT_LT(q.f.in, 0xfffffff0u) << "the counters wrapped";
	}
}

// Records of random lengths with both header sizes against a deque of
// records, reading some into buffers too small for them.
TEST(Kfifo, RecordsMatchModel)
{
	for (size_t recsize : {1, 2}) {
		Fifo q;
		ASSERT_EQ(__kfifo_alloc(&q.f, 512, 1, GFP_KERNEL), 0);
		q.f.in = q.f.out = 0xffffff00u;
		std::deque<std::vector<unsigned char>> model;
		size_t bytes = 0;
		std::mt19937 rng(10 + recsize);
		unsigned char next = 1;
		for (int step = 0; step < 3000; step++) {
			unsigned int n = rng() % 120;
			std::vector<unsigned char> buf(n + 1);
			switch (rng() % 5) {
			case 0:
			case 1: {
				for (auto &b : buf)
					b = next++;
				bool fits = bytes + n + recsize <= 512;
				ASSERT_EQ(__kfifo_in_r(&q.f, buf.data(), n, recsize), fits ? n : 0u);
				if (fits) {
					model.emplace_back(buf.begin(), buf.begin() + n);
					bytes += n + recsize;
				}
				break;
			}
			case 2:
			case 3: {
				bool peek = rng() % 3 == 0;
				unsigned int got = peek ? __kfifo_out_peek_r(&q.f, buf.data(), n, recsize)
							: __kfifo_out_r(&q.f, buf.data(), n, recsize);
				if (model.empty()) {
					ASSERT_EQ(got, 0u);
					break;
				}
				auto &r = model.front();
				ASSERT_EQ(got, std::min<size_t>(n, r.size()));
				ASSERT_TRUE(std::equal(r.begin(), r.begin() + got, buf.begin()));
				if (!peek) {
					bytes -= r.size() + recsize;
					model.pop_front();
				}
				break;
			}
			case 4: {
				if (model.empty()) {
					ASSERT_EQ(__kfifo_out_linear_r(&q.f, nullptr, 1000, recsize), 0u);
					break;
				}
				auto &r = model.front();
				ASSERT_EQ(__kfifo_len_r(&q.f, recsize), r.size());
				unsigned int tail;
				unsigned int got = __kfifo_out_linear_r(&q.f, &tail, 1000, recsize);
				ASSERT_EQ(tail, (q.f.out + recsize) & q.f.mask);
				ASSERT_EQ(got, std::min<size_t>(r.size(), 512 - tail));
				ASSERT_TRUE(std::equal(r.begin(), r.begin() + got, (unsigned char *)q.f.data + tail));
				__kfifo_skip_r(&q.f, recsize);
				bytes -= r.size() + recsize;
				model.pop_front();
				break;
			}
			}
			ASSERT_EQ(q.len(), bytes);
		}
	}
}

TEST(Kfifo, RecordEdges)
{
	Fifo q;
	ASSERT_EQ(__kfifo_alloc(&q.f, 8, 1, GFP_KERNEL), 0);
	char big[400];
	memset(big, 'r', sizeof(big));
	// 8 bytes of room with a 1-byte header: 7 payload bytes fit, 8 do not.
	EXPECT_EQ(__kfifo_in_r(&q.f, big, 8, 1), 0u);
	EXPECT_EQ(q.len(), 0u);
	EXPECT_EQ(__kfifo_in_r(&q.f, big, 7, 1), 7u);
	EXPECT_EQ(q.len(), 8u);
	q.f.in = q.f.out = 0;

	// A 4-byte buffer truncates a 6-byte record; the next call gets the next record.
	Fifo r;
	ASSERT_EQ(__kfifo_alloc(&r.f, 32, 1, GFP_KERNEL), 0);
	EXPECT_EQ(__kfifo_in_r(&r.f, "abcdef", 6, 1), 6u);
	EXPECT_EQ(__kfifo_in_r(&r.f, "xyz", 3, 1), 3u);
	char out[8] = {};
	EXPECT_EQ(__kfifo_out_r(&r.f, out, 4, 1), 4u);
	EXPECT_EQ(memcmp(out, "abcd", 4), 0);
	EXPECT_EQ(__kfifo_out_r(&r.f, out, 4, 1), 3u);
	EXPECT_EQ(memcmp(out, "xyz", 3), 0);
	EXPECT_EQ(__kfifo_out_r(&r.f, out, 4, 1), 0u);

	// The header holds the length least significant byte first.
	Fifo h;
	ASSERT_EQ(__kfifo_alloc(&h.f, 512, 1, GFP_KERNEL), 0);
	EXPECT_EQ(__kfifo_in_r(&h.f, big, 300, 2), 300u);
	EXPECT_EQ(((unsigned char *)h.f.data)[0], 300 & 0xff);
	EXPECT_EQ(((unsigned char *)h.f.data)[1], 300 >> 8);

	struct {
		unsigned int len;
		size_t recsize;
		unsigned int max;
	} clips[] = {{300, 1, 255}, {255, 1, 255}, {0, 1, 0}, {70000, 2, 65535}, {65535, 2, 65535}, {5, 2, 5}};
	for (auto &c : clips)
		EXPECT_EQ(__kfifo_max_r(c.len, c.recsize), c.max) << c.len;
}

TEST(Kfifo, UserCopiesAccountFaults)
{
	Fifo q;
	ASSERT_EQ(__kfifo_alloc(&q.f, 16, 4, GFP_KERNEL), 0);
	// Start at slot 12 so that 10 elements wrap: 4 in the first piece, 6 in the second.
	q.f.in = q.f.out = 12;
	std::vector<unsigned char> user(40);
	for (size_t i = 0; i < user.size(); i++)
		user[i] = (unsigned char)i;
	unsigned int copied = 99;

	struct {
		size_t fault_at; // byte offset into the user buffer
		unsigned int copied;
	} cases[] = {
		{6, 4},  // in the first piece: its part element and the whole second piece are lost
		{16, 16}, // at the second piece's start
		{27, 24}, // inside the second piece's third element
		{40, 40}, // no fault
	};
	for (auto &c : cases) {
		q.f.in = q.f.out = 12;
		UserFaultWindow fault(user.data() + c.fault_at, 64);
		int ret = __kfifo_from_user(&q.f, user.data(), 40, &copied);
		EXPECT_EQ(ret, c.copied == 40 ? 0 : -EFAULT) << c.fault_at;
		EXPECT_EQ(copied, c.copied) << c.fault_at;
		EXPECT_EQ(q.len() * 4, c.copied) << c.fault_at;
	}

	// The mirror image: reading out to user memory.
	q.f.in = q.f.out = 12;
	ASSERT_EQ(__kfifo_in(&q.f, user.data(), 10), 10u);
	std::vector<unsigned char> back(40, 0);
	{
		UserFaultWindow fault(back.data() + 20, 64);
		EXPECT_EQ(__kfifo_to_user(&q.f, back.data(), 40, &copied), -EFAULT);
	}
	EXPECT_EQ(copied, 20u);
	EXPECT_EQ(q.len(), 5u);
	EXPECT_EQ(__kfifo_to_user(&q.f, back.data() + 20, 40, &copied), 0);
	EXPECT_EQ(copied, 20u);
	EXPECT_EQ(back, user);
	// A length that is not a whole element count moves whole elements only.
	ASSERT_EQ(__kfifo_from_user(&q.f, user.data(), 7, &copied), 0);
	EXPECT_EQ(copied, 4u);
}

TEST(Kfifo, RecordUserCopies)
{
	Fifo q;
	ASSERT_EQ(__kfifo_alloc(&q.f, 512, 1, GFP_KERNEL), 0);
	std::vector<unsigned char> user(300, 'u');
	unsigned int copied = 99;
	// 300 bytes with a 1-byte header store a 255-byte record.
	EXPECT_EQ(__kfifo_from_user_r(&q.f, user.data(), 300, &copied, 1), 0);
	EXPECT_EQ(copied, 255u);
	EXPECT_EQ(q.len(), 256u);
	EXPECT_EQ(__kfifo_len_r(&q.f, 1), 255u);
	EXPECT_EQ(__kfifo_from_user_r(&q.f, user.data(), 200, &copied, 1), 0);
	EXPECT_EQ(copied, 200u);
	// No room (55 bytes free): nothing stored and no error.
	EXPECT_EQ(__kfifo_from_user_r(&q.f, user.data(), 300, &copied, 1), 0);
	EXPECT_EQ(copied, 0u);
	EXPECT_EQ(__kfifo_from_user_r(&q.f, user.data(), 55, &copied, 1), 0);
	EXPECT_EQ(copied, 0u);
	EXPECT_EQ(q.len(), 457u);
	{
		// A faulting payload stores nothing.
		UserFaultWindow fault(user.data() + 10, 10);
		EXPECT_EQ(__kfifo_from_user_r(&q.f, user.data(), 50, &copied, 1), -EFAULT);
		EXPECT_EQ(copied, 0u);
		EXPECT_EQ(q.len(), 457u);
	}
	std::vector<unsigned char> out(300, 0);
	{
		// A faulting reader leaves the record in place.
		UserFaultWindow fault(out.data() + 100, 10);
		EXPECT_EQ(__kfifo_to_user_r(&q.f, out.data(), 300, &copied, 1), -EFAULT);
		EXPECT_EQ(copied, 0u);
		EXPECT_EQ(q.len(), 457u);
	}
	// A short reader consumes the whole record.
	EXPECT_EQ(__kfifo_to_user_r(&q.f, out.data(), 100, &copied, 1), 0);
	EXPECT_EQ(copied, 100u);
	EXPECT_EQ(q.len(), 201u);
	EXPECT_EQ(__kfifo_to_user_r(&q.f, out.data(), 300, &copied, 1), 0);
	EXPECT_EQ(copied, 200u);
	EXPECT_EQ(q.len(), 0u);
	EXPECT_EQ(__kfifo_to_user_r(&q.f, out.data(), 100, &copied, 1), 0);
	EXPECT_EQ(copied, 0u);
}

TEST(Kfifo, DmaEntries)
{
	struct page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
	ASSERT_NE(pg, nullptr);
	char *buf = (char *)page_address(pg);
	struct __kfifo f;
	ASSERT_EQ(__kfifo_init(&f, buf, 64, 2), 0); // 32 slots of 2 bytes
	f.in = f.out = 28;
	struct scatterlist sg[2];
	const dma_addr_t dma = 0x10000;

	// 10 free slots wanted from slot 28: 4 up to the end, 6 from the start.
	sg_init_table(sg, 2);
	EXPECT_EQ(__kfifo_dma_in_prepare(&f, sg, 2, 10, dma), 2u);
	EXPECT_EQ(sg_virt(&sg[0]), buf + 56);
	EXPECT_EQ(sg[0].length, 8u);
	EXPECT_EQ(sg_dma_address(&sg[0]), dma + 56);
	EXPECT_EQ(sg_dma_len(&sg[0]), 8u);
	EXPECT_EQ(sg_virt(&sg[1]), buf);
	EXPECT_EQ(sg[1].length, 12u);
	EXPECT_EQ(sg_dma_address(&sg[1]), dma);

	// With one entry only the first piece is described; with no mapping
	// the DMA fields stay as they were.
	sg_init_table(sg, 2);
	EXPECT_EQ(__kfifo_dma_in_prepare(&f, sg, 1, 10, ~(dma_addr_t)0), 1u);
	EXPECT_EQ(sg[0].length, 8u);
	EXPECT_EQ(sg_dma_address(&sg[0]), 0u);

	// The filled side: nothing filled, nothing described.
	EXPECT_EQ(__kfifo_dma_out_prepare(&f, sg, 2, 10, dma), 0u);
	f.in += 10;
	sg_init_table(sg, 2);
	EXPECT_EQ(__kfifo_dma_out_prepare(&f, sg, 2, 3, dma), 1u);
	EXPECT_EQ(sg[0].length, 6u);

	// Records: a byte FIFO with a 2-byte header; the payload starts after it.
	struct __kfifo r;
	ASSERT_EQ(__kfifo_init(&r, buf, 64, 1), 0);
	r.in = r.out = 60;
	sg_init_table(sg, 2);
	EXPECT_EQ(__kfifo_dma_in_prepare_r(&r, sg, 2, 10, 2, dma), 2u);
	EXPECT_EQ(sg_virt(&sg[0]), buf + 62);
	EXPECT_EQ(sg[0].length, 2u);
	EXPECT_EQ(sg[1].length, 8u);
	EXPECT_EQ(__kfifo_dma_in_prepare_r(&r, sg, 2, 63, 2, dma), 0u);
	EXPECT_EQ(__kfifo_dma_out_prepare_r(&r, sg, 2, 10, 2, dma), 0u);
	__kfifo_dma_in_finish_r(&r, 10, 2);
	EXPECT_EQ(r.in - r.out, 12u);
	EXPECT_EQ(__kfifo_len_r(&r, 2), 10u);
	sg_init_table(sg, 2);
	EXPECT_EQ(__kfifo_dma_out_prepare_r(&r, sg, 2, 10, 2, dma), 2u);
	EXPECT_EQ(__kfifo_dma_out_prepare_r(&r, sg, 2, 11, 2, dma), 0u);
	EXPECT_DEATH(__kfifo_dma_out_prepare_r(&r, sg, 0, 10, 2, dma), "kernel BUG");
	EXPECT_DEATH(__kfifo_dma_in_prepare_r(&r, sg, 0, 10, 2, dma), "kernel BUG");
	__free_pages(pg, 0);
}

} // namespace kfifo_test
