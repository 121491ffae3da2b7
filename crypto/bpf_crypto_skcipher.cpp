// The BPF crypto type "skcipher": BPF crypto contexts over linear
// symmetric ciphers. Each operation forwards to the lskcipher unchanged;
// encryption and decryption are single final calls over the whole buffer,
// and the IV and chaining state written back into the caller's buffer let
// a program continue a stream across packets.
#include <crypto/skcipher.h>
#include <korvu/bpf_crypto.h>
#include <korvu/bug.h>
#include <korvu/init.h>

static void *bpf_crypto_lskcipher_alloc_tfm(const char *algo) { return crypto_alloc_lskcipher(algo, 0, 0); }

static void bpf_crypto_lskcipher_free_tfm(void *tfm) { crypto_free_lskcipher((struct crypto_lskcipher *)tfm); }

// The skcipher front end puts its own type bits in place of these, so any
// algorithm of that name that can serve an skcipher answers: an skcipher
// or an lskcipher.
static int bpf_crypto_lskcipher_has_algo(const char *algo)
{
	return crypto_has_skcipher(algo, CRYPTO_ALG_TYPE_LSKCIPHER, CRYPTO_ALG_TYPE_MASK);
}

static int bpf_crypto_lskcipher_setkey(void *tfm, const u8 *key, unsigned int keylen)
{
	return crypto_lskcipher_setkey((struct crypto_lskcipher *)tfm, key, keylen);
}

static u32 bpf_crypto_lskcipher_get_flags(void *tfm)
{
	return crypto_tfm_get_flags(crypto_lskcipher_tfm((struct crypto_lskcipher *)tfm));
}

static unsigned int bpf_crypto_lskcipher_ivsize(void *tfm)
{
	return crypto_lskcipher_ivsize((struct crypto_lskcipher *)tfm);
}

static unsigned int bpf_crypto_lskcipher_statesize(void *tfm)
{
	return crypto_lskcipher_statesize((struct crypto_lskcipher *)tfm);
}

static int bpf_crypto_lskcipher_encrypt(void *tfm, const u8 *src, u8 *dst, unsigned int len, u8 *siv)
{
	return crypto_lskcipher_encrypt((struct crypto_lskcipher *)tfm, src, dst, len, siv);
}

static int bpf_crypto_lskcipher_decrypt(void *tfm, const u8 *src, u8 *dst, unsigned int len, u8 *siv)
{
	return crypto_lskcipher_decrypt((struct crypto_lskcipher *)tfm, src, dst, len, siv);
}

static const struct bpf_crypto_type bpf_crypto_lskcipher_type = {
	.alloc_tfm = bpf_crypto_lskcipher_alloc_tfm,
	.free_tfm = bpf_crypto_lskcipher_free_tfm,
	.has_algo = bpf_crypto_lskcipher_has_algo,
	.setkey = bpf_crypto_lskcipher_setkey,
	.setauthsize = nullptr,
	.encrypt = bpf_crypto_lskcipher_encrypt,
	.decrypt = bpf_crypto_lskcipher_decrypt,
	.ivsize = bpf_crypto_lskcipher_ivsize,
	.statesize = bpf_crypto_lskcipher_statesize,
	.get_flags = bpf_crypto_lskcipher_get_flags,
	.owner = nullptr,
	.name = "skcipher",
};

extern "C" int __init bpf_crypto_skcipher_init(void) { return bpf_crypto_register_type(&bpf_crypto_lskcipher_type); }

extern "C" void bpf_crypto_skcipher_exit(void)
{
	int err = bpf_crypto_unregister_type(&bpf_crypto_lskcipher_type);

	WARN_ON_ONCE(err);
}

device_initcall(bpf_crypto_skcipher_init);
