// Host tests of the cipher side: AES in both forms against the FIPS-197
// examples, the byte helpers, the request queue, the scatterlist helpers,
// and the modes built by the real templates over "aes" against the
// SP 800-38A and the published rfc3686 vectors, through every walk path
// (in place and not, blocks split across entries, data and IVs off the
// alignment), and the AEAD front end's checks over a small fake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <crypto/aead.h>
#include <crypto/aes.h>
#include <crypto/internal/aead.h>
#include <crypto/internal/cipher.h>
#include <crypto/internal/skcipher.h>
#include <crypto/scatterwalk.h>
#include <crypto/utils.h>
#include <korvu/bpf_crypto.h>
#include <korvu/scatterlist.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "../../lib/crypto/tests/hex.h"
#include "test_manager.h"

namespace cipher_test {

using namespace crypto_test_manager;

std::vector<u8> H(const char *s) { return unhex(s); }
std::string X(const std::vector<u8> &v) { return hex(v.data(), v.size()); }

// ---- AES ----

struct AesCase {
	const char *key, *ct;
};

const char *const fips_pt = "00112233445566778899aabbccddeeff";
const AesCase fips_cases[] = {
	{"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
	{"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
	{"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(Aes, Fips197ExamplesInBothFormsAndInPlace)
{
	for (auto &c : fips_cases) {
		struct crypto_aes_ctx ctx;
		auto key = H(c.key), pt = H(fips_pt);
		u8 out[16], back[16];

		ASSERT_EQ(aes_expandkey(&ctx, key.data(), (unsigned)key.size()), 0);
		EXPECT_EQ(ctx.key_length, key.size());
		aes_encrypt(&ctx, out, pt.data());
		EXPECT_EQ(hex(out, 16), c.ct) << c.key;
		aes_decrypt(&ctx, back, out);
		EXPECT_EQ(hex(back, 16), fips_pt);

		// In place, through the table form that shares the context.
		std::vector<u8> mem(sizeof(struct crypto_tfm) + sizeof(struct crypto_aes_ctx));
		struct crypto_tfm *tfm = (struct crypto_tfm *)mem.data();
		struct crypto_alg alg = {};
		tfm->__crt_alg = &alg;
		ASSERT_EQ(crypto_aes_set_key(tfm, key.data(), (unsigned)key.size()), 0);
		memcpy(out, pt.data(), 16);
		crypto_aes_encrypt(tfm, out, out);
		EXPECT_EQ(hex(out, 16), c.ct);
		crypto_aes_decrypt(tfm, out, out);
		EXPECT_EQ(hex(out, 16), fips_pt);
		// The library decrypts what the tables encrypted.
		crypto_aes_encrypt(tfm, out, pt.data());
		aes_decrypt((struct crypto_aes_ctx *)crypto_tfm_ctx(tfm), out, out);
		EXPECT_EQ(hex(out, 16), fips_pt);
	}
}

TEST(Aes, BadKeyLengthsLeaveTheContextAlone)
{
	u8 key[40] = {};

	for (unsigned len : {0u, 15u, 17u, 20u, 28u, 33u}) {
		struct crypto_aes_ctx ctx;

		memset(&ctx, 0x5a, sizeof(ctx));
		EXPECT_EQ(aes_expandkey(&ctx, key, len), -EINVAL) << len;
		for (size_t i = 0; i < sizeof(ctx); i++)
			ASSERT_EQ(((u8 *)&ctx)[i], 0x5a) << len;
	}
}

// ---- byte helpers ----

TEST(CryptoUtils, IncrementIsBigEndianAndWraps)
{
	struct {
		const char *in, *out;
	} cases[] = {
		{"000000ff", "00000100"}, {"ffffffffff", "0000000000"}, {"00ffffffff", "0100000000"},
		{"0001", "0002"},	  {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
		{"12ffffffffffffff", "1300000000000000"},
	};

	for (auto &c : cases) {
		auto v = H(c.in);
		crypto_inc(v.data(), (unsigned)v.size());
		EXPECT_EQ(X(v), c.out) << c.in;
	}
	u8 guard = 0x77;
	crypto_inc(&guard, 0);
	EXPECT_EQ(guard, 0x77);
}

TEST(CryptoUtils, MemneqAndXor)
{
	for (size_t len : {0u, 1u, 7u, 8u, 16u, 33u}) {
		std::vector<u8> a(len + 1, 0xa5), b(len + 1, 0xa5);

		EXPECT_EQ(__crypto_memneq(a.data(), b.data(), len), 0UL) << len;
		if (!len)
			continue;
		b[len - 1] ^= 0x01;
		EXPECT_NE(__crypto_memneq(a.data(), b.data(), len), 0UL) << len;
		b[len - 1] ^= 0x01;
		b[0] ^= 0x80;
		EXPECT_NE(__crypto_memneq(a.data(), b.data(), len), 0UL) << len;
	}
	for (unsigned len = 0; len < 20; len++) {
		std::vector<u8> a(len + 2), b(len + 2), d(len + 2, 0xee);
		for (unsigned i = 0; i < len + 2; i++)
			a[i] = (u8)(i * 7 + 1), b[i] = (u8)(i * 13 + 5);
		// Unaligned sources and destination.
		__crypto_xor(d.data() + 1, a.data() + 1, b.data() + 1, len);
		for (unsigned i = 0; i < len; i++)
			ASSERT_EQ(d[i + 1], a[i + 1] ^ b[i + 1]);
		EXPECT_EQ(d[0], 0xee);
		EXPECT_EQ(d[len + 1], 0xee);
	}
}

TEST(CryptoQueue, LimitBacklogAndDequeue)
{
	struct crypto_queue q;
	struct crypto_async_request r1 = {}, r2 = {}, r3 = {};

	crypto_init_queue(&q, 1);
	EXPECT_EQ(crypto_enqueue_request(&q, &r1), -EINPROGRESS);
	EXPECT_EQ(crypto_enqueue_request(&q, &r2), -ENOSPC);
	EXPECT_EQ(crypto_queue_len(&q), 1u);
	r2.flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
	r3.flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
	EXPECT_EQ(crypto_enqueue_request(&q, &r2), -EBUSY);
	EXPECT_EQ(crypto_enqueue_request(&q, &r3), -EBUSY);
	EXPECT_EQ(crypto_get_backlog(&q), &r2);

	EXPECT_EQ(crypto_dequeue_request(&q), &r1);
	// r2 is now within the limit; r3 is the backlog.
	EXPECT_EQ(crypto_get_backlog(&q), &r3);
	EXPECT_EQ(crypto_dequeue_request(&q), &r2);
	EXPECT_EQ(crypto_get_backlog(&q), nullptr);
	EXPECT_EQ(crypto_dequeue_request(&q), &r3);
	EXPECT_EQ(crypto_dequeue_request(&q), nullptr);
}

TEST(Scatterwalk, FastForwardAndCopies)
{
	u8 a[10], b[6];
	struct scatterlist sg[2], tmp[2];

	for (int i = 0; i < 10; i++)
		a[i] = (u8)i;
	for (int i = 0; i < 6; i++)
		b[i] = (u8)(10 + i);
	sg_init_table(sg, 2);
	sg_set_buf(&sg[0], a, 10);
	sg_set_buf(&sg[1], b, 6);

	EXPECT_EQ(scatterwalk_ffwd(tmp, sg, 0), &sg[0]);
	EXPECT_EQ(scatterwalk_ffwd(tmp, sg, 10), &sg[1]);
	struct scatterlist *p = scatterwalk_ffwd(tmp, sg, 9);
	ASSERT_EQ(p, &tmp[0]);
	EXPECT_EQ(p->length, 1u);
	EXPECT_EQ(sg_virt(p), (void *)&a[9]);
	EXPECT_EQ(sg_next(p), &sg[1]);

	u8 out[7];
	scatterwalk_map_and_copy(out, sg, 8, 7, 0);
	EXPECT_EQ(hex(out, 7), "08090a0b0c0d0e");

	u8 fill[16] = {};
	scatterwalk_map_and_copy((void *)"ABCDEFGHIJKLMNOP", sg, 2, 12, 1);
	scatterwalk_map_and_copy(fill, sg, 0, 16, 0);
	EXPECT_EQ(std::string((char *)fill + 2, 12), "ABCDEFGHIJKL");
	EXPECT_EQ(fill[14], 14);
}


// ---- the modes over the registry ----

// "aes" twice: the real record's operations, once without and once with an
// alignment requirement, so that the walk's bounce and copy paths run.
struct crypto_alg aes_records[2];
struct crypto_template tmpls[4];

void fill_aes(struct crypto_alg *a, const char *driver, int prio, unsigned alignmask)
{
	memset(a, 0, sizeof(*a));
	a->cra_flags = CRYPTO_ALG_TYPE_CIPHER;
	a->cra_blocksize = AES_BLOCK_SIZE;
	a->cra_ctxsize = sizeof(struct crypto_aes_ctx);
	a->cra_alignmask = alignmask;
	a->cra_priority = prio;
	strscpy(a->cra_name, "aes", CRYPTO_MAX_ALG_NAME);
	strscpy(a->cra_driver_name, driver, CRYPTO_MAX_ALG_NAME);
	a->cra_u.cipher.cia_min_keysize = AES_MIN_KEY_SIZE;
	a->cra_u.cipher.cia_max_keysize = AES_MAX_KEY_SIZE;
	a->cra_u.cipher.cia_setkey = crypto_aes_set_key;
	a->cra_u.cipher.cia_encrypt = crypto_aes_encrypt;
	a->cra_u.cipher.cia_decrypt = crypto_aes_decrypt;
}

class Modes : public ::testing::Test {
protected:
	static inline TestManager m;

	static void SetUpTestSuite()
	{
		static_branch_enable(&__crypto_boot_test_finished);
		manager = &m;
		crypto_register_notifier(&manager_nb);
		int (*creates[4])(struct crypto_template *, struct rtattr **) = {crypto_ecb_create, crypto_cbc_create,
										   crypto_ctr_create, crypto_rfc3686_create};
		const char *names[4] = {"ecb", "cbc", "ctr", "rfc3686"};
		for (int i = 0; i < 4; i++) {
			tmpls[i].create = creates[i];
			strscpy(tmpls[i].name, names[i], sizeof(tmpls[i].name));
		}
		ASSERT_EQ(crypto_register_templates(tmpls, 4), 0);
		fill_aes(&aes_records[0], "aes-generic", 100, 0);
		fill_aes(&aes_records[1], "aes-aligned", 50, 15);
		ASSERT_EQ(crypto_register_alg(&aes_records[0]), 0);
		report_pending(&m);
		ASSERT_EQ(crypto_register_alg(&aes_records[1]), 0);
		report_pending(&m);
	}

	static void TearDownTestSuite()
	{
		crypto_unregister_alg(&aes_records[1]);
		crypto_unregister_alg(&aes_records[0]);
		crypto_unregister_templates(tmpls, 4);
		crypto_unregister_notifier(&manager_nb);
		manager = nullptr;
	}
};

const char *const k128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char *const k256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char *const sp_pt = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
			  "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char *const cbc_iv = "000102030405060708090a0b0c0d0e0f";
const char *const ctr_iv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

struct ModeVec {
	const char *alg, *key, *iv, *pt, *ct, *iv_out;
};

// The SP 800-38A examples (F.1.1, F.1.5, F.2.1, F.2.5, F.5.1, F.5.5); the
// IV left behind is the last ciphertext block for CBC, the next counter
// for CTR.
const ModeVec sp_vecs[] = {
	{"ecb(aes)", k128, nullptr, sp_pt,
	 "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c"
	 "785e27e8ad3f8223207104725dd4",
	 nullptr},
	{"ecb(aes)", k256, nullptr, sp_pt,
	 "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870b6ed21b99ca6f4f9f153e7b1beafed1d2330"
	 "4b7a39f9f3ff067d8d8f9e24ecc7",
	 nullptr},
	{"cbc(aes)", k128, cbc_iv, sp_pt,
	 "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1"
	 "caa1681fac09120eca307586e1a7",
	 "3ff1caa1681fac09120eca307586e1a7"},
	{"cbc(aes)", k256, cbc_iv, sp_pt,
	 "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb"
	 "05e2c39be9fcda6c19078c6a9d1b",
	 "b2eb05e2c39be9fcda6c19078c6a9d1b"},
	{"ctr(aes)", k128, ctr_iv, sp_pt,
	 "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab1e03"
	 "1dda2fbe03d1792170a0f3009cee",
	 "f0f1f2f3f4f5f6f7f8f9fafbfcfdff03"},
	{"ctr(aes)", k256, ctr_iv, sp_pt,
	 "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c52b0930daa23de94ce87017ba2d84988ddfc9"
	 "c58db67aada613c2dd08457941a6",
	 "f0f1f2f3f4f5f6f7f8f9fafbfcfdff03"},
	// A counter of all ones wraps to zero; 40 bytes end in a partial
	// block, which steps the counter once.
	{"ctr(aes)", k128, "ffffffffffffffffffffffffffffffff",
	 "00000000000000000000000000000000000000000000000000000000000000000000000000000000",
	 "8af2860142f786f409307c1a3f7eaaac7df76b0c1ab899b33e42f047b91b546f57127d4034b1bebf",
	 "00000000000000000000000000000002"},
	// The first published rfc3686 vector: the key ends with the nonce 00000030; the
	// caller's IV is left as it was.
	{"rfc3686(ctr(aes))", "ae6852f8121067cc4bf7a5765577f39e00000030", "0000000000000000",
	 "53696e676c6520626c6f636b206d7367", "e4095d4fb7a7b3792d6175a3261311b8", "0000000000000000"},
};

// How one run lays its data out.
struct Layout {
	const char *name;
	std::vector<unsigned> cuts; // entry lengths of the source, the rest in the last
	unsigned src_off, dst_off, iv_off;
	bool inplace;
};

const Layout layouts[] = {
	{"one entry, in place", {}, 0, 0, 0, true},
	{"one entry, out of place", {}, 0, 0, 0, false},
	{"blocks split across entries", {7, 20, 1}, 0, 0, 0, false},
	{"split, in place", {5, 16, 3}, 0, 0, 0, true},
	{"misaligned data and IV", {}, 1, 3, 1, false},
	{"misaligned, split, in place", {9, 30}, 2, 2, 5, true},
};

// Builds a scatterlist over buf at offset off with the given cuts.
struct Sg {
	std::vector<u8> mem;
	std::vector<struct scatterlist> sg;

	void build(const std::vector<u8> &data, unsigned off, const std::vector<unsigned> &cuts)
	{
		mem.assign(data.size() + off + 64, 0xcc);
		if (!data.empty())
			memcpy(mem.data() + off, data.data(), data.size());
		std::vector<unsigned> lens;
		unsigned left = (unsigned)data.size();
		for (unsigned c : cuts) {
			if (c >= left)
				break;
			lens.push_back(c);
			left -= c;
		}
		lens.push_back(left);
		sg.assign(lens.size(), {});
		sg_init_table(sg.data(), (unsigned)lens.size());
		unsigned pos = off;
		for (size_t i = 0; i < lens.size(); i++) {
			sg_set_buf(&sg[i], mem.data() + pos, lens[i]);
			pos += lens[i];
		}
	}

	std::vector<u8> read(unsigned off, size_t len) { return {mem.begin() + off, mem.begin() + off + len}; }
};

// One request: returns the error and fills out and iv_after.
int run_skcipher(struct crypto_skcipher *tfm, bool enc, const std::vector<u8> &in, std::vector<u8> iv,
		 const Layout &l, std::vector<u8> &out, std::vector<u8> &iv_after)
{
	Sg src, dst;
	std::vector<u8> ivbuf(iv.size() + 32, 0);
	u8 *ivp = ivbuf.data() + ((16 - ((unsigned long)ivbuf.data() & 15)) & 15) + l.iv_off;

	if (!iv.empty())
		memcpy(ivp, iv.data(), iv.size());
	src.build(in, l.src_off, l.cuts);
	if (!l.inplace)
		dst.build(std::vector<u8>(in.size(), 0), l.dst_off, {13});

	struct skcipher_request *req = skcipher_request_alloc(tfm, GFP_KERNEL);
	DECLARE_CRYPTO_WAIT(wait);
	skcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, crypto_req_done, &wait);
	skcipher_request_set_crypt(req, src.sg.data(), l.inplace ? src.sg.data() : dst.sg.data(),
				   (unsigned)in.size(), ivp);
	int err = crypto_wait_req(enc ? crypto_skcipher_encrypt(req) : crypto_skcipher_decrypt(req), &wait);
	skcipher_request_free(req);

	Sg &o = l.inplace ? src : dst;
	unsigned off = l.inplace ? l.src_off : l.dst_off;
	out = o.read(off, in.size());
	// Nothing was written past the data.
	EXPECT_EQ(o.mem[off + in.size()], 0xcc) << l.name;
	iv_after.assign(ivp, ivp + iv.size());
	return err;
}

TEST_F(Modes, KnownAnswersInEveryLayout)
{
	for (const char *driver_suffix : {"", "aligned"}) {
		for (auto &v : sp_vecs) {
			std::string name = v.alg;
			// The second pass runs the modes over the cipher with an
			// alignment mask of 15.
			if (*driver_suffix) {
				if (name.rfind("rfc3686", 0) == 0)
					name = "rfc3686(ctr(aes-aligned))";
				else
					name = name.substr(0, 4) + "aes-aligned)";
			}
			struct crypto_skcipher *tfm = crypto_alloc_skcipher(name.c_str(), 0, 0);
			ASSERT_FALSE(IS_ERR(tfm)) << name << " " << PTR_ERR(tfm);
			if (*driver_suffix)
				EXPECT_NE(strstr(crypto_skcipher_driver_name(tfm), "aes-aligned"), nullptr) << name;
			auto key = H(v.key);
			ASSERT_EQ(crypto_skcipher_setkey(tfm, key.data(), (unsigned)key.size()), 0) << name;
			auto iv = v.iv ? H(v.iv) : std::vector<u8>(crypto_skcipher_ivsize(tfm), 0);
			ASSERT_EQ(iv.size(), crypto_skcipher_ivsize(tfm)) << name;

			for (auto &l : layouts) {
				std::vector<u8> out, iv_after;

				ASSERT_EQ(run_skcipher(tfm, true, H(v.pt), iv, l, out, iv_after), 0) << name << l.name;
				EXPECT_EQ(X(out), v.ct) << name << ": " << l.name;
				if (v.iv_out)
					EXPECT_EQ(X(iv_after), v.iv_out) << name << ": " << l.name;
				ASSERT_EQ(run_skcipher(tfm, false, H(v.ct), iv, l, out, iv_after), 0) << name;
				EXPECT_EQ(X(out), v.pt) << name << ": decrypt, " << l.name;
				// CBC decryption also leaves the last ciphertext block.
				if (v.iv_out)
					EXPECT_EQ(X(iv_after), v.iv_out) << name << ": decrypt, " << l.name;
			}
			crypto_free_skcipher(tfm);
		}
	}
}

TEST_F(Modes, NamesOfInstancesBuiltOnImplicitEcb)
{
	struct {
		const char *ask, *name, *driver;
	} cases[] = {
		{"cbc(aes)", "cbc(aes)", "cbc(ecb(aes-generic))"},
		{"cbc(aes-generic)", "cbc(aes)", "cbc(aes-generic)"},
		{"ecb(aes)", "ecb(aes)", "ecb(aes-generic)"},
		{"ctr(aes)", "ctr(aes)", "ctr(aes-generic)"},
		{"rfc3686(ctr(aes))", "rfc3686(ctr(aes))", "rfc3686(ctr(aes-generic))"},
	};

	for (auto &c : cases) {
		struct crypto_skcipher *tfm = crypto_alloc_skcipher(c.ask, 0, 0);

		ASSERT_FALSE(IS_ERR(tfm)) << c.ask;
		EXPECT_STREQ(crypto_tfm_alg_name(crypto_skcipher_tfm(tfm)), c.name);
		EXPECT_STREQ(crypto_skcipher_driver_name(tfm), c.driver);
		crypto_free_skcipher(tfm);
	}
	// A simple template over another simple instance does not nest.
	struct crypto_skcipher *tfm = crypto_alloc_skcipher("cbc(cbc(aes))", 0, 0);
	ASSERT_TRUE(IS_ERR(tfm));
	EXPECT_EQ(PTR_ERR(tfm), -ELOOP);
}

TEST_F(Modes, KeysAndPartialBlocks)
{
	struct crypto_skcipher *tfm = crypto_alloc_skcipher("ecb(aes)", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	Layout plain = {"plain", {}, 0, 0, 0, false};
	std::vector<u8> out, iv_after;

	// No key yet: nothing runs.
	EXPECT_EQ(run_skcipher(tfm, true, std::vector<u8>(16), {}, plain, out, iv_after), -ENOKEY);
	EXPECT_EQ(crypto_skcipher_setkey(tfm, H(k128).data(), 15), -EINVAL);
	EXPECT_TRUE(crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_NEED_KEY);
	// A key off the alignment is copied before it is set.
	std::vector<u8> kbuf(40);
	memcpy(kbuf.data() + 1, H(k128).data(), 16);
	ASSERT_EQ(crypto_skcipher_setkey(tfm, kbuf.data() + 1, 16), 0);
	EXPECT_FALSE(crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_NEED_KEY);

	// 20 bytes: the first block is processed and written, then -EINVAL.
	auto pt = H(sp_pt);
	std::vector<u8> in(pt.begin(), pt.begin() + 20);
	EXPECT_EQ(run_skcipher(tfm, true, in, {}, plain, out, iv_after), -EINVAL);
	EXPECT_EQ(X(out).substr(0, 32), "3ad77bb40d7a3660a89ecaf32466ef97");
	// Zero bytes: nothing to do.
	EXPECT_EQ(run_skcipher(tfm, true, {}, {}, plain, out, iv_after), 0);
	crypto_free_skcipher(tfm);

	// CBC with fewer bytes than a block leaves the IV alone.
	tfm = crypto_alloc_skcipher("cbc(aes)", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	ASSERT_EQ(crypto_skcipher_setkey(tfm, H(k128).data(), 16), 0);
	EXPECT_EQ(run_skcipher(tfm, true, std::vector<u8>(7), H(cbc_iv), plain, out, iv_after), -EINVAL);
	EXPECT_EQ(X(iv_after), cbc_iv);
	crypto_free_skcipher(tfm);
}

TEST_F(Modes, TwoCbcCallsChainAsOne)
{
	struct crypto_lskcipher *tfm = crypto_alloc_lskcipher("cbc(aes)", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	ASSERT_EQ(crypto_lskcipher_setkey(tfm, H(k128).data(), 16), 0);
	auto pt = H(sp_pt);
	auto iv = H(cbc_iv);
	std::vector<u8> out(64);

	ASSERT_EQ(crypto_lskcipher_encrypt(tfm, pt.data(), out.data(), 32, iv.data()), 0);
	ASSERT_EQ(crypto_lskcipher_encrypt(tfm, pt.data() + 32, out.data() + 32, 32, iv.data()), 0);
	EXPECT_EQ(X(out), sp_vecs[2].ct);

	// Unaligned buffers bounce; a trailing partial block fails after the
	// whole blocks, and the IV shows what was processed.
	std::vector<u8> src(80), dst(80), ivb(40);
	memcpy(src.data() + 1, pt.data(), 40);
	memcpy(ivb.data() + 3, H(cbc_iv).data(), 16);
	EXPECT_EQ(crypto_lskcipher_encrypt(tfm, src.data() + 1, dst.data() + 1, 40, ivb.data() + 3), -EINVAL);
	EXPECT_EQ(hex(dst.data() + 1, 32), std::string(sp_vecs[2].ct).substr(0, 64));
	EXPECT_EQ(hex(ivb.data() + 3, 16), std::string(sp_vecs[2].ct).substr(32, 32));
	crypto_free_lskcipher(tfm);
}

// The BPF crypto type "skcipher" as the BPF side uses it: found by name,
// asked about the algorithm, then allocation, key, flags and the size of
// the IV-and-state buffer. CBC leaves the last ciphertext block in that
// buffer, so a second call continues the chain; ECB needs no buffer.
// Names are unique in the registry.
TEST_F(Modes, BpfCryptoSkcipherType)
{
	ASSERT_EQ(bpf_crypto_skcipher_init(), 0);
	const struct bpf_crypto_type *type = bpf_crypto_get_type("skcipher");
	ASSERT_NE(type, nullptr);
	EXPECT_EQ(bpf_crypto_get_type("aead"), nullptr);
	EXPECT_EQ(type->setauthsize, nullptr);
	EXPECT_TRUE(type->has_algo("cbc(aes)"));
	EXPECT_FALSE(type->has_algo("cbc(nothing)"));

	void *tfm = type->alloc_tfm("cbc(aes)");
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_EQ(type->get_flags(tfm) & CRYPTO_TFM_NEED_KEY, 0u);
	ASSERT_EQ(type->setkey(tfm, H(k128).data(), 16), 0);
	EXPECT_EQ(type->ivsize(tfm) + type->statesize(tfm), 16u);
	auto pt = H(sp_pt);
	auto siv = H(cbc_iv);
	std::vector<u8> out(64), back(64);
	ASSERT_EQ(type->encrypt(tfm, pt.data(), out.data(), 32, siv.data()), 0);
	EXPECT_EQ(hex(siv.data(), 16), hex(out.data() + 16, 16));
	ASSERT_EQ(type->encrypt(tfm, pt.data() + 32, out.data() + 32, 32, siv.data()), 0);
	EXPECT_EQ(X(out), sp_vecs[2].ct);
	siv = H(cbc_iv);
	ASSERT_EQ(type->decrypt(tfm, out.data(), back.data(), 64, siv.data()), 0);
	EXPECT_EQ(back, pt);
	EXPECT_EQ(type->encrypt(tfm, pt.data(), out.data(), 20, siv.data()), -EINVAL);
	type->free_tfm(tfm);

	tfm = type->alloc_tfm("ecb(aes)");
	ASSERT_FALSE(IS_ERR(tfm));
	ASSERT_EQ(type->setkey(tfm, H(k128).data(), 16), 0);
	EXPECT_EQ(type->ivsize(tfm) + type->statesize(tfm), 0u);
	ASSERT_EQ(type->encrypt(tfm, pt.data(), out.data(), 64, nullptr), 0);
	EXPECT_EQ(X(out), sp_vecs[0].ct);
	EXPECT_EQ(type->setkey(tfm, H(k128).data(), 15), -EINVAL);
	type->free_tfm(tfm);
	EXPECT_TRUE(IS_ERR(type->alloc_tfm("xts(nothing)")));
	bpf_crypto_put_type(type);

	EXPECT_EQ(bpf_crypto_register_type(type), -EEXIST);
	bpf_crypto_skcipher_exit();
	EXPECT_EQ(bpf_crypto_get_type("skcipher"), nullptr);
	EXPECT_EQ(bpf_crypto_unregister_type(type), -ENOENT);
}

TEST_F(Modes, SyncAllocationAndStackRequest)
{
	struct crypto_sync_skcipher *tfm = crypto_alloc_sync_skcipher("ctr(aes)", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	ASSERT_EQ(crypto_sync_skcipher_setkey(tfm, H(k128).data(), 16), 0);
	auto data = H(sp_pt);
	auto iv = H(ctr_iv);
	struct scatterlist sg;
	sg_init_one(&sg, data.data(), 64);
	SYNC_SKCIPHER_REQUEST_ON_STACK(req, tfm);
	skcipher_request_set_callback(req, 0, nullptr, nullptr);
	skcipher_request_set_crypt(req, &sg, &sg, 64, iv.data());
	EXPECT_EQ(crypto_skcipher_encrypt(req), 0);
	EXPECT_EQ(X(data), sp_vecs[4].ct);
	skcipher_request_zero(req);
	crypto_free_sync_skcipher(tfm);
}

// ---- AEAD front end: a fake whose tag is the XOR of the key bytes ----

struct FakeAeadCtx {
	u8 k;
	unsigned authsize_calls;
};

int fake_aead_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	if (keylen != 4)
		return -EINVAL;
	((FakeAeadCtx *)crypto_aead_ctx(tfm))->k = key[0] ^ key[1] ^ key[2] ^ key[3];
	return 0;
}

int fake_aead_setauthsize(struct crypto_aead *tfm, unsigned int authsize) { return authsize == 3 ? -EINVAL : 0; }
int fake_aead_crypt(struct aead_request *req) { return (int)req->cryptlen; }

TEST(Aead, KeyTagSizeAndLengthChecks)
{
	static TestManager am;
	struct aead_alg alg = {};

	manager = &am;
	crypto_register_notifier(&manager_nb);
	alg.setkey = fake_aead_setkey;
	alg.setauthsize = fake_aead_setauthsize;
	alg.encrypt = fake_aead_crypt;
	alg.decrypt = fake_aead_crypt;
	alg.ivsize = 12;
	alg.maxauthsize = 16;
	alg.base.cra_blocksize = 1;
	alg.base.cra_ctxsize = sizeof(FakeAeadCtx);
	alg.base.cra_priority = 100;
	strscpy(alg.base.cra_name, "fakeaead", CRYPTO_MAX_ALG_NAME);
	strscpy(alg.base.cra_driver_name, "fakeaead-generic", CRYPTO_MAX_ALG_NAME);
	ASSERT_EQ(crypto_register_aead(&alg), 0);
	report_pending(&am);
	EXPECT_EQ(alg.chunksize, 1u);

	struct crypto_aead *tfm = crypto_alloc_aead("fakeaead", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_EQ(crypto_aead_authsize(tfm), 16u);
	struct aead_request *req = aead_request_alloc(tfm, GFP_KERNEL);
	aead_request_set_callback(req, 0, nullptr, nullptr);
	aead_request_set_crypt(req, nullptr, nullptr, 16, nullptr);
	aead_request_set_ad(req, 0);
	EXPECT_EQ(crypto_aead_encrypt(req), -ENOKEY);

	u8 key[8] = {1, 2, 3, 4};
	EXPECT_EQ(crypto_aead_setkey(tfm, key, 3), -EINVAL);
	EXPECT_EQ(crypto_aead_setkey(tfm, key + 1, 4), 0);
	EXPECT_EQ(crypto_aead_setauthsize(tfm, 0), -EINVAL);
	EXPECT_EQ(crypto_aead_setauthsize(tfm, 17), -EINVAL);
	EXPECT_EQ(crypto_aead_setauthsize(tfm, 3), -EINVAL);
	EXPECT_EQ(crypto_aead_authsize(tfm), 16u);
	EXPECT_EQ(crypto_aead_setauthsize(tfm, 8), 0);
	// A tag with no payload reaches the algorithm; one byte less does not.
	aead_request_set_crypt(req, nullptr, nullptr, 8, nullptr);
	EXPECT_EQ(crypto_aead_decrypt(req), 8);
	aead_request_set_crypt(req, nullptr, nullptr, 7, nullptr);
	EXPECT_EQ(crypto_aead_decrypt(req), -EINVAL);
	// A failed re-key takes the key away.
	EXPECT_EQ(crypto_aead_setkey(tfm, key, 2), -EINVAL);
	EXPECT_EQ(crypto_aead_encrypt(req), -ENOKEY);
	aead_request_free(req);
	crypto_free_aead(tfm);

	// A tag above 512 bytes is refused at registration.
	struct aead_alg big = alg;
	big.maxauthsize = 513;
	strscpy(big.base.cra_driver_name, "fakeaead-big", CRYPTO_MAX_ALG_NAME);
	EXPECT_EQ(crypto_register_aead(&big), -EINVAL);

	crypto_unregister_aead(&alg);
	crypto_unregister_notifier(&manager_nb);
	manager = nullptr;
}

} // namespace cipher_test
