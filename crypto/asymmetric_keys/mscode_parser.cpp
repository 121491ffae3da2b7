// The signed content of an Authenticode signature, SpcIndirectDataContent:
// which kind of image it signs, with which digest algorithm, and the
// digest itself.
//
//	SEQUENCE {
//		data SEQUENCE { type OBJECT IDENTIFIER ({ mscode_note_content_type }), value ANY },
//		messageDigest SEQUENCE {
//			digestAlgorithm SEQUENCE {
//				algorithm OBJECT IDENTIFIER ({ mscode_note_digest_algo }),
//				parameters ANY OPTIONAL },
//			digest OCTET STRING ({ mscode_note_digest }) } }
#include <korvu/asn1_decoder.h>
#include <korvu/errno.h>
#include <korvu/oid_registry.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "verify_pefile.h"

#undef pr_fmt
#define pr_fmt(fmt) "MSCODE: " fmt

namespace {

enum { ACT_content_type, ACT_digest, ACT_digest_algo };
const asn1_action_t mscode_action_table[] = {mscode_note_content_type, mscode_note_digest, mscode_note_digest_algo};
const unsigned char mscode_machine[] = {
	ASN1_OP_MATCH,		   _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH,		   _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH_ACT,	   _tag(UNIV, PRIM, OID),	 _action(ACT_content_type),
	ASN1_OP_MATCH_ANY,	   ASN1_OP_END_SEQ,
	ASN1_OP_MATCH,		   _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH,		   _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH_ACT,	   _tag(UNIV, PRIM, OID),	 _action(ACT_digest_algo),
	ASN1_OP_MATCH_ANY_OR_SKIP, ASN1_OP_END_SEQ,
	ASN1_OP_MATCH_ACT,	   _tag(UNIV, PRIM, OTS),	 _action(ACT_digest),
	ASN1_OP_END_SEQ,	   ASN1_OP_END_SEQ,		 ASN1_OP_COMPLETE,
};
static_assert(sizeof(mscode_machine) == 24);
const struct asn1_decoder mscode_decoder = {mscode_machine, sizeof(mscode_machine), mscode_action_table};

int mscode_unknown_oid(const void *value, size_t vlen)
{
	char buffer[50];

	sprint_oid(value, vlen, buffer, sizeof(buffer));
	pr_err("Unknown OID: %s\n", buffer);
	return -EBADMSG;
}

} // namespace

extern "C" {

// The content as the signature service hands it over, widened back to
// its element header.
int mscode_parse(void *_ctx, const void *content_data, size_t data_len, size_t asn1hdrlen)
{
	struct pefile_context *ctx = (struct pefile_context *)_ctx;

	content_data = (const u8 *)content_data - asn1hdrlen;
	data_len += asn1hdrlen;
	pr_debug("Data: %zu [%*ph]\n", data_len, (unsigned)(data_len < 16 ? data_len : 16), content_data);
	return asn1_ber_decoder(&mscode_decoder, ctx, (const unsigned char *)content_data, data_len);
}

int mscode_note_content_type(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	enum OID oid = look_up_OID(value, vlen);

	if (oid == OID__NR)
		return mscode_unknown_oid(value, vlen);
	// Images signed as either kind are accepted.
	if (oid != OID_msIndividualSPKeyPurpose && oid != OID_msPeImageDataObjId) {
		pr_err("Unexpected content type OID %u\n", oid);
		return -EBADMSG;
	}
	return 0;
}

int mscode_note_digest_algo(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct pefile_context *ctx = (struct pefile_context *)context;
	enum OID oid = look_up_OID(value, vlen);

	switch (oid) {
	case OID_sha1:
		ctx->digest_algo = "sha1";
		break;
	case OID_sha256:
		ctx->digest_algo = "sha256";
		break;
	case OID_sha384:
		ctx->digest_algo = "sha384";
		break;
	case OID_sha512:
		ctx->digest_algo = "sha512";
		break;
	case OID_sha3_256:
		ctx->digest_algo = "sha3-256";
		break;
	case OID_sha3_384:
		ctx->digest_algo = "sha3-384";
		break;
	case OID_sha3_512:
		ctx->digest_algo = "sha3-512";
		break;
	case OID__NR:
		return mscode_unknown_oid(value, vlen);
	default:
		pr_err("Unsupported content type: %u\n", oid);
		return -ENOPKG;
	}
	return 0;
}

int mscode_note_digest(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct pefile_context *ctx = (struct pefile_context *)context;

	ctx->digest = kmemdup(value, vlen, GFP_KERNEL);
	if (!ctx->digest)
		return -ENOMEM;
	ctx->digest_len = (unsigned int)vlen;
	return 0;
}

} // extern "C"
