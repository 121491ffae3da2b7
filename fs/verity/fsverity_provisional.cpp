/* Until file verity: no file system enables verity on an inode, so no
 * inode has a verity digest. */
#include <korvu/compiler.h>
#include <korvu/fsverity.h>

extern "C" {

__weak int fsverity_get_digest(struct inode *inode, u8 raw_digest[FS_VERITY_MAX_DIGEST_SIZE], u8 *alg,
			       enum hash_algo *halg)
{
	return 0;
}

} // extern "C"
