// Host tests of the compression front ends and "lzo": round trips through
// the legacy one-shot type and through acomp over the scomp adapter (in
// place and through the scratch areas, with an allocated destination),
// the empty stream, the request limits, too little output room, corrupt
// input, and the self-tests of both forms. Then the seeded-generator
// self-test over a small generator of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <crypto/acompress.h>
#include <crypto/internal/cipher.h>
#include <crypto/internal/scompress.h>
#include <crypto/rng.h>
#include <korvu/err.h>
#include <korvu/scatterlist.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "../internal.h"
#include "../testmgr.h"
#include "test_manager.h"

namespace comp_test {

using namespace crypto_test_manager;
using Bytes = std::vector<u8>;

Bytes sample(size_t n)
{
	Bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = (u8)((i % 97) < 50 ? 'a' + (i % 7) : (i * 31) >> 3);
	return b;
}

class Comp : public ::testing::Test {
protected:
	static inline TestManager m;

	static void SetUpTestSuite()
	{
		start_manager(&m);
		ASSERT_EQ(lzo_mod_init(), 0);
		report_pending(&m);
	}

	struct crypto_comp *legacy()
	{
		struct crypto_tfm *tfm = crypto_alloc_base("lzo-generic", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
		report_pending(&m);
		EXPECT_FALSE(IS_ERR(tfm));
		return container_of(tfm, struct crypto_comp, base);
	}

	struct crypto_acomp *acomp()
	{
		struct crypto_acomp *tfm = crypto_alloc_acomp("lzo", 0, 0);
		report_pending(&m);
		EXPECT_FALSE(IS_ERR(tfm));
		return tfm;
	}

	// One request; src and dst are split into pieces of `split` bytes
	// (0: one entry each) so that the adapter uses its scratch areas.
	int run(struct crypto_acomp *tfm, bool compress, const Bytes &in, Bytes *out, size_t room, size_t split,
		struct acomp_req **keep = nullptr)
	{
		std::vector<struct scatterlist> sgs, sgd;
		auto build = [&](std::vector<struct scatterlist> &sg, u8 *p, size_t n) {
			size_t piece = split ? split : n;
			size_t cnt = n ? (n + piece - 1) / piece : 1;
			sg.resize(cnt);
			sg_init_table(sg.data(), (unsigned int)cnt);
			for (size_t i = 0; i < cnt; i++)
				sg_set_buf(&sg[i], p + i * piece, (unsigned int)(piece < n - i * piece ? piece : n - i * piece));
		};
		u8 *ibuf = (u8 *)kmalloc(in.size() + 1, GFP_KERNEL);
		u8 *obuf = out ? (u8 *)kmalloc(room + 16, GFP_KERNEL) : nullptr;
		if (!in.empty())
			memcpy(ibuf, in.data(), in.size());
		build(sgs, ibuf, in.size());
		if (out) {
			memset(obuf, 0xee, room + 16);
			build(sgd, obuf, room);
		}
		struct acomp_req *req = acomp_request_alloc(tfm);
		EXPECT_NE(req, nullptr);
		DECLARE_CRYPTO_WAIT(wait);
		acomp_request_set_params(req, sgs.data(), out ? sgd.data() : nullptr, (unsigned int)in.size(),
					 (unsigned int)room);
		acomp_request_set_callback(req, 0, crypto_req_done, &wait);
		int err = crypto_wait_req(compress ? crypto_acomp_compress(req) : crypto_acomp_decompress(req), &wait);
		if (out) {
			for (size_t i = room; i < room + 16; i++)
				EXPECT_EQ(obuf[i], 0xee) << "written past the room at " << i;
			out->assign(obuf, obuf + (err ? 0 : req->dlen));
		}
		kfree(ibuf);
		kfree(obuf);
		if (keep)
			*keep = req;
		else
			acomp_request_free(req);
		return err;
	}
};

TEST_F(Comp, LegacyRoundTripEmptyStreamAndLimits)
{
	struct crypto_comp *tfm = legacy();
	ASSERT_FALSE(IS_ERR(&tfm->base));
	EXPECT_STREQ(crypto_tfm_alg_driver_name(&tfm->base), "lzo-generic");

	for (size_t n : {1, 15, 300, 4096, 70000}) {
		Bytes in = sample(n), z(n + n / 16 + 67), back(n);
		unsigned int zlen = (unsigned int)z.size(), blen = (unsigned int)back.size();
		ASSERT_EQ(crypto_comp_compress(tfm, in.data(), (unsigned int)n, z.data(), &zlen), 0) << n;
		ASSERT_EQ(crypto_comp_decompress(tfm, z.data(), zlen, back.data(), &blen), 0) << n;
		EXPECT_EQ(blen, n);
		EXPECT_EQ(back, in) << n;
		// Exactly the stream's room still fits; one byte less does not,
		// and nothing is written past the room.
		Bytes tight(zlen + 8, 0x5a);
		unsigned int room = zlen;
		EXPECT_EQ(crypto_comp_compress(tfm, in.data(), (unsigned int)n, tight.data(), &room), 0);
		EXPECT_EQ(room, zlen);
		std::fill(tight.begin(), tight.end(), 0x5a);
		room = zlen - 1;
		EXPECT_EQ(crypto_comp_compress(tfm, in.data(), (unsigned int)n, tight.data(), &room), -EINVAL);
		for (size_t i = zlen - 1; i < tight.size(); i++)
			EXPECT_EQ(tight[i], 0x5a) << n;
		// Decompressing into too little room, and a corrupt stream.
		blen = (unsigned int)n - 1;
		EXPECT_EQ(crypto_comp_decompress(tfm, z.data(), zlen, back.data(), &blen), -EINVAL);
		blen = (unsigned int)back.size();
		EXPECT_EQ(crypto_comp_decompress(tfm, z.data(), zlen - 1, back.data(), &blen), -EINVAL);
	}

	u8 out[16];
	unsigned int olen = sizeof(out);
	ASSERT_EQ(crypto_comp_compress(tfm, (const u8 *)"", 0, out, &olen), 0);
	EXPECT_EQ(Bytes(out, out + olen), (Bytes{0x11, 0x00, 0x00}));
	u8 one[1];
	olen = 1;
	EXPECT_EQ(crypto_comp_compress(tfm, (const u8 *)"abcdefgh", 8, one, &olen), -EINVAL);
	crypto_free_tfm(&tfm->base);
}

TEST_F(Comp, AcompOverScompInPlaceAndScratch)
{
	struct crypto_acomp *tfm = acomp();
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_acomp_tfm(tfm)), "lzo-scomp");

	struct {
		size_t n, split;
	} cases[] = {{100, 0}, {100, 7}, {5000, 0}, {5000, 1000}, {131072, 0}, {131072, 4096}};
	for (auto &c : cases) {
		Bytes in = sample(c.n), z, back;
		ASSERT_EQ(run(tfm, true, in, &z, SCOMP_SCRATCH_SIZE, c.split), 0) << c.n << "/" << c.split;
		ASSERT_EQ(run(tfm, false, z, &back, c.n, c.split), 0) << c.n << "/" << c.split;
		EXPECT_EQ(back, in) << c.n << "/" << c.split;
		// Room for one byte less than the output: the compressor refuses.
		Bytes none;
		EXPECT_EQ(run(tfm, false, z, &none, c.n - 1, c.split), -EINVAL);
	}
	crypto_free_acomp(tfm);
}

TEST_F(Comp, AcompAllocatedDestinationAndRequestChecks)
{
	struct crypto_acomp *tfm = acomp();
	ASSERT_FALSE(IS_ERR(tfm));
	Bytes in = sample(3000), z;
	ASSERT_EQ(run(tfm, true, in, &z, 4096, 0), 0);

	// No destination: one is allocated holding exactly dlen bytes, and
	// freed with the request (the sanitiser would see a leak).
	struct acomp_req *req;
	ASSERT_EQ(run(tfm, false, z, nullptr, 0, 0, &req), 0);
	EXPECT_TRUE(req->flags & CRYPTO_ACOMP_ALLOC_OUTPUT);
	ASSERT_NE(req->dst, nullptr);
	EXPECT_EQ(req->dlen, 3000u);
	size_t total = 0;
	for (struct scatterlist *sg = req->dst; sg; sg = sg_next(sg))
		total += sg->length;
	EXPECT_EQ(total, 3000u);
	Bytes back(3000);
	EXPECT_EQ(sg_copy_to_buffer(req->dst, (unsigned int)sg_nents(req->dst), back.data(), back.size()), 3000u);
	EXPECT_EQ(back, in);
	acomp_request_free(req);

	Bytes none;
	EXPECT_EQ(run(tfm, true, Bytes(), &none, 100, 0), -EINVAL);			 // empty source
	EXPECT_EQ(run(tfm, true, sample(SCOMP_SCRATCH_SIZE + 1), &none, 100, 0), -EINVAL); // too long
	EXPECT_EQ(run(tfm, true, in, &none, 0, 0), -EINVAL);				 // no room
	Bytes junk(64, 0x77);
	EXPECT_EQ(run(tfm, false, junk, &none, 4096, 0), -EINVAL);
	crypto_free_acomp(tfm);
}

// The start-up self-tests of both forms pass; a wrong expected output
// fails them.
TEST_F(Comp, SelfTests)
{
	EXPECT_EQ(alg_test("lzo-generic", "lzo", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK), 0);
	EXPECT_EQ(alg_test("lzo-scomp", "lzo", CRYPTO_ALG_TYPE_SCOMPRESS, CRYPTO_ALG_TYPE_MASK), 0);

	struct crypto_acomp *tfm = acomp();
	ASSERT_FALSE(IS_ERR(tfm));
	static struct comp_testvec c = {.inlen = 20, .outlen = 0, .input = "abcabcabcabcabcabcab", .output = ""};
	static struct comp_testvec bad = {.inlen = 0, .outlen = 5, .input = "", .output = "hello"};
	EXPECT_EQ(test_acomp(tfm, &c, nullptr, 1, 0), 0);
	// A stream of "hellp" decompresses to the wrong bytes.
	unsigned int zlen = 512;
	struct crypto_comp *lt = legacy();
	ASSERT_EQ(crypto_comp_compress(lt, (const u8 *)"hellp", 5, (u8 *)bad.input, &zlen), 0);
	bad.inlen = (int)zlen;
	EXPECT_EQ(test_acomp(tfm, nullptr, &bad, 0, 1), -EINVAL);
	bad.output[4] = 'p';
	EXPECT_EQ(test_acomp(tfm, nullptr, &bad, 0, 1), 0);
	crypto_free_tfm(&lt->base);
	crypto_free_acomp(tfm);
}

// ---- the seeded-generator self-test ----

// A generator whose output is its 16-byte seed plus the number of
// requests made since the seed, so that a vector shows the seed's order
// (v, key, dt) and the count of requests.
namespace toy {
struct ctx {
	u8 seed[16];
	u8 calls;
};
int fail_generate;

int generate(struct crypto_rng *tfm, const u8 *, unsigned int, u8 *dst, unsigned int dlen)
{
	struct ctx *c = (struct ctx *)crypto_rng_ctx(tfm);

	if (fail_generate)
		return fail_generate;
	c->calls++;
	for (unsigned int i = 0; i < dlen; i++)
		dst[i] = (u8)(c->seed[i % 16] + c->calls);
	return 0;
}

int seed(struct crypto_rng *tfm, const u8 *s, unsigned int slen)
{
	struct ctx *c = (struct ctx *)crypto_rng_ctx(tfm);

	if (slen != 16)
		return -EINVAL;
	memcpy(c->seed, s, 16);
	c->calls = 0;
	return 0;
}
} // namespace toy

TEST_F(Comp, CprngKnownAnswers)
{
	static struct rng_alg alg = {};
	alg.generate = toy::generate;
	alg.seed = toy::seed;
	alg.seedsize = 16;
	alg.base.cra_ctxsize = sizeof(struct toy::ctx);
	alg.base.cra_priority = 100;
	strscpy(alg.base.cra_name, "toy_cprng", CRYPTO_MAX_ALG_NAME);
	strscpy(alg.base.cra_driver_name, "toy_cprng-host", CRYPTO_MAX_ALG_NAME);
	ASSERT_EQ(crypto_register_rng(&alg), 0);
	report_pending(&m);

	static const u8 v[8] = {1, 2, 3, 4, 5, 6, 7, 8}, key[4] = {20, 21, 22, 23}, dt[4] = {40, 41, 42, 43};
	// Seed v | key | dt, three requests: each byte is its seed byte + 3.
	static const u8 right[16] = {4, 5, 6, 7, 8, 9, 10, 11, 23, 24, 25, 26, 43, 44, 45, 46};
	// The same with the seed taken as key | v | dt.
	static const u8 reordered[16] = {23, 24, 25, 26, 4, 5, 6, 7, 8, 9, 10, 11, 43, 44, 45, 46};
	// After two requests instead of three.
	static const u8 two[16] = {3, 4, 5, 6, 7, 8, 9, 10, 22, 23, 24, 25, 42, 43, 44, 45};
	auto vec = [](const u8 *result, unsigned short rlen, unsigned short loops, unsigned char klen = 4) {
		return cprng_testvec{.key = key, .dt = dt, .v = v, .result = result, .klen = klen, .dtlen = 4,
				     .vlen = 8, .rlen = rlen, .loops = loops};
	};
	struct {
		const char *what;
		struct cprng_testvec vecs[2];
		unsigned int count;
		int fail_generate;
		int want;
	} cases[] = {
		{"right", {vec(right, 16, 3), vec(two, 12, 2)}, 2, 0, 0},
		{"seed order", {vec(reordered, 16, 3)}, 1, 0, -EINVAL},
		{"loops", {vec(two, 16, 3)}, 1, 0, -EINVAL},
		{"second vector wrong", {vec(right, 16, 3), vec(right, 16, 2)}, 2, 0, -EINVAL},
		{"only rlen compared", {vec(right, 4, 3)}, 1, 0, 0},
		{"generator fails", {vec(right, 16, 3)}, 1, -EFAULT, -EFAULT},
	};
	for (auto &c : cases) {
		struct alg_test_desc desc = {.alg = "toy_cprng", .test = alg_test_cprng};
		desc.suite.cprng = {c.vecs, c.count};
		toy::fail_generate = c.fail_generate;
		EXPECT_EQ(alg_test_cprng(&desc, "toy_cprng-host", 0, 0), c.want) << c.what;
	}
	toy::fail_generate = 0;

	// A seed of the wrong size fails the reset with its error; an unknown
	// driver passes (nothing to test).
	alg.seedsize = 15;
	struct alg_test_desc desc = {.alg = "toy_cprng", .test = alg_test_cprng};
	struct cprng_testvec short_seed = vec(right, 16, 3, 3);
	desc.suite.cprng = {&short_seed, 1};
	EXPECT_EQ(alg_test_cprng(&desc, "toy_cprng-host", 0, 0), -EINVAL);
	alg.seedsize = 16;
	EXPECT_EQ(alg_test_cprng(&desc, "no_such_cprng", 0, 0), 0);
	crypto_unregister_rng(&alg);
}

} // namespace comp_test
