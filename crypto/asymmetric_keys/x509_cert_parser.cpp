// X.509 certificate parsing: the decoder runs the certificate grammar
// below, whose actions record where each field lies in the caller's
// buffer; the parse then copies the key, digests the signed part, builds
// the identifiers and checks a self-signature.
//
// The grammars, compiled by hand into decoder machines:
//
//	Certificate ::= SEQUENCE {
//		tbsCertificate TBSCertificate ({ x509_note_tbs_certificate }),
//		signatureAlgorithm AlgorithmIdentifier,
//		signature BIT STRING ({ x509_note_signature }) }
//	TBSCertificate ::= SEQUENCE {
//		version [0] EXPLICIT INTEGER OPTIONAL,
//		serialNumber INTEGER ({ x509_note_serial }),
//		signature AlgorithmIdentifier ({ x509_note_sig_algo }),
//		issuer Name ({ x509_note_issuer }),
//		validity SEQUENCE { notBefore Time ({ x509_note_not_before }),
//				    notAfter Time ({ x509_note_not_after }) },
//		subject Name ({ x509_note_subject }),
//		subjectPublicKeyInfo SEQUENCE { algorithm AlgorithmIdentifier,
//			subjectPublicKey BIT STRING ({ x509_extract_key_data }) },
//		issuerUniqueID [1] IMPLICIT BIT STRING OPTIONAL,
//		subjectUniqueID [2] IMPLICIT BIT STRING OPTIONAL,
//		extensions [3] EXPLICIT SEQUENCE OF Extension OPTIONAL }
//	AlgorithmIdentifier ::= SEQUENCE {
//		algorithm OBJECT IDENTIFIER ({ x509_note_OID }),
//		parameters ANY OPTIONAL ({ x509_note_params }) }
//	Name ::= SEQUENCE OF SET OF SEQUENCE {
//		attributeType OBJECT IDENTIFIER ({ x509_note_OID }),
//		attributeValue ANY ({ x509_extract_name_segment }) }
//	Time ::= CHOICE { UTCTime, GeneralizedTime }
//	Extension ::= SEQUENCE {
//		extnID OBJECT IDENTIFIER ({ x509_note_OID }),
//		critical BOOLEAN OPTIONAL,
//		extnValue OCTET STRING ({ x509_process_extension }) }
//
//	AuthorityKeyIdentifier ::= SEQUENCE {
//		keyIdentifier [0] IMPLICIT OCTET STRING OPTIONAL ({ x509_akid_note_kid }),
//		authorityCertIssuer [1] IMPLICIT SEQUENCE OF GeneralName OPTIONAL,
//		authorityCertSerialNumber [2] IMPLICIT INTEGER OPTIONAL ({ x509_akid_note_serial }) }
//	GeneralName ::= CHOICE { directoryName [4] EXPLICIT Name ({ x509_akid_note_name }),
//		and the other eight forms, stepped over }
#include <crypto/hash.h>
#include <korvu/asn1_decoder.h>
#include <korvu/err.h>
#include <korvu/export.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/time.h>
#include <korvu/verification.h>

#include "x509_parser.h"

#undef pr_fmt
// Put in front of each pr_* format string below; the #undef before it drops a definition that an
// included header may have made.
#define pr_fmt(fmt) "X.509: " fmt

// Scratch state for one parse, handed to every action as its opaque context. Its pointers refer to
// the caller's buffer, so freeing this struct releases none of them. It is zero-allocated, and the
// actions read zero or null as "not seen yet".
struct x509_parse_context {
	struct x509_certificate *cert;
	// Start of the caller's buffer, kept as an integer so that positions can be stored and logged
	// as plain offsets from it.
	unsigned long data;
	const void *key;
	size_t key_size;
	const void *params;
	size_t params_size;
	enum OID key_algo;
	// The most recent OBJECT IDENTIFIER. The grammar puts an OID before the value it describes, so
	// later actions read this field to learn what they were given. It is overwritten by the next
	// OID, so an action that needs it for longer must copy it, as sig_algo and key_algo do.
	enum OID last_oid;
	enum OID sig_algo;
	// The three sizes and offsets describe the name being read. A size of zero means that the
	// attribute is absent; x509_fabricate_name clears the sizes so that the issuer's attributes
	// don't leak into the subject.
	u8 o_size;
	u8 cn_size;
	u8 email_size;
	u16 o_offset;
	u16 cn_offset;
	u16 email_offset;
	unsigned int raw_akid_size;
	// Body of the authorityKeyIdentifier extension, saved during the first decoder run and decoded
	// by a second run once the first has succeeded.
	const void *raw_akid;
	const void *akid_raw_issuer;
	unsigned int akid_raw_issuer_size;
};

namespace {

// The signature that the decoder expects of an action. value and vlen cover the contents only;
// hdrlen is the length of the tag and length bytes just before value, so value - hdrlen is the
// start of the whole element.
#define ACTION(NAME) int NAME(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)

ACTION(x509_extract_key_data);
ACTION(x509_extract_name_segment);
ACTION(x509_note_OID);
ACTION(x509_note_issuer);
ACTION(x509_note_not_after);
ACTION(x509_note_not_before);
ACTION(x509_note_params);
ACTION(x509_note_serial);
ACTION(x509_note_sig_algo);
ACTION(x509_note_signature);
ACTION(x509_note_subject);
ACTION(x509_note_tbs_certificate);
ACTION(x509_process_extension);
ACTION(x509_akid_note_kid);
ACTION(x509_akid_note_name);
ACTION(x509_akid_note_serial);

// Indexes into x509_action_table. The order here must match the order there, since the machine
// stores only these numbers; a mismatch compiles but runs the wrong action.
enum {
	ACT_extract_key_data,
	ACT_extract_name_segment,
	ACT_note_OID,
	ACT_note_issuer,
	ACT_note_not_after,
	ACT_note_not_before,
	ACT_note_params,
	ACT_note_serial,
	ACT_note_sig_algo,
	ACT_note_signature,
	ACT_note_subject,
	ACT_note_tbs_certificate,
	ACT_process_extension,
};

const asn1_action_t x509_action_table[] = {
	x509_extract_key_data, x509_extract_name_segment, x509_note_OID,	   x509_note_issuer,
	x509_note_not_after,   x509_note_not_before,	  x509_note_params,	   x509_note_serial,
	x509_note_sig_algo,    x509_note_signature,	  x509_note_subject,	   x509_note_tbs_certificate,
	x509_process_extension,
};

// Subroutine entries.
enum : unsigned char { TBS = 15, VER = 71, ALGID = 75, NAME = 82, RDN = 88, EXTS = 99, EXT = 108 };

// Each opcode is followed by its operands, and jump targets are byte offsets into this array. The
// Certificate part takes 2+3+2+3+3+1+1 = 15 bytes, which is why TBS is 15. Adding or removing a
// byte shifts every later entry, so the entry constants and the literal 101 in the extension loop
// must move with it.
const unsigned char x509_machine[] = {
	// 0: Certificate
	ASN1_OP_MATCH, _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH_JUMP, _tag(UNIV, CONS, SEQ), _jump_target(TBS),
	ASN1_OP_ACT, _action(ACT_note_tbs_certificate),
	ASN1_OP_MATCH_JUMP, _tag(UNIV, CONS, SEQ), _jump_target(ALGID),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, BTS), _action(ACT_note_signature),
	ASN1_OP_END_SEQ,
	ASN1_OP_COMPLETE,
	// 15: TBSCertificate
	ASN1_OP_MATCH_JUMP_OR_SKIP, _tagn(CONT, CONS, 0), _jump_target(VER),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(ACT_note_serial),
	ASN1_OP_MATCH_JUMP, _tag(UNIV, CONS, SEQ), _jump_target(ALGID),
	ASN1_OP_ACT, _action(ACT_note_sig_algo),
	ASN1_OP_MATCH_JUMP, _tag(UNIV, CONS, SEQ), _jump_target(NAME),
	ASN1_OP_ACT, _action(ACT_note_issuer),
	ASN1_OP_MATCH, _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH_ACT_OR_SKIP, _tag(UNIV, PRIM, UNITIM), _action(ACT_note_not_before),
	ASN1_OP_COND_MATCH_ACT_OR_SKIP, _tag(UNIV, PRIM, GENTIM), _action(ACT_note_not_before),
	ASN1_OP_COND_FAIL,
	ASN1_OP_MATCH_ACT_OR_SKIP, _tag(UNIV, PRIM, UNITIM), _action(ACT_note_not_after),
	ASN1_OP_COND_MATCH_ACT_OR_SKIP, _tag(UNIV, PRIM, GENTIM), _action(ACT_note_not_after),
	ASN1_OP_COND_FAIL,
	ASN1_OP_END_SEQ,
	ASN1_OP_MATCH_JUMP, _tag(UNIV, CONS, SEQ), _jump_target(NAME),
	ASN1_OP_ACT, _action(ACT_note_subject),
	ASN1_OP_MATCH, _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH_JUMP, _tag(UNIV, CONS, SEQ), _jump_target(ALGID),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, BTS), _action(ACT_extract_key_data),
	ASN1_OP_END_SEQ,
	ASN1_OP_MATCH_OR_SKIP, _tagn(CONT, PRIM, 1),
	ASN1_OP_MATCH_OR_SKIP, _tagn(CONT, PRIM, 2),
	ASN1_OP_MATCH_JUMP_OR_SKIP, _tagn(CONT, CONS, 3), _jump_target(EXTS),
	ASN1_OP_END_SEQ,
	ASN1_OP_RETURN,
	// 71: version
	ASN1_OP_MATCH, _tag(UNIV, PRIM, INT),
	ASN1_OP_END_SEQ,
	ASN1_OP_RETURN,
	// 75: AlgorithmIdentifier
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, OID), _action(ACT_note_OID),
	ASN1_OP_MATCH_ANY_ACT_OR_SKIP, _action(ACT_note_params),
	ASN1_OP_END_SEQ,
	ASN1_OP_RETURN,
	// 82: Name
	ASN1_OP_MATCH_JUMP_OR_SKIP, _tag(UNIV, CONS, SET), _jump_target(RDN),
	ASN1_OP_END_SEQ_OF, _jump_target(NAME),
	ASN1_OP_RETURN,
	// 88: one attribute of a relative distinguished name
	ASN1_OP_MATCH, _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, OID), _action(ACT_note_OID),
	ASN1_OP_MATCH_ANY_ACT, _action(ACT_extract_name_segment),
	ASN1_OP_END_SEQ,
	ASN1_OP_END_SET_OF, _jump_target(RDN),
	ASN1_OP_RETURN,
	// 99: extensions
	ASN1_OP_MATCH, _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH_JUMP_OR_SKIP, _tag(UNIV, CONS, SEQ), _jump_target(EXT),
	ASN1_OP_END_SEQ_OF, _jump_target(101),
	ASN1_OP_END_SEQ,
	ASN1_OP_RETURN,
	// 108: Extension
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, OID), _action(ACT_note_OID),
	ASN1_OP_MATCH_OR_SKIP, _tag(UNIV, PRIM, BOOL),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, OTS), _action(ACT_process_extension),
	ASN1_OP_END_SEQ,
	ASN1_OP_RETURN,
};
// Checks the total length only. Two edits that cancel out would pass, so recount the subroutine
// offsets after any change.
static_assert(sizeof(x509_machine) == 118);

// Indexes into x509_akid_action_table, under the same ordering rule as the certificate's list.
enum {
	ACT_akid_note_kid,
	ACT_akid_note_name,
	ACT_akid_note_serial,
	ACT_akid_extract_name_segment,
	ACT_akid_note_OID,
};

const asn1_action_t x509_akid_action_table[] = {
	x509_akid_note_kid, x509_akid_note_name, x509_akid_note_serial, x509_extract_name_segment, x509_note_OID,
};

// Byte offsets of the subroutines in x509_akid_machine. The top level takes 2+3+3+3+1+1 = 13
// bytes, so GNS is 13.
enum : unsigned char { GNS = 13, DIRN = 20, ANAME = 27, ARDN = 33 };

// The issuer name is matched before the serial number, an order x509_akid_note_serial depends on.
// This machine has its own copies of the name subroutines because jump targets are offsets within
// one array.
const unsigned char x509_akid_machine[] = {
	// 0: AuthorityKeyIdentifier
	ASN1_OP_MATCH, _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH_ACT_OR_SKIP, _tagn(CONT, PRIM, 0), _action(ACT_akid_note_kid),
	ASN1_OP_MATCH_JUMP_OR_SKIP, _tagn(CONT, CONS, 1), _jump_target(GNS),
	ASN1_OP_MATCH_ACT_OR_SKIP, _tagn(CONT, PRIM, 2), _action(ACT_akid_note_serial),
	ASN1_OP_END_SEQ,
	ASN1_OP_COMPLETE,
	// 13: GeneralNames
	ASN1_OP_MATCH_JUMP_OR_SKIP, _tagn(CONT, CONS, 4), _jump_target(DIRN),
	ASN1_OP_COND_MATCH_ANY,
	ASN1_OP_END_SEQ_OF, _jump_target(GNS),
	ASN1_OP_RETURN,
	// 20: directoryName
	ASN1_OP_MATCH_JUMP, _tag(UNIV, CONS, SEQ), _jump_target(ANAME),
	ASN1_OP_ACT, _action(ACT_akid_note_name),
	ASN1_OP_END_SEQ,
	ASN1_OP_RETURN,
	// 27: Name
	ASN1_OP_MATCH_JUMP_OR_SKIP, _tag(UNIV, CONS, SET), _jump_target(ARDN),
	ASN1_OP_END_SEQ_OF, _jump_target(ANAME),
	ASN1_OP_RETURN,
	// 33: attribute
	ASN1_OP_MATCH, _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, OID), _action(ACT_akid_note_OID),
	ASN1_OP_MATCH_ANY_ACT, _action(ACT_akid_extract_name_segment),
	ASN1_OP_END_SEQ,
	ASN1_OP_END_SET_OF, _jump_target(ARDN),
	ASN1_OP_RETURN,
};
static_assert(sizeof(x509_akid_machine) == 44);

const struct asn1_decoder x509_decoder = {x509_machine, sizeof(x509_machine), x509_action_table};
const struct asn1_decoder x509_akid_decoder = {x509_akid_machine, sizeof(x509_akid_machine),
					       x509_akid_action_table};

struct x509_parse_context *ctx_of(void *context) { return (struct x509_parse_context *)context; }

// Records the OID for the next action. An unknown one is not an error here: last_oid becomes
// OID__NR, which unknown extensions and name attributes pass through harmlessly, while the
// algorithm actions turn it into -ENOPKG.
ACTION(x509_note_OID)
{
	struct x509_parse_context *ctx = ctx_of(context);

	ctx->last_oid = look_up_OID(value, vlen);
	if (ctx->last_oid == OID__NR) {
		char buffer[50];

		sprint_oid(value, vlen, buffer, sizeof(buffer));
		pr_debug("Unknown OID: [%lu] %s\n", (unsigned long)value - ctx->data, buffer);
	}
	return 0;
}

ACTION(x509_note_tbs_certificate)
{
	struct x509_parse_context *ctx = ctx_of(context);

	pr_debug("x509_note_tbs_certificate(,%zu,%02x,%ld,%zu)!\n", hdrlen, tag,
		 (unsigned long)value - ctx->data, vlen);
	// The signature covers the encoded element with its tag and length, so step back over the
	// header and count it in the size. Hashing the contents alone would make every verification
	// fail.
	ctx->cert->tbs = (const u8 *)value - hdrlen;
	ctx->cert->tbs_size = (unsigned int)(vlen + hdrlen);
	return 0;
}

ACTION(x509_note_serial)
{
	struct x509_parse_context *ctx = ctx_of(context);

	ctx->cert->raw_serial = value;
	ctx->cert->raw_serial_size = (unsigned int)vlen;
	return 0;
}

// Turns the OID left by the AlgorithmIdentifier subroutine into the hash, key algorithm and
// encoding names used later for digesting and verifying. An algorithm not in the table ends the
// parse with -ENOPKG, so the later steps can rely on these names being set.
ACTION(x509_note_sig_algo)
{
	struct x509_parse_context *ctx = ctx_of(context);
	struct public_key_signature *sig = ctx->cert->sig;
	static const struct {
		enum OID oid;
		const char *hash, *pkey, *encoding;
	} algos[] = {
		{OID_sha1WithRSAEncryption, "sha1", "rsa", "pkcs1"},
		{OID_sha224WithRSAEncryption, "sha224", "rsa", "pkcs1"},
		{OID_sha256WithRSAEncryption, "sha256", "rsa", "pkcs1"},
		{OID_sha384WithRSAEncryption, "sha384", "rsa", "pkcs1"},
		{OID_sha512WithRSAEncryption, "sha512", "rsa", "pkcs1"},
		{OID_id_rsassa_pkcs1_v1_5_with_sha3_256, "sha3-256", "rsa", "pkcs1"},
		{OID_id_rsassa_pkcs1_v1_5_with_sha3_384, "sha3-384", "rsa", "pkcs1"},
		{OID_id_rsassa_pkcs1_v1_5_with_sha3_512, "sha3-512", "rsa", "pkcs1"},
		{OID_id_ecdsa_with_sha1, "sha1", "ecdsa", "x962"},
		{OID_id_ecdsa_with_sha224, "sha224", "ecdsa", "x962"},
		{OID_id_ecdsa_with_sha256, "sha256", "ecdsa", "x962"},
		{OID_id_ecdsa_with_sha384, "sha384", "ecdsa", "x962"},
		{OID_id_ecdsa_with_sha512, "sha512", "ecdsa", "x962"},
		{OID_id_ecdsa_with_sha3_256, "sha3-256", "ecdsa", "x962"},
		{OID_id_ecdsa_with_sha3_384, "sha3-384", "ecdsa", "x962"},
		{OID_id_ecdsa_with_sha3_512, "sha3-512", "ecdsa", "x962"},
		{OID_gost2012Signature256, "streebog256", "ecrdsa", "raw"},
		{OID_gost2012Signature512, "streebog512", "ecrdsa", "raw"},
	};

	pr_debug("PubKey Algo: %u\n", ctx->last_oid);
	for (const auto &a : algos) {
		if (a.oid == ctx->last_oid) {
			sig->hash_algo = a.hash;
			sig->pkey_algo = a.pkey;
			sig->encoding = a.encoding;
			// Kept for x509_note_signature, because last_oid will have changed many times by then.
			ctx->sig_algo = ctx->last_oid;
			return 0;
		}
	}
	return -ENOPKG;
}

ACTION(x509_note_signature)
{
	struct x509_parse_context *ctx = ctx_of(context);
	// Already set: the signed part comes first in the grammar, and x509_note_sig_algo fails the
	// parse if it can't name the algorithm.
	const char *pkey_algo = ctx->cert->sig->pkey_algo;

	pr_debug("Signature: alg=%u, size=%zu\n", ctx->last_oid, vlen);

	// The outer algorithm must repeat the signed one.
	if (ctx->last_oid != ctx->sig_algo) {
		pr_warn("signatureAlgorithm (%u) differs from tbsCertificate.signature (%u)\n", ctx->last_oid,
			ctx->sig_algo);
		return -EINVAL;
	}
	if (strcmp(pkey_algo, "rsa") == 0 || strcmp(pkey_algo, "ecrdsa") == 0 || strcmp(pkey_algo, "ecdsa") == 0) {
		// No unused bits: the first octet is zero and is dropped.
		if (vlen < 1 || *(const u8 *)value != 0)
			return -EBADMSG;
		// A BIT STRING opens with its count of unused bits. Contents of 257 bytes, for instance,
		// give a 256-byte signature.
		value = (const u8 *)value + 1;
		vlen--;
	}
	ctx->cert->raw_sig = value;
	ctx->cert->raw_sig_size = (unsigned int)vlen;
	return 0;
}

// The printable form of the name whose attributes were just recorded.
int x509_fabricate_name(struct x509_parse_context *ctx, size_t hdrlen, unsigned char tag, char **_name,
			size_t vlen)
{
	const char *name, *data = (const char *)ctx->data;
	size_t namesize;
	char *buffer;

	// Each of issuer and subject is built once. A second call for the same name would otherwise
	// leak the first string.
	if (*_name)
		return -EINVAL;

	// With none of the three attributes present the name is an empty string rather than null, so a
	// successful parse leaves both names printable.
	if (!ctx->cn_size && !ctx->o_size && !ctx->email_size) {
		buffer = (char *)kmalloc(1, GFP_KERNEL);
		if (!buffer)
			return -ENOMEM;
		buffer[0] = 0;
		goto done;
	}

	if (ctx->cn_size && ctx->o_size) {
		// The common name alone when it already carries the
		// organisation's name, or when both start alike.
		namesize = ctx->cn_size;
		name = data + ctx->cn_offset;
		// Example: organisation "Foo" and common name "Foo CA" give "Foo CA", not "Foo: Foo CA".
		if (ctx->cn_size >= ctx->o_size && memcmp(data + ctx->cn_offset, data + ctx->o_offset, ctx->o_size) == 0)
			goto single_component;
		// Seven equal leading bytes are enough: "Example Org" and "Example Root" give just
		// "Example Root".
		if (ctx->cn_size >= 7 && ctx->o_size >= 7 && memcmp(data + ctx->cn_offset, data + ctx->o_offset, 7) == 0)
			goto single_component;

		// Room for both parts, the two separator bytes and the terminator. "Example Org" and "Root
		// 1" need 11 + 2 + 6 + 1 = 20 bytes for "Example Org: Root 1".
		buffer = (char *)kmalloc((size_t)ctx->o_size + 2 + ctx->cn_size + 1, GFP_KERNEL);
		if (!buffer)
			return -ENOMEM;
		memcpy(buffer, data + ctx->o_offset, ctx->o_size);
		buffer[ctx->o_size + 0] = ':';
		buffer[ctx->o_size + 1] = ' ';
		memcpy(buffer + ctx->o_size + 2, data + ctx->cn_offset, ctx->cn_size);
		buffer[ctx->o_size + 2 + ctx->cn_size] = 0;
		goto done;
	} else if (ctx->cn_size) {
		namesize = ctx->cn_size;
		name = data + ctx->cn_offset;
	} else if (ctx->o_size) {
		namesize = ctx->o_size;
		name = data + ctx->o_offset;
	} else {
		namesize = ctx->email_size;
		name = data + ctx->email_offset;
	}

single_component:
	buffer = (char *)kmalloc(namesize + 1, GFP_KERNEL);
	if (!buffer)
		return -ENOMEM;
	// The bytes in the certificate carry no terminator, so it is added after the copy.
	memcpy(buffer, name, namesize);
	buffer[namesize] = 0;

done:
	*_name = buffer;
	// Start the next name clean. Without this a subject lacking an organisation would show the
	// issuer's.
	ctx->cn_size = 0;
	ctx->o_size = 0;
	ctx->email_size = 0;
	return 0;
}

// Notes where an attribute's value lies, choosing the slot by the OID just before it. Nothing is
// copied until x509_fabricate_name runs at the end of the name. If an attribute type repeats, the
// last one wins; other types are ignored.
ACTION(x509_extract_name_segment)
{
	struct x509_parse_context *ctx = ctx_of(context);
	u16 offset = (u16)((unsigned long)value - ctx->data);

	switch (ctx->last_oid) {
	case OID_commonName:
		ctx->cn_size = (u8)vlen;
		ctx->cn_offset = offset;
		break;
	case OID_organizationName:
		ctx->o_size = (u8)vlen;
		ctx->o_offset = offset;
		break;
	case OID_email_address:
		ctx->email_size = (u8)vlen;
		ctx->email_offset = offset;
		break;
	default:
		break;
	}
	return 0;
}

// Runs once the whole Name has been matched, so its attributes are already recorded. The raw bytes
// are kept for the identifiers and for the self-signed comparison; the printable string is for
// display.
ACTION(x509_note_issuer)
{
	struct x509_parse_context *ctx = ctx_of(context);
	struct asymmetric_key_id *kid;

	ctx->cert->raw_issuer = value;
	ctx->cert->raw_issuer_size = (unsigned int)vlen;
	if (!ctx->cert->sig->auth_ids[2]) {
		// The three auth_ids slots hold different kinds of identifier: [0] is made from the
		// authority's serial and issuer, [1] from its key identifier, and [2] from the issuer name
		// alone.
		kid = asymmetric_key_generate_id(value, vlen, "", 0);
		// Return before storing, so that cleanup never finds an error pointer in the slot.
		if (IS_ERR(kid))
			return (int)PTR_ERR(kid);
		ctx->cert->sig->auth_ids[2] = kid;
	}
	return x509_fabricate_name(ctx, hdrlen, tag, &ctx->cert->issuer, vlen);
}

ACTION(x509_note_subject)
{
	struct x509_parse_context *ctx = ctx_of(context);

	// Setting raw_subject also tells x509_note_params that the next algorithm parameters belong to
	// the subject's key.
	ctx->cert->raw_subject = value;
	ctx->cert->raw_subject_size = (unsigned int)vlen;
	return x509_fabricate_name(ctx, hdrlen, tag, &ctx->cert->subject, vlen);
}

ACTION(x509_note_params)
{
	struct x509_parse_context *ctx = ctx_of(context);

	// Only the subject key's algorithm: the subject has been seen and the
	// key not yet.
	if (!ctx->cert->raw_subject || ctx->key)
		return 0;
	// Keep the tag and length too, since parse_OID is given the whole element when the parameters
	// name a curve.
	ctx->params = (const u8 *)value - hdrlen;
	ctx->params_size = vlen + hdrlen;
	return 0;
}

// Names the key's algorithm from the last OID and records where the key bits lie; x509_cert_parse
// copies them afterwards. Setting ctx->key also stops x509_note_params from replacing the key's
// parameters with those of the outer signature algorithm.
ACTION(x509_extract_key_data)
{
	struct x509_parse_context *ctx = ctx_of(context);
	enum OID oid;

	ctx->key_algo = ctx->last_oid;
	switch (ctx->last_oid) {
	case OID_rsaEncryption:
		ctx->cert->pub->pkey_algo = "rsa";
		break;
	case OID_gost2012PKey256:
	case OID_gost2012PKey512:
		ctx->cert->pub->pkey_algo = "ecrdsa";
		break;
	case OID_id_ecPublicKey:
		// For elliptic curve keys the OID says only "EC key"; the curve is in the parameters. That
		// inner OID reaches x509_note_params rather than x509_note_OID, so last_oid still names
		// the key algorithm. Absent parameters have size zero here.
		if (parse_OID(ctx->params, ctx->params_size, &oid) != 0)
			return -EBADMSG;
		switch (oid) {
		case OID_id_prime192v1:
			ctx->cert->pub->pkey_algo = "ecdsa-nist-p192";
			break;
		case OID_id_prime256v1:
			ctx->cert->pub->pkey_algo = "ecdsa-nist-p256";
			break;
		case OID_id_ansip384r1:
			ctx->cert->pub->pkey_algo = "ecdsa-nist-p384";
			break;
		case OID_id_ansip521r1:
			ctx->cert->pub->pkey_algo = "ecdsa-nist-p521";
			break;
		default:
			return -ENOPKG;
		}
		break;
	default:
		return -ENOPKG;
	}

	// No unused bits in the key.
	if (vlen < 1 || *(const u8 *)value != 0)
		return -EBADMSG;
	ctx->key = (const u8 *)value + 1;
	ctx->key_size = vlen - 1;
	return 0;
}

// Handles one extension, chosen by the OID before it. value is the inside of the OCTET STRING,
// which is itself an encoded element, so the cases check its tag and length by hand. The critical
// flag is matched by the grammar but not passed on, so unknown extensions are skipped whether
// critical or not.
ACTION(x509_process_extension)
{
	struct x509_parse_context *ctx = ctx_of(context);
	struct asymmetric_key_id *kid;
	const unsigned char *v = (const unsigned char *)value;

	pr_debug("Extension: %u\n", ctx->last_oid);

	switch (ctx->last_oid) {
	case OID_subjectKeyIdentifier:
		// A second subject key identifier is refused, which also keeps the first one from being
		// leaked.
		if (ctx->cert->skid || vlen < 3)
			return -EBADMSG;
		// The inner element must fill the extension exactly. A 20-byte identifier arrives as 04 14
		// and 20 bytes: vlen is 22 and v[1] is 20.
		if (v[0] != ASN1_OTS || v[1] != vlen - 2)
			return -EBADMSG;
		v += 2;
		vlen -= 2;
		ctx->cert->raw_skid_size = (unsigned int)vlen;
		ctx->cert->raw_skid = v;
		kid = asymmetric_key_generate_id(v, vlen, "", 0);
		if (IS_ERR(kid))
			return (int)PTR_ERR(kid);
		ctx->cert->skid = kid;
		pr_debug("subjkeyid %*phN\n", kid->len, kid->data);
		return 0;

	case OID_keyUsage:
		// A BIT STRING of at least one octet after its unused-bit count.
		if (vlen < 4 || v[0] != ASN1_BTS || v[2] >= 8)
			return -EBADMSG;
		// Bits are numbered from the top of the first octet, so 0x80 is bit 0 and 0x04 is bit 5.
		if (v[3] & 0x80)
			ctx->cert->pub->key_eflags |= 1UL << KEY_EFLAG_DIGITALSIG;
		// With a single octet of flags, bit 5 is present only if at most two low bits are unused.
		// The bytes 03 02 01 06 pass: v[2] is 1 and v[3] & 0x04 is set. With two octets of flags
		// (v[1] of 3) the unused bits fall in the second octet, so the next branch doesn't test
		// the count.
		if (v[1] == 0x02 && v[2] <= 2 && (v[3] & 0x04))
			ctx->cert->pub->key_eflags |= 1UL << KEY_EFLAG_KEYCERTSIGN;
		else if (vlen > 4 && v[1] == 0x03 && (v[3] & 0x04))
			ctx->cert->pub->key_eflags |= 1UL << KEY_EFLAG_KEYCERTSIGN;
		return 0;

	case OID_basicConstraints:
		if (vlen < 2 || v[0] != (ASN1_CONS_BIT | ASN1_SEQ) || v[1] != vlen - 2)
			return -EBADMSG;
		// An empty SEQUENCE: not a CA.
		if (v[1] == 0)
			return 0;
		// The first member must be a BOOLEAN encoded as true. 30 03 01 01 ff marks a CA; 30 06 01
		// 01 ff 02 01 00 does too, and its path length is not read.
		if (vlen < 5 || v[2] != ASN1_BOOL || v[3] != 1 || v[4] != 0xff)
			return -EBADMSG;
		ctx->cert->pub->key_eflags |= 1UL << KEY_EFLAG_CA;
		return 0;

	case OID_authorityKeyIdentifier:
		// Only remembered here. Decoding waits for the second run in x509_cert_parse, because that
		// grammar has its own machine.
		ctx->raw_akid = v;
		ctx->raw_akid_size = (unsigned int)vlen;
		return 0;

	default:
		return 0;
	}
}

ACTION(x509_akid_note_kid)
{
	struct x509_parse_context *ctx = ctx_of(context);
	struct public_key_signature *sig = ctx->cert->sig;
	struct asymmetric_key_id *kid;

	pr_debug("AKID: keyid: %*phN\n", (int)vlen, value);
	// Keep the first identifier; replacing it would leak the old one.
	if (sig->auth_ids[1])
		return 0;
	kid = asymmetric_key_generate_id(value, vlen, "", 0);
	if (IS_ERR(kid))
		return (int)PTR_ERR(kid);
	pr_debug("authkeyid %*phN\n", kid->len, kid->data);
	sig->auth_ids[1] = kid;
	return 0;
}

ACTION(x509_akid_note_name)
{
	struct x509_parse_context *ctx = ctx_of(context);

	pr_debug("AKID: name: %*phN\n", (int)vlen, value);
	// Held until the serial number arrives, since an issuer without its serial identifies no
	// certificate.
	ctx->akid_raw_issuer = value;
	ctx->akid_raw_issuer_size = (unsigned int)vlen;
	return 0;
}

ACTION(x509_akid_note_serial)
{
	struct x509_parse_context *ctx = ctx_of(context);
	struct public_key_signature *sig = ctx->cert->sig;
	struct asymmetric_key_id *kid;

	pr_debug("AKID: serial: %*phN\n", (int)vlen, value);
	// A serial number is useful only together with an issuer name, so without a directoryName slot
	// [0] stays empty and no error is raised.
	if (!ctx->akid_raw_issuer || sig->auth_ids[0])
		return 0;
	// Serial first, then issuer: the same order x509_cert_parse uses for cert->id, so that the two
	// can be compared.
	kid = asymmetric_key_generate_id(value, vlen, ctx->akid_raw_issuer, ctx->akid_raw_issuer_size);
	if (IS_ERR(kid))
		return (int)PTR_ERR(kid);
	pr_debug("authkeyid %*phN\n", kid->len, kid->data);
	sig->auth_ids[0] = kid;
	return 0;
}

ACTION(x509_note_not_before)
{
	return x509_decode_time(&ctx_of(context)->cert->valid_from, hdrlen, tag, (const unsigned char *)value, vlen);
}

ACTION(x509_note_not_after)
{
	return x509_decode_time(&ctx_of(context)->cert->valid_to, hdrlen, tag, (const unsigned char *)value, vlen);
}

// The signature bytes, and the digest of the signed part.
int x509_get_sig_params(struct x509_certificate *cert)
{
	struct public_key_signature *sig = cert->sig;
	struct crypto_shash *tfm;
	struct shash_desc *desc;
	size_t desc_size;
	int ret;

	// Copied so that the signature owns its bytes and does not depend on the caller's buffer.
	sig->s = (u8 *)kmemdup(cert->raw_sig, cert->raw_sig_size, GFP_KERNEL);
	if (!sig->s)
		return -ENOMEM;
	sig->s_size = cert->raw_sig_size;

	tfm = crypto_alloc_shash(sig->hash_algo, 0, 0);
	if (IS_ERR(tfm)) {
		// A hash the kernel doesn't provide leaves the certificate usable but marked. It then has
		// no digest, so x509_check_for_self_signed must look at unsupported_sig before trying to
		// verify.
		if (PTR_ERR(tfm) == -ENOENT) {
			cert->unsupported_sig = true;
			return 0;
		}
		return (int)PTR_ERR(tfm);
	}

	// The hash's working state sits directly after the descriptor, in one allocation.
	desc_size = crypto_shash_descsize(tfm) + sizeof(*desc);
	sig->digest_size = crypto_shash_digestsize(tfm);

	ret = -ENOMEM;
	// Owned by the signature from here on, so the error paths below leave it for
	// x509_free_certificate.
	sig->digest = (u8 *)kmalloc(sig->digest_size, GFP_KERNEL);
	if (!sig->digest)
		goto error;
	desc = (struct shash_desc *)kzalloc(desc_size, GFP_KERNEL);
	if (!desc)
		goto error;
	desc->tfm = tfm;

	ret = crypto_shash_digest(desc, (const u8 *)cert->tbs, cert->tbs_size, sig->digest);
	if (ret < 0)
		goto error_2;

	ret = is_hash_blacklisted(sig->digest, sig->digest_size, BLACKLIST_HASH_X509_TBS);
	if (ret == -EKEYREJECTED) {
		pr_err("Cert %*phN is blacklisted\n", sig->digest_size, sig->digest);
		// A blacklisted certificate still parses; callers must look at this flag. Other errors
		// from the lookup are returned and fail the parse.
		cert->blacklisted = true;
		ret = 0;
	}

error_2:
	kfree_sensitive(desc);
error:
	crypto_free_shash(tfm);
	return ret;
}

// A certificate whose issuer is its subject and whose authority
// identifiers, if any, name itself: check its signature with its own key.
int x509_check_for_self_signed(struct x509_certificate *cert)
{
	int ret = 0;

	// Compares the encoded names byte for byte, so names that differ only in encoding count as
	// different. A mismatch is an ordinary result, not an error.
	if (cert->raw_subject_size != cert->raw_issuer_size ||
	    memcmp(cert->raw_subject, cert->raw_issuer, cert->raw_issuer_size) != 0)
		goto not_self_signed;

	// With no authority identifiers the matching names suffice to go on. Otherwise one of them
	// must point back at this certificate.
	if (cert->sig->auth_ids[0] || cert->sig->auth_ids[1]) {
		bool a = asymmetric_key_id_same(cert->skid, cert->sig->auth_ids[1]);
		bool b = asymmetric_key_id_same(cert->id, cert->sig->auth_ids[0]);

		if (!a && !b)
			goto not_self_signed;
		ret = -EKEYREJECTED;
		// If both identifiers are present but only one matches, they contradict each other, and
		// the parse fails with -EKEYREJECTED. If only one is present, its match is enough.
		if (((a && !b) || (b && !a)) && cert->sig->auth_ids[0] && cert->sig->auth_ids[1])
			goto out;
	}

	if (cert->unsupported_sig) {
		ret = 0;
		goto out;
	}

	// Needs the key, signature and digest already in place. A bad signature on a certificate that
	// claims to be its own issuer fails the whole parse; a missing algorithm only marks it
	// unsupported.
	ret = public_key_verify_signature(cert->pub, cert->sig);
	if (ret < 0) {
		if (ret == -ENOPKG) {
			cert->unsupported_sig = true;
			ret = 0;
		}
		goto out;
	}
	pr_debug("Cert Self-signature verified");
	cert->self_signed = true;

out:
	return ret;

not_self_signed:
	return 0;
}

} // namespace

extern "C" {

// Releases the certificate and what it owns. The raw_* and tbs pointers are not freed because they
// point into the buffer given to x509_cert_parse. Null is accepted, and so is a partly built
// certificate, which the parser's error path relies on.
void x509_free_certificate(struct x509_certificate *cert)
{
	if (!cert)
		return;
	public_key_free(cert->pub);
	public_key_signature_free(cert->sig);
	kfree(cert->issuer);
	kfree(cert->subject);
	kfree(cert->id);
	kfree(cert->skid);
	kfree(cert);
}
EXPORT_SYMBOL(x509_free_certificate);

// Returns a certificate the caller must release with x509_free_certificate, or an error pointer,
// never null. The tbs and raw_* fields of the result still point into data, so that buffer must
// stay valid for as long as they are used.
struct x509_certificate *x509_cert_parse(const void *data, size_t datalen)
{
	struct x509_certificate *cert;
	struct x509_parse_context *ctx;
	struct asymmetric_key_id *kid;
	long ret = -ENOMEM;

	cert = (struct x509_certificate *)kzalloc(sizeof(*cert), GFP_KERNEL);
	if (!cert)
		return (struct x509_certificate *)ERR_PTR(-ENOMEM);
	cert->pub = (struct public_key *)kzalloc(sizeof(struct public_key), GFP_KERNEL);
	cert->sig = (struct public_key_signature *)kzalloc(sizeof(struct public_key_signature), GFP_KERNEL);
	ctx = (struct x509_parse_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	// The three allocations are checked together; the error path copes with those that failed, and
	// ret is still -ENOMEM.
	if (!cert->pub || !cert->sig || !ctx)
		goto error;

	ctx->cert = cert;
	ctx->data = (unsigned long)data;

	ret = asn1_ber_decoder(&x509_decoder, ctx, (const unsigned char *)data, datalen);
	if (ret < 0)
		goto error;

	// A second pass with the same context, so its actions fill in the same signature. The
	// extension is optional, but one that is present and malformed fails the parse.
	if (ctx->raw_akid) {
		ret = asn1_ber_decoder(&x509_akid_decoder, ctx, (const unsigned char *)ctx->raw_akid,
				       ctx->raw_akid_size);
		if (ret < 0) {
			pr_warn("Couldn't decode AuthKeyIdentifier\n");
			goto error;
		}
	}

	ret = -ENOMEM;
	// The key and its parameters are copied because the public key outlives the parse context.
	cert->pub->key = kmemdup(ctx->key, ctx->key_size, GFP_KERNEL);
	if (!cert->pub->key)
		goto error;
	cert->pub->keylen = (u32)ctx->key_size;
	if (ctx->params_size) {
		cert->pub->params = kmemdup(ctx->params, ctx->params_size, GFP_KERNEL);
		if (!cert->pub->params)
			goto error;
	}
	cert->pub->paramlen = (u32)ctx->params_size;
	cert->pub->algo = ctx->key_algo;

	// Must come before the self-signature check, which uses the digest or the unsupported_sig mark
	// set here.
	ret = x509_get_sig_params(cert);
	if (ret < 0)
		goto error;

	// The certificate's own identifier, also needed by the self-signature check to compare with
	// auth_ids[0].
	kid = asymmetric_key_generate_id(cert->raw_serial, cert->raw_serial_size, cert->raw_issuer,
					 cert->raw_issuer_size);
	if (IS_ERR(kid)) {
		ret = PTR_ERR(kid);
		goto error;
	}
	cert->id = kid;

	ret = x509_check_for_self_signed(cert);
	if (ret < 0)
		goto error;

	kfree(ctx);
	return cert;

error:
	kfree(ctx);
	x509_free_certificate(cert);
	return (struct x509_certificate *)ERR_PTR(ret);
}
EXPORT_SYMBOL(x509_cert_parse);

// Converts a certificate time to seconds since 1970. The two accepted forms are fixed in length
// and must end in Z, so offsets and fractions of a second are refused. The result is written only
// on success; every failure returns -EBADMSG, and the two exit labels differ only in the message
// logged.
int x509_decode_time(time64_t *_t, size_t hdrlen, unsigned char tag, const unsigned char *value, size_t vlen)
{
	static const unsigned char month_lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	const unsigned char *p = value;
	unsigned int year, mon, day, hour, min, sec, mon_len;

	// Valid only after digits_ok has passed: for other characters the unsigned subtraction could
	// wrap to a huge number.
	auto dec2bin = [](unsigned char x) -> unsigned int { return (unsigned int)(x - '0'); };
	auto digits_ok = [&](size_t n) {
		for (size_t i = 0; i < n; i++)
			if (value[i] < '0' || value[i] > '9')
				return false;
		return true;
	};
	// Reads two digits and advances p, so the order of the calls below is the order of the fields.
	auto dd = [&]() {
		unsigned int v = dec2bin(p[0]) * 10 + dec2bin(p[1]);
		p += 2;
		return v;
	};

	if (tag == ASN1_UNITIM) {
		// YYMMDDhhmmssZ
		if (vlen != 13 || !digits_ok(12))
			goto unsupported_time;
		year = dd();
		// Two-digit years split at 50: "49" is 2049 and "50" is 1950. Values 50 to 69 are then
		// refused by the 1970 check below.
		year += year >= 50 ? 1900 : 2000;
	} else if (tag == ASN1_GENTIM) {
		// YYYYMMDDhhmmssZ
		if (vlen != 15 || !digits_ok(14))
			goto unsupported_time;
		year = dd() * 100;
		year += dd();
		// Years that fit the two-digit form must use it, so that a date has only one valid
		// encoding: 2049 must be a UTCTime and 2050 a GeneralizedTime.
		if (year >= 1950 && year <= 2049)
			goto invalid_time;
	} else {
		goto unsupported_time;
	}

	mon = dd();
	day = dd();
	hour = dd();
	min = dd();
	sec = dd();

	// The digit fields have moved p to the last character, index 12 or 14, which the length checks
	// have shown to exist.
	if (*p != 'Z')
		goto unsupported_time;

	if (year < 1970 || mon < 1 || mon > 12)
		goto invalid_time;

	// The month was checked just above, so the index stays within 0 to 11.
	mon_len = month_lengths[mon - 1];
	// The full leap year rule: 2000 has 29 days in February, 2100 has 28.
	if (mon == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0))
		mon_len = 29;

	// Hour 24 and second 60 are let through, for midnight at the end of a day and for leap
	// seconds; mktime64 carries them over, so 24:00:00 becomes 00:00:00 of the next day.
	if (day < 1 || day > mon_len || hour > 24 || min > 59 || sec > 60)
		goto invalid_time;

	*_t = mktime64(year, mon, day, hour, min, sec);
	return 0;

unsupported_time:
	pr_debug("Got unsupported time [tag %02x]: '%*phN'\n", tag, (int)vlen, value);
	return -EBADMSG;
invalid_time:
	pr_debug("Got invalid time [tag %02x]: '%*phN'\n", tag, (int)vlen, value);
	return -EBADMSG;
}
EXPORT_SYMBOL(x509_decode_time);

} // extern "C"
