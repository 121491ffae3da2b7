// "sha256" and "sha224" as synchronous hashes: thin operations over the
// library, the descriptor's context one sha256_state. Without export and
// import of their own, the exported state is that record as it is.
#include <crypto/internal/hash.h>
#include <crypto/sha2.h>
#include <korvu/init.h>

static struct sha256_state *sha256_desc_state(struct shash_desc *desc)
{
	return (struct sha256_state *)shash_desc_ctx(desc);
}

extern "C" {

int sha256_base_init(struct shash_desc *desc)
{
	sha256_init(sha256_desc_state(desc));
	return 0;
}

int sha224_base_init(struct shash_desc *desc)
{
	sha224_init(sha256_desc_state(desc));
	return 0;
}

int crypto_sha256_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	sha256_update(sha256_desc_state(desc), data, len);
	return 0;
}

/* One function for both: the transform's digest size picks the output. */
int crypto_sha256_final(struct shash_desc *desc, u8 *out)
{
	if (crypto_shash_digestsize(desc->tfm) == SHA224_DIGEST_SIZE)
		sha224_final(sha256_desc_state(desc), out);
	else
		sha256_final(sha256_desc_state(desc), out);
	return 0;
}

int crypto_sha256_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *hash)
{
	sha256_update(sha256_desc_state(desc), data, len);
	return crypto_sha256_final(desc, hash);
}

} // extern "C"

static struct shash_alg sha256_algs[2] = {
	{
		.init = sha256_base_init,
		.update = crypto_sha256_update,
		.final = crypto_sha256_final,
		.finup = crypto_sha256_finup,
		.descsize = sizeof(struct sha256_state),
		.digestsize = SHA256_DIGEST_SIZE,
		.base = {
			.cra_blocksize = SHA256_BLOCK_SIZE,
			.cra_priority = 100,
			.cra_name = "sha256",
			.cra_driver_name = "sha256-generic",
		},
	},
	{
		.init = sha224_base_init,
		.update = crypto_sha256_update,
		.final = crypto_sha256_final,
		.finup = crypto_sha256_finup,
		.descsize = sizeof(struct sha256_state),
		.digestsize = SHA224_DIGEST_SIZE,
		.base = {
			.cra_blocksize = SHA224_BLOCK_SIZE,
			.cra_priority = 100,
			.cra_name = "sha224",
			.cra_driver_name = "sha224-generic",
		},
	},
};

static int __init sha256_generic_mod_init(void) { return crypto_register_shashes(sha256_algs, ARRAY_SIZE(sha256_algs)); }
subsys_initcall(sha256_generic_mod_init);
