// PKCS#7 SignedData parsing. The decoder runs the message grammar below;
// its actions parse the embedded certificates, note the content and
// fill one signer record per SignerInfo.
//
// The grammar, compiled by hand into a decoder machine:
//
//	ContentInfo ::= SEQUENCE {
//		contentType OBJECT IDENTIFIER ({ pkcs7_note_OID }) ({ pkcs7_check_content_type }),
//		content [0] EXPLICIT SignedData OPTIONAL }
//	SignedData ::= SEQUENCE {
//		version INTEGER ({ pkcs7_note_signeddata_version }),
//		digestAlgorithms CHOICE { SET OF, SEQUENCE OF } DigestAlgorithmIdentifier,
//		contentInfo SEQUENCE {
//			contentType OBJECT IDENTIFIER ({ pkcs7_note_OID }),
//			content [0] EXPLICIT ANY OPTIONAL ({ pkcs7_note_data }) } ({ pkcs7_note_content }),
//		certificates CHOICE { [0] IMPLICIT SET OF, [2] IMPLICIT SEQUENCE OF }
//			ANY ({ pkcs7_extract_cert }) OPTIONAL ({ pkcs7_note_certificate_list }),
//		crls CHOICE { [1] IMPLICIT SET OF, [3] IMPLICIT SEQUENCE OF }
//			ANY ({ pkcs7_extract_cert }) OPTIONAL,
//		signerInfos CHOICE { SET OF, SEQUENCE OF } SignerInfo }
//	DigestAlgorithmIdentifier ::= SEQUENCE {
//		algorithm OBJECT IDENTIFIER ({ pkcs7_note_OID }), parameters ANY OPTIONAL }
//	SignerInfo ::= SEQUENCE {
//		version INTEGER ({ pkcs7_note_signerinfo_version }),
//		sid CHOICE {
//			issuerAndSerialNumber SEQUENCE {
//				issuer Name ({ pkcs7_sig_note_issuer }),
//				serialNumber INTEGER ({ pkcs7_sig_note_serial }) },
//			subjectKeyIdentifier [0] IMPLICIT OCTET STRING ({ pkcs7_sig_note_skid }) },
//		digestAlgorithm DigestAlgorithmIdentifier ({ pkcs7_sig_note_digest_algo }),
//		authenticatedAttributes CHOICE {
//			[0] IMPLICIT SET OF AuthenticatedAttribute ({ pkcs7_sig_note_set_of_authattrs }),
//			[2] EXPLICIT SEQUENCE OF AuthenticatedAttribute } OPTIONAL,
//		digestEncryptionAlgorithm SEQUENCE { OBJECT IDENTIFIER ({ pkcs7_note_OID }),
//			ANY OPTIONAL } ({ pkcs7_sig_note_pkey_algo }),
//		encryptedDigest OCTET STRING ({ pkcs7_sig_note_signature }),
//		unauthenticatedAttributes CHOICE { [1] IMPLICIT SET OF, [3] IMPLICIT SEQUENCE OF }
//			OPTIONAL } ({ pkcs7_note_signed_info })
//	AuthenticatedAttribute ::= SEQUENCE {
//		type OBJECT IDENTIFIER ({ pkcs7_note_OID }),
//		values SET OF ANY ({ pkcs7_sig_note_authenticated_attr }) }
//	Name ::= SEQUENCE OF SET OF SEQUENCE { OBJECT IDENTIFIER ({ pkcs7_note_OID }), ANY }
#include <korvu/asn1_decoder.h>
#include <korvu/bitops.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/export.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "pkcs7_parser.h"

#undef pr_fmt
// Turns a BER signed message into a pkcs7_message in one pass: pkcs7_parse_message builds a
// context, the decoder walks the input by the table, and the callbacks store what they are handed
// through that context. Later callbacks lean on earlier ones: pkcs7_note_OID leaves the latest OID
// in last_oid for the next callback to judge, and the version and data type noted first steer the
// checks on each signer. Certificates and signers are appended through tail pointers, so both
// lists keep message order. After the pass the signers are compared with each other, and only then
// does the caller get the message.
#define pr_fmt(fmt) "PKCS7: " fmt

// Lives for one pkcs7_parse_message call. It owns msg, sinfo and certs until they are handed over,
// while the raw pointers borrow from the input buffer.
struct pkcs7_parse_context {
	struct pkcs7_message *msg;
	// The record being filled for the current signer. One is ready before each SignerInfo starts,
	// so callbacks use it without a null test, and the unused last one is freed after the pass.
	struct pkcs7_signed_info *sinfo;
	// The address of the link that the next finished signer goes into: first the list head, then
	// the next field of the last record.
	struct pkcs7_signed_info **ppsinfo;
	// Certificates parsed but not yet given to msg. Whatever is still here at the end of the parse
	// is freed.
	struct x509_certificate *certs;
	struct x509_certificate **ppcerts;
	// The input's start address as a number, so that log messages can print offsets.
	unsigned long data;
	// Overwritten by each OID the machine notes, so a callback must use it before the next OID is
	// matched.
	enum OID last_oid;
	unsigned int x509_index;
	unsigned int sinfo_index;
	// Serial, issuer and key identifier wait here until the SignerInfo closes and
	// pkcs7_note_signed_info builds the signer's identifier from them.
	const void *raw_serial;
	unsigned int raw_serial_size;
	unsigned int raw_issuer_size;
	const void *raw_issuer;
	const void *raw_skid;
	unsigned int raw_skid_size;
	// Set from the SignerInfo version: true selects raw_skid, false the serial and issuer pair.
	bool expect_skid;
};

namespace {

// All callbacks share this signature because the decoder calls them through one table. The value
// pointer is just past the element's header, so value - hdrlen is its tag byte. A negative return
// stops the decoding and becomes the result of the parse.
#define ACTION(NAME) int NAME(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)

ACTION(pkcs7_check_content_type);
ACTION(pkcs7_extract_cert);
ACTION(pkcs7_note_OID);
ACTION(pkcs7_note_certificate_list);
ACTION(pkcs7_note_content);
ACTION(pkcs7_note_data);
ACTION(pkcs7_note_signed_info);
ACTION(pkcs7_note_signeddata_version);
ACTION(pkcs7_note_signerinfo_version);
ACTION(pkcs7_sig_note_authenticated_attr);
ACTION(pkcs7_sig_note_digest_algo);
ACTION(pkcs7_sig_note_issuer);
ACTION(pkcs7_sig_note_pkey_algo);
ACTION(pkcs7_sig_note_serial);
ACTION(pkcs7_sig_note_set_of_authattrs);
ACTION(pkcs7_sig_note_signature);
ACTION(pkcs7_sig_note_skid);

// Indices into pkcs7_action_table, so both lists must keep the same order: A_extract_cert is 1 and
// slot 1 holds pkcs7_extract_cert. The entries have the same type, so the compiler does not notice
// a mix-up.
enum {
	A_check_content_type,
	A_extract_cert,
	A_note_OID,
	A_note_certificate_list,
	A_note_content,
	A_note_data,
	A_note_signed_info,
	A_note_signeddata_version,
	A_note_signerinfo_version,
	A_sig_note_authenticated_attr,
	A_sig_note_digest_algo,
	A_sig_note_issuer,
	A_sig_note_pkey_algo,
	A_sig_note_serial,
	A_sig_note_set_of_authattrs,
	A_sig_note_signature,
	A_sig_note_skid,
};

const asn1_action_t pkcs7_action_table[] = {
	pkcs7_check_content_type,	   pkcs7_extract_cert,		 pkcs7_note_OID,
	pkcs7_note_certificate_list,	   pkcs7_note_content,		 pkcs7_note_data,
	pkcs7_note_signed_info,		   pkcs7_note_signeddata_version, pkcs7_note_signerinfo_version,
	pkcs7_sig_note_authenticated_attr, pkcs7_sig_note_digest_algo,	 pkcs7_sig_note_issuer,
	pkcs7_sig_note_pkey_algo,	   pkcs7_sig_note_serial,	 pkcs7_sig_note_set_of_authattrs,
	pkcs7_sig_note_signature,	   pkcs7_sig_note_skid,
};

// Subroutine entries.
enum : unsigned char {
	// These are byte offsets into pkcs7_machine, counting opcodes and operands alike. ContentInfo
	// takes 2+3+2+3+1+1 = 12 bytes, so SignedData starts at 12.
	SD = 12,
	DALGS = 58,
	DALG = 64,
	CDATA = 70,
	CERTS = 74,
	SINFOS = 79,
	SINFO = 85,
	IASN = 125,
	NAME = 135,
	RDN = 141,
	AATTRS = 151,
	AATTR = 157,
	AATTRS2 = 168,
	SKIPSET = 177,
};

// A COND op takes effect only when the alternative before it did not match, so COND_FAIL rejects
// an element that fits no choice. MAYBE_ACT fires only if the optional element before it was
// present. The END_SEQ_OF and END_SET_OF ops jump back to their target until the enclosing element
// is used up. The literal targets 162 and 170 are loop heads inside a subroutine and have no name
// above.
const unsigned char pkcs7_machine[] = {
	// 0: ContentInfo
	ASN1_OP_MATCH, _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, OID), _action(A_note_OID),
	ASN1_OP_ACT, _action(A_check_content_type),
	ASN1_OP_MATCH_JUMP_OR_SKIP, _tagn(CONT, CONS, 0), _jump_target(SD),
	ASN1_OP_END_SEQ,
	ASN1_OP_COMPLETE,
	// 12: SignedData, inside its [0]
	ASN1_OP_MATCH, _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(A_note_signeddata_version),
	ASN1_OP_MATCH_JUMP_OR_SKIP, _tag(UNIV, CONS, SET), _jump_target(DALGS),
	ASN1_OP_COND_MATCH_JUMP_OR_SKIP, _tag(UNIV, CONS, SEQ), _jump_target(DALGS),
	ASN1_OP_COND_FAIL,
	ASN1_OP_MATCH, _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, OID), _action(A_note_OID),
	ASN1_OP_MATCH_JUMP_OR_SKIP, _tagn(CONT, CONS, 0), _jump_target(CDATA),
	ASN1_OP_END_SEQ_ACT, _action(A_note_content),
	ASN1_OP_MATCH_JUMP_OR_SKIP, _tagn(CONT, CONS, 0), _jump_target(CERTS),
	ASN1_OP_COND_MATCH_JUMP_OR_SKIP, _tagn(CONT, CONS, 2), _jump_target(CERTS),
	ASN1_OP_ACT, _action(A_note_certificate_list),
	ASN1_OP_MATCH_JUMP_OR_SKIP, _tagn(CONT, CONS, 1), _jump_target(CERTS),
	ASN1_OP_COND_MATCH_JUMP_OR_SKIP, _tagn(CONT, CONS, 3), _jump_target(CERTS),
	ASN1_OP_MATCH_JUMP_OR_SKIP, _tag(UNIV, CONS, SET), _jump_target(SINFOS),
	ASN1_OP_COND_MATCH_JUMP_OR_SKIP, _tag(UNIV, CONS, SEQ), _jump_target(SINFOS),
	ASN1_OP_COND_FAIL,
	ASN1_OP_END_SEQ,
	ASN1_OP_END_SEQ,
	ASN1_OP_RETURN,
	// 58: the digest algorithms
	ASN1_OP_MATCH_JUMP_OR_SKIP, _tag(UNIV, CONS, SEQ), _jump_target(DALG),
	ASN1_OP_END_SEQ_OF, _jump_target(DALGS),
	ASN1_OP_RETURN,
	// 64: an algorithm identifier
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, OID), _action(A_note_OID),
	ASN1_OP_MATCH_ANY_OR_SKIP,
	ASN1_OP_END_SEQ,
	ASN1_OP_RETURN,
	// 70: the content, inside its [0]
	ASN1_OP_MATCH_ANY_ACT, _action(A_note_data),
	ASN1_OP_END_SEQ,
	ASN1_OP_RETURN,
	// 74: certificates or revocation lists
	ASN1_OP_MATCH_ANY_ACT_OR_SKIP, _action(A_extract_cert),
	ASN1_OP_END_SEQ_OF, _jump_target(CERTS),
	ASN1_OP_RETURN,
	// 79: the signer infos
	ASN1_OP_MATCH_JUMP_OR_SKIP, _tag(UNIV, CONS, SEQ), _jump_target(SINFO),
	ASN1_OP_END_SEQ_OF, _jump_target(SINFOS),
	ASN1_OP_RETURN,
	// 85: SignerInfo
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(A_note_signerinfo_version),
	ASN1_OP_MATCH_JUMP_OR_SKIP, _tag(UNIV, CONS, SEQ), _jump_target(IASN),
	ASN1_OP_COND_MATCH_ACT_OR_SKIP, _tagn(CONT, PRIM, 0), _action(A_sig_note_skid),
	ASN1_OP_COND_FAIL,
	ASN1_OP_MATCH_JUMP, _tag(UNIV, CONS, SEQ), _jump_target(DALG),
	ASN1_OP_ACT, _action(A_sig_note_digest_algo),
	ASN1_OP_MATCH_JUMP_OR_SKIP, _tagn(CONT, CONS, 0), _jump_target(AATTRS),
	ASN1_OP_MAYBE_ACT, _action(A_sig_note_set_of_authattrs),
	ASN1_OP_COND_MATCH_JUMP_OR_SKIP, _tagn(CONT, CONS, 2), _jump_target(AATTRS2),
	ASN1_OP_MATCH_JUMP, _tag(UNIV, CONS, SEQ), _jump_target(DALG),
	ASN1_OP_ACT, _action(A_sig_note_pkey_algo),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, OTS), _action(A_sig_note_signature),
	ASN1_OP_MATCH_JUMP_OR_SKIP, _tagn(CONT, CONS, 1), _jump_target(SKIPSET),
	ASN1_OP_COND_MATCH_JUMP_OR_SKIP, _tagn(CONT, CONS, 3), _jump_target(SKIPSET),
	ASN1_OP_END_SEQ_ACT, _action(A_note_signed_info),
	ASN1_OP_RETURN,
	// 125: issuerAndSerialNumber
	ASN1_OP_MATCH_JUMP, _tag(UNIV, CONS, SEQ), _jump_target(NAME),
	ASN1_OP_ACT, _action(A_sig_note_issuer),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(A_sig_note_serial),
	ASN1_OP_END_SEQ,
	ASN1_OP_RETURN,
	// 135: Name
	ASN1_OP_MATCH_JUMP_OR_SKIP, _tag(UNIV, CONS, SET), _jump_target(RDN),
	ASN1_OP_END_SEQ_OF, _jump_target(NAME),
	ASN1_OP_RETURN,
	// 141: one attribute of a name
	ASN1_OP_MATCH, _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, OID), _action(A_note_OID),
	ASN1_OP_MATCH_ANY,
	ASN1_OP_END_SEQ,
	ASN1_OP_END_SET_OF, _jump_target(RDN),
	ASN1_OP_RETURN,
	// 151: authenticated attributes, inside [0]
	ASN1_OP_MATCH_JUMP_OR_SKIP, _tag(UNIV, CONS, SEQ), _jump_target(AATTR),
	ASN1_OP_END_SEQ_OF, _jump_target(AATTRS),
	ASN1_OP_RETURN,
	// 157: AuthenticatedAttribute
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, OID), _action(A_note_OID),
	ASN1_OP_MATCH, _tag(UNIV, CONS, SET),
	ASN1_OP_MATCH_ANY_ACT_OR_SKIP, _action(A_sig_note_authenticated_attr),
	ASN1_OP_END_SET_OF, _jump_target(162),
	ASN1_OP_END_SEQ,
	ASN1_OP_RETURN,
	// 168: authenticated attributes, inside [2]
	ASN1_OP_MATCH, _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH_JUMP_OR_SKIP, _tag(UNIV, CONS, SEQ), _jump_target(AATTR),
	ASN1_OP_END_SEQ_OF, _jump_target(170),
	ASN1_OP_END_SEQ,
	ASN1_OP_RETURN,
	// 177: unauthenticated attributes, stepped over
	ASN1_OP_MATCH_ANY_OR_SKIP,
	ASN1_OP_END_SEQ_OF, _jump_target(SKIPSET),
	ASN1_OP_RETURN,
};
// Catches an op added or dropped, which would shift each later entry offset and the literal
// targets. It does not catch a wrong offset or a swap of equally long ops.
static_assert(sizeof(pkcs7_machine) == 181);

const struct asn1_decoder pkcs7_decoder = {pkcs7_machine, sizeof(pkcs7_machine), pkcs7_action_table};

struct pkcs7_parse_context *ctx_of(void *context) { return (struct pkcs7_parse_context *)context; }

// Accepts null, which is what ctx->sinfo holds after a failed allocation in
// pkcs7_note_signed_info. The signer, msgdigest and authattrs pointers are borrowed and so are not
// freed here.
void pkcs7_free_signed_info(struct pkcs7_signed_info *sinfo)
{
	if (sinfo) {
		public_key_signature_free(sinfo->sig);
		kfree(sinfo);
	}
}

void free_cert_list(struct x509_certificate *cert)
{
	while (cert) {
		// The link must be read before the certificate that holds it is freed.
		struct x509_certificate *next = cert->next;

		x509_free_certificate(cert);
		cert = next;
	}
}

// A fresh signer record with its signature record.
struct pkcs7_signed_info *new_signed_info(void)
{
	// Zeroed memory carries meaning: null authattrs says no attributes, an empty aa_set says none
	// seen, and a null sig->digest says not yet hashed.
	struct pkcs7_signed_info *sinfo = (struct pkcs7_signed_info *)kzalloc(sizeof(*sinfo), GFP_KERNEL);

	if (!sinfo)
		return nullptr;
	sinfo->sig = (struct public_key_signature *)kzalloc(sizeof(struct public_key_signature), GFP_KERNEL);
	if (!sinfo->sig) {
		// The half-built record goes at once, so the caller gets a complete pair or null.
		kfree(sinfo);
		return nullptr;
	}
	return sinfo;
}

// Every signer carries authenticated attributes, or none does.
int pkcs7_check_authattrs(struct pkcs7_message *msg)
{
	struct pkcs7_signed_info *sinfo = msg->signed_infos;
	bool want;

	// A message without signers is refused as well.
	if (!sinfo)
		goto inconsistent;
	// The first signer sets the standard. If it has attributes and the second has none, the result
	// is -EINVAL; a lone signer has nothing to differ from.
	want = sinfo->authattrs != nullptr;
	for (sinfo = sinfo->next; sinfo; sinfo = sinfo->next)
		if ((sinfo->authattrs != nullptr) != want)
			goto inconsistent;
	// Lets pkcs7_verify apply its rules per usage from one flag instead of walking the signers.
	if (want)
		msg->have_authattrs = true;
	return 0;

inconsistent:
	pr_warn("Inconsistently supplied authAttrs\n");
	return -EINVAL;
}

// An unknown OID is logged but is no error, since names and attributes may carry types that are
// not in the table. last_oid then becomes OID__NR, and a callback that needs a particular OID
// refuses it there.
ACTION(pkcs7_note_OID)
{
	struct pkcs7_parse_context *ctx = ctx_of(context);

	ctx->last_oid = look_up_OID(value, vlen);
	if (ctx->last_oid == OID__NR) {
		char buffer[50];

		sprint_oid(value, vlen, buffer, sizeof(buffer));
		printk("PKCS7: Unknown OID: [%lu] %s\n", (unsigned long)value - ctx->data, buffer);
	}
	return 0;
}

// Runs once the signer's algorithm identifier has closed, so the choice rests on last_oid and not
// on value. The message-wide digestAlgorithms list is stepped through without influencing it.
ACTION(pkcs7_sig_note_digest_algo)
{
	struct pkcs7_parse_context *ctx = ctx_of(context);
	static const struct {
		enum OID oid;
		const char *name;
	} digests[] = {
		{OID_sha1, "sha1"},
		{OID_sha224, "sha224"},
		{OID_sha256, "sha256"},
		{OID_sha384, "sha384"},
		{OID_sha512, "sha512"},
		{OID_sha3_256, "sha3-256"},
		{OID_sha3_384, "sha3-384"},
		{OID_sha3_512, "sha3-512"},
		{OID_sm3, "sm3"},
		{OID_gost2012Digest256, "streebog256"},
		{OID_gost2012Digest512, "streebog512"},
	};

	for (const auto &d : digests) {
		if (d.oid == ctx->last_oid) {
			ctx->sinfo->sig->hash_algo = d.name;
			return 0;
		}
	}
	printk("Unsupported digest algo: %u\n", ctx->last_oid);
	// This ends the whole parse, even if other signers use supported digests.
	return -ENOPKG;
}

ACTION(pkcs7_sig_note_pkey_algo)
{
	struct pkcs7_parse_context *ctx = ctx_of(context);
	struct public_key_signature *sig = ctx->sinfo->sig;

	switch (ctx->last_oid) {
	case OID_rsaEncryption:
		sig->pkey_algo = "rsa";
		sig->encoding = "pkcs1";
		return 0;
	// These OIDs also name a hash, but only the key type is taken from them. hash_algo stays as
	// pkcs7_sig_note_digest_algo set it.
	case OID_id_ecdsa_with_sha1:
	case OID_id_ecdsa_with_sha224:
	case OID_id_ecdsa_with_sha256:
	case OID_id_ecdsa_with_sha384:
	case OID_id_ecdsa_with_sha512:
	case OID_id_ecdsa_with_sha3_256:
	case OID_id_ecdsa_with_sha3_384:
	case OID_id_ecdsa_with_sha3_512:
		sig->pkey_algo = "ecdsa";
		sig->encoding = "x962";
		return 0;
	case OID_gost2012PKey256:
	case OID_gost2012PKey512:
		sig->pkey_algo = "ecrdsa";
		sig->encoding = "raw";
		return 0;
	default:
		printk("Unsupported pkey algo: %u\n", ctx->last_oid);
		return -ENOPKG;
	}
}

// Runs straight after the outer contentType, so any other kind of message stops before its content
// is entered.
ACTION(pkcs7_check_content_type)
{
	if (ctx_of(context)->last_oid != OID_signed_data) {
		pr_warn("Only support pkcs7_signedData type\n");
		return -EINVAL;
	}
	return 0;
}

ACTION(pkcs7_note_signeddata_version)
{
	struct pkcs7_parse_context *ctx = ctx_of(context);
	unsigned int version;

	// One octet is enough for the accepted versions, and the test also keeps an empty INTEGER from
	// being read below.
	if (vlen != 1)
		goto unsupported;
	// Kept in the message because pkcs7_note_signerinfo_version checks each signer against it.
	ctx->msg->version = version = *(const u8 *)value;
	switch (version) {
	case 1: // PKCS#7, or CMS version 1
	case 3: // CMS version 3
		return 0;
	default:
		goto unsupported;
	}

unsupported:
	pr_warn("Unsupported SignedData version\n");
	return -EINVAL;
}

// Accepts the pairs 1 with 1 and 3 with 3. A version 3 SignedData holding a version 1 SignerInfo,
// or the reverse, gives -EBADMSG. The version also decides which identifier pkcs7_note_signed_info
// will build.
ACTION(pkcs7_note_signerinfo_version)
{
	struct pkcs7_parse_context *ctx = ctx_of(context);
	unsigned int version;

	if (vlen != 1)
		goto unsupported;
	version = *(const u8 *)value;
	switch (version) {
	case 1:
		// Issuer and serial number name the certificate.
		if (ctx->msg->version != 1)
			goto version_mismatch;
		ctx->expect_skid = false;
		return 0;
	case 3:
		// The subject key identifier names it.
		if (ctx->msg->version == 1)
			goto version_mismatch;
		ctx->expect_skid = true;
		return 0;
	default:
		goto unsupported;
	}

unsupported:
	pr_warn("Unsupported SignerInfo version\n");
	return -EINVAL;
version_mismatch:
	pr_warn("SignedData-SignerInfo version mismatch\n");
	return -EBADMSG;
}

ACTION(pkcs7_extract_cert)
{
	struct pkcs7_parse_context *ctx = ctx_of(context);
	struct x509_certificate *x509;

	// The expected tag is 0x30: universal class 0, constructed bit 0x20, SEQUENCE 0x10.
	if (tag != (ASN1_UNIV << 6 | ASN1_CONS_BIT | ASN1_SEQ)) {
		pr_debug("Cert began with tag %02x at %lu\n", tag, (unsigned long)value - ctx->data);
		return -EBADMSG;
	}

	// The certificate from its tag on. An element of indefinite length
	// was measured with its end-of-contents pair already.
	value = (const u8 *)value - hdrlen;
	// The X.509 parser reads the outer SEQUENCE itself, so it needs the header too. With hdrlen 4
	// and vlen 800 it gets 804 bytes.
	vlen += hdrlen;

	// One certificate that cannot be parsed fails the whole message.
	x509 = x509_cert_parse(value, vlen);
	if (IS_ERR(x509))
		return (int)PTR_ERR(x509);

	x509->index = ++ctx->x509_index;
	pr_debug("Got cert %u for %s\n", x509->index, x509->subject);
	pr_debug("- fingerprint %*phN\n", x509->id->len, x509->id->data);

	*ctx->ppcerts = x509;
	// The tail moves on to the new certificate's own link, which keeps the list in message order.
	ctx->ppcerts = &x509->next;
	return 0;
}

// Moves the collected certificates into the message. The machine runs this even when the field is
// absent; ppcerts then still points at ctx->certs and an empty list is moved.
ACTION(pkcs7_note_certificate_list)
{
	struct pkcs7_parse_context *ctx = ctx_of(context);

	*ctx->ppcerts = ctx->msg->certs;
	ctx->msg->certs = ctx->certs;
	// Without this the cleanup in pkcs7_parse_message would free certificates that the message now
	// owns.
	ctx->certs = nullptr;
	// The crls field uses the same callback and comes next. With the tail reset, its entries
	// collect in ctx->certs and are freed after the parse instead of joining the message's
	// certificates.
	ctx->ppcerts = &ctx->certs;
	return 0;
}

// Runs when the inner contentInfo closes. last_oid is still its contentType, because the content
// is taken as one element and no OID inside it is noted.
ACTION(pkcs7_note_content)
{
	struct pkcs7_parse_context *ctx = ctx_of(context);

	if (ctx->last_oid != OID_data && ctx->last_oid != OID_msIndirectData) {
		pr_warn("Unsupported data type %d\n", ctx->last_oid);
		return -EINVAL;
	}
	ctx->msg->data_type = ctx->last_oid;
	return 0;
}

// Runs only if the content is present. Otherwise data stays null, which marks a detached signature
// that pkcs7_supply_detached_data can complete.
ACTION(pkcs7_note_data)
{
	struct pkcs7_parse_context *ctx = ctx_of(context);

	pr_debug("Got data\n");
	ctx->msg->data = value;
	ctx->msg->data_len = vlen;
	ctx->msg->data_hdrlen = hdrlen;
	return 0;
}

// Runs once for each value in an attribute's SET, with last_oid naming the attribute. The data
// type was noted earlier, since signers follow the content in the message.
ACTION(pkcs7_sig_note_authenticated_attr)
{
	struct pkcs7_parse_context *ctx = ctx_of(context);
	struct pkcs7_signed_info *sinfo = ctx->sinfo;
	enum OID content_type;
	int bit;

	switch (ctx->last_oid) {
	case OID_contentType:
		bit = sinfo_has_content_type;
		break;
	case OID_signingTime:
		bit = sinfo_has_signing_time;
		break;
	case OID_messageDigest:
		bit = sinfo_has_message_digest;
		break;
	case OID_smimeCapabilites:
		bit = sinfo_has_smime_caps;
		break;
	case OID_msSpOpusInfo:
		bit = sinfo_has_ms_opus_info;
		break;
	case OID_msStatementType:
		bit = sinfo_has_ms_statement_type;
		break;
	default:
		// Other attributes are accepted unchecked, yet they remain part of the bytes that
		// authattrs covers.
		return 0;
	}
	// One bit catches both a repeated attribute and one with several values. A messageDigest with
	// two values sets bit 2 on the first call and finds it set on the second.
	if (__test_and_set_bit(bit, &sinfo->aa_set)) {
		pr_warn("Repeated/multivalue AuthAttrs not permitted\n");
		return -EKEYREJECTED;
	}

	switch (bit) {
	case sinfo_has_content_type:
		content_type = look_up_OID(value, vlen);
		// The type stated among the attributes must agree with that of the content. An unknown OID
		// never agrees, as data_type is one of the two accepted types.
		if (content_type != ctx->msg->data_type) {
			pr_warn("Mismatch between global data type (%d) and sinfo %u (%d)\n", ctx->msg->data_type,
				sinfo->index, content_type);
			return -EBADMSG;
		}
		return 0;
	case sinfo_has_signing_time:
		return x509_decode_time(&sinfo->signing_time, hdrlen, tag, (const unsigned char *)value, vlen);
	case sinfo_has_message_digest:
		if (tag != ASN1_OTS)
			return -EBADMSG;
		// Borrowed from the input; pkcs7_digest later compares it with the digest it computes.
		sinfo->msgdigest = value;
		sinfo->msgdigest_len = (unsigned int)vlen;
		return 0;
	case sinfo_has_smime_caps:
		if (ctx->msg->data_type != OID_msIndirectData) {
			pr_warn("S/MIME Caps only allowed with Authenticode\n");
			return -EKEYREJECTED;
		}
		return 0;
	// Reached for the opus info and statement type attributes.
	default:
		if (ctx->msg->data_type != OID_msIndirectData) {
			pr_warn("Authenticode AuthAttrs only allowed with Authenticode\n");
			return -EKEYREJECTED;
		}
		return 0;
	}
}

// Runs only for the [0] form and after its last attribute, so aa_set is complete by now.
ACTION(pkcs7_sig_note_set_of_authattrs)
{
	struct pkcs7_parse_context *ctx = ctx_of(context);
	struct pkcs7_signed_info *sinfo = ctx->sinfo;

	// With attributes present the signature covers them and not the content directly. The message
	// digest is what ties the content in, so it cannot be left out.
	if (!test_bit(sinfo_has_content_type, &sinfo->aa_set) || !test_bit(sinfo_has_message_digest, &sinfo->aa_set)) {
		pr_warn("Missing required AuthAttr\n");
		return -EBADMSG;
	}
	if (ctx->msg->data_type != OID_msIndirectData && test_bit(sinfo_has_ms_opus_info, &sinfo->aa_set)) {
		pr_warn("Unexpected Authenticode AuthAttr\n");
		return -EBADMSG;
	}

	// Kept from the length octets on: the digest puts a SET tag before.
	sinfo->authattrs = (const u8 *)value - (hdrlen - 1);
	// Both lines step over the tag only. For the header A0 81 C8, hdrlen is 3 and vlen 200: the
	// pointer moves back 2 bytes and the length becomes 202.
	sinfo->authattrs_len = (unsigned int)(vlen + (hdrlen - 1));
	return 0;
}

ACTION(pkcs7_sig_note_serial)
{
	struct pkcs7_parse_context *ctx = ctx_of(context);

	ctx->raw_serial = value;
	ctx->raw_serial_size = (unsigned int)vlen;
	return 0;
}

ACTION(pkcs7_sig_note_issuer)
{
	struct pkcs7_parse_context *ctx = ctx_of(context);

	ctx->raw_issuer = value;
	ctx->raw_issuer_size = (unsigned int)vlen;
	return 0;
}

ACTION(pkcs7_sig_note_skid)
{
	struct pkcs7_parse_context *ctx = ctx_of(context);

	ctx->raw_skid = value;
	ctx->raw_skid_size = (unsigned int)vlen;
	return 0;
}

ACTION(pkcs7_sig_note_signature)
{
	struct pkcs7_parse_context *ctx = ctx_of(context);

	// Copied, unlike the other fields, so the signature does not depend on the input buffer.
	ctx->sinfo->sig->s = (u8 *)kmemdup(value, vlen, GFP_KERNEL);
	if (!ctx->sinfo->sig->s)
		return -ENOMEM;
	ctx->sinfo->sig->s_size = (u32)vlen;
	return 0;
}

// Closes a SignerInfo: builds the identifier, links the finished record and prepares an empty one
// for the next signer.
ACTION(pkcs7_note_signed_info)
{
	struct pkcs7_parse_context *ctx = ctx_of(context);
	struct pkcs7_signed_info *sinfo = ctx->sinfo;
	struct asymmetric_key_id *kid;

	// Attributes are optional for plain data but required for this type.
	if (ctx->msg->data_type == OID_msIndirectData && !sinfo->authattrs) {
		pr_warn("Authenticode requires AuthAttrs\n");
		return -EBADMSG;
	}

	// The signer's certificate, by serial and issuer or by key identifier.
	if (ctx->expect_skid)
		kid = asymmetric_key_generate_id(ctx->raw_skid, ctx->raw_skid_size, "", 0);
	else
		kid = asymmetric_key_generate_id(ctx->raw_serial, ctx->raw_serial_size, ctx->raw_issuer,
						 ctx->raw_issuer_size);
	if (IS_ERR(kid))
		return (int)PTR_ERR(kid);
	pr_debug("SINFO KID: %u [%*phN]\n", kid->len, kid->len, kid->data);

	sinfo->sig->auth_ids[0] = kid;
	sinfo->index = ++ctx->sinfo_index;
	*ctx->ppsinfo = sinfo;
	ctx->ppsinfo = &sinfo->next;
	// Replaced right after linking, so the record has a single owner. If the allocation fails,
	// ctx->sinfo is null and the linked record is freed along with the message.
	ctx->sinfo = new_signed_info();
	if (!ctx->sinfo)
		return -ENOMEM;
	return 0;
}

} // namespace

extern "C" {

// Null is accepted, but an ERR_PTR from pkcs7_parse_message is not and must be tested for first.
void pkcs7_free_message(struct pkcs7_message *pkcs7)
{
	if (!pkcs7)
		return;
	free_cert_list(pkcs7->certs);
	free_cert_list(pkcs7->crl);
	while (pkcs7->signed_infos) {
		struct pkcs7_signed_info *sinfo = pkcs7->signed_infos;

		pkcs7->signed_infos = sinfo->next;
		pkcs7_free_signed_info(sinfo);
	}
	kfree(pkcs7);
}
EXPORT_SYMBOL(pkcs7_free_message);

// Returns a message to be released with pkcs7_free_message, or an ERR_PTR, never null. The input
// must stay in place while the message is used, since content, attributes and message digest point
// into it.
struct pkcs7_message *pkcs7_parse_message(const void *data, size_t datalen)
{
	struct pkcs7_parse_context *ctx;
	struct pkcs7_message *msg = (struct pkcs7_message *)ERR_PTR(-ENOMEM);
	int ret;

	ctx = (struct pkcs7_parse_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		goto out_no_ctx;
	ctx->msg = (struct pkcs7_message *)kzalloc(sizeof(struct pkcs7_message), GFP_KERNEL);
	if (!ctx->msg)
		goto out_no_msg;
	ctx->sinfo = new_signed_info();
	if (!ctx->sinfo)
		goto out_no_sinfo;

	ctx->data = (unsigned long)data;
	// Both tails must be set before decoding, because the callbacks write through them without a
	// test.
	ctx->ppcerts = &ctx->certs;
	ctx->ppsinfo = &ctx->msg->signed_infos;

	ret = asn1_ber_decoder(&pkcs7_decoder, ctx, (const unsigned char *)data, datalen);
	if (ret < 0) {
		msg = (struct pkcs7_message *)ERR_PTR(ret);
		goto out;
	}

	ret = pkcs7_check_authattrs(ctx->msg);
	if (ret < 0) {
		msg = (struct pkcs7_message *)ERR_PTR(ret);
		goto out;
	}

	msg = ctx->msg;
	// Ownership passes to the caller here; the shared cleanup below then calls pkcs7_free_message
	// with null.
	ctx->msg = nullptr;

out:
	// Success comes through here too, to drop the spare signer record and any leftover
	// certificates.
	free_cert_list(ctx->certs);
	pkcs7_free_signed_info(ctx->sinfo);
out_no_sinfo:
	pkcs7_free_message(ctx->msg);
out_no_msg:
	kfree(ctx);
out_no_ctx:
	return msg;
}
EXPORT_SYMBOL(pkcs7_parse_message);

// Lends the content without copying it, or returns -ENODATA while a detached message has none.
// _headerlen may be null; stepping back by it from the data reaches the content's tag.
int pkcs7_get_content_data(const struct pkcs7_message *pkcs7, const void **_data, size_t *_data_len,
			   size_t *_headerlen)
{
	if (!pkcs7->data)
		return -ENODATA;
	*_data = pkcs7->data;
	*_data_len = pkcs7->data_len;
	if (_headerlen)
		*_headerlen = pkcs7->data_hdrlen;
	return 0;
}
EXPORT_SYMBOL(pkcs7_get_content_data);

} // extern "C"
