// "crc32c": CRC-32C as a synchronous hash. The descriptor holds the raw
// running register, which callers such as the journal set and read
// directly; only final complements it. A transform starts from the seed
// 0xFFFFFFFF, and an optional 4-byte key (little-endian) replaces it.
#include <crypto/internal/hash.h>
#include <korvu/crc32.h>
#include <korvu/init.h>
#include <korvu/unaligned.h>

#define CHKSUM_BLOCK_SIZE 1
#define CHKSUM_DIGEST_SIZE 4

namespace {

// Per-transform seed in the machine's byte order, shared by the descriptors that use the
// transform.
struct chksum_ctx {
	u32 key;
};

struct chksum_desc_ctx {
	u32 crc;
};

} // namespace

// Copies the seed, so a later setkey does not change a hash already under way.
static int chksum_init(struct shash_desc *desc)
{
	struct chksum_ctx *mctx = (struct chksum_ctx *)crypto_shash_ctx(desc->tfm);
	struct chksum_desc_ctx *ctx = (struct chksum_desc_ctx *)shash_desc_ctx(desc);

	ctx->crc = mctx->key;
	return 0;
}

static int chksum_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	struct chksum_ctx *mctx = (struct chksum_ctx *)crypto_shash_ctx(tfm);

	// A key of the wrong length leaves the previous seed in place.
	if (keylen != sizeof(mctx->key))
		return -EINVAL;
	// The bytes 01 00 00 00 give the seed 1 on any machine.
	mctx->key = get_unaligned_le32(key);
	return 0;
}

static int chksum_update(struct shash_desc *desc, const u8 *data, unsigned int length)
{
	struct chksum_desc_ctx *ctx = (struct chksum_desc_ctx *)shash_desc_ctx(desc);

	// The register is stored without complementing, so updates with "ab" and then "c" give the
	// same value as one with "abc".
	ctx->crc = __crc32c_le(ctx->crc, data, length);
	return 0;
}

static int chksum_final(struct shash_desc *desc, u8 *out)
{
	struct chksum_desc_ctx *ctx = (struct chksum_desc_ctx *)shash_desc_ctx(desc);

	// The descriptor keeps the raw value; only the output is complemented. With the default seed,
	// "123456789" gives 0xE3069283, stored as 83 92 06 E3.
	put_unaligned_le32(~ctx->crc, out);
	return 0;
}

// Shared tail of finup and digest. It takes the register by value and never writes back to a
// descriptor.
static int __chksum_finup(u32 crc, const u8 *data, unsigned int len, u8 *out)
{
	put_unaligned_le32(~__crc32c_le(crc, data, len), out);
	return 0;
}

static int chksum_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	struct chksum_desc_ctx *ctx = (struct chksum_desc_ctx *)shash_desc_ctx(desc);

	return __chksum_finup(ctx->crc, data, len, out);
}

// Starts from the transform's seed, so no init call is needed and the descriptor's running value
// is neither read nor changed.
static int chksum_digest(struct shash_desc *desc, const u8 *data, unsigned int length, u8 *out)
{
	struct chksum_ctx *mctx = (struct chksum_ctx *)crypto_shash_ctx(desc->tfm);

	return __chksum_finup(mctx->key, data, length, out);
}

static int crc32c_cra_init(struct crypto_tfm *tfm)
{
	struct chksum_ctx *mctx = (struct chksum_ctx *)crypto_tfm_ctx(tfm);

	// Set when the transform is created, which is what makes the key optional. With this seed an
	// empty message gives ~0xFFFFFFFF, four zero bytes.
	mctx->key = ~0u;
	return 0;
}

static struct shash_alg alg = {
	.init = chksum_init,
	.update = chksum_update,
	.final = chksum_final,
	.finup = chksum_finup,
	.digest = chksum_digest,
	.setkey = chksum_setkey,
	.descsize = sizeof(struct chksum_desc_ctx),
	.digestsize = CHKSUM_DIGEST_SIZE,
	.base = {
		.cra_flags = CRYPTO_ALG_OPTIONAL_KEY,
		.cra_blocksize = CHKSUM_BLOCK_SIZE,
		.cra_ctxsize = sizeof(struct chksum_ctx),
		.cra_priority = 100,
		.cra_name = "crc32c",
		.cra_driver_name = "crc32c-generic",
		.cra_init = crc32c_cra_init,
	},
};

static int __init crc32c_mod_init(void) { return crypto_register_shash(&alg); }
subsys_initcall(crc32c_mod_init);
