/* Stand-ins for services the default dentry operations of simple file
 * systems call before their subsystems exist. Each is a weak definition
 * that the real one replaces:
 *
 * - File-name encryption (its own code replaces): no directory is
 *   encrypted yet, so every cached name stays valid.
 * - Case-insensitive names (the character-encoding tables replace): no
 *   super block carries an encoding yet, so names hash and compare
 *   exactly, as with no dentry operations at all. */
#include <korvu/compiler.h>
#include <korvu/dcache.h>
#include <korvu/string.h>

extern "C" {

__weak int fscrypt_d_revalidate(struct dentry *dentry, unsigned int flags) { return 1; }

/* The walk's hash of the exact name stands. */
__weak int generic_ci_d_hash(const struct dentry *dentry, struct qstr *str) { return 0; }

__weak int generic_ci_d_compare(const struct dentry *dentry, unsigned int len, const char *str,
				const struct qstr *name)
{
	return len != name->len || memcmp(str, name->name, len) != 0;
}

} // extern "C"
