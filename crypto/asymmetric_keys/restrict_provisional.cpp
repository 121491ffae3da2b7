/* Until asymmetric keys: no key of this system is an asymmetric key, so
 * none has a certificate that a trusted key could have signed, and a
 * keyring guarded by a signature check refuses every key (-EOPNOTSUPP). */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/verification.h>

extern "C" {

__weak int restrict_link_by_signature(struct key *dest_keyring, const struct key_type *type,
				      const union key_payload *payload, struct key *trust_keyring)
{
	return -EOPNOTSUPP;
}

__weak int restrict_link_by_digsig(struct key *dest_keyring, const struct key_type *type,
				   const union key_payload *payload, struct key *trust_keyring)
{
	return -EOPNOTSUPP;
}

} // extern "C"
