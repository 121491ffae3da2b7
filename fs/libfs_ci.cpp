// Case-insensitive names: dentry hashing and comparison, and matching a
// stored directory entry, for directories that carry the case-folding
// flag on a super block with a character encoding. Elsewhere names stay
// byte-exact.
//
// The dentry operations run in the lock-free path walk: the parent and
// its inode are read once, and short names are copied before use because
// a concurrent rename may rewrite them; the walk's sequence checks catch
// any answer such a race makes wrong.
#include <korvu/compiler.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fscrypt.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/unicode.h>

static bool is_casefolded(const struct inode *dir) { return dir && (dir->i_flags & S_CASEFOLD); }

static bool strict_encoding(const struct super_block *sb)
{
	return sb->s_encoding_flags & SB_ENC_STRICT_MODE_FL;
}

static const struct unicode_map *sb_encoding(const struct super_block *sb)
{
	return (const struct unicode_map *)sb->s_encoding;
}

extern "C" {

int generic_ci_d_hash(const struct dentry *dentry, struct qstr *str)
{
	const struct inode *dir = READ_ONCE(dentry->d_inode);
	struct super_block *sb = dentry->d_sb;

	if (!is_casefolded(dir))
		return 0;
	/* Invalid UTF-8 keeps the byte-wise hash unless the encoding is
	 * strict. */
	if (utf8_casefold_hash(sb_encoding(sb), dentry, str) < 0 && strict_encoding(sb))
		return -EINVAL;
	return 0;
}

int generic_ci_d_compare(const struct dentry *dentry, unsigned int len, const char *str, const struct qstr *name)
{
	const struct dentry *parent;
	const struct inode *dir;
	char strbuf[DNAME_INLINE_LEN];
	struct qstr qstr;

	if (len == name->len && !memcmp(str, name->name, len))
		return 0;
	parent = READ_ONCE(dentry->d_parent);
	dir = READ_ONCE(parent->d_inode);
	if (!is_casefolded(dir))
		return 1;
	/* A short name lives in the dentry and a rename may change it
	 * meanwhile: compare a copy. */
	if (len <= DNAME_INLINE_LEN - 1) {
		memcpy(strbuf, str, len);
		strbuf[len] = '\0';
		str = strbuf;
		barrier();
	}
	qstr = QSTR_LEN(str, len);
	return utf8_strncasecmp(sb_encoding(dentry->d_sb), name, &qstr) ? 1 : 0;
}

int generic_ci_match(const struct inode *parent, const struct qstr *name, const struct qstr *folded_name,
		     const u8 *de_name, u32 de_name_len)
{
	const struct super_block *sb = parent->i_sb;
	struct fscrypt_str decrypted = FSTR_INIT(nullptr, de_name_len);
	struct qstr dirent = QSTR_INIT(de_name, de_name_len);
	int res;

	if (parent->i_flags & S_ENCRYPTED) {
		const struct fscrypt_str encrypted = FSTR_INIT((unsigned char *)de_name, de_name_len);

		if (WARN_ON_ONCE(!fscrypt_has_encryption_key(parent)))
			return -EINVAL;
		decrypted.name = (unsigned char *)kmalloc(de_name_len, GFP_KERNEL);
		if (!decrypted.name)
			return -ENOMEM;
		res = fscrypt_fname_disk_to_usr(parent, 0, 0, &encrypted, &decrypted);
		if (res < 0) {
			kfree(decrypted.name);
			return res;
		}
		dirent.name = decrypted.name;
		dirent.len = decrypted.len;
	}

	if (dirent.len == name->len && !memcmp(name->name, dirent.name, dirent.len)) {
		res = 1;
		goto out;
	}
	if (folded_name->name)
		res = utf8_strncasecmp_folded(sb_encoding(sb), folded_name, &dirent);
	else
		res = utf8_strncasecmp(sb_encoding(sb), name, &dirent);
	if (res < 0) {
		static DEFINE_RATELIMIT_STATE(invalid_name_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

		if (strict_encoding(sb) && __ratelimit(&invalid_name_rs))
			pr_err("Directory contains filename that is invalid UTF-8\n");
		res = 0;
	} else {
		res = res == 0;
	}
out:
	kfree(decrypted.name);
	return res;
}

} // extern "C"
