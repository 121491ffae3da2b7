// Finite-field Diffie-Hellman as a key-agreement algorithm: "dh" takes
// the prime, the generator and the private key together in one packed
// secret and computes g^x mod p (the public key) or y^x mod p (the shared
// secret with a peer's public key y). The templates "ffdhe2048" to
// "ffdhe8192" fix the group to one of the published safe-prime groups and
// make a private key from the default generator when none is given.
//
// A transform holds no key until a secret is set; every set first drops
// the old key, so a failed one leaves the transform without a key. The
// caller keeps set_secret apart from the operations; the operations
// complete in the caller's context and may sleep.
#include <crypto/dh.h>
#include <crypto/internal/kpp.h>
#include <crypto/rng.h>
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/byteorder.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fips.h>
#include <korvu/init.h>
#include <korvu/module.h>
#include <korvu/mpi.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>

#include "dh_groups.h"

namespace {

// Computes modular powers for key agreement on two levels. The generic algorithm keeps its numbers
// as big integers in dh_ctx and runs both operations through dh_compute_value, which picks its
// base by whether the request has an input. The group templates wrap an inner "dh" transform:
// their set_secret joins the fixed prime and generator to the private key, packs the three and
// hands them down, and their requests travel on in a nested request. A key must be set before
// either operation, or the generic code answers -EINVAL.
struct dh_ctx {
	MPI p;
	MPI g;
	MPI xa;
};

struct dh_ctx *dh_get_ctx(struct crypto_kpp *tfm) { return (struct dh_ctx *)kpp_tfm_ctx(tfm); }

// Zeroing the struct matters as much as the frees: a null xa or p is how dh_compute_value and
// dh_max_size see that no key is set, and a later clear must not free the same numbers twice.
void dh_clear_ctx(struct dh_ctx *ctx)
{
	mpi_free(ctx->p);
	mpi_free(ctx->g);
	mpi_free(ctx->xa);
	*ctx = {};
}

/* The shortest prime accepted, in bits. */
unsigned int dh_min_prime_bits(void) { return fips_enabled ? 2048 : 1536; }

// All or nothing: xa is read last and every failure clears the whole context, so a non-null xa
// implies that p and g are there too. dh_compute_value relies on this and tests xa alone. Each
// failure comes back as -EINVAL, a failed allocation included.
int dh_set_secret(struct crypto_kpp *tfm, const void *buf, unsigned int len)
{
	struct dh_ctx *ctx = dh_get_ctx(tfm);
	struct dh params;

	dh_clear_ctx(ctx);
	if (crypto_dh_decode_key((const char *)buf, len, &params) < 0)
		goto err_clear_ctx;
	// p_size counts bytes: 192 bytes give 1536 bits, enough outside FIPS mode, while FIPS mode
	// needs 256 bytes. A 32-bit product would wrap to 0 at a p_size of 2^29, hence the cast.
	if ((u64)params.p_size * 8 < dh_min_prime_bits())
		goto err_clear_ctx;
	ctx->p = mpi_read_raw_data(params.p, params.p_size);
	if (!ctx->p)
		goto err_clear_ctx;
	ctx->g = mpi_read_raw_data(params.g, params.g_size);
	if (!ctx->g)
		goto err_clear_ctx;
	ctx->xa = mpi_read_raw_data(params.key, params.key_size);
	if (!ctx->xa)
		goto err_clear_ctx;
	return 0;

err_clear_ctx:
	dh_clear_ctx(ctx);
	return -EINVAL;
}

/* The full public-key check for a safe-prime group, made only in FIPS
 * mode: 1 < y < p and y^q = 1 mod p with q = (p - 1) / 2. */
int dh_is_pubkey_valid(struct dh_ctx *ctx, MPI y)
{
	if (!fips_enabled)
		return 0;
	if (unlikely(!ctx->p))
		return -EINVAL;
	// Shuts out 0, 1 and values not reduced mod p. The value p - 1 gets past this line and falls
	// to the power test: q is odd for a safe prime above 5, so (p - 1)^q is p - 1, not 1.
	if (mpi_cmp_ui(y, 1) < 1 || mpi_cmp(y, ctx->p) >= 0)
		return -EINVAL;

	MPI val = mpi_alloc(0), q = mpi_alloc(ctx->p->nlimbs);
	int ret;

	if (!val || !q) {
		mpi_free(val);
		mpi_free(q);
		return -ENOMEM;
	}
	// A safe prime is odd, so dropping its lowest bit gives (p - 1) / 2. With p = 23, q is 11: y =
	// 4 gives 4^11 mod 23 = 1 and passes, y = 5 gives 22 and is refused.
	ret = mpi_rshift(q, ctx->p, 1);
	if (!ret)
		ret = mpi_powm(val, y, q, ctx->p);
	if (!ret && mpi_cmp_ui(val, 1) != 0)
		ret = -EINVAL;
	mpi_free(val);
	mpi_free(q);
	return ret;
}

// Serves both operations: with req->src it raises the peer's key to xa, without it the generator.
// In FIPS mode the result is checked before the write, so a value that fails those checks does not
// reach req->dst.
int dh_compute_value(struct kpp_request *req)
{
	struct crypto_kpp *tfm = crypto_kpp_reqtfm(req);
	struct dh_ctx *ctx = dh_get_ctx(tfm);
	MPI base, val = mpi_alloc(0);
	int ret = 0, sign;

	if (!val)
		return -ENOMEM;
	if (unlikely(!ctx->xa)) {
		ret = -EINVAL;
		goto err_free_val;
	}
	if (req->src) {
		base = mpi_read_raw_from_sgl(req->src, req->src_len);
		if (!base) {
			ret = -EINVAL;
			goto err_free_val;
		}
		ret = dh_is_pubkey_valid(ctx, base);
		if (ret)
			goto err_free_base;
	} else {
		// Borrowed from the context, not owned, which is why the cleanup tests req->src again
		// before freeing base. Freeing ctx->g here would leave the transform a dangling generator
		// for its next request.
		base = ctx->g;
	}

	ret = mpi_powm(val, base, ctx->xa, ctx->p);
	if (ret)
		goto err_free_base;

	if (fips_enabled) {
		if (req->src) {
			/* A degenerate shared secret: 1 or less, or p - 1. */
			MPI pone;

			if (mpi_cmp_ui(val, 1) < 1) {
				ret = -EBADMSG;
				goto err_free_base;
			}
			pone = mpi_alloc(0);
			if (!pone) {
				ret = -ENOMEM;
				goto err_free_base;
			}
			ret = mpi_sub_ui(pone, ctx->p, 1);
			if (!ret && !mpi_cmp(pone, val))
				ret = -EBADMSG;
			mpi_free(pone);
			if (ret)
				goto err_free_base;
		} else if (dh_is_pubkey_valid(ctx, val)) {
			// The new public key failed the check that a peer's key gets. Whatever the check
			// returned, -ENOMEM included, is replaced by -EAGAIN.
			ret = -EAGAIN;
			goto err_free_base;
		}
	}

	ret = mpi_write_to_sgl(val, req->dst, req->dst_len, &sign);
	if (ret)
		goto err_free_base;
	if (sign < 0)
		ret = -EBADMSG;
err_free_base:
	if (req->src)
		mpi_free(base);
err_free_val:
	mpi_free(val);
	return ret;
}

/* p's length in whole limbs: callers size the output with it. */
unsigned int dh_max_size(struct crypto_kpp *tfm)
{
	const struct dh_ctx *ctx = dh_get_ctx(tfm);

	// Whole limbs can exceed the prime's byte length: with 8-byte limbs a 2048-bit prime gives 32
	// limbs and 256 bytes, a 2049-bit one 33 limbs and 264 bytes.
	return ctx->p ? ctx->p->nlimbs * BYTES_PER_MPI_LIMB : 0;
}

void dh_exit_tfm(struct crypto_kpp *tfm) { dh_clear_ctx(dh_get_ctx(tfm)); }

struct kpp_alg dh_alg_generic = {
	.set_secret = dh_set_secret,
	.generate_public_key = dh_compute_value,
	.compute_shared_secret = dh_compute_value,
	.max_size = dh_max_size,
	.exit = dh_exit_tfm,
	.base = {
		.cra_ctxsize = sizeof(struct dh_ctx),
		.cra_priority = 100,
		.cra_name = "dh",
		.cra_driver_name = "dh-generic",
	},
};

struct dh_safe_prime {
	unsigned int max_strength;
	unsigned int p_size;
	const unsigned char *p;
};

const unsigned char safe_prime_g[] = {2};

struct dh_safe_prime_instance_ctx {
	struct crypto_kpp_spawn dh_spawn;
	const struct dh_safe_prime *safe_prime;
};

struct dh_safe_prime_tfm_ctx {
	struct crypto_kpp *dh_tfm;
};

struct dh_safe_prime_instance_ctx *dh_safe_prime_instance_ctx(struct crypto_kpp *tfm)
{
	struct crypto_instance *inst = crypto_tfm_alg_instance(&tfm->base);

	return (struct dh_safe_prime_instance_ctx *)crypto_instance_ctx(inst);
}

struct dh_safe_prime_tfm_ctx *dh_safe_prime_tfm_ctx(struct crypto_kpp *tfm)
{
	return (struct dh_safe_prime_tfm_ctx *)kpp_tfm_ctx(tfm);
}

int dh_safe_prime_init_tfm(struct crypto_kpp *tfm)
{
	struct dh_safe_prime_instance_ctx *inst_ctx = dh_safe_prime_instance_ctx(tfm);
	struct dh_safe_prime_tfm_ctx *tfm_ctx = dh_safe_prime_tfm_ctx(tfm);

	tfm_ctx->dh_tfm = crypto_spawn_kpp(&inst_ctx->dh_spawn);
	if (IS_ERR(tfm_ctx->dh_tfm))
		return (int)PTR_ERR(tfm_ctx->dh_tfm);
	// The nested request lives in the context area of the outer one, so room is reserved for a
	// kpp_request plus whatever the inner transform wants behind it. With less,
	// dh_safe_prime_prepare_dh_req and the inner code would write past the end.
	kpp_set_reqsize(tfm, sizeof(struct kpp_request) + crypto_kpp_reqsize(tfm_ctx->dh_tfm));
	return 0;
}

void dh_safe_prime_exit_tfm(struct crypto_kpp *tfm) { crypto_free_kpp(dh_safe_prime_tfm_ctx(tfm)->dh_tfm); }

/* A private key of n 64-bit words for strength s bits, N = 64n the
 * smallest power of two not below 2s: (c mod (2^N - 1)) + 1 for c drawn
 * with 64 bits to spare, folded instead of divided. */
u64 *dh_safe_prime_gen_privkey(const struct dh_safe_prime *safe_prime, unsigned int *key_size)
{
	unsigned int n, oversampling_size;
	u64 *key;
	int err;
	u64 h, o;

	// Strength 112 gives 224, rounded up to N = 256, so n = 4 words and a 32-byte key; 128 ends at
	// 256 as well. 152, 176 and 200 round up to 512, so n = 8 and the key has 64 bytes.
	n = (unsigned int)__roundup_pow_of_two(2 * safe_prime->max_strength);
	WARN_ON_ONCE(n & ((1u << 6) - 1));
	n >>= 6;

	oversampling_size = (n + 1) * sizeof(u64);
	key = (u64 *)kmalloc(oversampling_size, GFP_KERNEL);
	if (!key)
		return (u64 *)ERR_PTR(-ENOMEM);

	err = crypto_get_default_rng();
	if (err) {
		err = -EFAULT;
		goto free_key;
	}
	err = crypto_rng_get_bytes(crypto_default_rng, (u8 *)key, oversampling_size);
	crypto_put_default_rng();
	if (err)
		goto free_key;

	/* key[0] is h; key[1..n] is l, most significant word first. Add h
	 * to l, then the carry once more (2^N = 1 mod 2^N - 1). */
	h = be64_to_cpu(key[0]);
	// For N = 256, h = 5 and l = 2^256 - 3, the first pass leaves 2 with a carry out and the
	// second adds that carry: 3, which is 2^256 + 2 mod 2^256 - 1. Two passes are enough: after a
	// carry out l is below h, so adding 1 cannot overflow again.
	for (int pass = 0; pass < 2 && h; pass++) {
		o = h;
		for (unsigned int i = n; i >= 1 && o; i--) {
			u64 l = be64_to_cpu(key[i]);
			u64 sum = l + o;

			o = sum < l ? 1 : 0;
			key[i] = cpu_to_be64(sum);
		}
		h = o;
	}
	WARN_ON_ONCE(h);

	/* Plus one; l = 2^N - 1 became 0, which stands for 1. */
	o = 1;
	for (unsigned int i = n; i >= 1 && o; i--) {
		u64 l = be64_to_cpu(key[i]) + 1;

		o = l == 0 ? 1 : 0;
		key[i] = cpu_to_be64(l);
	}
	// The carry survives only if each word wrapped to 0, so setting the last word alone makes the
	// number 1. The result thus lies between 1 and 2^N - 1.
	if (o)
		key[n] = cpu_to_be64(1);

	// Drops the spent h word so that the key begins where the allocation does and the caller can
	// free it by the same pointer. A copy of the last word stays behind key_size; kfree_sensitive
	// in the caller wipes the whole allocation.
	memmove(key, &key[1], n * sizeof(u64));
	*key_size = n * sizeof(u64);
	return key;

free_key:
	kfree_sensitive(key);
	return (u64 *)ERR_PTR(err);
}

int dh_safe_prime_set_secret(struct crypto_kpp *tfm, const void *buffer, unsigned int len)
{
	struct dh_safe_prime_instance_ctx *inst_ctx = dh_safe_prime_instance_ctx(tfm);
	struct dh_safe_prime_tfm_ctx *tfm_ctx = dh_safe_prime_tfm_ctx(tfm);
	struct dh params = {};
	void *buf = nullptr, *key = nullptr;
	unsigned int buf_size;
	int err;

	if (buffer) {
		err = __crypto_dh_decode_key((const char *)buffer, len, &params);
		if (err)
			return err;
		/* Only a private key may be given: the group is fixed. */
		if (params.p_size || params.g_size)
			return -EINVAL;
	}
	params.p = inst_ctx->safe_prime->p;
	params.p_size = inst_ctx->safe_prime->p_size;
	params.g = safe_prime_g;
	params.g_size = sizeof(safe_prime_g);

	// Reached without a buffer, since params starts zeroed, and with a packed secret whose key is
	// empty: both ask for a generated key.
	if (!params.key_size) {
		key = dh_safe_prime_gen_privkey(inst_ctx->safe_prime, &params.key_size);
		if (IS_ERR(key))
			return (int)PTR_ERR(key);
		params.key = key;
	}

	buf_size = crypto_dh_key_len(&params);
	buf = kmalloc(buf_size, GFP_KERNEL);
	if (!buf) {
		err = -ENOMEM;
		goto out;
	}
	err = crypto_dh_encode_key((char *)buf, buf_size, &params);
	if (err)
		goto out;
	err = crypto_kpp_set_secret(tfm_ctx->dh_tfm, buf, buf_size);
out:
	// Both buffers hold the private key, so they are wiped on success and failure alike. key is
	// set only for a generated key; the caller's own stays the caller's.
	kfree_sensitive(buf);
	kfree_sensitive(key);
	return err;
}

void dh_safe_prime_complete_req(void *data, int err)
{
	struct kpp_request *req = (struct kpp_request *)data;

	if (req->base.complete)
		req->base.complete(req->base.data, err);
}

struct kpp_request *dh_safe_prime_prepare_dh_req(struct kpp_request *req)
{
	struct dh_safe_prime_tfm_ctx *tfm_ctx = dh_safe_prime_tfm_ctx(crypto_kpp_reqtfm(req));
	struct kpp_request *dh_req = (struct kpp_request *)kpp_request_ctx(req);

	kpp_request_set_tfm(dh_req, tfm_ctx->dh_tfm);
	kpp_request_set_callback(dh_req, req->base.flags, dh_safe_prime_complete_req, req);
	// A null src is passed on as it is, and that is what makes the inner dh_compute_value use the
	// generator.
	kpp_request_set_input(dh_req, req->src, req->src_len);
	kpp_request_set_output(dh_req, req->dst, req->dst_len);
	return dh_req;
}

int dh_safe_prime_generate_public_key(struct kpp_request *req)
{
	return crypto_kpp_generate_public_key(dh_safe_prime_prepare_dh_req(req));
}

int dh_safe_prime_compute_shared_secret(struct kpp_request *req)
{
	return crypto_kpp_compute_shared_secret(dh_safe_prime_prepare_dh_req(req));
}

unsigned int dh_safe_prime_max_size(struct crypto_kpp *tfm)
{
	return crypto_kpp_maxsize(dh_safe_prime_tfm_ctx(tfm)->dh_tfm);
}

void dh_safe_prime_free_instance(struct kpp_instance *inst)
{
	struct dh_safe_prime_instance_ctx *ctx =
		(struct dh_safe_prime_instance_ctx *)crypto_instance_ctx(kpp_crypto_instance(inst));

	crypto_drop_kpp(&ctx->dh_spawn);
	kfree(inst);
}

int __dh_safe_prime_create(struct crypto_template *tmpl, struct rtattr **tb,
			   const struct dh_safe_prime *safe_prime)
{
	struct kpp_instance *inst;
	struct dh_safe_prime_instance_ctx *ctx;
	const char *dh_name;
	struct kpp_alg *dh_alg;
	u32 mask;
	int err;

	err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_KPP, &mask);
	if (err)
		return err;
	dh_name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(dh_name))
		return (int)PTR_ERR(dh_name);

	inst = (struct kpp_instance *)kzalloc(sizeof(*inst) + sizeof(*ctx), GFP_KERNEL);
	if (!inst)
		return -ENOMEM;
	ctx = (struct dh_safe_prime_instance_ctx *)crypto_instance_ctx(kpp_crypto_instance(inst));

	err = crypto_grab_kpp(&ctx->dh_spawn, kpp_crypto_instance(inst), dh_name, 0, mask);
	if (err)
		goto err_free_inst;

	err = -EINVAL;
	dh_alg = crypto_spawn_kpp_alg(&ctx->dh_spawn);
	// The template parameter may name another key-agreement algorithm. Only "dh" will do, because
	// dh_safe_prime_set_secret packs its secret in the DH format.
	if (strcmp(dh_alg->base.cra_name, "dh"))
		goto err_free_inst;

	// Must be in place before registration: from then on transforms can be made from the instance,
	// and their set_secret reads the prime through this pointer.
	ctx->safe_prime = safe_prime;

	err = crypto_inst_setname(kpp_crypto_instance(inst), tmpl->name, &dh_alg->base);
	if (err)
		goto err_free_inst;

	inst->alg.set_secret = dh_safe_prime_set_secret;
	inst->alg.generate_public_key = dh_safe_prime_generate_public_key;
	inst->alg.compute_shared_secret = dh_safe_prime_compute_shared_secret;
	inst->alg.max_size = dh_safe_prime_max_size;
	inst->alg.init = dh_safe_prime_init_tfm;
	inst->alg.exit = dh_safe_prime_exit_tfm;
	inst->alg.base.cra_priority = dh_alg->base.cra_priority;
	inst->alg.base.cra_ctxsize = sizeof(struct dh_safe_prime_tfm_ctx);
	inst->free = dh_safe_prime_free_instance;

	err = kpp_register_instance(tmpl, inst);
	if (err)
		goto err_free_inst;
	return 0;

err_free_inst:
	dh_safe_prime_free_instance(inst);
	return err;
}

const struct dh_safe_prime ffdhe2048_prime = {112, sizeof(ffdhe2048_p), ffdhe2048_p};
const struct dh_safe_prime ffdhe3072_prime = {128, sizeof(ffdhe3072_p), ffdhe3072_p};
const struct dh_safe_prime ffdhe4096_prime = {152, sizeof(ffdhe4096_p), ffdhe4096_p};
const struct dh_safe_prime ffdhe6144_prime = {176, sizeof(ffdhe6144_p), ffdhe6144_p};
const struct dh_safe_prime ffdhe8192_prime = {200, sizeof(ffdhe8192_p), ffdhe8192_p};

} // namespace

extern "C" {

int dh_ffdhe2048_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	return __dh_safe_prime_create(tmpl, tb, &ffdhe2048_prime);
}

int dh_ffdhe3072_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	return __dh_safe_prime_create(tmpl, tb, &ffdhe3072_prime);
}

int dh_ffdhe4096_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	return __dh_safe_prime_create(tmpl, tb, &ffdhe4096_prime);
}

int dh_ffdhe6144_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	return __dh_safe_prime_create(tmpl, tb, &ffdhe6144_prime);
}

int dh_ffdhe8192_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	return __dh_safe_prime_create(tmpl, tb, &ffdhe8192_prime);
}

} // extern "C"

static struct crypto_template crypto_ffdhe_templates[] = {
	{.create = dh_ffdhe2048_create, .name = "ffdhe2048"},
	{.create = dh_ffdhe3072_create, .name = "ffdhe3072"},
	{.create = dh_ffdhe4096_create, .name = "ffdhe4096"},
	{.create = dh_ffdhe6144_create, .name = "ffdhe6144"},
	{.create = dh_ffdhe8192_create, .name = "ffdhe8192"},
};

static int __init dh_init(void)
{
	int err = crypto_register_kpp(&dh_alg_generic);

	if (err)
		return err;
	err = crypto_register_templates(crypto_ffdhe_templates, ARRAY_SIZE(crypto_ffdhe_templates));
	if (err) {
		crypto_unregister_kpp(&dh_alg_generic);
		return err;
	}
	return 0;
}

[[maybe_unused]] static void __exit dh_exit(void)
{
	// The reverse of dh_init: the templates build on "dh", so they go first.
	crypto_unregister_templates(crypto_ffdhe_templates, ARRAY_SIZE(crypto_ffdhe_templates));
	crypto_unregister_kpp(&dh_alg_generic);
}

subsys_initcall(dh_init);
module_exit(dh_exit);
