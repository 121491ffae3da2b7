// Keyring restrictions over asymmetric keys: a key may be linked when a
// key of a trusted keyring (or one given key) signed its certificate, or
// when its certificate is a CA's or a signing key's, as each check says.
#include <crypto/public_key.h>
#include <korvu/err.h>
#include <korvu/bitops.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/key.h>
#include <korvu/printk.h>
#include <korvu/string.h>
#include <korvu/verification.h>

#include <keys/asymmetric-type.h>

#undef pr_fmt
#define pr_fmt(fmt) "ASYM: " fmt

namespace {

// Set by "ca_keys=": the identifier of the one CA to trust, and whether
// only built-in keys count.
struct asymmetric_key_id *ca_keyid;
// Both settings are read by restrict_link_by_signature, and so also bind restrict_link_by_digsig,
// which ends in it. The key_or_keyring checks ignore them.
bool use_builtin_keys;
// In bytes, so the option takes at most 20 hex digits.
constexpr size_t CA_KEYID_MAX = 10;
// The identifier's data bytes follow its header, so the buffer reserves room for both and is
// aligned for the structure that is laid over it.
alignas(struct asymmetric_key_id) unsigned char cakey[sizeof(struct asymmetric_key_id) + CA_KEYID_MAX];

// Returns 1 on each path, which tells the option parser that the option was consumed, even when
// its value was bad.
int __init ca_keys_setup(char *str)
{
	if (!str)
		return 1;
	if (strncmp(str, "id:", 3) == 0) {
		struct asymmetric_key_id *p = (struct asymmetric_key_id *)cakey;
		// Two digits make a byte: "id:12345678" has 11 characters, so (11 - 3) / 2 = 4 bytes.
		size_t hexlen = (strlen(str) - 3) / 2;

		if (hexlen == 0 || hexlen > CA_KEYID_MAX) {
			pr_err("Missing or invalid ca_keys id\n");
			return 1;
		}
		// ca_keyid is set only after the digits have parsed. While it is null,
		// restrict_link_by_signature does not filter by CA.
		if (__asymmetric_key_hex_to_key_id(str + 3, p, hexlen) < 0)
			pr_err("Unparsable ca_keys id hex string\n");
		else
			ca_keyid = p;
	} else if (strcmp(str, "builtin") == 0) {
		use_builtin_keys = true;
	}
	return 1;
}
__setup("ca_keys=", ca_keys_setup);

// The signature an asymmetric key's payload carries, naming its signer.
int signed_payload(const struct key_type *type, const union key_payload *payload,
		   const struct public_key_signature **sigp)
{
	const struct public_key_signature *sig;

	// The payload slots have this meaning only for asymmetric keys, so the type is checked before
	// any slot is read.
	if (type != &key_type_asymmetric)
		return -EOPNOTSUPP;
	sig = (const struct public_key_signature *)payload->data[asym_auth];
	// No signature at all gives -ENOPKG; a signature that names no signer gives -ENOKEY, as there
	// is nothing to search for.
	if (!sig)
		return -ENOPKG;
	if (!sig->auth_ids[0] && !sig->auth_ids[1] && !sig->auth_ids[2])
		return -ENOKEY;
	*sigp = sig;
	return 0;
}

// The signer named by sig, when trusted is that key itself.
bool key_fits_signature(struct key *trusted, const struct public_key_signature *sig)
{
	const struct asymmetric_key_ids *kids = (const struct asymmetric_key_ids *)trusted->payload.data[asym_key_ids];
	const struct asymmetric_key_id **id = (const struct asymmetric_key_id **)kids->id;

	// signed_payload has made sure that at least one identifier is set, so here it is the third,
	// which is compared only with the key's own third.
	if (!sig->auth_ids[0] && !sig->auth_ids[1])
		return asymmetric_key_id_same(id[2], sig->auth_ids[2]);
	// With one of the first two, it may match either of the key's first two identifiers.
	if (!sig->auth_ids[0] || !sig->auth_ids[1]) {
		const struct asymmetric_key_id *auth = sig->auth_ids[0] ?: sig->auth_ids[1];

		return asymmetric_key_id_same(id[0], auth) || asymmetric_key_id_same(id[1], auth);
	}
	// With both, the second must match the key's second, while the first may match either. One
	// match alone is not enough.
	return asymmetric_key_id_same(id[1], sig->auth_ids[1]) &&
	       (asymmetric_key_id_same(id[0], sig->auth_ids[0]) || asymmetric_key_id_same(id[1], sig->auth_ids[0]));
}

// Looks for the signer in trusted first and, with check_dest, then in the destination keyring. The
// first key found decides: if its signature check fails, the other place is not tried.
int key_or_keyring_common(struct key *dest_keyring, const struct key_type *type, const union key_payload *payload,
			  struct key *trusted, bool check_dest)
{
	const struct public_key_signature *sig;
	struct key *key = nullptr;
	int ret;

	if (!dest_keyring)
		return -ENOKEY;
	if (dest_keyring->type != &key_type_keyring)
		return -EOPNOTSUPP;
	// Without a trusted key and without the destination to search, nothing could vouch for the new
	// key.
	if (!trusted && !check_dest)
		return -ENOKEY;
	ret = signed_payload(type, payload, &sig);
	if (ret)
		return ret;

	if (trusted) {
		if (trusted->type == &key_type_keyring) {
			key = find_asymmetric_key(trusted, sig->auth_ids[0], sig->auth_ids[1], sig->auth_ids[2], false);
			// A failed search is not final, since the destination keyring may still hold the
			// signer.
			if (IS_ERR(key))
				key = nullptr;
		} else if (trusted->type == &key_type_asymmetric) {
			// A search returns a key with a reference, so one is taken here too; the key_put at
			// the end then balances both cases.
			if (key_fits_signature(trusted, sig))
				key = key_get(trusted);
		} else {
			return -EOPNOTSUPP;
		}
	}

	if (check_dest && !key) {
		key = find_asymmetric_key(dest_keyring, sig->auth_ids[0], sig->auth_ids[1], sig->auth_ids[2], false);
		if (IS_ERR(key))
			key = nullptr;
	}

	if (!key)
		return -ENOKEY;

	// A revoked or expired key must not vouch for others, so its state is checked before its
	// signature is used.
	ret = key_validate(key);
	if (ret == 0)
		ret = verify_signature(key, sig);
	key_put(key);
	return ret;
}

} // namespace

extern "C" {

// Admits a key whose signer is in trust_keyring and whose signature verifies. The ca_keys=
// settings can narrow this to one CA or to built-in keys; dest_keyring plays no part.
int restrict_link_by_signature(struct key *dest_keyring, const struct key_type *type,
			       const union key_payload *payload, struct key *trust_keyring)
{
	const struct public_key_signature *sig;
	struct key *key;
	int ret;

	if (!trust_keyring)
		return -ENOKEY;
	ret = signed_payload(type, payload, &sig);
	if (ret)
		return ret;

	// Compared with the identifier the signature names, before any search, so another CA's key
	// gives -EPERM even if that CA is in the keyring.
	if (ca_keyid && !asymmetric_key_id_partial(sig->auth_ids[1], ca_keyid))
		return -EPERM;

	key = find_asymmetric_key(trust_keyring, sig->auth_ids[0], sig->auth_ids[1], sig->auth_ids[2], false);
	// Whatever the reason the search failed, the caller sees -ENOKEY.
	if (IS_ERR(key))
		return -ENOKEY;

	// Sets ret rather than returning, because the reference from the search still has to be
	// dropped.
	if (use_builtin_keys && !test_bit(KEY_FLAG_BUILTIN, &key->flags))
		ret = -ENOKEY;
	else
		ret = verify_signature(key, sig);
	key_put(key);
	return ret;
}

// Looks at the new key's own flags alone: both CA and certificate signing must be set. No
// signature is verified and trust_keyring is not used.
int restrict_link_by_ca(struct key *dest_keyring, const struct key_type *type, const union key_payload *payload,
			struct key *trust_keyring)
{
	const struct public_key *pkey;

	if (type != &key_type_asymmetric)
		return -EOPNOTSUPP;
	pkey = (const struct public_key *)payload->data[asym_crypto];
	if (!pkey)
		return -ENOPKG;
	if (!test_bit(KEY_EFLAG_CA, &pkey->key_eflags) || !test_bit(KEY_EFLAG_KEYCERTSIGN, &pkey->key_eflags))
		return -ENOKEY;
	return 0;
}

int restrict_link_by_digsig(struct key *dest_keyring, const struct key_type *type,
			    const union key_payload *payload, struct key *trust_keyring)
{
	const struct public_key *pkey;

	if (type != &key_type_asymmetric)
		return -EOPNOTSUPP;
	pkey = (const struct public_key *)payload->data[asym_crypto];
	if (!pkey)
		return -ENOPKG;
	// Only a pure signing key passes. A key that may also sign certificates is refused, whoever
	// signed it, before the signature is looked at.
	if (!test_bit(KEY_EFLAG_DIGITALSIG, &pkey->key_eflags) || test_bit(KEY_EFLAG_CA, &pkey->key_eflags) ||
	    test_bit(KEY_EFLAG_KEYCERTSIGN, &pkey->key_eflags))
		return -ENOKEY;
	return restrict_link_by_signature(dest_keyring, type, payload, trust_keyring);
}

int restrict_link_by_key_or_keyring(struct key *dest_keyring, const struct key_type *type,
				    const union key_payload *payload, struct key *trusted)
{
	return key_or_keyring_common(dest_keyring, type, payload, trusted, false);
}

int restrict_link_by_key_or_keyring_chain(struct key *dest_keyring, const struct key_type *type,
					  const union key_payload *payload, struct key *trusted)
{
	// With the destination searched too, keys already admitted can vouch for later ones, and
	// trusted may be null.
	return key_or_keyring_common(dest_keyring, type, payload, trusted, true);
}

} // extern "C"
