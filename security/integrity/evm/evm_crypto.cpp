// The digest over a file's security metadata: the protected attributes
// present, in list order, then the inode's number, generation, owner,
// group and mode, then (for HMACs and local signatures) the file system's
// UUID. An HMAC keyed with the secret only the running kernel holds makes
// "security.evm"; a hash of the same is what a signature covers.
//
// The transforms are made on first use under one mutex and kept; each
// computation has its own descriptor.
#include <crypto/hash.h>
#include <crypto/hash_info.h>
#include <crypto/utils.h>
#include <keys/encrypted-type.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/key.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/rwsem.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uidgid.h>
#include <korvu/user_namespace.h>
#include <korvu/xattr.h>

#include "evm.h"

namespace {

u8 evmkey[MAX_KEY_SIZE];
unsigned long evm_set_key_flags;
constexpr int EVM_SET_KEY_BUSY = 0;

struct crypto_shash *hmac_tfm;
struct crypto_shash *evm_tfm[HASH_ALGO__LAST];
DEFINE_MUTEX(mutex);
constexpr char EVMKEY[] = "evm-key";
bool hmac_key_warned;

// The metadata record hashed after the attribute values.
struct h_misc {
	unsigned long ino;
	u32 generation;
	uid_t uid;
	gid_t gid;
	umode_t mode;
};
static_assert(sizeof(struct h_misc) == 24);

// A descriptor for an HMAC (type 2) or a hash with the given algorithm;
// the caller frees it.
struct shash_desc *init_desc(char type, u8 hash_algo)
{
	struct crypto_shash **tfm, *tmp_tfm;
	const char *algo;
	struct shash_desc *desc;
	long rc;

	if (type == EVM_XATTR_HMAC) {
		if (!(evm_initialized & EVM_INIT_HMAC)) {
			if (!hmac_key_warned) {
				hmac_key_warned = true;
				pr_err("evm: HMAC key is not set\n");
			}
			return (struct shash_desc *)ERR_PTR(-ENOKEY);
		}
		tfm = &hmac_tfm;
		algo = "hmac(sha1)";
	} else {
		if (hash_algo >= HASH_ALGO__LAST)
			return (struct shash_desc *)ERR_PTR(-EINVAL);
		tfm = &evm_tfm[hash_algo];
		algo = hash_algo_name[hash_algo];
	}

	if (!*tfm) {
		mutex_lock(&mutex);
		if (!*tfm) {
			tmp_tfm = crypto_alloc_shash(algo, 0, CRYPTO_ALG_NOLOAD);
			if (IS_ERR(tmp_tfm)) {
				pr_err("evm: Can not allocate %s (reason: %ld)\n", algo, PTR_ERR(tmp_tfm));
				mutex_unlock(&mutex);
				return (struct shash_desc *)tmp_tfm;
			}
			if (type == EVM_XATTR_HMAC) {
				rc = crypto_shash_setkey(tmp_tfm, evmkey, sizeof(evmkey));
				if (rc) {
					crypto_free_shash(tmp_tfm);
					mutex_unlock(&mutex);
					return (struct shash_desc *)ERR_PTR(rc);
				}
			}
			*tfm = tmp_tfm;
		}
		mutex_unlock(&mutex);
	}
	desc = (struct shash_desc *)kmalloc(sizeof(*desc) + crypto_shash_descsize(*tfm), GFP_KERNEL);
	if (!desc)
		return (struct shash_desc *)ERR_PTR(-ENOMEM);
	desc->tfm = *tfm;
	rc = crypto_shash_init(desc);
	if (rc) {
		kfree(desc);
		return (struct shash_desc *)ERR_PTR(rc);
	}
	return desc;
}

// The metadata record, then the UUID unless the value is portable.
void hmac_add_misc(struct shash_desc *desc, struct inode *inode, char type, char *digest)
{
	struct h_misc hmac_misc;

	memset(&hmac_misc, 0, sizeof(hmac_misc));
	// A portable signature must survive a copy to another file system.
	if (type != EVM_XATTR_PORTABLE_DIGSIG) {
		hmac_misc.ino = inode->i_ino;
		hmac_misc.generation = inode->i_generation;
	}
	hmac_misc.uid = from_kuid(&init_user_ns, inode->i_uid);
	hmac_misc.gid = from_kgid(&init_user_ns, inode->i_gid);
	hmac_misc.mode = inode->i_mode;
	crypto_shash_update(desc, (const u8 *)&hmac_misc, sizeof(hmac_misc));
	if ((evm_hmac_attrs & EVM_ATTR_FSUUID) && type != EVM_XATTR_PORTABLE_DIGSIG)
		crypto_shash_update(desc, (u8 *)inode->i_sb->s_uuid, sizeof(inode->i_sb->s_uuid));
	crypto_shash_final(desc, (u8 *)digest);
	pr_debug("evm: hmac_misc: (%zu) [%*phN]\n", sizeof(struct h_misc), (int)sizeof(struct h_misc), &hmac_misc);
}

int evm_calc_hmac_or_hash(struct dentry *dentry, const char *req_xattr_name, const char *req_xattr_value,
			  size_t req_xattr_value_len, char type, struct evm_digest *data, struct evm_iint_cache *iint)
{
	struct inode *inode = d_backing_inode(dentry);
	struct xattr_list *xattr;
	struct shash_desc *desc;
	size_t xattr_size = 0;
	char *xattr_value = nullptr;
	int error;
	bool ima_present = false, found = false;

	if (!(inode->i_opflags & IOP_XATTR) || inode->i_sb->s_user_ns != &init_user_ns)
		return -EOPNOTSUPP;
	desc = init_desc(type, data->hdr.algo);
	if (IS_ERR(desc))
		return (int)PTR_ERR(desc);
	data->hdr.length = (u8)crypto_shash_digestsize(desc->tfm);

	error = -ENODATA;
	list_for_each_entry(xattr, &evm_config_xattrnames, list) {
		bool is_ima = !strcmp(xattr->name, XATTR_NAME_IMA);

		if (!xattr->enabled && type != EVM_XATTR_PORTABLE_DIGSIG)
			continue;
		if (req_xattr_name && req_xattr_value && !strcmp(xattr->name, req_xattr_name)) {
			error = 0;
			crypto_shash_update(desc, (const u8 *)req_xattr_value, (unsigned int)req_xattr_value_len);
			ima_present |= is_ima;
			found = true;
			continue;
		}
		int size = __vfs_getxattr(dentry, inode, xattr->name, nullptr, 0);

		if (size < 0)
			continue;
		if ((size_t)size > xattr_size || !xattr_value) {
			char *bigger = (char *)krealloc(xattr_value, (size_t)size + 1, GFP_NOFS);

			if (!bigger) {
				error = -ENOMEM;
				goto out;
			}
			xattr_value = bigger;
			xattr_size = (size_t)size;
		}
		size = __vfs_getxattr(dentry, inode, xattr->name, xattr_value, xattr_size);
		if (size < 0)
			continue;
		error = 0;
		found = true;
		crypto_shash_update(desc, (const u8 *)xattr_value, (unsigned int)size);
		pr_debug("evm: %s: (%d) [%*phN]\n", xattr->name, size, size < 64 ? size : 64, xattr_value);
		ima_present |= is_ima;
	}
	hmac_add_misc(desc, inode, type, (char *)data->digest);
	if (iint) {
		// A stacked file system would hash its lower inode; here the
		// metadata inode is always the file's own.
		iint->metadata_inode.version = 0;
		iint->metadata_inode.ino = 0;
		iint->metadata_inode.dev = 0;
	}
	if (!found)
		error = -ENODATA;
	else if (type == EVM_XATTR_PORTABLE_DIGSIG && !ima_present)
		error = -EPERM;
out:
	kfree(xattr_value);
	kfree(desc);
	return error;
}

} // namespace

extern "C" {

int evm_calc_hmac(struct dentry *dentry, const char *req_xattr_name, const char *req_xattr_value,
		  size_t req_xattr_value_len, struct evm_digest *data, struct evm_iint_cache *iint)
{
	return evm_calc_hmac_or_hash(dentry, req_xattr_name, req_xattr_value, req_xattr_value_len, EVM_XATTR_HMAC,
				     data, iint);
}

int evm_calc_hash(struct dentry *dentry, const char *req_xattr_name, const char *req_xattr_value,
		  size_t req_xattr_value_len, char type, struct evm_digest *data, struct evm_iint_cache *iint)
{
	return evm_calc_hmac_or_hash(dentry, req_xattr_name, req_xattr_value, req_xattr_value_len, type, data, iint);
}

/* Caller holds the inode lock. A portable signature is never replaced. */
int evm_update_evmxattr(struct dentry *dentry, const char *xattr_name, const char *xattr_value,
			size_t xattr_value_len)
{
	struct inode *inode = d_backing_inode(dentry);
	struct evm_iint_cache *iint = evm_iint_inode(inode);
	struct evm_digest data;
	struct evm_xattr xattr_data;
	u8 type;
	int rc;

	if (iint && (iint->flags & EVM_IMMUTABLE_DIGSIG))
		return -EPERM;
	rc = __vfs_getxattr(dentry, inode, XATTR_NAME_EVM, &type, sizeof(type));
	if (rc == 1 && type == EVM_XATTR_PORTABLE_DIGSIG)
		return -EPERM;
	if (rc < 0 && rc != -ENODATA && rc != -ERANGE)
		return rc;

	data.hdr.algo = HASH_ALGO_SHA1;
	rc = evm_calc_hmac(dentry, xattr_name, xattr_value, xattr_value_len, &data, nullptr);
	if (rc == 0) {
		xattr_data.type = EVM_XATTR_HMAC;
		memcpy(xattr_data.digest, data.digest, SHA1_DIGEST_SIZE);
		rc = __vfs_setxattr_noperm(&nop_mnt_idmap, dentry, XATTR_NAME_EVM, &xattr_data, sizeof(xattr_data), 0);
	} else if (rc == -ENODATA && (inode->i_opflags & IOP_XATTR)) {
		rc = __vfs_removexattr(&nop_mnt_idmap, dentry, XATTR_NAME_EVM);
	}
	return rc;
}

int evm_init_hmac(struct inode *inode, const struct xattr *xattrs, char *hmac_val)
{
	struct shash_desc *desc;
	struct xattr_list *xattr;

	desc = init_desc(EVM_XATTR_HMAC, HASH_ALGO_SHA1);
	if (IS_ERR(desc)) {
		pr_info("evm: init_desc failed\n");
		return (int)PTR_ERR(desc);
	}
	list_for_each_entry(xattr, &evm_config_xattrnames, list) {
		if (!xattr->enabled)
			continue;
		for (const struct xattr *x = xattrs; x->name; x++)
			if (!strcmp(x->name, xattr->name + XATTR_SECURITY_PREFIX_LEN))
				crypto_shash_update(desc, (const u8 *)x->value, (unsigned int)x->value_len);
	}
	hmac_add_misc(desc, inode, EVM_XATTR_HMAC, hmac_val);
	kfree(desc);
	return 0;
}

/* The key loads once; the buffer is written before its bit is seen. */
int evm_set_key(void *key, size_t keylen)
{
	int rc = -EBUSY;

	if (test_and_set_bit(EVM_SET_KEY_BUSY, &evm_set_key_flags))
		goto busy;
	rc = -EINVAL;
	if (keylen > MAX_KEY_SIZE)
		goto inval;
	memcpy(evmkey, key, keylen);
	smp_wmb();
	evm_initialized |= EVM_INIT_HMAC;
	pr_info("evm: key initialized\n");
	return 0;
inval:
	clear_bit(EVM_SET_KEY_BUSY, &evm_set_key_flags);
busy:
	pr_err("evm: key initialization failed\n");
	return rc;
}

/* The HMAC key is the secret of the encrypted key "evm-key". Once copied,
 * the key's own copy is wiped: only this module keeps the secret. */
int evm_init_key(void)
{
	struct key *evm_key = request_key_tag(&key_type_encrypted, EVMKEY, nullptr, nullptr);
	int rc;

	if (IS_ERR(evm_key))
		return -ENOENT;
	down_read(&evm_key->sem);
	{
		struct encrypted_key_payload *ekp = encrypted_key_payload_locked(evm_key);

		rc = evm_set_key(ekp->decrypted_data, ekp->decrypted_datalen);
		memset(ekp->decrypted_data, 0, ekp->decrypted_datalen);
	}
	up_read(&evm_key->sem);
	key_put(evm_key);
	return rc;
}

} // extern "C"
