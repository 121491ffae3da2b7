/* The deterministic random bit generators: the cores (one per
 * mechanism, strength and backend), the instance state, the operations a
 * mechanism provides, and the strings its inputs arrive in. */
#pragma once

#include <crypto/hash.h>
#include <crypto/internal/cipher.h>
#include <crypto/rng.h>
#include <crypto/skcipher.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/scatterlist.h>

/* One input string; a mechanism takes a list of them as one byte string.
 * The buffer is not owned. */
struct drbg_string {
	const unsigned char *buf;
	size_t len;
	struct list_head list;
};

static inline void drbg_string_fill(struct drbg_string *string, const unsigned char *buf, size_t len)
{
	string->buf = buf;
	string->len = len;
	INIT_LIST_HEAD(&string->list);
}

struct drbg_state;
typedef u32 drbg_flag_t;

struct drbg_core {
	drbg_flag_t flags;
	u8 statelen;
	u8 blocklen_bytes;
	char cra_name[CRYPTO_MAX_ALG_NAME];
	char backend_cra_name[CRYPTO_MAX_ALG_NAME];
};

struct drbg_state_ops {
	int (*update)(struct drbg_state *drbg, struct list_head *seed, int reseed);
	int (*generate)(struct drbg_state *drbg, unsigned char *buf, unsigned int buflen, struct list_head *addtl);
	int (*crypto_init)(struct drbg_state *drbg);
	int (*crypto_fini)(struct drbg_state *drbg);
};

enum drbg_seed_state {
	DRBG_SEED_STATE_UNSEEDED,
	DRBG_SEED_STATE_PARTIAL, /* seeded while the kernel's pool was not ready */
	DRBG_SEED_STATE_FULL,
};

/* One instance: the transform's context, zero when it is created.
 * drbg_mutex serialises seeding, test entropy and each generated chunk. */
struct drbg_state {
	struct mutex drbg_mutex;
	unsigned char *V;
	unsigned char *Vbuf;
	unsigned char *C;
	unsigned char *Cbuf;
	size_t reseed_ctr;
	size_t reseed_threshold;
	unsigned char *scratchpad;
	unsigned char *scratchpadbuf;
	void *priv_data;

	struct crypto_skcipher *ctr_handle;
	struct skcipher_request *ctr_req;
	u8 *outscratchpadbuf;
	u8 *outscratchpad;
	struct crypto_wait ctr_wait;
	struct scatterlist sg_in, sg_out;

	enum drbg_seed_state seeded;
	unsigned long last_seed_time;
	bool pr;
	bool fips_primed;
	unsigned char *prev;
	struct crypto_rng *jent;
	const struct drbg_state_ops *d_ops;
	const struct drbg_core *core;
	struct drbg_string test_data;
};

/* Mechanism bits and strength bits of drbg_core.flags. */
#define DRBG_CTR ((drbg_flag_t)1 << 0)
#define DRBG_HMAC ((drbg_flag_t)1 << 1)
#define DRBG_HASH ((drbg_flag_t)1 << 2)
#define DRBG_TYPE_MASK (DRBG_CTR | DRBG_HMAC | DRBG_HASH)
#define DRBG_STRENGTH128 ((drbg_flag_t)1 << 3)
#define DRBG_STRENGTH192 ((drbg_flag_t)1 << 4)
#define DRBG_STRENGTH256 ((drbg_flag_t)1 << 5)
#define DRBG_STRENGTH_MASK (DRBG_STRENGTH128 | DRBG_STRENGTH192 | DRBG_STRENGTH256)

static inline unsigned short drbg_statelen(struct drbg_state *drbg) { return drbg->core ? drbg->core->statelen : 0; }

static inline unsigned short drbg_blocklen(struct drbg_state *drbg)
{
	return drbg->core ? drbg->core->blocklen_bytes : 0;
}

static inline unsigned short drbg_keylen(struct drbg_state *drbg)
{
	return drbg->core ? (unsigned short)(drbg->core->statelen - drbg->core->blocklen_bytes) : 0;
}

/* Security strength in bytes. */
static inline unsigned short drbg_sec_strength(drbg_flag_t flags)
{
	switch (flags & DRBG_STRENGTH_MASK) {
	case DRBG_STRENGTH128:
		return 16;
	case DRBG_STRENGTH192:
		return 24;
	default:
		return 32;
	}
}

/* Personalisation and additional input: at most 2^32 - 2 bytes. */
static inline size_t drbg_max_addtl(struct drbg_state *drbg) { return (1UL << 32) - 2; }
/* Requests between reseeds of a fully seeded instance. */
static inline size_t drbg_max_requests(struct drbg_state *drbg) { return 1UL << 20; }
/* One generation under the lock at most. */
static inline size_t drbg_max_request_bytes(struct drbg_state *drbg) { return 1 << 16; }

extern "C" {
extern const struct drbg_core drbg_cores[9];
extern const struct drbg_state_ops drbg_hash_ops;
extern const struct drbg_state_ops drbg_hmac_ops;
extern const struct drbg_state_ops drbg_ctr_ops;

int drbg_kcapi_random(struct crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int dlen);
int drbg_kcapi_seed(struct crypto_rng *tfm, const u8 *seed, unsigned int slen);
void drbg_kcapi_set_entropy(struct crypto_rng *tfm, const u8 *data, unsigned int len);
int drbg_kcapi_init(struct crypto_tfm *tfm);
void drbg_kcapi_cleanup(struct crypto_tfm *tfm);

int drbg_init_hash_kernel(struct drbg_state *drbg);
int drbg_fini_hash_kernel(struct drbg_state *drbg);
int drbg_init_sym_kernel(struct drbg_state *drbg);
int drbg_fini_sym_kernel(struct drbg_state *drbg);
int drbg_kcapi_hash(struct drbg_state *drbg, unsigned char *outval, const struct list_head *in);

/* The instance life cycle; each expects drbg_mutex held unless it says
 * otherwise. */
int drbg_seed(struct drbg_state *drbg, struct drbg_string *pers, bool reseed);
int drbg_generate(struct drbg_state *drbg, unsigned char *buf, unsigned int buflen, struct drbg_string *addtl);
void drbg_uninstantiate(struct drbg_state *drbg);
void drbg_convert_tfm_core(const char *cra_driver_name, int *coreref, bool *pr);
}
