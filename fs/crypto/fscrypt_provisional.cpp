/* Until fscrypt: no directory or file is encrypted: flags may change,
 * cached names stay valid, no key exists, and an encrypted name cannot be
 * shown (-ENOKEY); with no directory key there is no keyed name hash, and
 * callers ask for one only when a key exists. */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/fscrypt.h>
#include <korvu/bug.h>

extern "C" {

__weak int fscrypt_prepare_setflags(struct inode *inode, unsigned int oldflags, unsigned int flags) { return 0; }

__weak int fscrypt_d_revalidate(struct dentry *dentry, unsigned int flags) { return 1; }

__weak void fscrypt_destroy_keyring(struct super_block *sb) {}

__weak bool fscrypt_has_encryption_key(const struct inode *inode) { return false; }

__weak int fscrypt_fname_disk_to_usr(const struct inode *inode, u32 hash, u32 minor_hash,
				     const struct fscrypt_str *iname, struct fscrypt_str *oname)
{
	return -ENOKEY;
}

__weak u64 fscrypt_fname_siphash(const struct inode *dir, const struct qstr *name)
{
	WARN_ON_ONCE(1);
	return 0;
}

} // extern "C"
