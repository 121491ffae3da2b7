// The compact RSA signature check: the signature names a "user" key by a
// 64-bit identifier (its description is the identifier in upper-case
// hexadecimal), the key's payload holds the modulus and the exponent, and
// the signed value is SHA-1 over the data followed by the signature's own
// header, in an EMSA-PKCS1-v1_5 block without a DigestInfo.
//
// Calls may run in parallel: each has its own descriptor on the shared
// SHA-1 transform, and a key's payload is read only under its semaphore.
#include <crypto/hash.h>
#include <crypto/sha1.h>
#include <keys/user-type.h>
#include <korvu/digsig.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/key.h>
#include <korvu/mpi.h>
#include <korvu/printk.h>
#include <korvu/rwsem.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>

namespace {

struct crypto_shash *shash;

/* The message of an EMSA-PKCS1-v1_5 block 00 01 FF.. 00 M of a k-byte
 * modulus, or NULL. */
const u8 *pkcs_1_v1_5_decode_emsa(const u8 *msg, unsigned long msglen, unsigned long modulus_bitlen,
				  unsigned long *outlen)
{
	const unsigned long modulus_len = (modulus_bitlen + 7) / 8;
	unsigned long i;

	if (msglen > modulus_len || modulus_len < 11)
		return nullptr;
	if (msg[0] != 0x00 || msg[1] != 0x01)
		return nullptr;
	for (i = 2; i < modulus_len - 1; i++)
		if (msg[i] != 0xff)
			break;
	if (msg[i] != 0x00)
		return nullptr;
	*outlen = modulus_len - (i + 1);
	return msg + i + 1;
}

/* s^e mod n against h, under the key's semaphore; 0 or -EINVAL. */
int digsig_verify_rsa(struct key *key, const char *sig, int siglen, const char *h, int hlen)
{
	int err = -EINVAL;
	unsigned long len;
	unsigned long mlen, mblen;
	unsigned nret, l;
	int head, i;
	unsigned char *out1 = nullptr;
	const char *m;
	MPI in = nullptr, res = nullptr, pkey[2] = {};
	u8 *p;
	const char *datap, *endp;
	const struct user_key_payload *ukp;
	const struct pubkey_hdr *pkh;

	down_read(&key->sem);
	ukp = user_key_payload_locked(key);
	if (!ukp) {
		/* The key was revoked before the lock. */
		goto err1;
	}
	if (ukp->datalen < sizeof(*pkh))
		goto err1;
	pkh = (const struct pubkey_hdr *)ukp->data;
	if (pkh->version != 1 || pkh->algo != PUBKEY_ALGO_RSA || pkh->nmpi != 2)
		goto err1;

	datap = pkh->mpi;
	endp = ukp->data + ukp->datalen;
	for (i = 0; i < pkh->nmpi; i++) {
		unsigned int remaining = (unsigned int)(endp - datap);

		pkey[i] = mpi_read_from_buffer(datap, &remaining);
		if (IS_ERR(pkey[i])) {
			err = (int)PTR_ERR(pkey[i]);
			pkey[i] = nullptr;
			goto err;
		}
		datap += remaining;
	}

	mblen = mpi_get_nbits(pkey[0]);
	mlen = DIV_ROUND_UP(mblen, 8);
	if (mlen == 0) {
		err = -EINVAL;
		goto err;
	}
	err = -ENOMEM;
	out1 = (unsigned char *)kzalloc(mlen, GFP_KERNEL);
	if (!out1)
		goto err;

	nret = (unsigned)siglen;
	in = mpi_read_from_buffer(sig, &nret);
	if (IS_ERR(in)) {
		err = (int)PTR_ERR(in);
		in = nullptr;
		goto err;
	}
	res = mpi_alloc(in->nlimbs * 2);
	if (!res)
		goto err;
	err = mpi_powm(res, in, pkey[1], pkey[0]);
	if (err)
		goto err;
	/* The result must fit the modulus's bytes in whole limbs. */
	if ((unsigned long)res->nlimbs * BYTES_PER_MPI_LIMB > mlen) {
		err = -EINVAL;
		goto err;
	}

	{
		int sign;

		p = (u8 *)mpi_get_buffer(res, &l, &sign);
		if (!p) {
			err = -EINVAL;
			goto err;
		}
	}
	len = mlen;
	head = (int)(len - l);
	memset(out1, 0, head);
	memcpy(out1 + head, p, l);
	kfree(p);

	m = (const char *)pkcs_1_v1_5_decode_emsa(out1, len, mblen, &len);
	if (!m || len != (unsigned long)hlen || memcmp(m, h, hlen))
		err = -EINVAL;
	else
		err = 0;

err:
	mpi_free(in);
	mpi_free(res);
	kfree(out1);
	while (--i >= 0)
		mpi_free(pkey[i]);
err1:
	up_read(&key->sem);
	return err;
}

} // namespace

extern "C" {

int digsig_verify(struct key *keyring, const char *sig, int siglen, const char *data, int datalen)
{
	int err = -ENOMEM;
	const struct signature_hdr *sh = (const struct signature_hdr *)sig;
	struct shash_desc *desc = nullptr;
	unsigned char hash[SHA1_DIGEST_SIZE];
	struct key *key;
	char name[20];

	if (siglen < (int)sizeof(*sh) + 2)
		return -EINVAL;
	if (sh->algo != PUBKEY_ALGO_RSA)
		return -ENOTSUPP;

	sprintf(name, "%llX", (unsigned long long)get_unaligned_be64(sh->keyid));

	if (keyring) {
		/* Search the keyring, as its possessor, nested keyrings too. */
		key_ref_t kref = keyring_search(make_key_ref(keyring, true), &key_type_user, name, true);

		if (IS_ERR(kref))
			key = (struct key *)ERR_CAST(kref);
		else
			key = key_ref_to_ptr(kref);
	} else {
		key = request_key_tag(&key_type_user, name, nullptr, nullptr);
	}
	if (IS_ERR(key)) {
		pr_err("digsig: key not found, id: %s\n", name);
		return (int)PTR_ERR(key);
	}

	/* Without the transform no digest can be made: the check fails. */
	if (!shash) {
		err = -EINVAL;
		goto err;
	}
	desc = (struct shash_desc *)kzalloc(sizeof(*desc) + crypto_shash_descsize(shash), GFP_KERNEL);
	if (!desc) {
		err = -EINVAL;
		goto err;
	}
	desc->tfm = shash;
	crypto_shash_init(desc);
	crypto_shash_update(desc, (const u8 *)data, datalen);
	crypto_shash_update(desc, (const u8 *)sig, sizeof(*sh));
	crypto_shash_final(desc, hash);
	kfree_sensitive(desc);

	err = digsig_verify_rsa(key, sig + sizeof(*sh), siglen - (int)sizeof(*sh), (const char *)hash, sizeof(hash));
	if (err)
		err = -EINVAL;
err:
	key_put(key);
	return err;
}

int __init digsig_init(void)
{
	shash = crypto_alloc_shash("sha1", 0, 0);
	if (IS_ERR(shash)) {
		pr_err("digsig: shash allocation failed\n");
		int err = (int)PTR_ERR(shash);

		shash = nullptr;
		return err;
	}
	return 0;
}

void digsig_cleanup(void)
{
	if (shash)
		crypto_free_shash(shash);
	shash = nullptr;
}

} // extern "C"

device_initcall(digsig_init);
