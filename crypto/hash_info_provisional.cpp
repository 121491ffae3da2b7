/* Until the kernel's table of hash algorithms: only the two hashes that
 * file verity can report are named, so a digest of any other algorithm
 * has no name to compare. */
#include <crypto/hash_info.h>
#include <korvu/compiler.h>

extern "C" {

__weak extern const char *const hash_algo_name[HASH_ALGO__LAST] = {"sha256", "sha512"};
__weak extern const int hash_digest_size[HASH_ALGO__LAST] = {32, 64};

} // extern "C"
