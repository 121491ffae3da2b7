// The "x509" format of the asymmetric key type: a certificate becomes a
// key holding its public key, its signature and its identifiers, named
// by the subject and the subject key identifier (or serial number).
#include <crypto/public_key.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/export.h>
#include <korvu/hex.h>
#include <korvu/init.h>
#include <korvu/key.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "x509_parser.h"

namespace {

// Fills prep from the certificate bytes and returns 0, or returns a negative error after freeing
// whatever was built. The payload, description and quota fields are written only after the last
// step that can fail, so an error leaves them unset.
int x509_key_preparse(struct key_preparsed_payload *prep)
{
	struct x509_certificate *cert;
	struct asymmetric_key_ids *kids;
	const char *q;
	size_t srlen, sulen;
	char *desc = nullptr, *p;
	int ret;

	cert = x509_cert_parse(prep->data, prep->datalen);
	if (IS_ERR(cert))
		return (int)PTR_ERR(cert);

	cert->pub->id_type = "X509";

	// A signature this system cannot check is not kept.
	if (cert->unsupported_sig) {
		public_key_signature_free(cert->sig);
		cert->sig = nullptr;
	}

	ret = -EKEYREJECTED;
	if (cert->blacklisted)
		goto error_free_cert;

	// The description prefers the subject key identifier and falls back to the serial number when
	// the certificate has none.
	sulen = strlen(cert->subject);
	if (cert->raw_skid) {
		srlen = cert->raw_skid_size;
		q = (const char *)cert->raw_skid;
	} else {
		srlen = cert->raw_serial_size;
		q = (const char *)cert->raw_serial;
	}

	ret = -ENOMEM;
	// Room for the subject, the ": " separator, two hex digits per octet and the terminator:
	// subject "CA" with a 3-octet identifier takes 2 + 2 + 6 + 1 = 11 bytes.
	desc = (char *)kmalloc(sulen + 2 + srlen * 2 + 1, GFP_KERNEL);
	if (!desc)
		goto error_free_cert;
	p = (char *)memcpy(desc, cert->subject, sulen) + sulen;
	*p++ = ':';
	*p++ = ' ';
	p = bin2hex(p, q, srlen);
	*p = 0;

	kids = (struct asymmetric_key_ids *)kmalloc(sizeof(struct asymmetric_key_ids), GFP_KERNEL);
	if (!kids)
		goto error_free_desc;
	kids->id[0] = cert->id;
	kids->id[1] = cert->skid;
	// This identifier, built from the subject alone, is newly allocated, while id[0] and id[1] are
	// borrowed from the certificate until success. The error path therefore frees just the array
	// and leaves those two to the certificate.
	kids->id[2] = asymmetric_key_generate_id(cert->raw_subject, cert->raw_subject_size, "", 0);
	if (IS_ERR(kids->id[2])) {
		ret = (int)PTR_ERR(kids->id[2]);
		goto error_free_kids;
	}

	prep->payload.data[asym_subtype] = &public_key_subtype;
	prep->payload.data[asym_key_ids] = kids;
	prep->payload.data[asym_crypto] = cert->pub;
	prep->payload.data[asym_auth] = cert->sig;
	prep->description = desc;
	prep->quotalen = 100;

	// What the key now owns is detached from the certificate.
	cert->pub = nullptr;
	cert->id = nullptr;
	cert->skid = nullptr;
	cert->sig = nullptr;
	x509_free_certificate(cert);
	return 0;

// The labels fall through, undoing the allocations in reverse order.
error_free_kids:
	kfree(kids);
error_free_desc:
	kfree(desc);
error_free_cert:
	x509_free_certificate(cert);
	return ret;
}

struct asymmetric_key_parser x509_key_parser = {
	.owner = nullptr,
	.name = "x509",
	.parse = x509_key_preparse,
};

int __init x509_key_init(void) { return register_asymmetric_key_parser(&x509_key_parser); }

} // namespace

device_initcall(x509_key_init);

extern "C" {

// Returns 0 even when something fails; problems are only logged. A certificate that cannot be
// loaded is skipped, but a bad header ends the walk, because the start of the next certificate can
// no longer be found.
int x509_load_certificate_list(const u8 cert_list[], const unsigned long list_size, const struct key *keyring)
{
	key_ref_t key;
	const u8 *p = cert_list, *end = cert_list + list_size;
	size_t plen;

	while (p < end) {
		// Each certificate is a SEQUENCE with a two-octet length.
		if (end - p < 4 || p[0] != 0x30 || p[1] != 0x82)
			goto dodgy_cert;
		// The length is big-endian and excludes the 4 header bytes: 30 82 03 10 gives 0x310 = 784,
		// so the whole certificate spans 788 bytes.
		plen = ((size_t)p[2] << 8) | p[3];
		plen += 4;
		if (plen > (size_t)(end - p))
			goto dodgy_cert;

		key = key_create_or_update(make_key_ref(keyring, 1), "asymmetric", nullptr, p, plen,
					   0x1f030000, KEY_ALLOC_NOT_IN_QUOTA | KEY_ALLOC_BUILT_IN | KEY_ALLOC_BYPASS_RESTRICTION);
		if (IS_ERR(key)) {
			pr_err("Problem loading in-kernel X.509 certificate (%ld)\n", PTR_ERR(key));
		} else {
			pr_notice("Loaded X.509 cert '%s'\n", key_ref_to_ptr(key)->description);
			key_ref_put(key);
		}
		p += plen;
	}
	return 0;

dodgy_cert:
	pr_err("Problem parsing in-kernel X.509 certificate list\n");
	return 0;
}
EXPORT_SYMBOL(x509_load_certificate_list);

} // extern "C"
