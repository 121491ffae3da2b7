/* BPF crypto types: the tables of operations through which BPF crypto
 * contexts reach a cipher. The BPF side finds a type by the name in a
 * program's parameter record; the types register themselves. */
#pragma once

#include <korvu/types.h>

struct module;

struct bpf_crypto_type {
	void *(*alloc_tfm)(const char *algo);
	void (*free_tfm)(void *tfm);
	int (*has_algo)(const char *algo);
	int (*setkey)(void *tfm, const u8 *key, unsigned int keylen);
	int (*setauthsize)(void *tfm, unsigned int authsize); /* optional */
	int (*encrypt)(void *tfm, const u8 *src, u8 *dst, unsigned int len, u8 *siv);
	int (*decrypt)(void *tfm, const u8 *src, u8 *dst, unsigned int len, u8 *siv);
	unsigned int (*ivsize)(void *tfm);
	unsigned int (*statesize)(void *tfm);
	u32 (*get_flags)(void *tfm);
	struct module *owner; /* held while contexts of the type exist */
	char name[14];
};

extern "C" {
/* -EEXIST for a second type of the same name, -ENOMEM. */
int bpf_crypto_register_type(const struct bpf_crypto_type *type);
/* -ENOENT when no type of that name is registered. */
int bpf_crypto_unregister_type(const struct bpf_crypto_type *type);
/* The "skcipher" type over linear symmetric ciphers: a device initcall,
 * and its withdrawal. */
int bpf_crypto_skcipher_init(void);
void bpf_crypto_skcipher_exit(void);
}

/* The registered type of that name with a reference on its owner, or NULL
 * (no such type, or its module is going away); bpf_crypto_put_type drops
 * the reference. */
const struct bpf_crypto_type *bpf_crypto_get_type(const char *name);
void bpf_crypto_put_type(const struct bpf_crypto_type *type);
