// Dynamic pointers called as programs call them: the window check over a
// table of reads and writes, the constructor's refusals leaving a null
// pointer, adjustment and cloning keeping kind and permission, and a
// packet pointer whose bytes are reached through the packet (no direct
// data, slices in place only in the linear part, store flags passed to
// the packet's store).
#include <gtest/gtest.h>

#include <korvu/bpf.h>
#include <korvu/bpf_dynptr.h>
#include <korvu/errno.h>
#include <korvu/filter.h>
#include <korvu/mm.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>

namespace bpf_dynptr_test {

namespace {

u64 p(const void *v) { return (u64)(uintptr_t)v; }

struct bpf_dynptr from_mem(void *mem, u64 size, u64 flags = 0, s64 *ret = nullptr)
{
	struct bpf_dynptr d;

	memset(&d, 0xa5, sizeof(d));
	s64 r = (s64)bpf_dynptr_from_mem(p(mem), size, flags, p(&d), 0);
	if (ret)
		*ret = r;
	return d;
}

const struct bpf_dynptr_kern *k(const struct bpf_dynptr *d) { return (const struct bpf_dynptr_kern *)d; }

TEST(BpfDynptr, TheConstructorRefusesAndLeavesANullPointer)
{
	u8 mem[16];
	s64 ret = 0;
	struct bpf_dynptr d = from_mem(mem, DYNPTR_MAX_SIZE + 1, 0, &ret);

	EXPECT_EQ(ret, -E2BIG);
	EXPECT_TRUE(bpf_dynptr_is_null(&d));
	EXPECT_EQ(bpf_dynptr_size(&d), (u32)-EINVAL);
	EXPECT_FALSE(bpf_dynptr_is_rdonly(&d));
	/* Every later call on it fails cleanly. */
	EXPECT_EQ((s64)bpf_dynptr_read(p(mem), 0, p(&d), 0, 0), -EINVAL);
	EXPECT_EQ((s64)bpf_dynptr_write(p(&d), 0, p(mem), 0, 0), -EINVAL);
	EXPECT_EQ(bpf_dynptr_data(p(&d), 0, 0, 0, 0), 0u);
	EXPECT_EQ(bpf_dynptr_slice(&d, 0, nullptr, 0), nullptr);
	EXPECT_EQ(bpf_dynptr_adjust(&d, 0, 0), -EINVAL);

	d = from_mem(mem, sizeof(mem), 1, &ret);
	EXPECT_EQ(ret, -EINVAL);
	EXPECT_TRUE(bpf_dynptr_is_null(&d));

	/* The largest window is allowed; its kind sits above its size. */
	d = from_mem(mem, DYNPTR_MAX_SIZE, 0, &ret);
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(bpf_dynptr_size(&d), DYNPTR_MAX_SIZE);
	EXPECT_EQ(k(&d)->size >> DYNPTR_TYPE_SHIFT, (u32)BPF_DYNPTR_TYPE_LOCAL);
	EXPECT_EQ(k(&d)->offset, 0u);
}

struct WindowCase {
	const char *name;
	u32 start, end; /* the window after adjustment */
	u32 offset, len;
	s64 ret;
};

/* Over a 16-byte buffer, adjusted to [start, end). */
const WindowCase window_cases[] = {
	{"whole", 0, 16, 0, 16, 0},
	{"offset at the size, nothing read", 0, 16, 16, 0, 0},
	{"offset past the size, nothing read", 0, 16, 17, 0, -E2BIG},
	{"one byte too many", 0, 16, 1, 16, -E2BIG},
	{"longer than the window", 0, 16, 0, 17, -E2BIG},
	{"offset wrapping with the length", 0, 16, 0xffffffffu, 2, -E2BIG},
	{"inside an adjusted window", 4, 12, 2, 6, 0},
	{"past an adjusted window", 4, 12, 2, 7, -E2BIG},
	{"empty window", 4, 4, 0, 0, 0},
	{"empty window, one byte", 4, 4, 0, 1, -E2BIG},
};

TEST(BpfDynptr, ReadsAndWritesStayInsideTheWindow)
{
	for (const WindowCase &c : window_cases) {
		SCOPED_TRACE(c.name);
		u8 mem[16], out[32], in[32];

		for (int i = 0; i < 16; i++)
			mem[i] = (u8)i;
		for (int i = 0; i < 32; i++)
			in[i] = (u8)(0x80 + i);
		memset(out, 0xee, sizeof(out));
		struct bpf_dynptr d = from_mem(mem, sizeof(mem));
		ASSERT_EQ(bpf_dynptr_adjust(&d, c.start, c.end), 0);
		EXPECT_FALSE(bpf_dynptr_is_null(&d));
		EXPECT_EQ(bpf_dynptr_size(&d), c.end - c.start);

		EXPECT_EQ((s64)bpf_dynptr_read(p(out), c.len, p(&d), c.offset, 0), c.ret);
		u64 data = bpf_dynptr_data(p(&d), c.offset, c.len, 0, 0);
		void *slice = bpf_dynptr_slice(&d, c.offset, nullptr, c.len);
		if (c.ret == 0) {
			for (u32 i = 0; i < c.len; i++)
				EXPECT_EQ(out[i], (u8)(c.start + c.offset + i)) << i;
			EXPECT_EQ(data, p(mem + c.start + c.offset));
			EXPECT_EQ(slice, mem + c.start + c.offset);
		} else {
			EXPECT_EQ(data, 0u);
			EXPECT_EQ(slice, nullptr);
		}
		EXPECT_EQ(out[c.ret ? 0 : c.len], 0xee) << "wrote past what it read";

		EXPECT_EQ((s64)bpf_dynptr_write(p(&d), c.offset, p(in), c.len, 0), c.ret);
		for (u32 i = 0; i < 16; i++) {
			bool written = c.ret == 0 && i >= c.start + c.offset && i < c.start + c.offset + c.len;
			EXPECT_EQ(mem[i], written ? in[i - c.start - c.offset] : (u8)i) << i;
		}
	}
}

TEST(BpfDynptr, AdjustmentAndClonesKeepKindAndPermission)
{
	u8 mem[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
	struct bpf_dynptr d = from_mem(mem, sizeof(mem)), c;

	bpf_dynptr_set_rdonly((struct bpf_dynptr_kern *)&d);
	EXPECT_EQ(bpf_dynptr_adjust(&d, 5, 4), -EINVAL);
	EXPECT_EQ(bpf_dynptr_adjust(&d, 0, 17), -ERANGE);
	ASSERT_EQ(bpf_dynptr_adjust(&d, 2, 10), 0);
	EXPECT_TRUE(bpf_dynptr_is_rdonly(&d));
	EXPECT_EQ((k(&d)->size & ~DYNPTR_RDONLY_BIT) >> DYNPTR_TYPE_SHIFT, (u32)BPF_DYNPTR_TYPE_LOCAL);
	EXPECT_EQ(bpf_dynptr_size(&d), 8u);
	/* Adjusting again counts from the window, not the object. */
	ASSERT_EQ(bpf_dynptr_adjust(&d, 1, 3), 0);
	u8 b[2];
	EXPECT_EQ((s64)bpf_dynptr_read(p(b), 2, p(&d), 0, 0), 0);
	EXPECT_EQ(b[0], 3);
	EXPECT_EQ(b[1], 4);

	/* Read-only: no writes, no direct data, no writable slice; the
	 * read-only slice still answers. */
	EXPECT_EQ((s64)bpf_dynptr_write(p(&d), 0, p(b), 1, 0), -EINVAL);
	EXPECT_EQ(bpf_dynptr_data(p(&d), 0, 1, 0, 0), 0u);
	EXPECT_EQ(bpf_dynptr_slice_rdwr(&d, 0, nullptr, 1), nullptr);
	EXPECT_EQ(bpf_dynptr_slice(&d, 0, nullptr, 1), mem + 3);
	EXPECT_EQ(__bpf_dynptr_data_rw(k(&d), 1), nullptr);
	EXPECT_EQ(__bpf_dynptr_data(k(&d), 2), mem + 3);
	EXPECT_EQ(__bpf_dynptr_data(k(&d), 3), nullptr);

	ASSERT_EQ(bpf_dynptr_clone(&d, &c), 0);
	EXPECT_EQ(memcmp(&c, &d, sizeof(c)), 0);
	/* A clone is adjusted on its own. */
	ASSERT_EQ(bpf_dynptr_adjust(&c, 1, 2), 0);
	EXPECT_EQ(bpf_dynptr_size(&d), 2u);
	EXPECT_EQ(bpf_dynptr_size(&c), 1u);

	struct bpf_dynptr null_src = from_mem(mem, 0, 1), clone;
	memset(&clone, 0x5a, sizeof(clone));
	EXPECT_EQ(bpf_dynptr_clone(&null_src, &clone), -EINVAL);
	EXPECT_TRUE(bpf_dynptr_is_null(&clone));
}

TEST(BpfDynptr, OverlappingWindowsOfOneValueMoveSafely)
{
	u8 mem[16];
	for (int i = 0; i < 16; i++)
		mem[i] = (u8)i;
	struct bpf_dynptr d = from_mem(mem, sizeof(mem));

	/* The source is the pointer's own bytes, two places on. */
	EXPECT_EQ((s64)bpf_dynptr_write(p(&d), 0, p(mem + 2), 8, 0), 0);
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(mem[i], (u8)(i + 2)) << i;
	EXPECT_EQ((s64)bpf_dynptr_read(p(mem + 4), 8, p(&d), 0, 0), 0);
	EXPECT_EQ(mem[4], 2);
	EXPECT_EQ(mem[11], 9);
}

/* A packet of 16 linear bytes and 16 in a page fragment. */
struct sk_buff *two_part_skb()
{
	static bool init;
	if (!init) {
		skb_init();
		init = true;
	}
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	EXPECT_NE(skb, nullptr);
	u8 *at = (u8 *)skb_put(skb, 16);
	for (int i = 0; i < 16; i++)
		at[i] = (u8)i;
	struct page *page = alloc_page(GFP_KERNEL);
	EXPECT_NE(page, nullptr);
	for (int i = 0; i < 16; i++)
		((u8 *)page_address(page))[i] = (u8)(16 + i);
	skb_add_rx_frag_netmem(skb, 0, page_to_netmem(page), 0, 16, PAGE_SIZE);
	return skb;
}

TEST(BpfDynptr, APacketPointerGoesThroughThePacket)
{
	struct sk_buff *skb = two_part_skb();
	struct bpf_dynptr d;
	struct bpf_dynptr_kern *dk = (struct bpf_dynptr_kern *)&d;
	u8 buf[8], out[8];

	ASSERT_NE(skb, nullptr);
	bpf_dynptr_init(dk, skb, BPF_DYNPTR_TYPE_SKB, 0, skb->len);
	EXPECT_EQ(bpf_dynptr_size(&d), 32u);

	/* No direct data, even in the linear part and in bounds. */
	EXPECT_EQ(bpf_dynptr_data(p(&d), 0, 8, 0, 0), 0u);
	/* A slice is in place in the linear part, copied into the buffer
	 * across it, and null across it without a buffer. */
	EXPECT_EQ(bpf_dynptr_slice(&d, 4, buf, 8), skb->data + 4);
	EXPECT_EQ(bpf_dynptr_slice(&d, 12, nullptr, 8), nullptr);
	u8 *s = (u8 *)bpf_dynptr_slice(&d, 12, buf, 8);
	ASSERT_EQ(s, buf);
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(buf[i], (u8)(12 + i)) << i;
	EXPECT_EQ(bpf_dynptr_slice(&d, 28, buf, 8), nullptr);

	EXPECT_EQ((s64)bpf_dynptr_read(p(out), 8, p(&d), 20, 0), 0);
	EXPECT_EQ(out[0], 20);
	EXPECT_EQ(out[7], 27);

	/* Store flags are the packet's: hash invalidation clears the hash,
	 * an unknown flag is the packet store's refusal. */
	const u8 v[2] = {0xaa, 0xbb};
	skb->hash = 0x1234;
	skb->sw_hash = 1;
	EXPECT_EQ((s64)bpf_dynptr_write(p(&d), 2, p(v), 2, BPF_F_INVALIDATE_HASH), 0);
	EXPECT_EQ(skb->data[2], 0xaa);
	EXPECT_EQ(skb->data[3], 0xbb);
	EXPECT_EQ(skb->hash, 0u);
	EXPECT_EQ(skb->sw_hash, 0);
	EXPECT_EQ((s64)bpf_dynptr_write(p(&d), 2, p(v), 2, 4), -EINVAL);
	/* A write into the fragment makes the bytes linear first. */
	EXPECT_EQ((s64)bpf_dynptr_write(p(&d), 30, p(v), 2, 0), 0);
	EXPECT_EQ((s64)bpf_dynptr_read(p(out), 2, p(&d), 30, 0), 0);
	EXPECT_EQ(out[0], 0xaa);
	EXPECT_EQ(out[1], 0xbb);

	/* Lengths that would wrap the packet offset are refused, not cut. */
	EXPECT_EQ(__bpf_skb_store_bytes(skb, 16, v, 0xfffffff8u, 0), -EFAULT);
	EXPECT_EQ(__bpf_skb_store_bytes(skb, 0x80000000u, v, 1, 0), -EFAULT);
	out[0] = 0x77;
	EXPECT_EQ(__bpf_skb_load_bytes(skb, 0x7fffffffu, out, 2), -EFAULT);
	EXPECT_EQ(out[0], 0);
	EXPECT_EQ(skb->len, 32u);

	/* A local pointer takes no store flags. */
	u8 mem[4] = {};
	struct bpf_dynptr l = from_mem(mem, sizeof(mem));
	EXPECT_EQ((s64)bpf_dynptr_write(p(&l), 0, p(v), 1, 1), -EINVAL);
	EXPECT_EQ(mem[0], 0);
	kfree_skb(skb);
}

TEST(BpfDynptr, AStoreWithChecksumRecomputationKeepsTheCompleteSum)
{
	struct sk_buff *skb = two_part_skb();
	struct bpf_dynptr d;
	const u8 v[3] = {0x12, 0x34, 0x56};

	ASSERT_NE(skb, nullptr);
	ASSERT_EQ(skb_linearize(skb), 0);
	skb->ip_summed = CHECKSUM_COMPLETE;
	skb->csum = csum_partial(skb->data, (int)skb->len, 0);
	bpf_dynptr_init((struct bpf_dynptr_kern *)&d, skb, BPF_DYNPTR_TYPE_SKB, 0, skb->len);
	/* An odd offset: the sums are shifted by their place. */
	ASSERT_EQ((s64)bpf_dynptr_write(p(&d), 5, p(v), 3, BPF_F_RECOMPUTE_CSUM), 0);
	EXPECT_EQ(csum_fold(skb->csum), csum_fold(csum_partial(skb->data, (int)skb->len, 0)));
	kfree_skb(skb);
}

} // namespace

} // namespace bpf_dynptr_test
