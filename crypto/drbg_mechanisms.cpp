// The three DRBG mechanisms: Hash_DRBG with its derivation function,
// HMAC_DRBG, and CTR_DRBG with the block-cipher derivation function.
// Inputs arrive as lists of strings read as one byte string. All of them
// run under the instance's lock; their working memory is the instance's
// scratchpad, wiped after each use.
//
// CTR_DRBG keeps the first block of V one ahead of the standard's V: the
// counter-mode transform encrypts its counter and then steps it, where the
// standard steps first.
#include <crypto/drbg.h>
#include <crypto/internal/hash.h>
#include <crypto/utils.h>
#include <korvu/bug.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>

// Seeds and reseeds a random bit generator and draws output from it, through three operation
// tables that each pair an update and a generate function with backend setup and teardown. Setup
// has to run first, because the rest works through the digest or cipher handle it stores in
// priv_data. Update mixes seed strings into the state; generate mixes in additional input if there
// is some, fills the caller's buffer, moves the state on, and returns the byte count or a negative
// error. Functions that call each other divide the scratchpad by offset, so their regions must not
// overlap.
#define DRBG_PREFIX0 0x00
#define DRBG_PREFIX1 0x01
#define DRBG_PREFIX2 0x02
#define DRBG_PREFIX3 0x03

/* Counter-mode output goes through a buffer of this size. */
#define DRBG_OUTSCRATCHLEN 256

/* dst += add, both big-endian, the shorter aligned at the low end; the
 * carry out of the top byte is dropped. */
static void drbg_add_buf(unsigned char *dst, size_t dstlen, const unsigned char *add, size_t addlen)
{
	// Both pointers start at the last byte, the least significant one, so addlen must lie between
	// 1 and dstlen.
	unsigned char *dstptr = dst + (dstlen - 1);
	const unsigned char *addptr = add + (addlen - 1);
	unsigned int remainder = 0;
	size_t len = addlen;

	while (len) {
		// With dst 01 ff and add 01, this sum is 0x100: 00 is stored and 1 carried, and the second
		// loop turns 01 into 02, giving 02 00.
		remainder += *dstptr + *addptr;
		*dstptr = remainder & 0xff;
		remainder >>= 8;
		len--;
		dstptr--;
		addptr--;
	}
	len = dstlen - addlen;
	// Bytes above the addend change only while a carry is pending; the walk ends at the first byte
	// that does not overflow.
	while (len && remainder > 0) {
		remainder = *dstptr + 1;
		*dstptr = remainder & 0xff;
		remainder >>= 8;
		len--;
		dstptr--;
	}
}

/* ---- Hash and HMAC backends ---- */

extern "C" int drbg_kcapi_hash(struct drbg_state *drbg, unsigned char *outval, const struct list_head *in)
{
	struct shash_desc *desc = (struct shash_desc *)drbg->priv_data;
	struct drbg_string *input;

	if (!(crypto_shash_get_flags(desc->tfm) & CRYPTO_TFM_NEED_KEY))
		crypto_shash_init(desc);
	// Feeding the strings one after another gives the digest of their concatenation, so callers
	// fix the field order by list order alone.
	list_for_each_entry(input, in, list)
		crypto_shash_update(desc, input->buf, (unsigned int)input->len);
	// The result is written only after all input has been absorbed, which lets HMAC_DRBG name V as
	// both input and output.
	return crypto_shash_final(desc, outval);
}

// The digest runs under the key loaded here, not under the bytes in C, so a new C takes effect
// only after this call.
static int drbg_kcapi_hmacsetkey(struct drbg_state *drbg, const unsigned char *key)
{
	struct shash_desc *desc = (struct shash_desc *)drbg->priv_data;

	return crypto_shash_setkey(desc->tfm, key, drbg_statelen(drbg));
}

extern "C" {

// Returns 0 or a negative errno. priv_data is set only once both allocations have succeeded, so a
// failed setup leaves nothing for the teardown to release.
int drbg_init_hash_kernel(struct drbg_state *drbg)
{
	struct shash_desc *sdesc;
	struct crypto_shash *tfm;

	tfm = crypto_alloc_shash(drbg->core->backend_cra_name, 0, 0);
	if (IS_ERR(tfm)) {
		pr_info("DRBG: could not allocate digest TFM handle: %s\n", drbg->core->backend_cra_name);
		return (int)PTR_ERR(tfm);
	}
	// Callers copy and wipe drbg_blocklen() bytes of a digest, so the core's figure and the real
	// digest size have to agree.
	BUG_ON(drbg_blocklen(drbg) != crypto_shash_digestsize(tfm));
	// The digest's own state sits directly behind the descriptor, and its size is known only at
	// run time.
	sdesc = (struct shash_desc *)kzalloc(sizeof(struct shash_desc) + crypto_shash_descsize(tfm), GFP_KERNEL);
	if (!sdesc) {
		crypto_free_shash(tfm);
		return -ENOMEM;
	}
	sdesc->tfm = tfm;
	drbg->priv_data = sdesc;
	return 0;
}

int drbg_fini_hash_kernel(struct drbg_state *drbg)
{
	struct shash_desc *sdesc = (struct shash_desc *)drbg->priv_data;

	if (sdesc) {
		// The handle is reachable only through the descriptor, so it goes first.
		crypto_free_shash(sdesc->tfm);
		kfree_sensitive(sdesc);
	}
	drbg->priv_data = nullptr;
	return 0;
}

} // extern "C"

/* ---- Hash_DRBG ---- */

static int drbg_hash_df(struct drbg_state *drbg, unsigned char *outval, size_t outlen,
			struct list_head *entropylist)
{
	// The digest buffer starts past the first statelen bytes because drbg_hash_update keeps the
	// old V there as input while this runs.
	unsigned char *tmp = drbg->scratchpad + drbg_statelen(drbg);
	unsigned char input[5];
	struct drbg_string data;
	size_t len = 0;
	int ret = 0;

	/* A counter byte from 1, then the length asked for in bits. */
	input[0] = 1;
	// For an outlen of 55 the field holds 440, stored as 00 00 01 b8.
	put_unaligned_be32((u32)(outlen * 8), &input[1]);
	drbg_string_fill(&data, input, 5);
	// Prepending once is enough: the node refers to input itself, so raising input[0] changes what
	// the next round hashes.
	list_add(&data.list, entropylist);

	while (len < outlen) {
		size_t blocklen;

		ret = drbg_kcapi_hash(drbg, tmp, entropylist);
		if (ret)
			goto out;
		input[0]++;
		// The last digest is cut to fit: 55 bytes from a 32-byte digest are copied as 32 and then
		// 23.
		blocklen = min((size_t)drbg_blocklen(drbg), outlen - len);
		memcpy(outval + len, tmp, blocklen);
		len += blocklen;
	}
out:
	memset(tmp, 0, drbg_blocklen(drbg));
	return ret;
}

// Derives V from the seed, then C from the new V, so the two derivations cannot change places. A
// first seeding uses the seed alone; a reseed hashes 01, the old V and the seed, which carries the
// earlier state forward. A null seed is refused before the state is touched.
static int drbg_hash_update(struct drbg_state *drbg, struct list_head *seed, int reseed)
{
	struct drbg_string data1, data2;
	LIST_HEAD(datalist);
	LIST_HEAD(datalist2);
	unsigned char *V = drbg->scratchpad;
	unsigned char prefix = DRBG_PREFIX1;
	int ret;

	if (!seed)
		return -EINVAL;

	if (reseed) {
		/* V moves to the scratchpad: the new V is written in place. */
		memcpy(V, drbg->V, drbg_statelen(drbg));
		drbg_string_fill(&data1, &prefix, 1);
		list_add_tail(&data1.list, &datalist);
		drbg_string_fill(&data2, V, drbg_statelen(drbg));
		list_add_tail(&data2.list, &datalist);
	}
	// Splicing relinks the caller's entries into this local list, so the caller must not walk its
	// own list afterwards.
	list_splice_tail(seed, &datalist);

	ret = drbg_hash_df(drbg, drbg->V, drbg_statelen(drbg), &datalist);
	if (ret)
		goto out;

	prefix = DRBG_PREFIX0;
	// The first derivation is finished with data1, data2 and prefix, so they can be reused for the
	// second list.
	drbg_string_fill(&data1, &prefix, 1);
	list_add_tail(&data1.list, &datalist2);
	drbg_string_fill(&data2, drbg->V, drbg_statelen(drbg));
	list_add_tail(&data2.list, &datalist2);
	ret = drbg_hash_df(drbg, drbg->C, drbg_statelen(drbg), &datalist2);

out:
	memset(drbg->scratchpad, 0, drbg_statelen(drbg));
	return ret;
}

// Adds the digest of 02, V and the additional input to V. With a null or empty list V stays as it
// is and the result is 0.
static int drbg_hash_process_addtl(struct drbg_state *drbg, struct list_head *addtl)
{
	struct drbg_string data1, data2;
	unsigned char prefix = DRBG_PREFIX2;
	LIST_HEAD(datalist);
	int ret;

	if (!addtl || list_empty(addtl))
		return 0;

	drbg_string_fill(&data1, &prefix, 1);
	list_add_tail(&data1.list, &datalist);
	drbg_string_fill(&data2, drbg->V, drbg_statelen(drbg));
	list_add_tail(&data2.list, &datalist);
	list_splice_tail(addtl, &datalist);
	ret = drbg_kcapi_hash(drbg, drbg->scratchpad, &datalist);
	if (!ret)
		drbg_add_buf(drbg->V, drbg_statelen(drbg), drbg->scratchpad, drbg_blocklen(drbg));
	memset(drbg->scratchpad, 0, drbg_blocklen(drbg));
	return ret;
}

// Hashes a copy of V, then that copy plus one, plus two and so on, leaving V itself for
// drbg_hash_generate to advance. Returns buflen, or the hash's error through the same int. With a
// 32-byte digest, 70 bytes come out as 32, 32 and 6, with two increments.
static int drbg_hash_hashgen(struct drbg_state *drbg, unsigned char *buf, unsigned int buflen)
{
	unsigned char *src = drbg->scratchpad;
	unsigned char *dst = drbg->scratchpad + drbg_statelen(drbg);
	struct drbg_string data;
	LIST_HEAD(datalist);
	int len = 0;

	memcpy(src, drbg->V, drbg_statelen(drbg));
	drbg_string_fill(&data, src, drbg_statelen(drbg));
	list_add_tail(&data.list, &datalist);
	while ((unsigned int)len < buflen) {
		unsigned int outlen;
		int ret = drbg_kcapi_hash(drbg, dst, &datalist);

		if (ret) {
			len = ret;
			goto out;
		}
		outlen = min((unsigned int)drbg_blocklen(drbg), buflen - len);
		memcpy(buf + len, dst, outlen);
		len += outlen;
		if ((unsigned int)len < buflen)
			crypto_inc(src, drbg_statelen(drbg));
	}
out:
	memset(drbg->scratchpad, 0, drbg_statelen(drbg) + drbg_blocklen(drbg));
	return len;
}

static int drbg_hash_generate(struct drbg_state *drbg, unsigned char *buf, unsigned int buflen,
			      struct list_head *addtl)
{
	unsigned char prefix = DRBG_PREFIX3;
	struct drbg_string data1, data2;
	LIST_HEAD(datalist);
	u8 counter[8];
	int len, ret;

	ret = drbg_hash_process_addtl(drbg, addtl);
	if (ret)
		return ret;
	// Output has to be drawn after the additional input has gone into V and before the additions
	// below change V.
	len = drbg_hash_hashgen(drbg, buf, buflen);
	if (len < 0)
		return len;

	drbg_string_fill(&data1, &prefix, 1);
	list_add_tail(&data1.list, &datalist);
	drbg_string_fill(&data2, drbg->V, drbg_statelen(drbg));
	list_add_tail(&data2.list, &datalist);
	// This digest is taken over 03 and the V that produced the output, so it must precede the
	// three additions, which then all go onto that V.
	ret = drbg_kcapi_hash(drbg, drbg->scratchpad, &datalist);
	if (ret) {
		len = ret;
		goto out;
	}

	drbg_add_buf(drbg->V, drbg_statelen(drbg), drbg->scratchpad, drbg_blocklen(drbg));
	drbg_add_buf(drbg->V, drbg_statelen(drbg), drbg->C, drbg_statelen(drbg));
	// drbg_add_buf expects big-endian bytes: a reseed_ctr of 5 becomes seven zero bytes and 05,
	// adding 5 at the low end of V.
	put_unaligned_be64(drbg->reseed_ctr, counter);
	drbg_add_buf(drbg->V, drbg_statelen(drbg), counter, 8);

out:
	memset(drbg->scratchpad, 0, drbg_blocklen(drbg));
	return len;
}

extern "C" const struct drbg_state_ops drbg_hash_ops = {
	.update = drbg_hash_update,
	.generate = drbg_hash_generate,
	.crypto_init = drbg_init_hash_kernel,
	.crypto_fini = drbg_fini_hash_kernel,
};

/* ---- HMAC_DRBG: C holds the key ---- */

static int drbg_hmac_update(struct drbg_state *drbg, struct list_head *seed, int reseed)
{
	// Each round sets C to the HMAC of V, a prefix byte and the seed, then V to the HMAC of V
	// under the new C.
	struct drbg_string seed1, seed2, vdata;
	LIST_HEAD(seedlist);
	LIST_HEAD(vdatalist);
	int ret;

	// A first seeding sets every byte of V to 01 and loads the key from C. Later calls go on with
	// the key that the previous update left in the handle.
	if (!reseed) {
		memset(drbg->V, 1, drbg_statelen(drbg));
		drbg_kcapi_hmacsetkey(drbg, drbg->C);
	}

	drbg_string_fill(&seed1, drbg->V, drbg_statelen(drbg));
	list_add_tail(&seed1.list, &seedlist);
	/* The prefix byte; its buffer is set per round. */
	drbg_string_fill(&seed2, nullptr, 1);
	list_add_tail(&seed2.list, &seedlist);
	if (seed)
		list_splice_tail(seed, &seedlist);

	drbg_string_fill(&vdata, drbg->V, drbg_statelen(drbg));
	list_add_tail(&vdata.list, &vdatalist);
	for (int i = 2; 0 < i; i--) {
		// i takes the values 2 and 1, so the first round uses prefix 00 and the second 01.
		unsigned char prefix = i == 1 ? DRBG_PREFIX1 : DRBG_PREFIX0;

		// prefix lives for one round only, so the list entry has to be pointed at it again each
		// time.
		seed2.buf = &prefix;
		ret = drbg_kcapi_hash(drbg, drbg->C, &seedlist);
		if (ret)
			return ret;
		// The new key must be loaded before V is computed, since V has to come from the new C.
		ret = drbg_kcapi_hmacsetkey(drbg, drbg->C);
		if (ret)
			return ret;
		ret = drbg_kcapi_hash(drbg, drbg->V, &vdatalist);
		if (ret)
			return ret;
		/* Without seed data one round is all. */
		if (!seed)
			return 0;
	}
	return 0;
}

static int drbg_hmac_generate(struct drbg_state *drbg, unsigned char *buf, unsigned int buflen,
			      struct list_head *addtl)
{
	// An empty list counts as no additional input, which makes the closing update run one round
	// instead of two.
	bool have_addtl = addtl && !list_empty(addtl);
	struct drbg_string data;
	LIST_HEAD(datalist);
	unsigned int len = 0;
	int ret;

	if (have_addtl) {
		ret = drbg_hmac_update(drbg, addtl, 1);
		if (ret)
			return ret;
	}

	// The entry refers to V itself, which each pass overwrites, so the same list makes every
	// output block the HMAC of the one before.
	drbg_string_fill(&data, drbg->V, drbg_statelen(drbg));
	list_add_tail(&data.list, &datalist);
	while (len < buflen) {
		unsigned int outlen;

		ret = drbg_kcapi_hash(drbg, drbg->V, &datalist);
		if (ret)
			return ret;
		outlen = min((unsigned int)drbg_blocklen(drbg), buflen - len);
		memcpy(buf + len, drbg->V, outlen);
		len += outlen;
	}

	// The state moves on even without additional input, replacing the key and V that produced the
	// output. Splicing in the first update left addtl's own head pointing at its first and last
	// entries, so the list can be spliced a second time.
	ret = drbg_hmac_update(drbg, have_addtl ? addtl : nullptr, 1);
	if (ret)
		return ret;
	return (int)len;
}

// Setup and teardown are shared with Hash_DRBG; the core's backend_cra_name decides which digest
// is allocated.
extern "C" const struct drbg_state_ops drbg_hmac_ops = {
	.update = drbg_hmac_update,
	.generate = drbg_hmac_generate,
	.crypto_init = drbg_init_hash_kernel,
	.crypto_fini = drbg_fini_hash_kernel,
};

/* ---- CTR_DRBG ---- */

static int drbg_kcapi_sym_setkey(struct drbg_state *drbg, const unsigned char *key)
{
	// This keys the single-block cipher that only the derivation function uses. Output runs under
	// ctr_handle, which holds its own key and is not disturbed.
	return crypto_cipher_setkey((struct crypto_cipher *)drbg->priv_data, key, drbg_keylen(drbg));
}

/* BCC: a CBC-MAC with a zero IV over the list. */
static void drbg_ctr_bcc(struct drbg_state *drbg, unsigned char *out, const struct list_head *in)
{
	struct crypto_cipher *tfm = (struct crypto_cipher *)drbg->priv_data;
	unsigned short blocklen = drbg_blocklen(drbg);
	struct drbg_string *curr;
	unsigned short cnt = 0;

	memset(out, 0, blocklen);
	list_for_each_entry(curr, in, list) {
		const unsigned char *pos = curr->buf;
		size_t len = curr->len;

		while (len) {
			// cnt carries over from string to string, so 5 and 11 bytes fill one 16-byte block. A
			// full block is encrypted only when another byte follows; the last one is left to the
			// call after the loop.
			if (cnt == blocklen) {
				cnt = 0;
				crypto_cipher_encrypt_one(tfm, out, out);
			}
			out[cnt] ^= *pos;
			pos++;
			cnt++;
			len--;
		}
	}
	if (cnt)
		crypto_cipher_encrypt_one(tfm, out, out);
}

/* Block_Cipher_df into df_data; the scratchpad after it holds the pad,
 * the IV block and the temporary. */
static int drbg_ctr_df(struct drbg_state *drbg, unsigned char *df_data, size_t bytes_to_return,
		       struct list_head *seedlist)
{
	// A fixed, public key for the first stage of the derivation; only its first keylen bytes are
	// used.
	static const unsigned char fixed_key[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
						    0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
						    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
						    0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
	struct crypto_cipher *tfm = (struct crypto_cipher *)drbg->priv_data;
	unsigned short blocklen = drbg_blocklen(drbg);
	unsigned short keylen = drbg_keylen(drbg);
	unsigned char *pad = df_data + drbg_statelen(drbg);
	unsigned char *iv = pad + blocklen;
	unsigned char *temp = iv + blocklen;
	struct drbg_string S1, S2, S4;
	struct drbg_string *seed;
	unsigned char L_N[8];
	LIST_HEAD(bcc_list);
	size_t generated_len = 0;
	size_t inputlen = 0;
	unsigned int templen = 0;
	size_t padlen;
	unsigned char *X;
	u32 i = 0;
	int ret = 0;

	memset(pad, 0, blocklen);
	memset(iv, 0, blocklen);

	if (bytes_to_return > 512 / 8)
		return -EINVAL;

	list_for_each_entry(seed, seedlist, list)
		inputlen += seed->len;
	put_unaligned_be32((u32)inputlen, &L_N[0]);
	put_unaligned_be32((u32)bytes_to_return, &L_N[4]);

	/* 0x80 and zeros up to a whole number of blocks. */
	padlen = (inputlen + sizeof(L_N) + 1) % blocklen;
	// With 16-byte blocks and 48 bytes of input, 48 + 8 + 1 leaves 9, so 7 zeros follow the 0x80.
	// padlen ends as 8 and the total is 64.
	if (padlen)
		padlen = blocklen - padlen;
	padlen++;
	pad[0] = 0x80;

	drbg_string_fill(&S1, iv, blocklen);
	list_add_tail(&S1.list, &bcc_list);
	drbg_string_fill(&S2, L_N, sizeof(L_N));
	list_add_tail(&S2.list, &bcc_list);
	list_splice_tail(seedlist, &bcc_list);
	drbg_string_fill(&S4, pad, padlen);
	list_add_tail(&S4.list, &bcc_list);

	ret = drbg_kcapi_sym_setkey(drbg, fixed_key);
	if (ret)
		goto out;
	// Whole blocks are written: a 24-byte key and a 16-byte block need 40 bytes but fill 48, which
	// is why the final wipe covers an extra block.
	while (templen < (unsigned int)(keylen + blocklen)) {
		// The counter block heads the list and is changed in place, so each pass chains the same
		// data from a different start.
		put_unaligned_be32(i, iv);
		drbg_ctr_bcc(drbg, temp + templen, &bcc_list);
		templen += blocklen;
		i++;
	}

	// From here the cipher runs under the derived key, and X begins as the bytes that follow it.
	ret = drbg_kcapi_sym_setkey(drbg, temp);
	if (ret)
		goto out;
	X = temp + keylen;
	while (generated_len < bytes_to_return) {
		size_t n;

		// X is encrypted in place, so each output block is the input of the next.
		crypto_cipher_encrypt_one(tfm, X, X);
		n = min((size_t)blocklen, bytes_to_return - generated_len);
		memcpy(df_data + generated_len, X, n);
		generated_len += n;
	}

out:
	memset(iv, 0, blocklen);
	memset(temp, 0, drbg_statelen(drbg) + blocklen);
	memset(pad, 0, blocklen);
	return ret;
}

/* Counter-mode output into outbuf: the keystream from V XOR inbuf, or
 * the bare keystream without input; V steps in place. */
static int drbg_kcapi_sym_ctr(struct drbg_state *drbg, const u8 *inbuf, u32 inlen, u8 *outbuf, u32 outlen)
{
	struct scatterlist *sg_in = &drbg->sg_in, *sg_out = &drbg->sg_out;
	u32 scratchpad_use_len;
	int ret;

	// The list entry is not advanced between passes, so input has to fit in one; drbg_ctr_update
	// passes equal lengths for input and output.
	if (inbuf) {
		sg_set_buf(sg_in, inbuf, inlen);
		scratchpad_use_len = DRBG_OUTSCRATCHLEN;
	} else {
		inlen = scratchpad_use_len = min(outlen, (u32)DRBG_OUTSCRATCHLEN);
		memset(drbg->outscratchpad, 0, scratchpad_use_len);
		sg_set_buf(sg_in, drbg->outscratchpad, scratchpad_use_len);
	}

	while (outlen) {
		// A request for 600 bytes takes passes of 256, 256 and 88.
		u32 cryptlen = min3(inlen, outlen, (u32)DRBG_OUTSCRATCHLEN);

		skcipher_request_set_crypt(drbg->ctr_req, sg_in, sg_out, cryptlen, drbg->V);
		ret = crypto_wait_req(crypto_skcipher_encrypt(drbg->ctr_req), &drbg->ctr_wait);
		if (ret)
			return ret;
		crypto_init_wait(&drbg->ctr_wait);
		memcpy(outbuf, drbg->outscratchpad, cryptlen);
		// Without input this also restores the zeros that the next pass encrypts in place;
		// otherwise old output would be mixed into the new.
		memzero_explicit(drbg->outscratchpad, cryptlen);
		outlen -= cryptlen;
		outbuf += cryptlen;
	}
	return 0;
}

// The next key and V are the keystream XOR the derived seed, cut at keylen. A reseed value of 0
// marks the first seeding; 2 and 3 are the opening and closing updates of one drbg_ctr_generate
// call.
static int drbg_ctr_update(struct drbg_state *drbg, struct list_head *seed, int reseed)
{
	unsigned short statelen = drbg_statelen(drbg);
	unsigned short blocklen = drbg_blocklen(drbg);
	unsigned short keylen = drbg_keylen(drbg);
	unsigned char *temp = drbg->scratchpad;
	unsigned char *df_data = drbg->scratchpad + statelen + blocklen;
	int ret;

	/* Code 2 keeps its derived input for the final update, code 3. */
	if (reseed < 3)
		memset(df_data, 0, statelen);

	// Later calls skip this because the previous update has already keyed the handle and stepped
	// V.
	if (!reseed) {
		crypto_inc(drbg->V, blocklen);
		ret = crypto_skcipher_setkey(drbg->ctr_handle, drbg->C, keylen);
		if (ret)
			goto out;
	}

	if (seed) {
		ret = drbg_ctr_df(drbg, df_data, statelen, seed);
		if (ret) {
			ret = -EINVAL;
			goto out;
		}
	}

	// Where there is no seed, df_data is zero and the XOR leaves the bare keystream.
	ret = drbg_kcapi_sym_ctr(drbg, df_data, statelen, temp, statelen);
	if (ret)
		goto out;

	ret = crypto_skcipher_setkey(drbg->ctr_handle, temp, keylen);
	if (ret)
		goto out;
	memcpy(drbg->V, temp + keylen, blocklen);
	crypto_inc(drbg->V, blocklen);

out:
	memset(temp, 0, statelen + blocklen);
	// After code 2 the derived input stays in the scratchpad, so nothing may write there before
	// code 3. The output step in between works in outscratchpad instead.
	if (reseed != 2)
		memset(df_data, 0, statelen);
	return ret;
}

static int drbg_ctr_generate(struct drbg_state *drbg, unsigned char *buf, unsigned int buflen,
			     struct list_head *addtl)
{
	int ret;

	if (addtl && !list_empty(addtl)) {
		ret = drbg_ctr_update(drbg, addtl, 2);
		if (ret)
			return ret;
	}

	ret = drbg_kcapi_sym_ctr(drbg, nullptr, 0, buf, buflen);
	if (ret)
		return ret;

	// With no additional input this update finds the zeros that an earlier update left in df_data.
	ret = drbg_ctr_update(drbg, nullptr, 3);
	if (ret)
		return ret;
	return (int)buflen;
}

extern "C" {

// Success returns the alignment mask, which may be positive, so callers must test for a negative
// result and not for non-zero.
int drbg_init_sym_kernel(struct drbg_state *drbg)
{
	struct crypto_cipher *tfm;
	struct crypto_skcipher *sk_tfm;
	struct skcipher_request *req;
	unsigned int alignmask;
	char ctr_name[CRYPTO_MAX_ALG_NAME];

	tfm = crypto_alloc_cipher(drbg->core->backend_cra_name, 0, 0);
	if (IS_ERR(tfm)) {
		pr_info("DRBG: could not allocate cipher TFM handle: %s\n", drbg->core->backend_cra_name);
		return (int)PTR_ERR(tfm);
	}
	BUG_ON(drbg_blocklen(drbg) != crypto_cipher_blocksize(tfm));
	// Each handle is stored only once it is known to be valid. The teardown can then undo a
	// half-finished setup, provided the fields not yet set are null.
	drbg->priv_data = tfm;

	// snprintf returns the length the full name needs, so a result of CRYPTO_MAX_ALG_NAME or more
	// means the name was cut short.
	if (snprintf(ctr_name, CRYPTO_MAX_ALG_NAME, "ctr(%s)", drbg->core->backend_cra_name) >=
	    CRYPTO_MAX_ALG_NAME) {
		drbg_fini_sym_kernel(drbg);
		return -EINVAL;
	}
	sk_tfm = crypto_alloc_skcipher(ctr_name, 0, 0);
	if (IS_ERR(sk_tfm)) {
		pr_info("DRBG: could not allocate CTR cipher TFM handle: %s\n", ctr_name);
		drbg_fini_sym_kernel(drbg);
		return (int)PTR_ERR(sk_tfm);
	}
	drbg->ctr_handle = sk_tfm;
	crypto_init_wait(&drbg->ctr_wait);

	req = skcipher_request_alloc(sk_tfm, GFP_KERNEL);
	if (!req) {
		pr_info("DRBG: could not allocate request queue\n");
		drbg_fini_sym_kernel(drbg);
		return -ENOMEM;
	}
	drbg->ctr_req = req;
	skcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG | CRYPTO_TFM_REQ_MAY_SLEEP, crypto_req_done,
				      &drbg->ctr_wait);

	alignmask = crypto_skcipher_alignmask(sk_tfm);
	// The extra bytes leave room to round the start up: with a mask of 15, at most 15 bytes are
	// skipped and 256 remain. The unrounded pointer is kept because that is the one to free.
	drbg->outscratchpadbuf = (u8 *)kmalloc(DRBG_OUTSCRATCHLEN + alignmask, GFP_KERNEL);
	if (!drbg->outscratchpadbuf) {
		drbg_fini_sym_kernel(drbg);
		return -ENOMEM;
	}
	drbg->outscratchpad = PTR_ALIGN(drbg->outscratchpadbuf, alignmask + 1);

	// sg_in gets its buffer on each call, while sg_out stays on outscratchpad for the life of the
	// instance.
	sg_init_table(&drbg->sg_in, 1);
	sg_init_one(&drbg->sg_out, drbg->outscratchpad, DRBG_OUTSCRATCHLEN);
	return (int)alignmask;
}

// Clearing each field after its release makes a repeated call harmless, for instance after a
// failed setup has already cleaned up.
int drbg_fini_sym_kernel(struct drbg_state *drbg)
{
	if (drbg->priv_data)
		crypto_free_cipher((struct crypto_cipher *)drbg->priv_data);
	drbg->priv_data = nullptr;
	if (drbg->ctr_handle)
		crypto_free_skcipher(drbg->ctr_handle);
	drbg->ctr_handle = nullptr;
	if (drbg->ctr_req)
		skcipher_request_free(drbg->ctr_req);
	drbg->ctr_req = nullptr;
	kfree_sensitive(drbg->outscratchpadbuf);
	drbg->outscratchpadbuf = nullptr;
	drbg->outscratchpad = nullptr;
	return 0;
}

} // extern "C"

extern "C" const struct drbg_state_ops drbg_ctr_ops = {
	.update = drbg_ctr_update,
	.generate = drbg_ctr_generate,
	.crypto_init = drbg_init_sym_kernel,
	.crypto_fini = drbg_fini_sym_kernel,
};
