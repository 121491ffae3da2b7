// "rsa": the raw RSA primitive on big-endian integers in scatterlists,
// c = m^e mod n with a public key and, with a private key, decryption
// through the Chinese Remainder Theorem. Padding comes from the
// "pkcs1pad" template registered beside it.
//
// Private-key exponentiations use the exponentiation whose sequence of
// limb operations does not depend on the exponent, so the time of a
// decryption or signature does not follow the bits of dp and dq.
#include <crypto/internal/akcipher.h>
#include <crypto/internal/rsa.h>
#include <korvu/fips.h>
#include <korvu/init.h>
#include <korvu/mpi.h>

struct rsa_mpi_key {
	MPI n;
	MPI e;
	MPI d;
	MPI p;
	MPI q;
	MPI dp;
	MPI dq;
	MPI qinv;
};

namespace {

struct rsa_mpi_key *rsa_get_key(struct crypto_akcipher *tfm)
{
	return (struct rsa_mpi_key *)akcipher_tfm_ctx(tfm);
}

void rsa_free_mpi_key(struct rsa_mpi_key *key)
{
	MPI *all[] = {&key->d, &key->e, &key->n, &key->p, &key->q, &key->dp, &key->dq, &key->qinv};

	for (MPI *m : all) {
		mpi_free(*m);
		*m = nullptr;
	}
}

// 1 < x < n - 1.
int rsa_check_payload(MPI x, MPI n)
{
	if (mpi_cmp_ui(x, 1) <= 0)
		return -EINVAL;

	MPI n1 = mpi_alloc(0);

	if (!n1)
		return -ENOMEM;
	if (mpi_sub_ui(n1, n, 1) || mpi_cmp(x, n1) >= 0) {
		mpi_free(n1);
		return -EINVAL;
	}
	mpi_free(n1);
	return 0;
}

// m = m2 + q.((m1 - m2).qinv mod p) with m1 = c^dp mod p, m2 = c^dq mod q.
int rsa_decrypt_crt(MPI m, MPI c, struct rsa_mpi_key *key)
{
	MPI m2 = mpi_alloc(0), m12_or_qh = mpi_alloc(0);
	int ret = -ENOMEM;

	if (!m2 || !m12_or_qh)
		goto out;
	ret = mpi_powm_sec(m, c, key->dp, key->p) ?: mpi_powm_sec(m2, c, key->dq, key->q) ?:
	      mpi_sub(m12_or_qh, m, m2) ?: mpi_mulm(m12_or_qh, m12_or_qh, key->qinv, key->p) ?:
	      mpi_mul(m12_or_qh, key->q, m12_or_qh) ?: mpi_addm(m, m2, m12_or_qh, key->n);
out:
	mpi_free(m12_or_qh);
	mpi_free(m2);
	return ret;
}

// Encryption (public key) or CRT decryption (private key) of the
// integer in the source, written zero-padded over dst_len bytes.
int rsa_run(struct akcipher_request *req, bool priv)
{
	struct rsa_mpi_key *pkey = rsa_get_key(crypto_akcipher_reqtfm(req));
	MPI in, out = mpi_alloc(0);
	int ret, sign;

	if (!out)
		return -ENOMEM;
	if (!pkey->n || !(priv ? pkey->d : pkey->e)) {
		ret = -EINVAL;
		goto err_free_out;
	}
	in = mpi_read_raw_from_sgl(req->src, req->src_len);
	if (!in) {
		ret = -ENOMEM;
		goto err_free_out;
	}
	ret = rsa_check_payload(in, pkey->n) ?:
	      (priv ? rsa_decrypt_crt(out, in, pkey) : mpi_powm(out, in, pkey->e, pkey->n)) ?:
	      mpi_write_to_sgl(out, req->dst, req->dst_len, &sign);
	mpi_free(in);
err_free_out:
	mpi_free(out);
	return ret;
}

int rsa_enc(struct akcipher_request *req) { return rsa_run(req, false); }

int rsa_dec(struct akcipher_request *req) { return rsa_run(req, true); }

// Moduli are counted in whole limbs.
int rsa_check_key_length(unsigned int len)
{
	switch (len) {
	case 512:
	case 1024:
	case 1536:
		if (fips_enabled)
			return -EINVAL;
		[[fallthrough]];
	case 2048:
	case 3072:
	case 4096:
		return 0;
	}
	return -EINVAL;
}

// Odd, at least 65537 and below 2^256.
int rsa_check_exponent_fips(MPI e)
{
	MPI e_max;
	int ret;

	if (!mpi_test_bit(e, 0) || mpi_cmp_ui(e, 65536) <= 0)
		return -EINVAL;
	e_max = mpi_alloc(0);
	if (!e_max)
		return -ENOMEM;
	ret = mpi_set_bit(e_max, 256);
	if (ret) {
		mpi_free(e_max);
		return ret;
	}
	if (mpi_cmp(e, e_max) >= 0)
		ret = -EINVAL;
	mpi_free(e_max);
	return ret;
}

// The modulus length, and in FIPS mode the exponent, of a key just read.
int rsa_check_key(struct rsa_mpi_key *mpi_key)
{
	int ret;

	if (rsa_check_key_length((unsigned int)mpi_key->n->nlimbs * BITS_PER_MPI_LIMB))
		return -EINVAL;
	if (fips_enabled) {
		ret = rsa_check_exponent_fips(mpi_key->e);
		if (ret)
			return ret;
	}
	return 0;
}

int rsa_set_pub_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	struct rsa_mpi_key *mpi_key = rsa_get_key(tfm);
	struct rsa_key raw_key = {};
	int ret;

	// The old key is gone whatever happens to the new one.
	rsa_free_mpi_key(mpi_key);

	ret = rsa_parse_pub_key(&raw_key, key, keylen);
	if (ret)
		return ret;

	mpi_key->e = mpi_read_raw_data(raw_key.e, raw_key.e_sz);
	if (!mpi_key->e)
		goto err;
	mpi_key->n = mpi_read_raw_data(raw_key.n, raw_key.n_sz);
	if (!mpi_key->n)
		goto err;

	ret = rsa_check_key(mpi_key);
	if (ret) {
		rsa_free_mpi_key(mpi_key);
		return ret;
	}
	return 0;

err:
	rsa_free_mpi_key(mpi_key);
	return -ENOMEM;
}

int rsa_set_priv_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	struct rsa_mpi_key *mpi_key = rsa_get_key(tfm);
	struct rsa_key raw_key = {};
	int ret;

	rsa_free_mpi_key(mpi_key);

	ret = rsa_parse_priv_key(&raw_key, key, keylen);
	if (ret)
		return ret;

	struct {
		MPI *m;
		const u8 *raw;
		size_t sz;
	} fields[] = {
		{&mpi_key->d, raw_key.d, raw_key.d_sz},	      {&mpi_key->e, raw_key.e, raw_key.e_sz},
		{&mpi_key->n, raw_key.n, raw_key.n_sz},	      {&mpi_key->p, raw_key.p, raw_key.p_sz},
		{&mpi_key->q, raw_key.q, raw_key.q_sz},	      {&mpi_key->dp, raw_key.dp, raw_key.dp_sz},
		{&mpi_key->dq, raw_key.dq, raw_key.dq_sz},     {&mpi_key->qinv, raw_key.qinv, raw_key.qinv_sz},
	};
	for (auto &f : fields) {
		*f.m = mpi_read_raw_data(f.raw, f.sz);
		if (!*f.m) {
			rsa_free_mpi_key(mpi_key);
			return -ENOMEM;
		}
	}

	ret = rsa_check_key(mpi_key);
	if (ret) {
		rsa_free_mpi_key(mpi_key);
		return ret;
	}
	return 0;
}

unsigned int rsa_max_size(struct crypto_akcipher *tfm)
{
	struct rsa_mpi_key *pkey = rsa_get_key(tfm);

	return (unsigned int)pkey->n->nlimbs * BYTES_PER_MPI_LIMB;
}

void rsa_exit_tfm(struct crypto_akcipher *tfm)
{
	rsa_free_mpi_key(rsa_get_key(tfm));
}

struct akcipher_alg rsa = {
	.encrypt = rsa_enc,
	.decrypt = rsa_dec,
	.set_pub_key = rsa_set_pub_key,
	.set_priv_key = rsa_set_priv_key,
	.max_size = rsa_max_size,
	.exit = rsa_exit_tfm,
	.base =
		{
			.cra_flags = 0,
			.cra_blocksize = 0,
			.cra_ctxsize = sizeof(struct rsa_mpi_key),
			.cra_alignmask = 0,
			.cra_priority = 100,
			.cra_name = "rsa",
			.cra_driver_name = "rsa-generic",
		},
};

} // namespace

int __init rsa_init(void)
{
	int err = crypto_register_akcipher(&rsa);

	if (err)
		return err;
	err = crypto_register_template(&rsa_pkcs1pad_tmpl);
	if (err) {
		crypto_unregister_akcipher(&rsa);
		return err;
	}
	return 0;
}

subsys_initcall(rsa_init);
