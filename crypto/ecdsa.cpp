// ECDSA verification over the NIST prime curves: "ecdsa-nist-p192" to
// "ecdsa-nist-p521", keyed with an uncompressed public point and checking
// a DER SEQUENCE { r INTEGER, s INTEGER } against a digest. There is no
// signing: these keys only ever verify certificates and signed data.
#include <crypto/internal/akcipher.h>
#include <crypto/internal/ecc.h>
#include <korvu/asn1_decoder.h>
#include <korvu/init.h>
#include <korvu/scatterlist.h>
#include <korvu/slab.h>

struct ecc_ctx {
	unsigned int curve_id;
	const struct ecc_curve *curve;
	bool pub_key_set;
	u64 x[ECC_MAX_DIGITS];
	u64 y[ECC_MAX_DIGITS];
	struct ecc_point pub_key;
};

struct ecdsa_signature_ctx {
	const struct ecc_curve *curve;
	u64 r[ECC_MAX_DIGITS];
	u64 s[ECC_MAX_DIGITS];
};

namespace {

// SEQUENCE { INTEGER (r), INTEGER (s) }.
enum { ACT_r, ACT_s };
const asn1_action_t ecdsasignature_action_table[] = {ecdsa_get_signature_r, ecdsa_get_signature_s};
const unsigned char ecdsasignature_machine[] = {
	ASN1_OP_MATCH,	   _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT),  _action(ACT_r),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT),  _action(ACT_s),
	ASN1_OP_END_SEQ,   ASN1_OP_COMPLETE,
};
static_assert(sizeof(ecdsasignature_machine) == 10);
const struct asn1_decoder ecdsasignature_decoder = {
	ecdsasignature_machine,
	sizeof(ecdsasignature_machine),
	ecdsasignature_action_table,
};

struct ecc_ctx *ecdsa_ctx(struct crypto_akcipher *tfm) { return (struct ecc_ctx *)akcipher_tfm_ctx(tfm); }

// An INTEGER of at most the curve's digit width, or one byte more that is
// a leading zero.
int ecdsa_get_signature_rs(u64 *dest, const void *value, size_t vlen, const struct ecc_curve *curve)
{
	size_t bufsize = (size_t)curve->g.ndigits * sizeof(u64);
	const u8 *d = (const u8 *)value;

	if (!value || !vlen || vlen > bufsize + 1)
		return -EINVAL;
	if (vlen > bufsize) {
		if (*d != 0)
			return -EINVAL;
		d++;
		vlen--;
	}
	ecc_digits_from_bytes(d, (unsigned int)vlen, dest, curve->g.ndigits);
	return 0;
}

// r and s in [1, n - 1], then R = u1 G + u2 Q with w = 1/s,
// u1 = hash w and u2 = r w (mod n); the signature holds when R.x mod n
// is r.
int _ecdsa_verify(struct ecc_ctx *ctx, const u64 *hash, const u64 *r, const u64 *s)
{
	const struct ecc_curve *curve = ctx->curve;
	unsigned int ndigits = curve->g.ndigits;
	u64 s1[ECC_MAX_DIGITS], u1[ECC_MAX_DIGITS], u2[ECC_MAX_DIGITS], x1[ECC_MAX_DIGITS], y1[ECC_MAX_DIGITS];
	struct ecc_point res = {x1, y1, (u8)ndigits};

	if (vli_is_zero(r, ndigits) || vli_is_zero(s, ndigits))
		return -EBADMSG;
	if (vli_cmp(r, curve->n, ndigits) >= 0 || vli_cmp(s, curve->n, ndigits) >= 0)
		return -EBADMSG;

	vli_mod_inv(s1, s, curve->n, ndigits);
	vli_mod_mult_slow(u1, hash, s1, curve->n, ndigits);
	vli_mod_mult_slow(u2, r, s1, curve->n, ndigits);
	ecc_point_mult_shamir(&res, u1, &curve->g, u2, &ctx->pub_key, curve);

	// R.x is below p, which is below 2n: one subtraction reduces it.
	if (vli_cmp(res.x, curve->n, ndigits) == 1)
		vli_sub(res.x, res.x, curve->n, ndigits);
	if (vli_cmp(res.x, r, ndigits) == 0)
		return 0;
	return -EKEYREJECTED;
}

int ecdsa_init_tfm(struct crypto_akcipher *tfm, unsigned int curve_id)
{
	struct ecc_ctx *ctx = ecdsa_ctx(tfm);

	ctx->curve_id = curve_id;
	ctx->curve = ecc_get_curve(curve_id);
	if (!ctx->curve)
		return -EINVAL;
	return 0;
}

#define ECDSA_ALG(bits)                                                                                        \
	{                                                                                                      \
		.verify = ecdsa_verify, .set_pub_key = ecdsa_set_pub_key, .max_size = ecdsa_max_size,        \
		.init = ecdsa_nist_p##bits##_init_tfm, .exit = ecdsa_exit_tfm,                               \
		.base = {                                                                                      \
			.cra_ctxsize = sizeof(struct ecc_ctx),                                                 \
			.cra_priority = 100,                                                                   \
			.cra_name = "ecdsa-nist-p" #bits,                                                      \
			.cra_driver_name = "ecdsa-nist-p" #bits "-generic",                                    \
		},                                                                                             \
	}

struct akcipher_alg ecdsa_nist_p192 = ECDSA_ALG(192);
struct akcipher_alg ecdsa_nist_p256 = ECDSA_ALG(256);
struct akcipher_alg ecdsa_nist_p384 = ECDSA_ALG(384);
struct akcipher_alg ecdsa_nist_p521 = ECDSA_ALG(521);

bool ecdsa_nist_p192_registered;

} // namespace

extern "C" {

int ecdsa_get_signature_r(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	struct ecdsa_signature_ctx *sig = (struct ecdsa_signature_ctx *)context;

	return ecdsa_get_signature_rs(sig->r, value, vlen, sig->curve);
}

int ecdsa_get_signature_s(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	struct ecdsa_signature_ctx *sig = (struct ecdsa_signature_ctx *)context;

	return ecdsa_get_signature_rs(sig->s, value, vlen, sig->curve);
}

int ecdsa_nist_p192_init_tfm(struct crypto_akcipher *tfm) { return ecdsa_init_tfm(tfm, ECC_CURVE_NIST_P192); }

int ecdsa_nist_p256_init_tfm(struct crypto_akcipher *tfm) { return ecdsa_init_tfm(tfm, ECC_CURVE_NIST_P256); }

int ecdsa_nist_p384_init_tfm(struct crypto_akcipher *tfm) { return ecdsa_init_tfm(tfm, ECC_CURVE_NIST_P384); }

int ecdsa_nist_p521_init_tfm(struct crypto_akcipher *tfm) { return ecdsa_init_tfm(tfm, ECC_CURVE_NIST_P521); }

void ecdsa_exit_tfm(struct crypto_akcipher *tfm) { ecdsa_ctx(tfm)->pub_key_set = false; }

unsigned int ecdsa_max_size(struct crypto_akcipher *tfm) { return DIV_ROUND_UP(ecdsa_ctx(tfm)->curve->nbits, 8); }

// 0x04, then X and Y of L big-endian bytes each, L any length of the
// curve's digit count.
int ecdsa_set_pub_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	struct ecc_ctx *ctx = ecdsa_ctx(tfm);
	const u8 *d = (const u8 *)key;
	unsigned int digitlen, ndigits;
	int ret;

	ctx->pub_key_set = false;
	ctx->curve = ecc_get_curve(ctx->curve_id);
	if (!ctx->curve)
		return -EINVAL;
	ctx->pub_key = {ctx->x, ctx->y, ctx->curve->g.ndigits};

	if (keylen < 1 || ((keylen - 1) & 1) != 0)
		return -EINVAL;
	// The point's format byte: uncompressed.
	if (d[0] != 4)
		return -EINVAL;

	digitlen = (keylen - 1) / 2;
	ndigits = DIV_ROUND_UP(digitlen, sizeof(u64));
	if (ndigits != ctx->curve->g.ndigits)
		return -EINVAL;

	d++;
	ecc_digits_from_bytes(d, digitlen, ctx->pub_key.x, ndigits);
	ecc_digits_from_bytes(&d[digitlen], digitlen, ctx->pub_key.y, ndigits);

	ret = ecc_is_pubkey_valid_full(ctx->curve, &ctx->pub_key);
	ctx->pub_key_set = ret == 0;
	return ret;
}

// The source holds the signature (src_len bytes) followed by the digest
// (dst_len bytes).
int ecdsa_verify(struct akcipher_request *req)
{
	struct ecc_ctx *ctx = ecdsa_ctx(crypto_akcipher_reqtfm(req));
	unsigned int ndigits = ctx->curve->g.ndigits;
	size_t keylen = ndigits * sizeof(u64);
	struct ecdsa_signature_ctx sig_ctx = {ctx->curve, {}, {}};
	u64 hash[ECC_MAX_DIGITS];
	unsigned int total = req->src_len + req->dst_len;
	int nents;
	u8 *buffer;
	int ret;

	if (!ctx->pub_key_set)
		return -EINVAL;
	if (total < req->src_len)
		return -EOVERFLOW;
	nents = sg_nents_for_len(req->src, total);
	// A list shorter than signature and digest is refused.
	if (nents < 0)
		return nents;
	buffer = (u8 *)kmalloc(total, GFP_KERNEL);
	if (!buffer)
		return -ENOMEM;
	if (sg_pcopy_to_buffer(req->src, (unsigned int)nents, buffer, total, 0) != total) {
		ret = -EINVAL;
		goto error;
	}

	ret = asn1_ber_decoder(&ecdsasignature_decoder, &sig_ctx, buffer, req->src_len);
	if (ret < 0)
		goto error;

	// A digest longer than the curve keeps its leftmost bytes.
	ecc_digits_from_bytes(buffer + req->src_len, (unsigned int)min((size_t)req->dst_len, keylen), hash, ndigits);
	ret = _ecdsa_verify(ctx, hash, sig_ctx.r, sig_ctx.s);

error:
	kfree(buffer);
	return ret;
}

} // extern "C"

// P-192 may be missing (FIPS mode): its failure is remembered, not fatal.
int __init ecdsa_init(void)
{
	int ret;

	ret = crypto_register_akcipher(&ecdsa_nist_p192);
	ecdsa_nist_p192_registered = ret == 0;

	ret = crypto_register_akcipher(&ecdsa_nist_p256);
	if (ret)
		goto nist_p256_error;
	ret = crypto_register_akcipher(&ecdsa_nist_p384);
	if (ret)
		goto nist_p384_error;
	ret = crypto_register_akcipher(&ecdsa_nist_p521);
	if (ret)
		goto nist_p521_error;
	return 0;

nist_p521_error:
	crypto_unregister_akcipher(&ecdsa_nist_p384);
nist_p384_error:
	crypto_unregister_akcipher(&ecdsa_nist_p256);
nist_p256_error:
	if (ecdsa_nist_p192_registered)
		crypto_unregister_akcipher(&ecdsa_nist_p192);
	ecdsa_nist_p192_registered = false;
	return ret;
}

subsys_initcall(ecdsa_init);
