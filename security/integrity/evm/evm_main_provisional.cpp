/* Until the extended verification module: no attribute carries an HMAC
 * or a portable signature that anyone checks, so every answer is
 * "unknown" (appraisal then judges "security.ima" on its own) and no
 * attribute change needs a fresh verdict. */
#include "../integrity.h"

extern "C" {

enum integrity_status evm_verifyxattr(struct dentry *, const char *, void *, size_t) { return INTEGRITY_UNKNOWN; }

bool evm_revalidate_status(const char *) { return false; }

} // extern "C"
