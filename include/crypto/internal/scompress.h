/* Synchronous compression (scomp) over flat buffers, served to acomp
 * users through an adapter with per-CPU scratch areas. */
#pragma once

#include <crypto/internal/acompress.h>

// Describes a compressor by callbacks on plain pointers and connects it to acomp requests. The
// algorithm supplies a context allocator and releaser, and that context travels apart from the
// transform, as the last argument of compress and decompress. The inline helpers recover an outer
// structure from its embedded base, so they depend on the layout of the types declared here.
#define SCOMP_SCRATCH_SIZE 131072

struct crypto_scomp {
	struct crypto_tfm base;
};

struct scomp_alg {
	void *(*alloc_ctx)(struct crypto_scomp *tfm);
	void (*free_ctx)(struct crypto_scomp *tfm, void *ctx);
	int (*compress)(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen,
			void *ctx);
	int (*decompress)(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst,
			  unsigned int *dlen, void *ctx);
	union {
		struct comp_alg_common calg;
		struct crypto_alg base;
	};
};

#define CRYPTOCFGA_REPORT_COMPRESS 6

struct crypto_report_comp {
	char type[64];
};

extern "C" {
extern const struct crypto_type crypto_scomp_type;
int crypto_register_scomp(struct scomp_alg *alg);
int crypto_register_scomps(struct scomp_alg *algs, int count);
void crypto_unregister_scomp(struct scomp_alg *alg);
void crypto_unregister_scomps(struct scomp_alg *algs, int count);
int crypto_init_scomp_ops_async(struct crypto_tfm *tfm);
struct acomp_req *crypto_acomp_scomp_alloc_ctx(struct acomp_req *req);
void crypto_acomp_scomp_free_ctx(struct acomp_req *req);
// "lzo" in both forms, a subsystem initcall.
int lzo_mod_init(void);
}

static inline struct scomp_alg *crypto_scomp_alg(struct crypto_scomp *tfm)
{
	// container_of checks nothing: the transform must have been made from an scomp_alg, or the
	// result points into unrelated memory.
	return container_of(tfm->base.__crt_alg, struct scomp_alg, base);
}

static inline struct crypto_scomp *__crypto_scomp_tfm(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_scomp, base);
}

static inline void crypto_free_scomp(struct crypto_scomp *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
