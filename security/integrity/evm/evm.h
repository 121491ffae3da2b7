/* The extended verification module: the protected attribute list, the
 * HMAC key and the per-inode verdict cache. Private to
 * security/integrity/evm. */
#pragma once

#include <korvu/list.h>
#include <korvu/types.h>

#include "../ima/ima.h"
#include "../integrity.h"

/* Holds the state and calls shared by the code that decides on metadata changes and the code that
   computes digests. evm_verify_hmac reads the stored value, has evm_calc_hmac or evm_calc_hash
   recompute the digest, and keeps its verdict in the inode's evm_iint_cache. evm_set_key raises
   EVM_INIT_HMAC in evm_initialized, and until that bit is set no HMAC can be computed. */
struct dentry;
struct inode;
struct xattr;

/* Bits of evm_initialized. */
#define EVM_INIT_HMAC 0x0001U
#define EVM_INIT_X509 0x0002U
#define EVM_ALLOW_METADATA_WRITES 0x0004U
#define EVM_SETUP_COMPLETE 0x80000000U
#define EVM_INIT_MASK (EVM_INIT_HMAC | EVM_INIT_X509 | EVM_SETUP_COMPLETE | EVM_ALLOW_METADATA_WRITES)
#define EVM_KEY_MASK (EVM_INIT_HMAC | EVM_INIT_X509)

/* Bits of evm_hmac_attrs. */
#define EVM_ATTR_FSUUID 0x0001U

/* Bits of evm_iint_cache::flags. */
#define EVM_NEW_FILE 0x00000001UL
/* Set by evm_verify_hmac once a portable signature has verified; evm_update_evmxattr then refuses
   with -EPERM to replace the value. */
#define EVM_IMMUTABLE_DIGSIG 0x00000002UL

/* A super block whose files cannot keep an HMAC (no file system here
 * sets it). */
#define SB_I_EVM_HMAC_UNSUPPORTED 0x00020000UL

/* A shorter key is padded with zeros, because init_desc hands the whole 128-byte buffer to the
   transform. */
#define MAX_KEY_SIZE 128
#define SHA1_DIGEST_SIZE 20

struct xattr_list {
	struct list_head list;
	const char *name;
	/* A disabled name is left out of HMACs and local signatures but is still hashed for a portable
	   signature. */
	bool enabled;
};

struct evm_iint_cache {
	unsigned long flags;
	/* evm_verify_hmac reuses only the two passing verdicts; INTEGRITY_UNKNOWN makes it compute the
	   digest again. */
	enum integrity_status evm_status : 4;
	struct integrity_inode_attributes metadata_inode;
};

/* The HMAC value of "security.evm": type 2 and a SHA-1 HMAC. */
struct evm_xattr {
	u8 type;
	u8 digest[SHA1_DIGEST_SIZE];
} __packed;
static_assert(sizeof(struct evm_xattr) == 21);

struct evm_digest {
	struct ima_digest_data_hdr hdr;
	u8 digest[IMA_MAX_DIGEST_SIZE];
} __packed;

extern "C" {
extern unsigned int evm_initialized;
extern unsigned int evm_hmac_attrs;
extern struct list_head evm_config_xattrnames;
extern struct hvk_blob_sizes evm_blob_sizes;

struct evm_iint_cache *evm_iint_inode(const struct inode *inode);
int evm_protected_xattr(const char *req_xattr_name);
int evm_protected_xattr_if_enabled(const char *req_xattr_name);
bool evm_key_loaded(void);
bool evm_hmac_disabled(void);
int evm_init_key(void);
int evm_set_key(void *key, size_t keylen);
int evm_update_evmxattr(struct dentry *dentry, const char *req_xattr_name, const char *req_xattr_value,
			size_t req_xattr_value_len);
int evm_calc_hmac(struct dentry *dentry, const char *req_xattr_name, const char *req_xattr_value,
		  size_t req_xattr_value_len, struct evm_digest *data, struct evm_iint_cache *iint);
int evm_calc_hash(struct dentry *dentry, const char *req_xattr_name, const char *req_xattr_value,
		  size_t req_xattr_value_len, char type, struct evm_digest *data, struct evm_iint_cache *iint);
int evm_init_hmac(struct inode *inode, const struct xattr *xattrs, char *hmac_val);
enum integrity_status evm_verify_hmac(struct dentry *dentry, const char *xattr_name, char *xattr_value,
				      size_t xattr_value_len);
int evm_read_protected_xattrs(struct dentry *dentry, u8 *buffer, int buffer_size, char type, bool canonical_fmt);
bool evm_metadata_changed(struct inode *inode, struct inode *metadata_inode);
bool posix_xattr_acl(const char *xattrname);
int evm_init_secfs(void);
int init_evm_hvk(void);
}
