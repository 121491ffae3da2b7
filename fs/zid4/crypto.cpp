/*
 * zid4's file-name glue between the directory code and file encryption
 * and case folding, and the reading side of encrypted symbolic links.
 *
 * This system has no file encryption: a name in a directory without the
 * encryption flag is stored as given, an encrypted directory or symlink
 * is refused with -EOPNOTSUPP, and no test policy exists. File systems
 * with the encrypt feature are refused at mount. Names in case-folded
 * directories carry their folded form for matching and hashing.
 */
#include <korvu/buffer_head.h>
#include <korvu/dcache.h>
#include <korvu/delayed_call.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fscrypt.h>
#include <korvu/string.h>
#include <korvu/slab.h>
#include <korvu/unicode.h>

#include "xattr.h"

static bool dir_encrypted(const struct inode *dir)
{
	return test_bit(ZID4_INODE_ENCRYPT, &ZID4_I((struct inode *)dir)->i_flags);
}

/* What the encryption layer makes of a name: the plain name, or a
 * refusal for an encrypted directory. */
static int fscrypt_plain_name(struct inode *dir, const struct qstr *iname, struct fscrypt_name *fname)
{
	memset(fname, 0, sizeof(*fname));
	if (dir_encrypted(dir))
		return -EOPNOTSUPP;
	fname->usr_fname = iname;
	fname->disk_name.name = (unsigned char *)iname->name;
	fname->disk_name.len = iname->len;
	return 0;
}

void zid4_fname_from_fscrypt_name(struct zid4_filename *dst, const struct fscrypt_name *src)
{
	memset(dst, 0, sizeof(*dst));
	dst->usr_fname = src->usr_fname;
	dst->disk_name = src->disk_name;
	dst->hinfo.hash = src->hash;
	dst->hinfo.minor_hash = src->minor_hash;
	dst->crypto_buf = src->crypto_buf;
}

int zid4_fname_setup_ci_filename(struct inode *dir, const struct qstr *iname, struct zid4_filename *name)
{
	unsigned char *buf;
	int len;

	name->cf_name.name = nullptr;
	if (!test_bit(ZID4_INODE_CASEFOLD, &ZID4_I(dir)->i_flags) || !dir->i_sb->s_encoding)
		return 0;
	buf = (unsigned char *)kmalloc(ZID4_NAME_LEN, GFP_NOFS);
	if (!buf)
		return -ENOMEM;
	len = utf8_casefold((const struct unicode_map *)dir->i_sb->s_encoding, iname, buf, ZID4_NAME_LEN);
	/* A name that does not fold is matched as it is. */
	if (len <= 0)
		kfree(buf);
	else
		name->cf_name.name = buf;
	name->cf_name.len = (u32)len;
	return 0;
}

int zid4_fname_setup_filename(struct inode *dir, const struct qstr *iname, int lookup, struct zid4_filename *fname)
{
	struct fscrypt_name name;
	(void)lookup;
	int err = fscrypt_plain_name(dir, iname, &name);
	if (err)
		return err;
	zid4_fname_from_fscrypt_name(fname, &name);
	err = zid4_fname_setup_ci_filename(dir, iname, fname);
	if (err)
		zid4_fname_free_filename(fname);
	return err;
}

int zid4_fname_prepare_lookup(struct inode *dir, struct dentry *dentry, struct zid4_filename *fname)
{
	struct fscrypt_name name;
	/* Plain names never need the encryption layer's revalidation, and
	 * without encryption no dentry is set up for it. */
	int err = fscrypt_plain_name(dir, &dentry->d_name, &name);
	if (err)
		return err;
	zid4_fname_from_fscrypt_name(fname, &name);
	err = zid4_fname_setup_ci_filename(dir, &dentry->d_name, fname);
	if (err)
		zid4_fname_free_filename(fname);
	return err;
}

void zid4_fname_free_filename(struct zid4_filename *fname)
{
	/* Nothing was allocated for a plain name. */
	fname->crypto_buf.name = nullptr;
	kfree(fname->cf_name.name);
	fname->usr_fname = nullptr;
	fname->disk_name.name = nullptr;
	fname->cf_name.name = nullptr;
}

int zid4_get_context(struct inode *inode, void *ctx, size_t len)
{
	return zid4_xattr_get(inode, ZID4_XATTR_INDEX_ENCRYPTION, "c", ctx, len);
}

const void *zid4_get_dummy_policy(struct super_block *sb)
{
	/* The test_dummy_encryption option is refused: there is no policy. */
	(void)sb;
	return nullptr;
}

const char *zid4_encrypted_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	(void)done;
	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);
	if (!zid4_inode_is_fast_symlink(inode)) {
		struct buffer_head *bh = zid4_bread(nullptr, inode, 0, 0);
		if (IS_ERR(bh))
			return (const char *)bh;
		if (!bh) {
			__zid4_error_inode(inode, "zid4_encrypted_get_link", __LINE__, 0, EFSCORRUPTED, "bad symlink.");
			return (const char *)ERR_PTR(-EFSCORRUPTED);
		}
		brelse(bh);
	}
	/* No encryption layer can decrypt the target. */
	return (const char *)ERR_PTR(-EOPNOTSUPP);
}

int zid4_encrypted_symlink_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
				   u32 request_mask, unsigned int query_flags)
{
	zid4_getattr(idmap, path, stat, request_mask, query_flags);
	/* The decrypted target's length cannot be known. */
	return -EOPNOTSUPP;
}

const struct inode_operations zid4_encrypted_symlink_inode_operations = {
	.get_link = zid4_encrypted_get_link,
	.getattr = zid4_encrypted_symlink_getattr,
	.listxattr = zid4_listxattr,
};
