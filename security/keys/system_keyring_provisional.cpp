/* Until PKCS#7 verification: no signature can be checked against the
 * trusted keyrings, so every signature's key is unavailable (a signed
 * module loads as an unsigned one, or is refused when signatures are
 * enforced). */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/verification.h>

extern "C" {

__weak int verify_pkcs7_signature(const void *data, size_t len, const void *raw_pkcs7, size_t pkcs7_len,
				  struct key *trusted_keys, enum key_being_used_for usage,
				  int (*view_content)(void *ctx, const void *data, size_t len, size_t asn1hdrlen),
				  void *ctx)
{
	return -ENOKEY;
}

} // extern "C"
