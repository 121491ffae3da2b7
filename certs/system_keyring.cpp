// The system trusted keyrings: ".builtin_trusted_keys", for keys built
// into the image, and ".secondary_trusted_keys", which links the built-in
// one and takes keys at run time only when a key it already trusts vouches
// for them; and the pointers to the platform and machine keyrings.
//
// The pointers are written once at start-up, before any reader runs.
//
// The certificates built into the image come from the build directory:
// the build makes its own module-signing key there and embeds only its
// certificate (system_certificates.cpp, generated), never a private key.
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/export.h>
#include <korvu/init.h>
#include <korvu/key.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/verification.h>

#include "../crypto/asymmetric_keys/pkcs7_parser.h"
#include "../crypto/asymmetric_keys/x509_parser.h"

extern "C" {

struct key *builtin_trusted_keys;
struct key *secondary_trusted_keys;
struct key *platform_trusted_keys;
struct key *machine_trusted_keys;

int restrict_link_by_builtin_trusted(struct key *dest_keyring, const struct key_type *type,
				     const union key_payload *payload, struct key *restriction_key)
{
	return restrict_link_by_signature(dest_keyring, type, payload, builtin_trusted_keys);
}

/* Whether payload is that of keyring, about to be linked. */
static bool linking_keyring(const struct key_type *type, const union key_payload *payload, struct key *keyring)
{
	return keyring && type == &key_type_keyring && payload == &keyring->payload;
}

int restrict_link_by_builtin_and_secondary_trusted(struct key *dest_keyring, const struct key_type *type,
						   const union key_payload *payload, struct key *restriction_key)
{
	/* The built-in keyring itself goes into the secondary one. */
	if (dest_keyring == secondary_trusted_keys && linking_keyring(type, payload, builtin_trusted_keys))
		return 0;
	return restrict_link_by_signature(dest_keyring, type, payload, secondary_trusted_keys);
}

int restrict_link_by_builtin_secondary_and_machine(struct key *dest_keyring, const struct key_type *type,
						   const union key_payload *payload, struct key *restriction_key)
{
	if (dest_keyring == secondary_trusted_keys && linking_keyring(type, payload, machine_trusted_keys))
		return 0;
	return restrict_link_by_builtin_and_secondary_trusted(dest_keyring, type, payload, restriction_key);
}

int restrict_link_by_digsig_builtin(struct key *dest_keyring, const struct key_type *type,
				    const union key_payload *payload, struct key *restriction_key)
{
	return restrict_link_by_digsig(dest_keyring, type, payload, builtin_trusted_keys);
}

int restrict_link_by_digsig_builtin_and_secondary(struct key *dest_keyring, const struct key_type *type,
						  const union key_payload *payload, struct key *restriction_key)
{
	if (dest_keyring == secondary_trusted_keys && linking_keyring(type, payload, builtin_trusted_keys))
		return 0;
	return restrict_link_by_digsig(dest_keyring, type, payload, secondary_trusted_keys);
}

void set_platform_trusted_keys(struct key *keyring) { platform_trusted_keys = keyring; }

void set_machine_trusted_keys(struct key *keyring)
{
	machine_trusted_keys = keyring;
	if (key_link(secondary_trusted_keys, machine_trusted_keys) < 0)
		panic("Can't link (machine) trusted keyrings\n");
}

/* The module key is loaded into the built-in keyring alone. */
int load_module_cert(struct key *keyring) { return 0; }

// Keys vouched for by start-up code (not by user space) join the
// secondary keyring; a failure is said and start-up goes on.
void __init add_to_secondary_keyring(const char *source, const void *data, size_t len)
{
	key_ref_t key;

	key = key_create_or_update(make_key_ref(secondary_trusted_keys, 1), "asymmetric", nullptr, data, len,
				   (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW, KEY_ALLOC_NOT_IN_QUOTA);
	if (IS_ERR(key)) {
		pr_err("Problem loading X.509 certificate from %s to secondary keyring %ld\n", source, PTR_ERR(key));
		return;
	}
	pr_notice("Loaded X.509 cert '%s'\n", key_ref_to_ptr(key)->description);
	key_ref_put(key);
}

static int __init system_trusted_keyring_init(void)
{
	struct key_restriction *restriction;

	pr_notice("Initialise system trusted keyrings\n");

	builtin_trusted_keys = keyring_alloc(".builtin_trusted_keys", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
					     current_cred(),
					     (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW | KEY_USR_READ |
						     KEY_USR_SEARCH,
					     KEY_ALLOC_NOT_IN_QUOTA, nullptr, nullptr);
	if (IS_ERR(builtin_trusted_keys))
		panic("Can't allocate builtin trusted keyring\n");

	restriction = (struct key_restriction *)kzalloc(sizeof(*restriction), GFP_KERNEL);
	if (!restriction)
		panic("Can't allocate secondary trusted keyring restriction\n");
	restriction->check = restrict_link_by_builtin_secondary_and_machine;

	secondary_trusted_keys = keyring_alloc(".secondary_trusted_keys", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
					       current_cred(),
					       (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW | KEY_USR_READ |
						       KEY_USR_WRITE | KEY_USR_SEARCH,
					       KEY_ALLOC_NOT_IN_QUOTA, restriction, nullptr);
	if (IS_ERR(secondary_trusted_keys))
		panic("Can't allocate secondary trusted keyring\n");

	if (key_link(secondary_trusted_keys, builtin_trusted_keys) < 0)
		panic("Can't link trusted keyrings\n");
	return 0;
}
device_initcall(system_trusted_keyring_init);

static __init int load_system_certificate_list(void)
{
	pr_notice("Loading compiled-in X.509 certificates\n");
	return x509_load_certificate_list(system_certificate_list, system_certificate_list_size, builtin_trusted_keys);
}
late_initcall(load_system_certificate_list);

// Verifies a parsed PKCS#7 message, detached from data when data is
// given, and finds its signer's trust in the chosen keyring; a callback
// then sees the signed content.
int verify_pkcs7_message_sig(const void *data, size_t len, struct pkcs7_message *pkcs7, struct key *trusted_keys,
			     enum key_being_used_for usage,
			     int (*view_content)(void *ctx, const void *data, size_t len, size_t asn1hdrlen),
			     void *ctx)
{
	int ret;

	if (data) {
		if (pkcs7->data) {
			pr_err("PKCS#7 signature with non-detached data\n");
			return -EBADMSG;
		}
		ret = pkcs7_supply_detached_data(pkcs7, data, len);
		if (ret < 0)
			return ret;
	}

	ret = pkcs7_verify(pkcs7, usage);
	if (ret < 0)
		return ret;

	if (!trusted_keys) {
		trusted_keys = builtin_trusted_keys;
	} else if (trusted_keys == VERIFY_USE_SECONDARY_KEYRING) {
		trusted_keys = secondary_trusted_keys;
	} else if (trusted_keys == VERIFY_USE_PLATFORM_KEYRING) {
		trusted_keys = platform_trusted_keys;
		if (!trusted_keys)
			return -ENOKEY;
	}
	ret = pkcs7_validate_trust(pkcs7, trusted_keys);
	if (ret < 0)
		return ret;

	if (view_content) {
		size_t asn1hdrlen;

		ret = pkcs7_get_content_data(pkcs7, &data, &len, &asn1hdrlen);
		if (ret < 0)
			return ret;
		return view_content(ctx, data, len, asn1hdrlen);
	}
	return 0;
}

int verify_pkcs7_signature(const void *data, size_t len, const void *raw_pkcs7, size_t pkcs7_len,
			   struct key *trusted_keys, enum key_being_used_for usage,
			   int (*view_content)(void *ctx, const void *data, size_t len, size_t asn1hdrlen), void *ctx)
{
	struct pkcs7_message *pkcs7;
	int ret;

	pkcs7 = pkcs7_parse_message(raw_pkcs7, pkcs7_len);
	if (IS_ERR(pkcs7))
		return (int)PTR_ERR(pkcs7);
	ret = verify_pkcs7_message_sig(data, len, pkcs7, trusted_keys, usage, view_content, ctx);
	pkcs7_free_message(pkcs7);
	return ret;
}
EXPORT_SYMBOL(verify_pkcs7_signature);

} // extern "C"
