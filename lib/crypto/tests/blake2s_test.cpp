// The x86 vector forms of the BLAKE2s compression against the portable
// one, on random states and blocks (counter carries, unaligned blocks, no
// blocks at all), and the dispatcher: its 4 KiB vector-unit sections and
// its fallback where the unit may not be used. A form the host processor
// lacks is skipped.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <arch/fpu/api.h>
#include <crypto/blake2s.h>
#include <host/fpu.h>
#include <korvu/string.h>

namespace blake2s_test {

using compress_fn = void (*)(struct blake2s_state *, const u8 *, size_t, u32);

struct Form {
	const char *name;
	compress_fn fn;
	bool available;
};

std::vector<Form> forms()
{
	__builtin_cpu_init();
	return {
		{"ssse3", blake2s_compress_ssse3, (bool)__builtin_cpu_supports("ssse3")},
		{"avx512", blake2s_compress_avx512,
		 __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")},
	};
}

struct blake2s_state random_state(std::mt19937 &g)
{
	struct blake2s_state st;
	u8 *p = (u8 *)&st;
	for (size_t i = 0; i < sizeof(st); i++)
		p[i] = (u8)g();
	return st;
}

TEST(Blake2sVector, FormsMatchThePortableOne)
{
	std::mt19937 g(134);
	std::vector<u8> buf(100 * BLAKE2S_BLOCK_SIZE + 16);
	for (auto &b : buf)
		b = (u8)g();

	for (const Form &f : forms()) {
		if (!f.available) {
			printf("%s: not on this processor, skipped\n", f.name);
			continue;
		}
		struct {
			size_t nblocks;
			u32 inc;
			u32 t0; // 0: random
			size_t offset;
		} cases[] = {
			{0, 64, 0, 0},	 {1, 64, 0, 0},	       {2, 64, 0, 3},	{3, 13, 0, 1},
			{17, 64, 0, 15}, {100, 64, 0, 7},      {1, 0, 0, 0},	{4, 64, 0xffffff80u, 0},
			{2, 40, 0xffffffe0u, 9}, {5, 0xffffffffu, 0, 2},
		};
		for (auto &c : cases) {
			struct blake2s_state a = random_state(g);
			if (c.t0)
				a.t[0] = c.t0;
			struct blake2s_state b = a;
			const u8 *in = buf.data() + c.offset;
			blake2s_compress_generic(&a, in, c.nblocks, c.inc);
			kernel_fpu_begin_mask(KFPU_MXCSR);
			f.fn(&b, in, c.nblocks, c.inc);
			kernel_fpu_end();
			EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0)
				<< f.name << ": " << c.nblocks << " blocks, inc " << c.inc << ", offset " << c.offset;
		}
	}
}

// With the switches on, 100 blocks take two sections (64 and 36 blocks,
// each loading the default MXCSR once); inside a vector-unit section of
// its caller the dispatcher takes the portable form. Results never differ.
TEST(Blake2sVector, DispatcherSectionsAndFallback)
{
	std::vector<Form> fs = forms();
	if (!fs[0].available)
		GTEST_SKIP() << "no SSSE3 on this processor";
	std::mt19937 g(43);
	std::vector<u8> buf(100 * BLAKE2S_BLOCK_SIZE);
	for (auto &b : buf)
		b = (u8)g();

	static_branch_enable(&blake2s_use_ssse3);
	for (bool avx512 : {false, true}) {
		if (avx512 && !fs[1].available)
			continue;
		if (avx512)
			static_branch_enable(&blake2s_use_avx512);

		struct blake2s_state a = random_state(g), b = a, c = a;
		blake2s_compress_generic(&a, buf.data(), 100, 64);
		unsigned int before = host_fpu_counts.ldmxcsr;
		blake2s_compress(&b, buf.data(), 100, 64);
		EXPECT_EQ(host_fpu_counts.ldmxcsr - before, 2u) << avx512;
		EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0) << avx512;

		kernel_fpu_begin();
		ASSERT_FALSE(irq_fpu_usable());
		before = host_fpu_counts.ldmxcsr;
		blake2s_compress(&c, buf.data(), 100, 64);
		EXPECT_EQ(host_fpu_counts.ldmxcsr - before, 0u) << avx512;
		kernel_fpu_end();
		EXPECT_EQ(memcmp(&a, &c, sizeof(a)), 0) << avx512;

		EXPECT_TRUE(blake2s_selftest()) << avx512;
	}
	static_branch_disable(&blake2s_use_avx512);
	static_branch_disable(&blake2s_use_ssse3);
}

// A state whose key block is compressed ahead, copied and fed a message,
// gives the one-shot keyed digest: messages around the block size (one
// byte, a block less one, a block, a block and one, several), keys short
// and full, digests short and full, several messages from one state.
TEST(Blake2sKeyed, PrecompressedKeyBlockGivesTheOneShotDigest)
{
	std::mt19937 g(7);
	std::vector<u8> msg(200), key(BLAKE2S_KEY_SIZE);
	for (auto &b : msg)
		b = (u8)g();
	for (auto &b : key)
		b = (u8)g();

	for (size_t keylen : {1, 16, 32}) {
		for (size_t outlen : {1, 16, 32}) {
			struct blake2s_state keyed;
			blake2s_init_key_compressed(&keyed, outlen, key.data(), keylen);
			for (size_t len : {1, 40, 63, 64, 65, 128, 129, 200}) {
				u8 want[BLAKE2S_HASH_SIZE] = {}, got[BLAKE2S_HASH_SIZE] = {};
				struct blake2s_state st = keyed;

				blake2s(want, msg.data(), key.data(), outlen, len, keylen);
				blake2s_update(&st, msg.data(), len);
				blake2s_final(&st, got);
				EXPECT_EQ(memcmp(want, got, sizeof(want)), 0)
					<< "key " << keylen << ", digest " << outlen << ", message " << len;
			}
		}
	}
}

} // namespace blake2s_test
