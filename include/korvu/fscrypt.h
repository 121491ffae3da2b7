/* File-name encryption: what name lookups need of it. */
#pragma once

#include <korvu/types.h>

struct inode;
struct qstr;

struct fscrypt_str {
	unsigned char *name;
	u32 len;
};

#define FSTR_INIT(n, l) {.name = n, .len = l}

/* A name prepared for a directory operation: the user's name, what is
 * stored on disk, and the hash a no-key name carries. */
struct fscrypt_name {
	const struct qstr *usr_fname;
	struct fscrypt_str disk_name;
	u32 hash;
	u32 minor_hash;
	struct fscrypt_str crypto_buf;
	bool is_nokey_name;
};

extern "C" {
bool fscrypt_has_encryption_key(const struct inode *inode);
int fscrypt_fname_disk_to_usr(const struct inode *inode, u32 hash, u32 minor_hash, const struct fscrypt_str *iname,
			      struct fscrypt_str *oname);
int fscrypt_prepare_setflags(struct inode *inode, unsigned int oldflags, unsigned int flags);
int fscrypt_d_revalidate(struct dentry *dentry, unsigned int flags);
void fscrypt_destroy_keyring(struct super_block *sb);
u64 fscrypt_fname_siphash(const struct inode *dir, const struct qstr *name);
}
