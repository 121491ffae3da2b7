// "sha1" as a synchronous hash, buffered as <crypto/internal/block_hash.h>
// says; the descriptor's context is one sha1_state.
#include <crypto/internal/block_hash.h>
#include <crypto/internal/hash.h>
#include <crypto/sha1.h>
#include <crypto/utils.h>
#include <korvu/init.h>
#include <korvu/string.h>

namespace {

// Turns the shash calls into runs of sha1_transform over whole blocks. Init sets the state words
// and the count; update and final hand count and buffer to the block_hash helpers, which get
// sha1_generic_block_fn through a lambda holding the state. Init has to come first, and again
// after final, which wipes the context.
struct sha1_state *sha1_desc_state(struct shash_desc *desc) { return (struct sha1_state *)shash_desc_ctx(desc); }

void sha1_generic_block_fn(struct sha1_state *sst, const u8 *src, size_t blocks)
{
	// One workspace serves every block of the run and is wiped once at the end, with
	// memzero_explicit because a plain memset of a dying array may be optimised away.
	u32 temp[SHA1_WORKSPACE_WORDS] = {};

	while (blocks--) {
		sha1_transform(sst->state, (const char *)src, temp);
		src += SHA1_BLOCK_SIZE;
	}
	memzero_explicit(temp, sizeof(temp));
}

} // namespace

extern "C" {

const u8 sha1_zero_message_hash[SHA1_DIGEST_SIZE] = {
	0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
	0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09,
};

int sha1_base_init(struct shash_desc *desc)
{
	struct sha1_state *sst = sha1_desc_state(desc);

	sha1_init(sst->state);
	sst->count = 0;
	return 0;
}

int crypto_sha1_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	struct sha1_state *sst = sha1_desc_state(desc);

	block_hash::update(sst->count, sst->buffer, data, len,
			   [sst](const u8 *src, size_t n) { sha1_generic_block_fn(sst, src, n); });
	return 0;
}

int sha1_final(struct shash_desc *desc, u8 *out)
{
	struct sha1_state *sst = sha1_desc_state(desc);

	// Padding can still change the state, so the digest is read out after it, and the wipe comes
	// last because it destroys that state.
	block_hash::pad(sst->count, sst->buffer, [sst](const u8 *src, size_t n) { sha1_generic_block_fn(sst, src, n); });
	block_hash::store_be32(sst->state, SHA1_DIGEST_WORDS, out);
	memzero_explicit(sst, sizeof(*sst));
	return 0;
}

int crypto_sha1_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	// The result can be ignored, as update always returns 0.
	crypto_sha1_update(desc, data, len);
	return sha1_final(desc, out);
}

} // extern "C"

static struct shash_alg alg = {
	.init = sha1_base_init,
	.update = crypto_sha1_update,
	.final = sha1_final,
	.finup = crypto_sha1_finup,
	.descsize = sizeof(struct sha1_state),
	.digestsize = SHA1_DIGEST_SIZE,
	.base = {
		.cra_blocksize = SHA1_BLOCK_SIZE,
		.cra_priority = 100,
		.cra_name = "sha1",
		.cra_driver_name = "sha1-generic",
	},
};

/* Registered before SHA-256 by link order within the initcall level. */
static int __init sha1_generic_mod_init(void) { return crypto_register_shash(&alg); }
subsys_initcall(sha1_generic_mod_init);
