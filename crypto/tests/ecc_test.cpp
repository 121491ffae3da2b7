// Host tests of the elliptic-curve library and ECDSA verification: public
// keys derived as openssl derives them (gen_testmgr_ecdsa_vectors.sh),
// n G at infinity on every curve, the key checks and their bounds, the
// special-form and Barrett reductions on made-up moduli, ECDH agreement,
// and verification of openssl's signatures with the key, INTEGER and
// digest rules around them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <crypto/internal/akcipher.h>
#include <crypto/internal/ecc.h>
#include <korvu/err.h>
#include <korvu/fips.h>
#include <korvu/oid_registry.h>
#include <korvu/scatterlist.h>
#include <korvu/string.h>

#include "../internal.h"
#include "../testmgr.h"
#include "../testmgr_ecdsa_vectors.h"
#include "test_manager.h"

namespace ecc_test {

using namespace crypto_test_manager;
using Bytes = std::vector<u8>;
using Digits = std::vector<u64>;

template <size_t N> Bytes B(const unsigned char (&a)[N]) { return Bytes(a, a + N); }

struct CurveCase {
	unsigned int id;
	const char *alg;
	unsigned int ndigits;
	unsigned int coord; // bytes of a coordinate
	Bytes pub, priv;
};

const CurveCase curves[] = {
	{ECC_CURVE_NIST_P192, "ecdsa-nist-p192", 3, 24, B(ecdsa_p192_pub), B(ecdsa_p192_priv)},
	{ECC_CURVE_NIST_P256, "ecdsa-nist-p256", 4, 32, B(ecdsa_p256_pub), B(ecdsa_p256_priv)},
	{ECC_CURVE_NIST_P384, "ecdsa-nist-p384", 6, 48, B(ecdsa_p384_pub), B(ecdsa_p384_priv)},
	{ECC_CURVE_NIST_P521, "ecdsa-nist-p521", 9, 66, B(ecdsa_p521_pub), B(ecdsa_p521_priv)},
};

Digits digits_of(const Bytes &be, unsigned int ndigits)
{
	Digits d(ndigits);
	ecc_digits_from_bytes(be.data(), (unsigned int)be.size(), d.data(), ndigits);
	return d;
}

TEST(Ecc, CurveLookup)
{
	const unsigned int ids[] = {1, 2, 3, 4};
	const char *names[] = {"nist_192", "nist_256", "nist_384", "nist_521"};
	const u32 bits[] = {192, 256, 384, 521};

	for (int i = 0; i < 4; i++) {
		const struct ecc_curve *c = ecc_get_curve(ids[i]);
		ASSERT_NE(c, nullptr);
		EXPECT_STREQ(c->name, names[i]);
		EXPECT_EQ(c->nbits, bits[i]);
		EXPECT_EQ(vli_num_bits(c->p, c->g.ndigits), bits[i]);
	}
	EXPECT_EQ(ecc_get_curve(0), nullptr);
	EXPECT_EQ(ecc_get_curve(5), nullptr);
	fips_enabled = 1;
	EXPECT_EQ(ecc_get_curve(1), nullptr);
	EXPECT_NE(ecc_get_curve(2), nullptr);
	fips_enabled = 0;
	EXPECT_STREQ(ecc_get_curve25519()->name, "curve25519");
	EXPECT_EQ(ecc_get_curve25519()->nbits, 255u);
}

// Q = d G as openssl computed it, and n G is the zero point (the full
// check of G), on each curve.
TEST(Ecc, PublicKeysMatchOpensslAndOrderKillsG)
{
	for (auto &c : curves) {
		const struct ecc_curve *curve = ecc_get_curve(c.id);
		Digits d = digits_of(c.priv, c.ndigits);
		std::vector<u64> pub(2 * c.ndigits);
		struct ecc_point g = curve->g;

		EXPECT_EQ(ecc_is_pubkey_valid_full(curve, &g), 0) << c.alg;
		ASSERT_EQ(ecc_make_pub_key(c.id, c.ndigits, d.data(), pub.data()), 0) << c.alg;
		// Coordinates come out as 8 * ndigits bytes, openssl's as the
		// curve's byte length.
		const u8 *out = (const u8 *)pub.data();
		unsigned int w = 8 * c.ndigits, pad = w - c.coord;
		for (unsigned int i = 0; i < pad; i++) {
			EXPECT_EQ(out[i], 0);
			EXPECT_EQ(out[w + i], 0);
		}
		EXPECT_EQ(Bytes(out + pad, out + w), Bytes(c.pub.begin() + 1, c.pub.begin() + 1 + c.coord)) << c.alg;
		EXPECT_EQ(Bytes(out + w + pad, out + 2 * w), Bytes(c.pub.begin() + 1 + c.coord, c.pub.end())) << c.alg;
	}
	EXPECT_EQ(ecc_make_pub_key(ECC_CURVE_NIST_P256, 4, nullptr, nullptr), -EINVAL);
}

TEST(Ecc, PrivateKeyBounds)
{
	for (auto &c : curves) {
		const struct ecc_curve *curve = ecc_get_curve(c.id);
		unsigned int nd = c.ndigits;
		Digits n(curve->n, curve->n + nd), k(nd);
		auto minus = [&](u64 v) {
			Digits one(nd, 0);
			one[0] = v;
			vli_sub(k.data(), n.data(), one.data(), nd);
			return k;
		};
		struct {
			Digits key;
			int err;
		} cases[] = {
			{Digits{1}, -EINVAL}, {Digits{2}, 0}, {minus(3), 0}, {minus(2), -EINVAL}, {Digits{0}, -EINVAL},
		};
		for (auto &t : cases) {
			t.key.resize(nd, 0);
			EXPECT_EQ(ecc_is_key_valid(c.id, nd, t.key.data(), nd * 8), t.err) << c.alg << " " << t.key[0];
		}
		Digits two(nd, 0);
		two[0] = 2;
		EXPECT_EQ(ecc_is_key_valid(c.id, nd, two.data(), nd * 8 - 1), -EINVAL);
		EXPECT_EQ(ecc_is_key_valid(c.id, nd + 1, two.data(), nd * 8), -EINVAL);
	}
	// P-192's order is too short to generate keys for: refused before any
	// random bytes are wanted (no generator exists here).
	u64 key[3];
	EXPECT_EQ(ecc_gen_privkey(ECC_CURVE_NIST_P192, 3, key), -EINVAL);
}

TEST(Ecc, PublicKeyChecks)
{
	const struct ecc_curve *curve = ecc_get_curve(ECC_CURVE_NIST_P256);
	u64 x[4], y[4];
	struct ecc_point pk = {x, y, 4};

	auto load = [&](const u64 *px, const u64 *py) {
		memcpy(x, px, sizeof(x));
		memcpy(y, py, sizeof(y));
	};

	load(curve->g.x, curve->g.y);
	EXPECT_EQ(ecc_is_pubkey_valid_partial(curve, &pk), 0);
	const u64 zero[4] = {};
	load(zero, zero);
	EXPECT_EQ(ecc_is_pubkey_valid_partial(curve, &pk), -EINVAL);
	load(curve->p, curve->g.y);
	EXPECT_EQ(ecc_is_pubkey_valid_partial(curve, &pk), -EINVAL);
	load(curve->g.x, curve->p);
	EXPECT_EQ(ecc_is_pubkey_valid_partial(curve, &pk), -EINVAL);
	load(curve->g.x, curve->g.y);
	y[0] ^= 1;
	EXPECT_EQ(ecc_is_pubkey_valid_partial(curve, &pk), -EINVAL);
	EXPECT_EQ(ecc_is_pubkey_valid_full(curve, &pk), -EINVAL);

	// A point of another curve over the same field (b changed so that it
	// lies on it): the partial check passes, but n Q is not infinity.
	static const u64 twist_b[] = {0xf8dc60ac3dd91d3eull, 0xddefc81cc02b3dcaull, 0xffe86f03af16b105ull,
				      0xffffffff00000000ull};
	struct ecc_curve twist = *curve;
	twist.b = twist_b;
	const u64 tx[4] = {0x1234567890abcdefull}, ty[4] = {0xfedcba0987654321ull};
	load(tx, ty);
	EXPECT_EQ(ecc_is_pubkey_valid_partial(&twist, &pk), 0);
	EXPECT_EQ(ecc_is_pubkey_valid_full(&twist, &pk), -EINVAL);
}

// Curves not named "nist_" reduce by the shape of their prime: the curve
// equation holds for a point on a made-up curve (b chosen to fit, computed
// with Python's integers) and fails one bit away.
TEST(Ecc, SpecialFormAndBarrettReductions)
{
	static const u64 sp_p[] = {0xffffffffffffff13ull, 0xffffffffffffffffull, 0xffffffffffffffffull};
	static const u64 sp_x[] = {0xf2a74de452e6b438ull, 0x6513270e269e0d37ull, 0x0c5c7fd0a6a3a450ull};
	static const u64 sp_y[] = {0xd23f0824128b2f33ull, 0x1818e811892f902bull, 0x9531985d5d9dc9f8ull};
	static const u64 sp_a[] = {0xe8e25d940ed90475ull, 0x36f675cc81e74ef5ull, 0x1600a35a099950d8ull};
	static const u64 sp_b[] = {0x898a8e8347ead17dull, 0xf4c5d31ccd80d20bull, 0xb33a7f626d6258bbull};
	static const u64 s2_p[] = {0x000000007fffffedull, 0, 0, 0x8000000000000000ull};
	static const u64 s2_x[] = {0x6b0d549b6f03675aull, 0x3d9c172411e20b8full, 0x8d116ece1738f7d9ull,
				   0x0f21ddb66cad4a26ull};
	static const u64 s2_y[] = {0x0fd630f1f29d0da9ull, 0x95e60af593bd04cfull, 0x0cb1e29c658cda14ull,
				   0x3898d190f9ebdaccull};
	static const u64 s2_a[] = {0x922766581e27a1c0ull, 0x8f6d05584ef8aa38ull, 0xae97ba94d0eda82full,
				   0x1a61dbe22e44158bull};
	static const u64 s2_b[] = {0x2dc1bfe9b3db77dfull, 0x756f54b6cd144888ull, 0x50c3fd14729c91ffull,
				   0x71d2f494b1812ae9ull};
	// p, then mu = floor(2^512 / p) over five digits.
	static const u64 br_p[] = {0x2013481d1f6e5377ull, 0x6e3bf623d5262028ull, 0x3e660a909d838d72ull,
				   0xa9fb57dba1eea9bcull, 0xb62ae6301180dd0cull, 0x9b4f54a0ff6a2fa9ull,
				   0xbb73aba8322a7bf2ull, 0x818c1131a1c55b7eull, 0x0000000000000001ull};
	static const u64 br_x[] = {0x907a70c31012f037ull, 0x9e7769b10f4205b4ull, 0x7f15052434b9b5dfull,
				   0x881ed162ae2eb154ull};
	static const u64 br_y[] = {0xc6f877186d76b07eull, 0x7731af10506bf2efull, 0xec66a78795e761d1ull,
				   0x5c90a9587403e430ull};
	static const u64 br_a[] = {0x3f98e2774cbd87adull, 0x2e05319acb5c7427ull, 0xc7a2ea20b2f14c94ull,
				   0x14f4733f3e7d1bfbull};
	static const u64 br_b[] = {0xa79de196fc90feebull, 0x1568ac0fa7ebe449ull, 0x6d88096d9281488bull,
				   0x4ae30fa2250a24d5ull};
	struct {
		const char *what;
		unsigned int nd;
		const u64 *p, *x, *y, *a, *b;
	} cases[] = {
		{"2^192 - 237", 3, sp_p, sp_x, sp_y, sp_a, sp_b},
		{"2^255 + 0x7fffffed", 4, s2_p, s2_x, s2_y, s2_a, s2_b},
		{"Barrett", 4, br_p, br_x, br_y, br_a, br_b},
	};
	for (auto &c : cases) {
		u64 x[4], y[4];
		struct ecc_curve curve = {"test", c.nd * 64, {x, y, (u8)c.nd}, c.p, c.p, c.a, c.b};
		struct ecc_point pk = {x, y, (u8)c.nd};

		memcpy(x, c.x, c.nd * 8);
		memcpy(y, c.y, c.nd * 8);
		EXPECT_EQ(ecc_is_pubkey_valid_partial(&curve, &pk), 0) << c.what;
		y[1] ^= 4;
		EXPECT_EQ(ecc_is_pubkey_valid_partial(&curve, &pk), -EINVAL) << c.what;
	}
}

TEST(Ecc, DigitVectors)
{
	// 66 bytes: the first two form the top digit.
	Bytes in(66);
	for (size_t i = 0; i < in.size(); i++)
		in[i] = (u8)(i + 1);
	u64 out[9];
	ecc_digits_from_bytes(in.data(), 66, out, 9);
	EXPECT_EQ(out[8], 0x0102ull);
	EXPECT_EQ(out[7], 0x030405060708090aull);
	EXPECT_EQ(out[0], 0x3b3c3d3e3f404142ull);
	// 28 bytes into four digits: the top digit takes the partial group.
	u64 d4[4] = {~0ull, ~0ull, ~0ull, ~0ull};
	ecc_digits_from_bytes(in.data(), 28, d4, 4);
	EXPECT_EQ(d4[3], 0x01020304ull);
	EXPECT_EQ(d4[0], 0x15161718191a1b1cull);

	u64 v[3] = {0, 0x80, 0};
	EXPECT_EQ(vli_num_bits(v, 3), 72u);
	v[1] = 0;
	EXPECT_EQ(vli_num_bits(v, 3), 0u);
	u64 a[2] = {1, 0}, b[2] = {2, 0}, r[2];
	EXPECT_EQ(vli_cmp(a, b, 2), -1);
	EXPECT_EQ(vli_sub(r, a, b, 2), 1u);
	EXPECT_EQ(r[1], ~0ull);

	const u8 be[16] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};
	u64 w[2];
	vli_from_be64(w, be, 2);
	EXPECT_EQ(w[0], 2u);
	EXPECT_EQ(w[1], 1u);

	// Inverses modulo each order: 0 -> 0, 1 -> 1, and x * (1/x) = 1.
	for (auto &c : curves) {
		const struct ecc_curve *curve = ecc_get_curve(c.id);
		unsigned int nd = c.ndigits;
		Digits zero(nd, 0), one(nd, 0), x = digits_of(c.priv, nd), inv(nd), prod(nd);
		one[0] = 1;
		vli_mod_inv(inv.data(), zero.data(), curve->n, nd);
		EXPECT_TRUE(vli_is_zero(inv.data(), nd));
		vli_mod_inv(inv.data(), one.data(), curve->n, nd);
		EXPECT_EQ(inv, one);
		vli_mod_inv(inv.data(), x.data(), curve->n, nd);
		vli_mod_mult_slow(prod.data(), x.data(), inv.data(), curve->n, nd);
		EXPECT_EQ(prod, one) << c.alg;
		vli_mod_inv(inv.data(), x.data(), curve->p, nd);
		vli_mod_mult_slow(prod.data(), inv.data(), x.data(), curve->p, nd);
		EXPECT_EQ(prod, one) << c.alg;
	}
}

// Two parties agree: a (b G) = b (a G), through the randomised ladder.
TEST(Ecc, EcdhAgreement)
{
	for (auto &c : curves) {
		unsigned int nd = c.ndigits;
		Digits a = digits_of(c.priv, nd), b(nd, 0);
		b[0] = 0x1234567;
		b[nd - 1] = 0x5a; // well below n
		std::vector<u64> pa(2 * nd), pb(2 * nd), s1(nd), s2(nd);

		ASSERT_EQ(ecc_make_pub_key(c.id, nd, a.data(), pa.data()), 0);
		ASSERT_EQ(ecc_make_pub_key(c.id, nd, b.data(), pb.data()), 0);
		ASSERT_EQ(crypto_ecdh_shared_secret(c.id, nd, a.data(), pb.data(), s1.data()), 0) << c.alg;
		ASSERT_EQ(crypto_ecdh_shared_secret(c.id, nd, b.data(), pa.data(), s2.data()), 0) << c.alg;
		EXPECT_EQ(s1, s2) << c.alg;
		pb[1] ^= 1; // off the curve
		EXPECT_EQ(crypto_ecdh_shared_secret(c.id, nd, a.data(), pb.data(), s1.data()), -EINVAL);
	}
	u64 k[10] = {2}, pub[20] = {}, s[10];
	EXPECT_EQ(crypto_ecdh_shared_secret(ECC_CURVE_NIST_P256, 10, k, pub, s), -EINVAL);
	EXPECT_EQ(crypto_ecdh_shared_secret(ECC_CURVE_NIST_P256, 4, nullptr, pub, s), -EINVAL);
}

// DER helpers: SEQUENCE { INTEGER r, INTEGER s } with the contents given.
Bytes der_len(size_t n)
{
	if (n < 128)
		return {(u8)n};
	return {0x81, (u8)n};
}

Bytes der_sig(const Bytes &r, const Bytes &s)
{
	Bytes body;
	for (const Bytes *v : {&r, &s}) {
		body.push_back(0x02);
		Bytes l = der_len(v->size());
		body.insert(body.end(), l.begin(), l.end());
		body.insert(body.end(), v->begin(), v->end());
	}
	Bytes out{0x30};
	Bytes l = der_len(body.size());
	out.insert(out.end(), l.begin(), l.end());
	out.insert(out.end(), body.begin(), body.end());
	return out;
}

// r and s of a DER signature, leading zero octets dropped.
void split_sig(const Bytes &sig, Bytes *r, Bytes *s)
{
	size_t i = sig[1] & 0x80 ? 3 : 2;
	for (Bytes *v : {r, s}) {
		EXPECT_EQ(sig[i], 0x02);
		size_t n = sig[i + 1];
		i += 2;
		size_t skip = 0;
		while (skip < n - 1 && sig[i + skip] == 0)
			skip++;
		v->assign(sig.begin() + (long)(i + skip), sig.begin() + (long)(i + n));
		i += n;
	}
}

class Ecdsa : public ::testing::Test {
protected:
	static inline TestManager m;

	static void SetUpTestSuite()
	{
		start_manager(&m);
		ASSERT_EQ(ecdsa_init(), 0);
		report_pending(&m);
	}

	struct crypto_akcipher *tfm = nullptr;

	void TearDown() override { drop(); }

	void drop()
	{
		if (tfm && !IS_ERR(tfm))
			crypto_free_akcipher(tfm);
		tfm = nullptr;
	}

	struct crypto_akcipher *alloc(const char *name)
	{
		drop();
		tfm = crypto_alloc_akcipher(name, 0, 0);
		report_pending(&m);
		return tfm;
	}

	int set_key(const Bytes &k) { return crypto_akcipher_set_pub_key(tfm, k.data(), (unsigned int)k.size()); }

	// The signature, then the digest, in a list split after 8 bytes.
	int verify(const Bytes &sig, const Bytes &digest)
	{
		Bytes src(sig);
		src.insert(src.end(), digest.begin(), digest.end());
		struct scatterlist sg[2];
		DECLARE_CRYPTO_WAIT(wait);
		std::vector<u8> reqmem(sizeof(struct akcipher_request) + crypto_akcipher_reqsize(tfm));
		auto *req = (struct akcipher_request *)reqmem.data();

		sg_init_table(sg, 2);
		sg_set_buf(&sg[0], src.data(), 8);
		sg_set_buf(&sg[1], src.data() + 8, (unsigned int)src.size() - 8);
		akcipher_request_set_tfm(req, tfm);
		akcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, crypto_req_done, &wait);
		akcipher_request_set_crypt(req, sg, nullptr, (unsigned int)sig.size(), (unsigned int)digest.size());
		return crypto_wait_req(crypto_akcipher_verify(req), &wait);
	}
};

struct SigCase {
	const char *alg;
	Bytes pub, digest, sig;
};

#define SIG(c, h) {"ecdsa-nist-" #c " " #h, B(ecdsa_##c##_pub), B(ecdsa_##c##_##h##_digest), B(ecdsa_##c##_##h##_sig)}

const SigCase sigs[] = {
	SIG(p192, sha1),   SIG(p192, sha256), SIG(p192, sha512), SIG(p256, sha1),   SIG(p256, sha224),
	SIG(p256, sha256), SIG(p256, sha384), SIG(p256, sha512), SIG(p384, sha1),   SIG(p384, sha256),
	SIG(p384, sha384), SIG(p384, sha512), SIG(p521, sha224), SIG(p521, sha384), SIG(p521, sha512),
};

TEST_F(Ecdsa, VerifiesOpensslSignatures)
{
	for (auto &c : sigs) {
		std::string name(c.alg, strchr(c.alg, ' '));
		ASSERT_FALSE(IS_ERR(alloc(name.c_str()))) << c.alg;
		ASSERT_EQ(set_key(c.pub), 0) << c.alg;
		EXPECT_EQ(verify(c.sig, c.digest), 0) << c.alg;

		Bytes other(c.digest);
		other[0] ^= 1;
		EXPECT_EQ(verify(c.sig, other), -EKEYREJECTED) << c.alg;
		Bytes r, s;
		split_sig(c.sig, &r, &s);
		Bytes r2(r);
		r2.back() ^= 1;
		EXPECT_EQ(verify(der_sig(r2, s), c.digest), -EKEYREJECTED) << c.alg;
		// Another curve's key of the same family is refused by length.
		const SigCase &o = &c == &sigs[0] ? sigs[5] : sigs[0];
		if (o.pub.size() != c.pub.size())
			EXPECT_EQ(set_key(o.pub), -EINVAL) << c.alg;
	}
}

TEST_F(Ecdsa, SizesAndKeyFormats)
{
	const struct {
		const char *alg;
		unsigned int max;
	} sizes[] = {{"ecdsa-nist-p192", 24}, {"ecdsa-nist-p256", 32}, {"ecdsa-nist-p384", 48}, {"ecdsa-nist-p521", 66}};
	for (auto &s : sizes) {
		ASSERT_FALSE(IS_ERR(alloc(s.alg)));
		EXPECT_EQ(crypto_akcipher_maxsize(tfm), s.max) << s.alg;
	}

	ASSERT_FALSE(IS_ERR(alloc("ecdsa-nist-p256")));
	Bytes pub = B(ecdsa_p256_pub), dig = B(ecdsa_p256_sha256_digest), sig = B(ecdsa_p256_sha256_sig);
	// No key yet.
	EXPECT_EQ(verify(sig, dig), -EINVAL);
	Bytes no_prefix(pub.begin() + 1, pub.end());
	Bytes compressed(pub), compressed3(pub), offcurve(pub), shortened(pub);
	compressed[0] = 2;
	compressed3[0] = 3;
	offcurve[64] ^= 1;
	shortened.pop_back();
	struct {
		const char *what;
		Bytes key;
		int err;
	} cases[] = {
		{"65 bytes, 0x04", pub, 0},	   {"64 bytes", no_prefix, -EINVAL}, {"0x02", compressed, -EINVAL},
		{"0x03", compressed3, -EINVAL}, {"off the curve", offcurve, -EINVAL}, {"64 bytes with 0x04", shortened, -EINVAL},
		{"empty", Bytes(), -EINVAL},
	};
	for (auto &c : cases) {
		EXPECT_EQ(set_key(c.key), c.err) << c.what;
		// A failed key leaves none behind.
		EXPECT_EQ(verify(sig, dig), c.err ? -EINVAL : 0) << c.what;
	}
	// Two 28-byte coordinates still make four digits: the length is taken
	// and the point then judged (this one is not on the curve).
	Bytes k57(57, 0x11);
	k57[0] = 4;
	EXPECT_EQ(set_key(k57), -EINVAL);
	// Two 24-byte coordinates make three digits: wrong for P-256.
	Bytes k49(49, 0x11);
	k49[0] = 4;
	EXPECT_EQ(set_key(k49), -EINVAL);
}

TEST_F(Ecdsa, IntegerRules)
{
	ASSERT_FALSE(IS_ERR(alloc("ecdsa-nist-p256")));
	Bytes dig = B(ecdsa_p256_sha256_digest), sig = B(ecdsa_p256_sha256_sig), r, s;
	ASSERT_EQ(set_key(B(ecdsa_p256_pub)), 0);
	split_sig(sig, &r, &s);
	ASSERT_LE(r.size(), 32u);
	Bytes r32(32 - r.size(), 0);
	r32.insert(r32.end(), r.begin(), r.end());
	Bytes r33(r32), r33bad(r32), r34(r32);
	r33.insert(r33.begin(), 0);
	r33bad.insert(r33bad.begin(), 1);
	r34.insert(r34.begin(), 2, 0);
	const struct ecc_curve *curve = ecc_get_curve(ECC_CURVE_NIST_P256);
	Bytes n(32);
	for (int i = 0; i < 32; i++)
		n[i] = (u8)(curve->n[(31 - i) / 8] >> (8 * ((31 - i) % 8)));

	struct {
		const char *what;
		Bytes sig;
		int err;
	} cases[] = {
		{"32 bytes", der_sig(r32, s), 0},
		{"33 bytes with a leading zero", der_sig(r33, s), 0},
		{"33 bytes, first non-zero", der_sig(r33bad, s), -EINVAL},
		{"34 bytes", der_sig(r34, s), -EINVAL},
		{"empty r", der_sig(Bytes(), s), -EINVAL},
		{"r = n", der_sig(n, s), -EBADMSG},
		{"r = 0", der_sig(Bytes{0}, s), -EBADMSG},
		{"s = 0", der_sig(r, Bytes{0}), -EBADMSG},
		{"s = n", der_sig(r, n), -EBADMSG},
		{"s missing", Bytes{0x30, 3, 2, 1, 1}, -EBADMSG},
		{"not a SEQUENCE", Bytes{0x31, 6, 2, 1, 1, 2, 1, 1, 0}, -EBADMSG},
	};
	for (auto &c : cases)
		EXPECT_EQ(verify(c.sig, dig), c.err) << c.what;

	// P-521: 66 bytes are read as they are, 67 need the leading zero:
	// without it the value is far above n.
	ASSERT_FALSE(IS_ERR(alloc("ecdsa-nist-p521")));
	ASSERT_EQ(set_key(B(ecdsa_p521_pub)), 0);
	Bytes dig5 = B(ecdsa_p521_sha512_digest);
	split_sig(B(ecdsa_p521_sha512_sig), &r, &s);
	Bytes r66(66 - r.size(), 0);
	r66.insert(r66.end(), r.begin(), r.end());
	Bytes r67(r66), r67bad(r66);
	r67.insert(r67.begin(), 0);
	r67bad.insert(r67bad.begin(), 1);
	EXPECT_EQ(verify(der_sig(r66, s), dig5), 0);
	EXPECT_EQ(verify(der_sig(r67, s), dig5), 0);
	EXPECT_EQ(verify(der_sig(r67bad, s), dig5), -EBADMSG);
}

// A digest wider than the curve is cut to its leftmost bytes: SHA-512
// with P-256 looks at 32 bytes, with P-521 at all 64.
TEST_F(Ecdsa, LongDigestsAreCut)
{
	ASSERT_FALSE(IS_ERR(alloc("ecdsa-nist-p256")));
	ASSERT_EQ(set_key(B(ecdsa_p256_pub)), 0);
	Bytes d = B(ecdsa_p256_sha512_digest), sig = B(ecdsa_p256_sha512_sig);
	d[40] ^= 1;
	EXPECT_EQ(verify(sig, d), 0);
	d[31] ^= 1;
	EXPECT_EQ(verify(sig, d), -EKEYREJECTED);

	ASSERT_FALSE(IS_ERR(alloc("ecdsa-nist-p521")));
	ASSERT_EQ(set_key(B(ecdsa_p521_pub)), 0);
	d = B(ecdsa_p521_sha512_digest);
	sig = B(ecdsa_p521_sha512_sig);
	EXPECT_EQ(verify(sig, d), 0);
	d[63] ^= 1;
	EXPECT_EQ(verify(sig, d), -EKEYREJECTED);
}

TEST_F(Ecdsa, NoSigningAndFipsDropsP192)
{
	ASSERT_FALSE(IS_ERR(alloc("ecdsa-nist-p256")));
	u8 out[64];
	EXPECT_EQ(crypto_akcipher_sync_encrypt(tfm, out, 8, out, sizeof(out)), -ENOSYS);
	EXPECT_EQ(crypto_akcipher_set_priv_key(tfm, ecdsa_p256_priv, sizeof(ecdsa_p256_priv)), -ENOSYS);
	drop();

	fips_enabled = 1;
	EXPECT_TRUE(IS_ERR(alloc("ecdsa-nist-p192")));
	EXPECT_FALSE(IS_ERR(alloc("ecdsa-nist-p256")));
	drop();
	fips_enabled = 0;
	EXPECT_FALSE(IS_ERR(alloc("ecdsa-nist-p192")));
}

// The start-up self-tests pass on every curve, and a changed digest or
// signature fails them.
TEST_F(Ecdsa, SelfTestsPassAndCatchWrongVectors)
{
	for (const char *alg : {"ecdsa-nist-p192", "ecdsa-nist-p256", "ecdsa-nist-p384", "ecdsa-nist-p521"}) {
		std::string driver = std::string(alg) + "-generic";
		EXPECT_EQ(alg_test(driver.c_str(), alg, 0, 0), 0) << alg;
	}
	ASSERT_FALSE(IS_ERR(alloc("ecdsa-nist-p384")));
	Bytes sig = B(ecdsa_p384_sha384_sig), dig = B(ecdsa_p384_sha384_digest);
	akcipher_testvec v = {.key = ecdsa_p384_pub,
			      .m = dig.data(),
			      .c = sig.data(),
			      .key_len = sizeof(ecdsa_p384_pub),
			      .m_size = (unsigned int)dig.size(),
			      .c_size = (unsigned int)sig.size(),
			      .public_key_vec = true,
			      .siggen_sigver_test = true,
			      .algo = OID_id_ecdsa_with_sha384};
	EXPECT_EQ(test_akcipher_one(tfm, &v), 0);
	dig[3] ^= 1;
	EXPECT_EQ(test_akcipher_one(tfm, &v), -EKEYREJECTED);
	dig[3] ^= 1;
	sig[sig.size() - 1] ^= 1;
	EXPECT_EQ(test_akcipher_one(tfm, &v), -EKEYREJECTED);
}

} // namespace ecc_test
