// The integrity keyrings and the check of a file signature kept in an
// extended attribute against one of them.
//
// The keyrings for appraisal (".ima") and attribute verification (".evm")
// are made here at start-up and take only certificates that a key of the
// built-in or secondary trusted keyrings has signed; a keyring found by name
// among the caller's own keyrings would let whoever triggered the first
// check choose the keys the whole system trusts. The names begin with a
// dot, which user space cannot give a keyring. The platform and machine
// keyrings hold the firmware's and the machine owner's certificates; no
// firmware store feeds them on this platform, so they stay empty.
#include <crypto/hash_info.h>
#include <crypto/public_key.h>
#include <keys/asymmetric-type.h>
#include <korvu/cred.h>
#include <korvu/digsig.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel_read_file.h>
#include <korvu/key.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>
#include <korvu/verification.h>
#include <korvu/vmalloc.h>

#include "integrity.h"

namespace {

struct key *keyring[INTEGRITY_KEYRING_MAX];
const char *const keyring_name[INTEGRITY_KEYRING_MAX] = {".evm", ".ima", ".platform", ".machine"};

struct key *integrity_keyring_from_id(const unsigned int id)
{
	if (id >= INTEGRITY_KEYRING_MAX)
		return (struct key *)ERR_PTR(-EINVAL);
	if (!keyring[id]) {
		pr_err("integrity: no %s keyring: %d\n", keyring_name[id], -ENOKEY);
		return (struct key *)ERR_PTR(-ENOKEY);
	}
	return keyring[id];
}

} // namespace

extern "C" {

int integrity_init_keyring(const unsigned int id)
{
	struct key_restriction *restriction = nullptr;
	key_perm_t perm = (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_SEARCH;

	if (id >= INTEGRITY_KEYRING_MAX)
		return -EINVAL;
	if (id == INTEGRITY_KEYRING_EVM || id == INTEGRITY_KEYRING_IMA) {
		restriction = (struct key_restriction *)kzalloc(sizeof(*restriction), GFP_KERNEL);
		if (!restriction)
			return -ENOMEM;
		restriction->check = restrict_link_by_builtin_and_secondary_trusted;
		// The owner (root) may add keys; the restriction decides which.
		perm |= KEY_USR_WRITE;
	}
	struct key *k = keyring_alloc(keyring_name[id], GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), perm,
				      KEY_ALLOC_NOT_IN_QUOTA, restriction, nullptr);

	if (IS_ERR(k)) {
		int err = (int)PTR_ERR(k);

		kfree(restriction);
		pr_info("integrity: Can't allocate %s keyring (%d)\n", keyring_name[id], err);
		return err;
	}
	keyring[id] = k;
	if (id == INTEGRITY_KEYRING_PLATFORM)
		set_platform_trusted_keys(k);
	else if (id == INTEGRITY_KEYRING_MACHINE)
		set_machine_trusted_keys(k);
	return 0;
}

/* The signature request a stored signature makes, and its check. */
int asymmetric_verify(struct key *keyring, const char *sig, int siglen, const char *data, int datalen)
{
	const struct signature_v2_hdr *hdr = (const struct signature_v2_hdr *)sig;
	struct public_key_signature pks = {};
	const struct public_key *pk;
	char name[12];
	struct key *key;
	int ret;

	if (siglen <= (int)sizeof(*hdr))
		return -EBADMSG;
	if (get_unaligned_be16(&hdr->sig_size) != (unsigned int)siglen - sizeof(*hdr))
		return -EBADMSG;
	if (hdr->hash_algo >= HASH_ALGO__LAST)
		return -ENOPKG;

	snprintf(name, sizeof(name), "id:%08x", get_unaligned_be32(&hdr->keyid));
	pr_debug("integrity: key search: \"%s\"\n", name);
	if (keyring) {
		key_ref_t kref = keyring_search(make_key_ref(keyring, 1), &key_type_asymmetric, name, true);

		key = IS_ERR(kref) ? (struct key *)kref : key_ref_to_ptr(kref);
	} else {
		key = request_key_tag(&key_type_asymmetric, name, nullptr, nullptr);
	}
	if (IS_ERR(key)) {
		long err = PTR_ERR(key);

		if (keyring)
			printk_ratelimited(KERN_ERR "integrity: Request for unknown key '%s' in '%s' keyring. err %ld\n", name,
					   keyring->description, err);
		else
			printk_ratelimited(KERN_ERR "integrity: Request for unknown key '%s' err %ld\n", name, err);
		if (err == -EACCES || err == -ENOTDIR || err == -EAGAIN)
			return -ENOKEY;
		return (int)err;
	}

	pk = (const struct public_key *)key->payload.data[asym_crypto];
	pks.hash_algo = hash_algo_name[hdr->hash_algo];
	pks.pkey_algo = pk->pkey_algo;
	if (!strcmp(pk->pkey_algo, "rsa"))
		pks.encoding = "pkcs1";
	else if (!strncmp(pk->pkey_algo, "ecdsa-", 6))
		pks.encoding = "x962";
	else if (!strcmp(pk->pkey_algo, "ecrdsa"))
		pks.encoding = "raw";
	else {
		key_put(key);
		return -ENOPKG;
	}
	pks.digest = (u8 *)data;
	pks.digest_size = (u32)datalen;
	pks.s = (u8 *)hdr->sig;
	pks.s_size = (u32)(siglen - sizeof(*hdr));
	ret = verify_signature(key, &pks);
	key_put(key);
	pr_debug("integrity: %s() = %d\n", __func__, ret);
	return ret;
}

int integrity_digsig_verify(const unsigned int id, const char *sig, int siglen, const char *digest, int digestlen)
{
	if (siglen < 2)
		return -EINVAL;
	struct key *k = integrity_keyring_from_id(id);

	if (IS_ERR(k))
		return (int)PTR_ERR(k);
	switch (sig[1]) {
	case 1:
		// The older format begins with its own header, after the type.
		return digsig_verify(k, sig + 1, siglen - 1, digest, digestlen);
	case 2:
	case 3:
		return asymmetric_verify(k, sig, siglen, digest, digestlen);
	default:
		return -EOPNOTSUPP;
	}
}

int integrity_modsig_verify(const unsigned int id, const struct modsig *)
{
	struct key *k = integrity_keyring_from_id(id);

	if (IS_ERR(k))
		return (int)PTR_ERR(k);
	return -EOPNOTSUPP;
}

static int integrity_add_key(const unsigned int id, const void *data, off_t size, key_perm_t perm)
{
	key_ref_t key;

	if (id >= INTEGRITY_KEYRING_MAX || !keyring[id])
		return -EINVAL;
	key = key_create_or_update(make_key_ref(keyring[id], 1), "asymmetric", nullptr, data, (size_t)size, perm,
				   KEY_ALLOC_NOT_IN_QUOTA);
	if (IS_ERR(key)) {
		int rc = (int)PTR_ERR(key);

		if (id != INTEGRITY_KEYRING_MACHINE)
			pr_err("integrity: Problem loading X.509 certificate %d\n", rc);
		return rc;
	}
	pr_notice("integrity: Loaded X.509 cert '%s'\n", key_ref_to_ptr(key)->description);
	key_ref_put(key);
	return 0;
}

int integrity_load_cert(const unsigned int id, const char *source, const void *data, size_t len, key_perm_t perm)
{
	if (!data)
		return -EINVAL;
	pr_info("integrity: Loading X.509 certificate: %s\n", source);
	return integrity_add_key(id, data, (off_t)len, perm);
}

int __init integrity_load_x509(const unsigned int id, const char *path)
{
	void *data = nullptr;
	ssize_t size;
	int rc;

	size = kernel_read_file_from_path(path, 0, &data, INT_MAX, nullptr, READING_X509_CERTIFICATE);
	if (size < 0) {
		pr_err("integrity: Unable to open file: %s (%d)\n", path, (int)size);
		return (int)size;
	}
	rc = integrity_add_key(id, data, size,
			       ((KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW | KEY_USR_READ));
	vfree(data);
	return rc;
}

/* The machine boots through its PVH entry and never through EFI, so no
 * secure-boot state is ever reported. */
bool arch_get_secureboot(void) { return false; }

int integrity_load_keys(void) { return 0; }

static int __init integrity_keyrings_init(void)
{
	for (unsigned int id = 0; id < INTEGRITY_KEYRING_MAX; id++)
		integrity_init_keyring(id);
	return 0;
}
late_initcall(integrity_keyrings_init);

} // extern "C"
