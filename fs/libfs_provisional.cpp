/* Stand-in for a service the default dentry operations of simple file
 * systems call before its subsystem exists; a weak definition that the
 * real one replaces:
 *
 * - File-name encryption (its own code replaces): no directory is
 *   encrypted yet, so every cached name stays valid. */
#include <korvu/compiler.h>
#include <korvu/dcache.h>
#include <korvu/string.h>

extern "C" {

__weak int fscrypt_d_revalidate(struct dentry *dentry, unsigned int flags) { return 1; }

} // extern "C"
