// The key derivation function in counter mode of SP 800-108 over a keyed
// hash the caller provides: block i is the hash of the 32-bit big-endian
// counter i and the fixed input, the blocks concatenated and cut to the
// length asked for. Labels, context and length fields are the caller's to
// put into the fixed input. A start-up self-test checks it with
// HMAC-SHA256.
#include <crypto/hash.h>
#include <crypto/kdf_sp800108.h>
#include <crypto/utils.h>
#include <korvu/bug.h>
#include <korvu/fips.h>
#include <korvu/init.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <korvu/unaligned.h>

extern "C" {

int crypto_kdf108_ctr_generate(struct crypto_shash *kmd, const struct kvec *info, unsigned int info_nvec, u8 *dst,
			       unsigned int dlen)
{
	SHASH_DESC_ON_STACK(desc, kmd);
	const unsigned int h = crypto_shash_digestsize(kmd);
	unsigned int left = dlen;
	u8 *dst_orig = dst;
	u32 i = 1;
	int err = 0;

	desc->tfm = kmd;

	while (left) {
		u8 counter[4];

		put_unaligned_be32(i, counter);
		/* An unkeyed hash refuses with -ENOKEY here. */
		err = crypto_shash_init(desc);
		if (!err)
			err = crypto_shash_update(desc, counter, sizeof(counter));
		if (err)
			goto out;

		for (unsigned int j = 0; j < info_nvec; j++) {
			err = crypto_shash_update(desc, (const u8 *)info[j].iov_base, (unsigned int)info[j].iov_len);
			if (err)
				goto out;
		}

		if (left < h) {
			u8 tmpbuffer[HASH_MAX_DIGESTSIZE];

			err = crypto_shash_final(desc, tmpbuffer);
			if (err)
				goto out;
			memcpy(dst, tmpbuffer, left);
			memzero_explicit(tmpbuffer, h);
			goto out;
		}

		err = crypto_shash_final(desc, dst);
		if (err)
			goto out;
		dlen -= h;
		dst += h;
		left = dlen;
		i++;
	}

out:
	if (err)
		memzero_explicit(dst_orig, dlen);
	shash_desc_zero(desc);
	return err;
}

int crypto_kdf108_setkey(struct crypto_shash *kmd, const u8 *key, size_t keylen, const u8 *ikm, size_t ikmlen)
{
	unsigned int ds = crypto_shash_digestsize(kmd);

	if (ikm || ikmlen)
		return -EINVAL;
	if (keylen < ds)
		return -EINVAL;
	return crypto_shash_setkey(kmd, key, (unsigned int)keylen);
}

} // extern "C"

/* One known answer with HMAC-SHA256: a 32-byte key, 60 bytes of fixed
 * input, 16 bytes out. The expected bytes were computed with Python's
 * hmac module over the same inputs. */
static const u8 kdf_test_key[32] = {
	0x0b, 0x28, 0x45, 0x62, 0x7f, 0x9c, 0xb9, 0xd6, 0xf3, 0x10, 0x2d, 0x4a,
	0x67, 0x84, 0xa1, 0xbe, 0xdb, 0xf8, 0x15, 0x32, 0x4f, 0x6c, 0x89, 0xa6,
	0xc3, 0xe0, 0xfd, 0x1a, 0x37, 0x54, 0x71, 0x8e,
};
static const u8 kdf_test_info[60] = {
	0x07, 0x3c, 0x71, 0xa6, 0xdb, 0x10, 0x45, 0x7a, 0xaf, 0xe4, 0x19, 0x4e,
	0x83, 0xb8, 0xed, 0x22, 0x57, 0x8c, 0xc1, 0xf6, 0x2b, 0x60, 0x95, 0xca,
	0xff, 0x34, 0x69, 0x9e, 0xd3, 0x08, 0x3d, 0x72, 0xa7, 0xdc, 0x11, 0x46,
	0x7b, 0xb0, 0xe5, 0x1a, 0x4f, 0x84, 0xb9, 0xee, 0x23, 0x58, 0x8d, 0xc2,
	0xf7, 0x2c, 0x61, 0x96, 0xcb, 0x00, 0x35, 0x6a, 0x9f, 0xd4, 0x09, 0x3e,
};
static const u8 kdf_test_expected[16] = {
	0x8f, 0x67, 0x9d, 0xf2, 0x48, 0x06, 0x53, 0x9b, 0xa2, 0x6b, 0xe2, 0x89,
	0x46, 0xc3, 0x7d, 0x33,
};

static int __init crypto_kdf108_init(void)
{
	struct kvec info = {.iov_base = (void *)kdf_test_info, .iov_len = sizeof(kdf_test_info)};
	struct crypto_shash *kmd;
	u8 *buf;
	int ret;

	buf = (u8 *)kzalloc(sizeof(kdf_test_expected), GFP_KERNEL);
	if (!buf)
		return -ENOMEM;

	kmd = crypto_alloc_shash("hmac(sha256)", 0, 0);
	if (IS_ERR(kmd)) {
		pr_err("alg: kdf: could not allocate hash handle for %s\n", "hmac(sha256)");
		kfree(buf);
		return -ENOMEM;
	}

	ret = crypto_kdf108_setkey(kmd, kdf_test_key, sizeof(kdf_test_key), nullptr, 0);
	if (ret) {
		pr_err("alg: kdf: could not set key derivation key\n");
		goto out;
	}
	ret = crypto_kdf108_ctr_generate(kmd, &info, 1, buf, sizeof(kdf_test_expected));
	if (ret) {
		pr_err("alg: kdf: could not obtain key data\n");
		goto out;
	}
	ret = memcmp(kdf_test_expected, buf, sizeof(kdf_test_expected)) ? -EINVAL : 0;

out:
	crypto_free_shash(kmd);
	kfree_sensitive(buf);

	if (ret) {
		if (fips_enabled)
			panic("alg: self-tests for CTR-KDF (hmac(sha256)) failed (rc=%d)\n", ret);
		WARN(1, "alg: self-tests for CTR-KDF (hmac(sha256)) failed (rc=%d)\n", ret);
	} else if (fips_enabled) {
		pr_info("alg: self-tests for CTR-KDF (hmac(sha256)) passed\n");
	}
	return ret;
}
device_initcall(crypto_kdf108_init);
