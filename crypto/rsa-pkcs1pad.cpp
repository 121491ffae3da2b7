// "pkcs1pad": PKCS#1 v1.5 encodings over a raw RSA transform. Encryption
// pads with random non-zero bytes behind 0x02, signatures with 0xff bytes
// behind 0x01 and, for pkcs1pad(rsa,HASH), the DER DigestInfo prefix of
// the hash. The leading zero octet of an encoded message is implied, so
// the child always works on k - 1 byte inputs, k being the key size.
#include <crypto/hash.h>
#include <crypto/internal/akcipher.h>
#include <crypto/internal/rsa.h>
#include <crypto/utils.h>
#include <korvu/bug.h>
#include <korvu/random.h>
#include <korvu/scatterlist.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

// DigestInfo ::= SEQUENCE { AlgorithmIdentifier { hash OID, NULL },
// OCTET STRING header }, up to the digest itself.
static const u8 rsa_digest_info_md5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
					 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
// The second byte, 0x21 = 33, counts what follows it: 13 more prefix bytes and the 20-byte digest.
static const u8 rsa_digest_info_sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
					  0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
static const u8 rsa_digest_info_rmd160[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x24,
					    0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14};

// The SHA-2 and SHA-3 prefixes differ only in the last arc of the hash's
// identifier (2.16.840.1.101.3.4.2.N) and in the digest length.
#define RSA_DIGEST_INFO_NIST(N, LEN)                                                                         \
	{0x30, (u8)(0x11 + (LEN)), 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, (N), \
	 0x05, 0x00, 0x04, (LEN)}
// The outer length is 0x11 + 32 = 0x31, or 49: 17 prefix bytes after it plus the digest. Even a
// 64-byte digest gives 0x51, which still fits DER's one-byte length form.
static const u8 rsa_digest_info_sha256[] = RSA_DIGEST_INFO_NIST(0x01, 32);
static const u8 rsa_digest_info_sha384[] = RSA_DIGEST_INFO_NIST(0x02, 48);
static const u8 rsa_digest_info_sha512[] = RSA_DIGEST_INFO_NIST(0x03, 64);
static const u8 rsa_digest_info_sha224[] = RSA_DIGEST_INFO_NIST(0x04, 28);
static const u8 rsa_digest_info_sha3_256[] = RSA_DIGEST_INFO_NIST(0x08, 32);
static const u8 rsa_digest_info_sha3_384[] = RSA_DIGEST_INFO_NIST(0x09, 48);
static const u8 rsa_digest_info_sha3_512[] = RSA_DIGEST_INFO_NIST(0x0a, 64);

// Ties a hash name, as written in the template's parameter, to the DER bytes that precede its
// digest in a signature.
struct rsa_asn1_template {
	const char *name;
	const u8 *data;
	size_t size;
};

#define _(X) {#X, rsa_digest_info_##X, sizeof(rsa_digest_info_##X)}
// The macro turns one identifier into both the name and the array. The SHA-3 names contain a
// hyphen, which no identifier can, so they are spelled out. The null name ends the search in
// rsa_lookup_asn1.
static const struct rsa_asn1_template rsa_asn1_templates[] = {
	_(md5),
	_(sha1),
	_(rmd160),
	_(sha256),
	_(sha384),
	_(sha512),
	_(sha224),
	{"sha3-256", rsa_digest_info_sha3_256, sizeof(rsa_digest_info_sha3_256)},
	{"sha3-384", rsa_digest_info_sha3_384, sizeof(rsa_digest_info_sha3_384)},
	{"sha3-512", rsa_digest_info_sha3_512, sizeof(rsa_digest_info_sha3_512)},
	{nullptr, nullptr, 0},
};
#undef _

// The match is exact and case-sensitive; null makes pkcs1pad_create refuse the hash.
static const struct rsa_asn1_template *rsa_lookup_asn1(const char *name)
{
	for (const struct rsa_asn1_template *p = rsa_asn1_templates; p->name; p++)
		if (strcmp(name, p->name) == 0)
			return p;
	return nullptr;
}

// Per-transform state. key_size is the modulus size in bytes, and 0 means that no usable key is
// set, which every operation checks first.
struct pkcs1pad_ctx {
	struct crypto_akcipher *child;
	unsigned int key_size;
};

// Per-instance state, placed directly behind the akcipher_instance in one allocation. digest_info
// is null for pkcs1pad(rsa), and signatures then carry no hash prefix.
struct pkcs1pad_inst_ctx {
	struct crypto_akcipher_spawn spawn;
	const struct rsa_asn1_template *digest_info;
};

// Per-request state. in_buf belongs to encryption and signing, out_buf to decryption and
// verification; the matching completion function frees it.
struct pkcs1pad_request {
	struct scatterlist in_sg[2], out_sg[1];
	u8 *in_buf, *out_buf;
	// Must stay last: the child's own request context follows it in memory, in the room
	// pkcs1pad_init_tfm reserves.
	struct akcipher_request child_req;
};

namespace {

struct pkcs1pad_ctx *ctx_of(struct crypto_akcipher *tfm) { return (struct pkcs1pad_ctx *)akcipher_tfm_ctx(tfm); }

struct akcipher_instance *akcipher_alg_instance(struct crypto_akcipher *tfm)
{
	return container_of(crypto_tfm_alg_instance(&tfm->base), struct akcipher_instance, s.base);
}

struct pkcs1pad_inst_ctx *inst_ctx_of(struct crypto_akcipher *tfm)
{
	return (struct pkcs1pad_inst_ctx *)crypto_instance_ctx(akcipher_crypto_instance(akcipher_alg_instance(tfm)));
}

struct pkcs1pad_request *req_ctx_of(struct akcipher_request *req)
{
	return (struct pkcs1pad_request *)akcipher_request_ctx(req);
}

int pkcs1pad_set_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen, bool priv)
{
	struct pkcs1pad_ctx *ctx = ctx_of(tfm);
	int err;

	// Cleared first, so that after a failed change of key the operations return -EINVAL instead of
	// working with the old size.
	ctx->key_size = 0;
	err = priv ? crypto_akcipher_set_priv_key(ctx->child, key, keylen)
		   : crypto_akcipher_set_pub_key(ctx->child, key, keylen);
	if (err)
		return err;

	unsigned int size = crypto_akcipher_maxsize(ctx->child);

	// The size bounds the kmalloc buffers of later requests. key_size stays 0 on this path,
	// although the child has accepted the key.
	if (size > PAGE_SIZE)
		return -ENOTSUPP;
	ctx->key_size = size;
	return 0;
}

int pkcs1pad_set_pub_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	return pkcs1pad_set_key(tfm, key, keylen, false);
}

int pkcs1pad_set_priv_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	return pkcs1pad_set_key(tfm, key, keylen, true);
}

unsigned int pkcs1pad_get_max_size(struct crypto_akcipher *tfm) { return ctx_of(tfm)->key_size; }

// The padding buffer in front of the caller's list.
void pkcs1pad_sg_set_buf(struct scatterlist *sg, void *buf, size_t len, struct scatterlist *next)
{
	// With a following list the second entry becomes the chain link, so in_sg needs two entries
	// for one buffer. Without one, a single entry is enough.
	int nsegs = next ? 2 : 1;

	sg_init_table(sg, (unsigned int)nsegs);
	sg_set_buf(sg, buf, (unsigned int)len);
	if (next)
		sg_chain(sg, nsegs, next);
}

// Runs one child operation; done finishes it at once, or from the
// child's completion when the child goes asynchronous.
int run_child(struct akcipher_request *req, int (*op)(struct akcipher_request *), crypto_completion_t complete,
	      int (*done)(struct akcipher_request *, int))
{
	struct pkcs1pad_request *req_ctx = req_ctx_of(req);
	int err;

	// Must come before op, since an asynchronous child may complete before op even returns. The
	// outer request is passed as the callback's data.
	akcipher_request_set_callback(&req_ctx->child_req, req->base.flags, complete, req);
	err = op(&req_ctx->child_req);
	// These two codes mean the child still owns the request and its buffers, and the callback will
	// finish it. Any other result, errors included, goes to done here, which also frees the
	// buffer.
	if (err != -EINPROGRESS && err != -EBUSY)
		return done(req, err);
	return err;
}

void child_request_init(struct akcipher_request *req)
{
	struct pkcs1pad_ctx *ctx = ctx_of(crypto_akcipher_reqtfm(req));

	akcipher_request_set_tfm(&req_ctx_of(req)->child_req, ctx->child);
}

// Encryption and signing: the result always fills exactly k bytes.
int pkcs1pad_encrypt_sign_complete(struct akcipher_request *req, int err)
{
	struct pkcs1pad_ctx *ctx = ctx_of(crypto_akcipher_reqtfm(req));
	struct pkcs1pad_request *req_ctx = req_ctx_of(req);
	unsigned int pad_len, len;
	u8 *out_buf;

	if (err)
		goto out;

	len = req_ctx->child_req.dst_len;
	// A child may drop leading zeros of the result. With k = 256 and 254 bytes returned, pad_len
	// is 2 and the number has to move two bytes to the right.
	pad_len = ctx->key_size - len;
	if (!pad_len)
		goto out;

	// This may run from the child's completion, where sleeping is not allowed. The zeroed buffer
	// supplies the leading zeros.
	out_buf = (u8 *)kzalloc(ctx->key_size, GFP_ATOMIC);
	err = -ENOMEM;
	if (!out_buf)
		goto out;
	// Two copies through a separate buffer, because the destination is a scatterlist and the old
	// and new positions overlap.
	sg_copy_to_buffer(req->dst, (unsigned int)sg_nents_for_len(req->dst, len), out_buf + pad_len, len);
	sg_copy_from_buffer(req->dst, (unsigned int)sg_nents_for_len(req->dst, ctx->key_size), out_buf,
			    ctx->key_size);
	kfree_sensitive(out_buf);
	err = 0;

out:
	// Set on failure as well, so after an error dst_len does not count valid bytes.
	req->dst_len = ctx->key_size;
	kfree(req_ctx->in_buf);
	req_ctx->in_buf = nullptr;
	return err;
}

void pkcs1pad_encrypt_sign_complete_cb(void *data, int err)
{
	struct akcipher_request *req = (struct akcipher_request *)data;

	// -EINPROGRESS only reports that a backlogged request has started. It is passed on, and in_buf
	// must survive until the final call.
	if (err != -EINPROGRESS)
		err = pkcs1pad_encrypt_sign_complete(req, err);
	akcipher_request_complete(req, err);
}

int pkcs1pad_encrypt(struct akcipher_request *req)
{
	struct pkcs1pad_ctx *ctx = ctx_of(crypto_akcipher_reqtfm(req));
	struct pkcs1pad_request *req_ctx = req_ctx_of(req);
	unsigned int i, ps_end;

	if (!ctx->key_size)
		return -EINVAL;
	// The 11 bytes are the implied zero, the type byte, at least eight padding bytes and the zero
	// marker. With k = 256 the longest message is 245 bytes.
	if (req->src_len > ctx->key_size - 11)
		return -EOVERFLOW;
	if (req->dst_len < ctx->key_size) {
		// Tells the caller how large the destination has to be.
		req->dst_len = ctx->key_size;
		return -EOVERFLOW;
	}

	// Holds only what stands before the message; the message itself is chained from req->src and
	// not copied.
	req_ctx->in_buf = (u8 *)kmalloc(ctx->key_size - 1 - req->src_len, GFP_KERNEL);
	if (!req_ctx->in_buf)
		return -ENOMEM;

	// Index of the zero marker. With k = 256 and a 100-byte message it is 154: 0x02 at 0, random
	// bytes at 1 to 153, and 155 bytes in all.
	ps_end = ctx->key_size - req->src_len - 2;
	req_ctx->in_buf[0] = 0x02;
	// The random value is 0 to 254, so adding 1 gives 1 to 255. A zero here would be taken for the
	// end marker when decrypting.
	for (i = 1; i < ps_end; i++)
		req_ctx->in_buf[i] = 1 + get_random_u32_below(255);
	req_ctx->in_buf[ps_end] = 0x00;

	pkcs1pad_sg_set_buf(req_ctx->in_sg, req_ctx->in_buf, ctx->key_size - 1 - req->src_len, req->src);

	child_request_init(req);
	akcipher_request_set_crypt(&req_ctx->child_req, req_ctx->in_sg, req->dst, ctx->key_size - 1, req->dst_len);
	return run_child(req, crypto_akcipher_encrypt, pkcs1pad_encrypt_sign_complete_cb,
			 pkcs1pad_encrypt_sign_complete);
}

int pkcs1pad_sign(struct akcipher_request *req)
{
	struct crypto_akcipher *tfm = crypto_akcipher_reqtfm(req);
	struct pkcs1pad_ctx *ctx = ctx_of(tfm);
	struct pkcs1pad_request *req_ctx = req_ctx_of(req);
	// Null for an instance without a hash; the caller's input is then placed directly behind the
	// zero marker.
	const struct rsa_asn1_template *digest_info = inst_ctx_of(tfm)->digest_info;
	unsigned int digest_info_size = digest_info ? (unsigned int)digest_info->size : 0;
	unsigned int ps_end;

	if (!ctx->key_size)
		return -EINVAL;
	// The prefix uses up room too: with k = 256 and SHA-256's 19 bytes, at most 226 bytes of input
	// pass.
	if (req->src_len + digest_info_size > ctx->key_size - 11)
		return -EOVERFLOW;
	if (req->dst_len < ctx->key_size) {
		req->dst_len = ctx->key_size;
		return -EOVERFLOW;
	}

	req_ctx->in_buf = (u8 *)kmalloc(ctx->key_size - 1 - req->src_len, GFP_KERNEL);
	if (!req_ctx->in_buf)
		return -ENOMEM;

	// With k = 256, a 19-byte prefix and a 32-byte digest this is 203: 0xff at 1 to 202, the
	// marker at 203 and the prefix at 204 to 222, which exactly fills the 223 bytes allocated.
	ps_end = ctx->key_size - digest_info_size - req->src_len - 2;
	req_ctx->in_buf[0] = 0x01;
	memset(req_ctx->in_buf + 1, 0xff, ps_end - 1);
	req_ctx->in_buf[ps_end] = 0x00;
	if (digest_info)
		memcpy(req_ctx->in_buf + ps_end + 1, digest_info->data, digest_info->size);

	pkcs1pad_sg_set_buf(req_ctx->in_sg, req_ctx->in_buf, ctx->key_size - 1 - req->src_len, req->src);

	child_request_init(req);
	akcipher_request_set_crypt(&req_ctx->child_req, req_ctx->in_sg, req->dst, ctx->key_size - 1, req->dst_len);
	// Signing is the private-key operation, which the raw child offers as decrypt; it shares its
	// completion with encryption.
	return run_child(req, crypto_akcipher_decrypt, pkcs1pad_encrypt_sign_complete_cb,
			 pkcs1pad_encrypt_sign_complete);
}

// The child's output with an optional leading zero octet skipped, or
// nullptr when it is too short or that octet is not zero.
const u8 *strip_leading_zero(struct pkcs1pad_ctx *ctx, const u8 *out_buf, unsigned int *dst_len)
{
	// One byte less than k is accepted, because the child may leave out the leading zero.
	if (*dst_len < ctx->key_size - 1)
		return nullptr;
	// After this step both forms start at the block type byte and are k - 1 bytes long.
	if (*dst_len == ctx->key_size) {
		if (out_buf[0] != 0x00)
			return nullptr;
		(*dst_len)--;
		out_buf++;
	}
	return out_buf;
}

int pkcs1pad_decrypt_complete(struct akcipher_request *req, int err)
{
	struct pkcs1pad_ctx *ctx = ctx_of(crypto_akcipher_reqtfm(req));
	struct pkcs1pad_request *req_ctx = req_ctx_of(req);
	unsigned int dst_len, pos;
	const u8 *out_buf;

	if (err)
		goto done;

	err = -EINVAL;
	dst_len = req_ctx->child_req.dst_len;
	out_buf = strip_leading_zero(ctx, req_ctx->out_buf, &dst_len);
	if (!out_buf || out_buf[0] != 0x02)
		goto done;

	// Finds the first zero behind the type byte. Zeros inside the message do no harm, as the
	// search stops at the marker before it.
	for (pos = 1; pos < dst_len; pos++)
		if (out_buf[pos] == 0x00)
			break;
	// At least eight random bytes behind 0x02, and an end marker.
	if (pos < 9 || pos == dst_len)
		goto done;
	// Now the index of the first message byte. If the marker was at 154 and dst_len is 255, the
	// message is the 100 bytes from 155 on.
	pos++;

	err = 0;
	if (req->dst_len < dst_len - pos)
		err = -EOVERFLOW;
	// Set on overflow too, so the caller learns the size it needs; nothing is copied in that case.
	req->dst_len = dst_len - pos;
	if (!err)
		sg_copy_from_buffer(req->dst, (unsigned int)sg_nents_for_len(req->dst, req->dst_len), out_buf + pos,
				    req->dst_len);

done:
	// The buffer holds decrypted text, so it is wiped before it is freed.
	kfree_sensitive(req_ctx->out_buf);
	req_ctx->out_buf = nullptr;
	return err;
}

void pkcs1pad_decrypt_complete_cb(void *data, int err)
{
	struct akcipher_request *req = (struct akcipher_request *)data;

	if (err != -EINPROGRESS)
		err = pkcs1pad_decrypt_complete(req, err);
	akcipher_request_complete(req, err);
}

int pkcs1pad_decrypt(struct akcipher_request *req)
{
	struct pkcs1pad_ctx *ctx = ctx_of(crypto_akcipher_reqtfm(req));
	struct pkcs1pad_request *req_ctx = req_ctx_of(req);

	// The ciphertext must be exactly k bytes, with leading zeros kept.
	if (!ctx->key_size || req->src_len != ctx->key_size)
		return -EINVAL;

	// The child writes into a private buffer, so the caller's destination receives only the
	// message with its padding removed.
	req_ctx->out_buf = (u8 *)kmalloc(ctx->key_size, GFP_KERNEL);
	if (!req_ctx->out_buf)
		return -ENOMEM;
	pkcs1pad_sg_set_buf(req_ctx->out_sg, req_ctx->out_buf, ctx->key_size, nullptr);

	child_request_init(req);
	akcipher_request_set_crypt(&req_ctx->child_req, req->src, req_ctx->out_sg, req->src_len, ctx->key_size);
	return run_child(req, crypto_akcipher_decrypt, pkcs1pad_decrypt_complete_cb, pkcs1pad_decrypt_complete);
}

int pkcs1pad_verify_complete(struct akcipher_request *req, int err)
{
	struct crypto_akcipher *tfm = crypto_akcipher_reqtfm(req);
	struct pkcs1pad_ctx *ctx = ctx_of(tfm);
	struct pkcs1pad_request *req_ctx = req_ctx_of(req);
	const struct rsa_asn1_template *digest_info = inst_ctx_of(tfm)->digest_info;
	// For verification dst_len is an input, the length of the expected digest, and src_len covers
	// only the signature.
	const unsigned int sig_size = req->src_len, digest_size = req->dst_len;
	unsigned int dst_len, pos;
	const u8 *out_buf;

	if (err)
		goto done;

	err = -EINVAL;
	dst_len = req_ctx->child_req.dst_len;
	out_buf = strip_leading_zero(ctx, req_ctx->out_buf, &dst_len);
	if (!out_buf)
		goto done;

	// From here a malformed encoding gives -EBADMSG, while a well-formed one with another digest
	// gives -EKEYREJECTED.
	err = -EBADMSG;
	if (out_buf[0] != 0x01)
		goto done;
	for (pos = 1; pos < dst_len; pos++)
		if (out_buf[pos] != 0xff)
			break;
	// Requires at least eight 0xff bytes, and that the first byte to differ is the zero marker.
	if (pos < 9 || pos == dst_len || out_buf[pos] != 0x00)
		goto done;
	pos++;

	if (digest_info) {
		// Checked first, so that the comparison cannot read past the child's output.
		if (digest_info->size > dst_len - pos)
			goto done;
		if (__crypto_memneq(out_buf + pos, digest_info->data, digest_info->size))
			goto done;
		pos += (unsigned int)digest_info->size;
	}

	err = 0;
	// The digest must take up everything that is left, so bytes behind it make the signature fail.
	// The length found is handed back in dst_len.
	if (digest_size != dst_len - pos) {
		err = -EKEYREJECTED;
		req->dst_len = dst_len - pos;
		goto done;
	}
	// The expected digest follows the signature in the source.
	sg_pcopy_to_buffer(req->src, (unsigned int)sg_nents_for_len(req->src, sig_size + digest_size),
			   req_ctx->out_buf + ctx->key_size, digest_size, sig_size);
	// The expected digest was copied behind the first k bytes of out_buf, so it does not overwrite
	// the decoded block it is compared with.
	if (memcmp(req_ctx->out_buf + ctx->key_size, out_buf + pos, digest_size) != 0)
		err = -EKEYREJECTED;

done:
	kfree_sensitive(req_ctx->out_buf);
	req_ctx->out_buf = nullptr;
	return err;
}

void pkcs1pad_verify_complete_cb(void *data, int err)
{
	struct akcipher_request *req = (struct akcipher_request *)data;

	if (err != -EINPROGRESS)
		err = pkcs1pad_verify_complete(req, err);
	akcipher_request_complete(req, err);
}

int pkcs1pad_verify(struct akcipher_request *req)
{
	struct pkcs1pad_ctx *ctx = ctx_of(crypto_akcipher_reqtfm(req));
	struct pkcs1pad_request *req_ctx = req_ctx_of(req);
	const unsigned int sig_size = req->src_len, digest_size = req->dst_len;

	// Verification writes no output, so a destination list or an empty digest is a caller's
	// mistake and raises a warning. A missing key or a wrong signature length is refused quietly.
	if (WARN_ON(req->dst) || WARN_ON(!digest_size) || !ctx->key_size || sig_size != ctx->key_size)
		return -EINVAL;

	// One allocation for two things: k bytes of child output, then the expected digest. out_sg
	// covers only the first part.
	req_ctx->out_buf = (u8 *)kmalloc(ctx->key_size + digest_size, GFP_KERNEL);
	if (!req_ctx->out_buf)
		return -ENOMEM;
	pkcs1pad_sg_set_buf(req_ctx->out_sg, req_ctx->out_buf, ctx->key_size, nullptr);

	child_request_init(req);
	akcipher_request_set_crypt(&req_ctx->child_req, req->src, req_ctx->out_sg, sig_size, ctx->key_size);
	// Verification applies the public key, which is the raw child's encrypt.
	return run_child(req, crypto_akcipher_encrypt, pkcs1pad_verify_complete_cb, pkcs1pad_verify_complete);
}

int pkcs1pad_init_tfm(struct crypto_akcipher *tfm)
{
	struct pkcs1pad_inst_ctx *ictx = inst_ctx_of(tfm);
	struct pkcs1pad_ctx *ctx = ctx_of(tfm);
	struct crypto_akcipher *child = (struct crypto_akcipher *)crypto_spawn_tfm2(&ictx->spawn.base);

	if (IS_ERR(child))
		return (int)PTR_ERR(child);
	ctx->child = child;
	// Each request to this transform must have room for its own state and, behind it, the child's
	// request context.
	akcipher_set_reqsize(tfm, sizeof(struct pkcs1pad_request) + crypto_akcipher_reqsize(child));
	return 0;
}

void pkcs1pad_exit_tfm(struct crypto_akcipher *tfm) { crypto_free_akcipher(ctx_of(tfm)->child); }

// Serves both as the instance's destructor and as the error path of pkcs1pad_create. The spawn is
// dropped first because it lies inside the memory being freed.
void pkcs1pad_free(struct akcipher_instance *inst)
{
	struct pkcs1pad_inst_ctx *ctx = (struct pkcs1pad_inst_ctx *)crypto_instance_ctx(akcipher_crypto_instance(inst));

	crypto_drop_spawn(&ctx->spawn.base);
	kfree(inst);
}

int pkcs1pad_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct akcipher_instance *inst;
	struct pkcs1pad_inst_ctx *ctx;
	struct akcipher_alg *rsa_alg;
	const char *hash_name;
	u32 mask;
	int err;

	err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AKCIPHER, &mask);
	if (err)
		return err;

	// Zeroed, so digest_info stays null when no hash is named, and the error path meets no stray
	// values in a spawn that was never filled.
	inst = (struct akcipher_instance *)kzalloc(sizeof(*inst) + sizeof(*ctx), GFP_KERNEL);
	if (!inst)
		return -ENOMEM;
	ctx = (struct pkcs1pad_inst_ctx *)crypto_instance_ctx(akcipher_crypto_instance(inst));

	err = crypto_grab_akcipher(&ctx->spawn, akcipher_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
	if (err)
		goto err_free_inst;

	// The algorithm is known only after the grab. The name check keeps the template from wrapping
	// other akciphers, whatever driver provides "rsa".
	rsa_alg = container_of(ctx->spawn.base.alg, struct akcipher_alg, base);
	err = -EINVAL;
	if (strcmp(rsa_alg->base.cra_name, "rsa") != 0)
		goto err_free_inst;

	hash_name = crypto_attr_alg_name(tb[2]);
	// The hash is optional, so an error here selects the form without a prefix. A hash that is
	// named but not in the table fails with -EINVAL.
	if (IS_ERR(hash_name)) {
		hash_name = nullptr;
	} else {
		ctx->digest_info = rsa_lookup_asn1(hash_name);
		if (!ctx->digest_info)
			goto err_free_inst;
	}

	err = -ENAMETOOLONG;
	if (hash_name) {
		// snprintf returns the full length it wanted, so a result at or above the limit means the
		// name was cut short. Such a name is refused, because it could match another algorithm's.
		if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s,%s)", rsa_alg->base.cra_name,
			     hash_name) >= CRYPTO_MAX_ALG_NAME ||
		    snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s,%s)",
			     rsa_alg->base.cra_driver_name, hash_name) >= CRYPTO_MAX_ALG_NAME)
			goto err_free_inst;
	} else {
		if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s)", rsa_alg->base.cra_name) >=
			    CRYPTO_MAX_ALG_NAME ||
		    snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s)",
			     rsa_alg->base.cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
			goto err_free_inst;
	}

	// Takes over the child's priority, so a preferred RSA driver also makes its padded instance
	// preferred.
	inst->alg.base.cra_priority = rsa_alg->base.cra_priority;
	inst->alg.base.cra_ctxsize = sizeof(struct pkcs1pad_ctx);

	inst->alg.init = pkcs1pad_init_tfm;
	inst->alg.exit = pkcs1pad_exit_tfm;
	inst->alg.encrypt = pkcs1pad_encrypt;
	inst->alg.decrypt = pkcs1pad_decrypt;
	inst->alg.sign = pkcs1pad_sign;
	inst->alg.verify = pkcs1pad_verify;
	inst->alg.set_pub_key = pkcs1pad_set_pub_key;
	inst->alg.set_priv_key = pkcs1pad_set_priv_key;
	inst->alg.max_size = pkcs1pad_get_max_size;

	inst->free = pkcs1pad_free;

	err = akcipher_register_instance(tmpl, inst);
	if (err) {
// The label sits inside the branch so that a failed registration and the earlier jumps share one
// cleanup. After a successful registration the instance must not be freed here.
err_free_inst:
		pkcs1pad_free(inst);
	}
	return err;
}

} // namespace

struct crypto_template rsa_pkcs1pad_tmpl = {
	.create = pkcs1pad_create,
	.name = "pkcs1pad",
};
