// "lzo": LZO1X-1 streams through Debian's LZO library, as a legacy
// single-call compressor and as an scomp algorithm. The library's
// compressor does not check its output room, so a room below its worst
// case is served through a bounce buffer of that size.
// The library's header first: its preprocessor tests read the C
// library's limits, which the kernel's headers define differently.
#include <lzo/lzo1x.h>
// The library's initialisation macro; the transform's own set-up takes the name.
#undef lzo_init

#include <crypto/internal/scompress.h>
#include <korvu/err.h>
#include <korvu/init.h>
#include <korvu/slab.h>
#include <korvu/string.h>

struct lzo_ctx {
	void *lzo_comp_mem;
};

namespace {

// The library's bound for LZO1X-1 output.
size_t lzo1x_worst_compress(size_t x) { return x + x / 16 + 64 + 3; }

void *lzo_alloc_wrkmem() { return kvmalloc(LZO1X_1_MEM_COMPRESS, GFP_KERNEL); }

int __lzo_compress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx)
{
	size_t worst = lzo1x_worst_compress(slen);
	lzo_uint tmp_len = *dlen;
	u8 *out = dst;
	int err;

	if (tmp_len < worst) {
		out = (u8 *)kvmalloc(worst, GFP_KERNEL);
		if (!out)
			return -ENOMEM;
	}
	err = lzo1x_1_compress(src, slen, out, &tmp_len, ctx);
	if (err == LZO_E_OK && tmp_len > *dlen)
		err = LZO_E_OUTPUT_OVERRUN;
	if (err == LZO_E_OK && out != dst)
		memcpy(dst, out, tmp_len);
	if (out != dst)
		kvfree(out);
	if (err != LZO_E_OK)
		return -EINVAL;
	*dlen = (unsigned int)tmp_len;
	return 0;
}

int __lzo_decompress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	lzo_uint tmp_len = *dlen;
	int err = lzo1x_decompress_safe(src, slen, dst, &tmp_len, nullptr);

	if (err != LZO_E_OK)
		return -EINVAL;
	*dlen = (unsigned int)tmp_len;
	return 0;
}

int lzo_init(struct crypto_tfm *tfm)
{
	struct lzo_ctx *ctx = (struct lzo_ctx *)crypto_tfm_ctx(tfm);

	ctx->lzo_comp_mem = lzo_alloc_wrkmem();
	return ctx->lzo_comp_mem ? 0 : -ENOMEM;
}

void lzo_exit(struct crypto_tfm *tfm)
{
	struct lzo_ctx *ctx = (struct lzo_ctx *)crypto_tfm_ctx(tfm);

	kvfree(ctx->lzo_comp_mem);
}

int lzo_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	struct lzo_ctx *ctx = (struct lzo_ctx *)crypto_tfm_ctx(tfm);

	return __lzo_compress(src, slen, dst, dlen, ctx->lzo_comp_mem);
}

int lzo_decompress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	return __lzo_decompress(src, slen, dst, dlen);
}

void *lzo_alloc_ctx(struct crypto_scomp *tfm)
{
	void *ctx = lzo_alloc_wrkmem();

	return ctx ? ctx : ERR_PTR(-ENOMEM);
}

void lzo_free_ctx(struct crypto_scomp *tfm, void *ctx) { kvfree(ctx); }

int lzo_scompress(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen,
		  void *ctx)
{
	return __lzo_compress(src, slen, dst, dlen, ctx);
}

int lzo_sdecompress(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen,
		    void *ctx)
{
	return __lzo_decompress(src, slen, dst, dlen);
}

struct crypto_alg alg = {
	.cra_flags = CRYPTO_ALG_TYPE_COMPRESS,
	.cra_ctxsize = sizeof(struct lzo_ctx),
	.cra_priority = 0,
	.cra_name = "lzo",
	.cra_driver_name = "lzo-generic",
	.cra_u = {.compress = {.coa_compress = lzo_compress, .coa_decompress = lzo_decompress}},
	.cra_init = lzo_init,
	.cra_exit = lzo_exit,
};

struct scomp_alg scomp = {
	.alloc_ctx = lzo_alloc_ctx,
	.free_ctx = lzo_free_ctx,
	.compress = lzo_scompress,
	.decompress = lzo_sdecompress,
	.base =
		{
			.cra_priority = 0,
			.cra_name = "lzo",
			.cra_driver_name = "lzo-scomp",
		},
};

} // namespace

int __init lzo_mod_init(void)
{
	int ret = crypto_register_alg(&alg);

	if (ret)
		return ret;
	ret = crypto_register_scomp(&scomp);
	if (ret) {
		crypto_unregister_alg(&alg);
		return ret;
	}
	return 0;
}

subsys_initcall(lzo_mod_init);
