/* The integrity layer shared by measurement and attribute verification:
 * audit records of integrity decisions, reading file contents for
 * hashing, and the securityfs directory both create their files under. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/key.h>
#include <korvu/types.h>

struct dentry;
struct file;
struct inode;
struct modsig;
struct key;

/* Types of a "security.ima" value by its first byte. */
enum evm_ima_xattr_type {
	IMA_XATTR_DIGEST = 0x01,
	EVM_XATTR_HMAC,
	EVM_IMA_XATTR_DIGSIG,
	IMA_XATTR_DIGEST_NG,
	EVM_XATTR_PORTABLE_DIGSIG,
	IMA_VERITY_DIGSIG,
	IMA_XATTR_LAST
};

enum integrity_status {
	INTEGRITY_PASS = 0,
	INTEGRITY_PASS_IMMUTABLE,
	INTEGRITY_FAIL,
	INTEGRITY_FAIL_IMMUTABLE,
	INTEGRITY_NOLABEL,
	INTEGRITY_NOXATTRS,
	INTEGRITY_UNKNOWN,
};

#define XATTR_NAME_IMA "security.ima"
#define XATTR_NAME_EVM "security.evm"

/* The integrity keyrings, by index. */
#define INTEGRITY_KEYRING_EVM 0
#define INTEGRITY_KEYRING_IMA 1
#define INTEGRITY_KEYRING_PLATFORM 2
#define INTEGRITY_KEYRING_MACHINE 3
#define INTEGRITY_KEYRING_MAX 4

/* The header of a signature kept in "security.ima" or "security.evm";
 * multi-byte fields big-endian. */
struct signature_v2_hdr {
	u8 type;
	u8 version;
	u8 hash_algo;
	u32 keyid;
	u16 sig_size;
	u8 sig[];
} __packed;
static_assert(sizeof(struct signature_v2_hdr) == 9);

/* A "security.ima" or "security.evm" value: its type byte and data. */
struct evm_ima_xattr_data {
	u8 type;
	u8 data[];
} __packed;

/* Audit record types of integrity decisions. */
#define AUDIT_INTEGRITY_DATA 1800
#define AUDIT_INTEGRITY_METADATA 1801
#define AUDIT_INTEGRITY_STATUS 1802
#define AUDIT_INTEGRITY_HASH 1803
#define AUDIT_INTEGRITY_PCR 1804
#define AUDIT_INTEGRITY_RULE 1805

extern "C" {
/* The securityfs directory "integrity", or null before start-up. */
extern struct dentry *integrity_dir;
/* Whether informational integrity records are written ("integrity_audit="). */
extern int integrity_audit_info;

int integrity_kernel_read(struct file *file, loff_t offset, void *addr, unsigned long count);
void integrity_audit_msg(int audit_msgno, struct inode *inode, const unsigned char *fname, const char *op,
			 const char *cause, int result, int info);
void integrity_audit_message(int audit_msgno, struct inode *inode, const unsigned char *fname, const char *op,
			     const char *cause, int result, int info, int errno_);
int integrity_fs_init(void);

int integrity_init_keyring(const unsigned int id);
int integrity_digsig_verify(const unsigned int id, const char *sig, int siglen, const char *digest, int digestlen);
int integrity_modsig_verify(const unsigned int id, const struct modsig *modsig);
int asymmetric_verify(struct key *keyring, const char *sig, int siglen, const char *data, int datalen);
int integrity_load_keys(void);
int integrity_load_cert(const unsigned int id, const char *source, const void *data, size_t len, key_perm_t perm);
int integrity_load_x509(const unsigned int id, const char *path);
bool arch_get_secureboot(void);

/* Attribute verification's answers to appraisal. */
enum integrity_status evm_verifyxattr(struct dentry *dentry, const char *xattr_name, void *xattr_value,
				      size_t xattr_value_len);
bool evm_revalidate_status(const char *xattr_name);
}
