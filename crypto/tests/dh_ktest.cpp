// Diffie-Hellman in the running kernel: the packed secret's decoder and
// encoder at their edges, the minimum prime length in and out of FIPS
// mode, the peer checks FIPS mode adds, the left-padded output, and the
// safe-prime templates (each built and self-tested on first use, with a
// private key made from the default generator or taken from the caller).
#include <crypto/dh.h>
#include <crypto/kpp.h>
#include <korvu/err.h>
#include <korvu/fips.h>
#include <korvu/ktest.h>
#include <korvu/scatterlist.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "../dh_groups.h"
#include "../testmgr_kpp_vectors.h"

namespace dh_ktest {
namespace {

// A packed secret built by hand: header fields as given, then the bytes.
struct packed {
	u8 buf[16 + 2 * 256 + 1];
	unsigned len;
};

packed make(u16 type, u16 len, u32 key_size, u32 p_size, u32 g_size, u8 p_fill = 0xff)
{
	packed s = {};

	memcpy(s.buf, &type, 2);
	memcpy(s.buf + 2, &len, 2);
	memcpy(s.buf + 4, &key_size, 4);
	memcpy(s.buf + 8, &p_size, 4);
	memcpy(s.buf + 12, &g_size, 4);
	memset(s.buf + 16, 0x11, key_size);
	memset(s.buf + 16 + key_size, p_fill, p_size);
	memset(s.buf + 16 + key_size + p_size, 2, g_size);
	s.len = 16 + key_size + p_size + g_size;
	return s;
}

KTEST(dh, decode_refusals)
{
	static const struct {
		u16 type, len;
		u32 key_size, p_size, g_size;
		u8 p_fill;
		unsigned buflen; /* 0: the packed length */
		int want;
	} cases[] = {
		{1, 16 + 8 + 16 + 1, 8, 16, 1, 0xff, 0, 0},
		{1, 16 + 8 + 16 + 1, 8, 16, 1, 0xff, 15, -EINVAL},    /* shorter than a header */
		{2, 16 + 8 + 16 + 1, 8, 16, 1, 0xff, 0, -EINVAL},     /* another secret type */
		{1, 16 + 8 + 16 + 2, 8, 16, 1, 0xff, 0, -EINVAL},     /* length and sizes differ */
		{1, 16 + 17 + 16 + 1, 17, 16, 1, 0xff, 0, -EINVAL},   /* key longer than p */
		{1, 16 + 8 + 16 + 17, 8, 16, 17, 0xff, 0, -EINVAL},   /* g longer than p */
		{1, 16 + 8 + 16 + 1, 8, 16, 1, 0x00, 0, -EINVAL},     /* p all zero */
		{1, 16 + 0 + 0 + 0, 0, 0, 0, 0xff, 0, -EINVAL},       /* p empty */
		{1, 16 + 8 + 16 + 1, 8, 16, 1, 0xff, 40, -EINVAL},    /* header claims more than given */
	};

	for (const auto &c : cases) {
		packed s = make(c.type, c.len, c.key_size, c.p_size, c.g_size, c.p_fill);
		struct dh params = {};

		KTEST_EXPECT_EQ(t, crypto_dh_decode_key((const char *)s.buf, c.buflen ? c.buflen : s.len, &params),
				c.want);
		if (c.want == 0) {
			KTEST_EXPECT(t, params.key == s.buf + 16 && params.p == s.buf + 24 && params.g == s.buf + 40);
			KTEST_EXPECT(t, params.key_size == 8 && params.p_size == 16 && params.g_size == 1);
		}
	}
	KTEST_EXPECT_EQ(t, crypto_dh_decode_key(nullptr, 16, nullptr), -EINVAL);
}

KTEST(dh, encode_needs_the_exact_length)
{
	static const u8 key[8] = {1, 2, 3, 4, 5, 6, 7, 8}, p[16] = {0xff, 1}, g[1] = {2};
	struct dh params = {key, p, g, sizeof(key), sizeof(p), sizeof(g)};
	const unsigned len = crypto_dh_key_len(&params);
	char buf[64];
	struct dh back = {};

	KTEST_ASSERT_EQ(t, len, 16u + 8 + 16 + 1);
	KTEST_EXPECT_EQ(t, crypto_dh_encode_key(buf, len + 1, &params), -EINVAL);
	KTEST_EXPECT_EQ(t, crypto_dh_encode_key(buf, len - 1, &params), -EINVAL);
	KTEST_EXPECT_EQ(t, crypto_dh_encode_key(buf, 0, &params), -EINVAL);
	KTEST_ASSERT_EQ(t, crypto_dh_encode_key(buf, len, &params), 0);
	KTEST_ASSERT_EQ(t, crypto_dh_decode_key(buf, len, &back), 0);
	KTEST_EXPECT(t, back.key_size == 8 && back.p_size == 16 && back.g_size == 1);
	KTEST_EXPECT_EQ(t, memcmp(back.key, key, 8), 0);
	KTEST_EXPECT_EQ(t, memcmp(back.p, p, 16), 0);
	KTEST_EXPECT_EQ(t, memcmp(back.g, g, 1), 0);
}

// set_secret with a prime of p_bytes taken from the front of ffdhe2048's
// (any modulus serves the arithmetic), generator 2 and an 8-byte key.
int set_prefix_group(struct crypto_kpp *tfm, unsigned p_bytes)
{
	static const u8 key[8] = {0, 0, 0, 0, 0, 0, 0x12, 0x35}, g[1] = {2};
	struct dh params = {key, ffdhe2048_p, g, sizeof(key), p_bytes, sizeof(g)};
	unsigned len = crypto_dh_key_len(&params);
	char *buf = (char *)kmalloc(len, GFP_KERNEL);
	int err = buf ? crypto_dh_encode_key(buf, len, &params) : -ENOMEM;

	if (!err)
		err = crypto_kpp_set_secret(tfm, buf, len);
	kfree(buf);
	return err;
}

// One operation of tfm: the shared secret with peer, or the public key.
int compute(struct crypto_kpp *tfm, const void *peer, unsigned peer_len, u8 *out, unsigned out_len)
{
	struct kpp_request *req = kpp_request_alloc(tfm, GFP_KERNEL);
	struct scatterlist src, dst;
	DECLARE_CRYPTO_WAIT(wait);
	void *in = peer ? kmemdup(peer, peer_len, GFP_KERNEL) : nullptr;
	int err;

	if (!req || (peer && !in)) {
		kfree(in);
		kpp_request_free(req);
		return -ENOMEM;
	}
	if (in)
		sg_init_one(&src, in, peer_len);
	sg_init_one(&dst, out, out_len);
	kpp_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, crypto_req_done, &wait);
	kpp_request_set_input(req, in ? &src : nullptr, peer_len);
	kpp_request_set_output(req, &dst, out_len);
	err = crypto_wait_req(in ? crypto_kpp_compute_shared_secret(req) : crypto_kpp_generate_public_key(req), &wait);
	kpp_request_free(req);
	kfree(in);
	return err;
}

KTEST(dh, prime_length_and_fips_peer_checks)
{
	struct crypto_kpp *tfm = crypto_alloc_kpp("dh", 0, 0);
	static u8 out[256], padded[200];
	const int saved_fips = fips_enabled;

	KTEST_ASSERT(t, !IS_ERR(tfm));
	KTEST_EXPECT_EQ(t, strcmp(crypto_tfm_alg_driver_name(crypto_kpp_tfm(tfm)), "dh-generic"), 0);
	KTEST_EXPECT_EQ(t, compute(tfm, nullptr, 0, out, sizeof(out)), -EINVAL); /* no key yet */
	KTEST_EXPECT_EQ(t, set_prefix_group(tfm, 192), 0);                       /* 1536 bits */
	KTEST_EXPECT_EQ(t, set_prefix_group(tfm, 191), -EINVAL);                 /* 1528 bits */
	/* The failed set left no key behind. */
	KTEST_EXPECT_EQ(t, compute(tfm, nullptr, 0, out, sizeof(out)), -EINVAL);

	/* A 1544-bit modulus fills 25 limbs: the output is written as
	 * exactly the length asked for, left-padded with zeros, and a length
	 * below the limbs' 200 bytes is refused. */
	KTEST_ASSERT_EQ(t, set_prefix_group(tfm, 193), 0);
	KTEST_EXPECT_EQ(t, crypto_kpp_maxsize(tfm), 200u);
	memset(out, 0xcc, sizeof(out));
	memset(padded, 0xcc, sizeof(padded));
	KTEST_ASSERT_EQ(t, compute(tfm, nullptr, 0, padded, 200), 0);
	KTEST_ASSERT_EQ(t, compute(tfm, nullptr, 0, out, 216), 0);
	KTEST_EXPECT(t, memchr_inv(padded, 0, 7) == nullptr);
	KTEST_EXPECT(t, memchr_inv(out, 0, 16) == nullptr);
	KTEST_EXPECT_EQ(t, memcmp(out + 16, padded, 200), 0);
	KTEST_EXPECT_EQ(t, compute(tfm, nullptr, 0, out, 193), -EOVERFLOW);

	/* Outside FIPS mode peers of 0, 1 and p go into the arithmetic. */
	static u8 zero[256], one[256];

	one[255] = 1;
	KTEST_ASSERT_EQ(t, set_prefix_group(tfm, 256), 0);
	KTEST_EXPECT_EQ(t, compute(tfm, zero, 256, out, 256), 0);
	KTEST_EXPECT_EQ(t, compute(tfm, one, 256, out, 256), 0);
	KTEST_EXPECT_EQ(t, compute(tfm, ffdhe2048_p, 256, out, 256), 0);

	/* In FIPS mode a 1536-bit prime is too short, and those peers are
	 * refused; a peer in the group still works. */
	fips_enabled = 1;
	KTEST_EXPECT_EQ(t, set_prefix_group(tfm, 192), -EINVAL);
	int set = crypto_kpp_set_secret(tfm, dh_2048_a_secret, sizeof(dh_2048_a_secret));
	int e0 = compute(tfm, zero, 256, out, 256);
	int e1 = compute(tfm, one, 256, out, 256);
	int ep = compute(tfm, ffdhe2048_p, 256, out, 256);
	int good = compute(tfm, dh_2048_b_public, sizeof(dh_2048_b_public), out, 256);
	fips_enabled = saved_fips;
	KTEST_EXPECT_EQ(t, set, 0);
	KTEST_EXPECT_EQ(t, e0, -EINVAL);
	KTEST_EXPECT_EQ(t, e1, -EINVAL);
	KTEST_EXPECT_EQ(t, ep, -EINVAL);
	KTEST_EXPECT_EQ(t, good, 0);
	KTEST_EXPECT_EQ(t, memcmp(out, dh_2048_ss, sizeof(dh_2048_ss)), 0);
	crypto_free_kpp(tfm);
}

KTEST(dh, safe_prime_templates)
{
	static const struct {
		const char *name, *driver;
		unsigned max_size;
	} groups[] = {
		{"ffdhe2048(dh)", "ffdhe2048(dh-generic)", 256}, {"ffdhe3072(dh)", "ffdhe3072(dh-generic)", 384},
		{"ffdhe4096(dh)", "ffdhe4096(dh-generic)", 512}, {"ffdhe6144(dh)", "ffdhe6144(dh-generic)", 768},
		{"ffdhe8192(dh)", "ffdhe8192(dh-generic)", 1024},
	};
	static u8 out[1024];

	/* Each instance passes its self-test (a fixed key and a made one)
	 * before it can be allocated. */
	for (const auto &g : groups) {
		struct crypto_kpp *tfm = crypto_alloc_kpp(g.name, 0, 0);

		KTEST_ASSERT(t, !IS_ERR(tfm));
		KTEST_EXPECT_EQ(t, strcmp(crypto_tfm_alg_driver_name(crypto_kpp_tfm(tfm)), g.driver), 0);
		KTEST_EXPECT_EQ(t, crypto_kpp_tfm(tfm)->__crt_alg->cra_priority, 100);
		KTEST_EXPECT_EQ(t, crypto_kpp_set_secret(tfm, nullptr, 0), 0);
		KTEST_EXPECT_EQ(t, crypto_kpp_maxsize(tfm), g.max_size);
		crypto_free_kpp(tfm);
	}

	/* A caller's key alone gives the known public key; a secret that
	 * names the prime is refused. */
	struct crypto_kpp *tfm = crypto_alloc_kpp("ffdhe3072(dh)", 0, 0);

	KTEST_ASSERT(t, !IS_ERR(tfm));
	KTEST_ASSERT_EQ(t, crypto_kpp_set_secret(tfm, ffdhe3072_a_secret, sizeof(ffdhe3072_a_secret)), 0);
	KTEST_ASSERT_EQ(t, compute(tfm, nullptr, 0, out, 384), 0);
	KTEST_EXPECT_EQ(t, memcmp(out, ffdhe3072_a_public, 384), 0);
	KTEST_EXPECT_EQ(t, crypto_kpp_set_secret(tfm, dh_3072_a_secret, sizeof(dh_3072_a_secret)), -EINVAL);
	crypto_free_kpp(tfm);

	/* The template takes only the plain algorithm. */
	tfm = crypto_alloc_kpp("ffdhe2048(ffdhe2048(dh))", 0, 0);
	KTEST_EXPECT(t, IS_ERR(tfm));
	if (!IS_ERR(tfm))
		crypto_free_kpp(tfm);
}

} // namespace
} // namespace dh_ktest
