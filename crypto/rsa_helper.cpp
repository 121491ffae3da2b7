// Parsing of DER-encoded RSA keys. The two grammars, compiled by hand
// into decoder machines:
//
//	RSAPublicKey ::= SEQUENCE {
//		n INTEGER ({ rsa_get_n }),
//		e INTEGER ({ rsa_get_e })
//	}
//
//	RSAPrivateKey ::= SEQUENCE {
//		version INTEGER,
//		n INTEGER ({ rsa_get_n }),
//		e INTEGER ({ rsa_get_e }),
//		d INTEGER ({ rsa_get_d }),
//		prime1 INTEGER ({ rsa_get_p }),
//		prime2 INTEGER ({ rsa_get_q }),
//		exponent1 INTEGER ({ rsa_get_dp }),
//		exponent2 INTEGER ({ rsa_get_dq }),
//		coefficient INTEGER ({ rsa_get_qinv })
//	}
//
// Each action only records where its field lies; the fields are checked
// against the modulus's length, which comes first.
#include <crypto/internal/rsa.h>
#include <korvu/asn1_decoder.h>
#include <korvu/errno.h>
#include <korvu/export.h>
#include <korvu/fips.h>
#include <korvu/printk.h>

namespace {

int rsa_get_n(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct rsa_key *key = (struct rsa_key *)context;
	const u8 *ptr = (const u8 *)value;
	size_t n_sz = vlen;

	if (!value || !vlen)
		return -EINVAL;

	if (fips_enabled) {
		while (n_sz && !*ptr) {
			ptr++;
			n_sz--;
		}
		// At least 2048 bits of modulus.
		if (n_sz < 256) {
			pr_err("RSA: key size not allowed in FIPS mode\n");
			return -EINVAL;
		}
	}

	key->n = (const u8 *)value;
	key->n_sz = vlen;
	return 0;
}

// A field no longer than the modulus, which must already be known when
// needs_n is set.
int store_field(struct rsa_key *key, const u8 **field, size_t *field_sz, const void *value, size_t vlen, bool needs_n)
{
	if (!value || !vlen || vlen > key->n_sz || (needs_n && !key->n_sz))
		return -EINVAL;
	*field = (const u8 *)value;
	*field_sz = vlen;
	return 0;
}

int rsa_get_e(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct rsa_key *key = (struct rsa_key *)context;

	return store_field(key, &key->e, &key->e_sz, value, vlen, true);
}

int rsa_get_d(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct rsa_key *key = (struct rsa_key *)context;

	return store_field(key, &key->d, &key->d_sz, value, vlen, true);
}

int rsa_get_p(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct rsa_key *key = (struct rsa_key *)context;

	return store_field(key, &key->p, &key->p_sz, value, vlen, false);
}

int rsa_get_q(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct rsa_key *key = (struct rsa_key *)context;

	return store_field(key, &key->q, &key->q_sz, value, vlen, false);
}

int rsa_get_dp(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct rsa_key *key = (struct rsa_key *)context;

	return store_field(key, &key->dp, &key->dp_sz, value, vlen, false);
}

int rsa_get_dq(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct rsa_key *key = (struct rsa_key *)context;

	return store_field(key, &key->dq, &key->dq_sz, value, vlen, false);
}

int rsa_get_qinv(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct rsa_key *key = (struct rsa_key *)context;

	return store_field(key, &key->qinv, &key->qinv_sz, value, vlen, false);
}

// Action tables in alphabetical order of the callbacks' names.
enum { ACT_pub_e, ACT_pub_n };
const asn1_action_t rsapubkey_action_table[] = {rsa_get_e, rsa_get_n};

const unsigned char rsapubkey_machine[] = {
	ASN1_OP_MATCH, _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(ACT_pub_n),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(ACT_pub_e),
	ASN1_OP_END_SEQ,
	ASN1_OP_COMPLETE,
};

enum { ACT_d, ACT_dp, ACT_dq, ACT_e, ACT_n, ACT_p, ACT_q, ACT_qinv };
const asn1_action_t rsaprivkey_action_table[] = {rsa_get_d, rsa_get_dp, rsa_get_dq, rsa_get_e,
						  rsa_get_n, rsa_get_p,	 rsa_get_q,  rsa_get_qinv};

const unsigned char rsaprivkey_machine[] = {
	ASN1_OP_MATCH, _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH, _tag(UNIV, PRIM, INT),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(ACT_n),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(ACT_e),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(ACT_d),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(ACT_p),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(ACT_q),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(ACT_dp),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(ACT_dq),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(ACT_qinv),
	ASN1_OP_END_SEQ,
	ASN1_OP_COMPLETE,
};

} // namespace

extern "C" {

const struct asn1_decoder rsapubkey_decoder = {rsapubkey_machine, sizeof(rsapubkey_machine), rsapubkey_action_table};
const struct asn1_decoder rsaprivkey_decoder = {rsaprivkey_machine, sizeof(rsaprivkey_machine),
						rsaprivkey_action_table};

int rsa_parse_pub_key(struct rsa_key *rsa_key, const void *key, unsigned int key_len)
{
	return asn1_ber_decoder(&rsapubkey_decoder, rsa_key, (const unsigned char *)key, key_len);
}
EXPORT_SYMBOL(rsa_parse_pub_key);

int rsa_parse_priv_key(struct rsa_key *rsa_key, const void *key, unsigned int key_len)
{
	return asn1_ber_decoder(&rsaprivkey_decoder, rsa_key, (const unsigned char *)key, key_len);
}
EXPORT_SYMBOL(rsa_parse_priv_key);

} // extern "C"
