// Identifiers of asymmetric keys: built from one or two byte strings,
// compared whole or by their tail, and read from hex text.
#include <keys/asymmetric-type.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/export.h>
#include <korvu/hex.h>
#include <korvu/slab.h>
#include <korvu/string.h>

extern "C" {

// Turns raw bytes or hex text into length-prefixed identifiers, finds asymmetric keys by them, and
// hands crypto requests to the subtype of the key involved. A search starts in
// find_asymmetric_key, which writes an identifier as prefixed hex; keyring_search passes that text
// to asymmetric_key_match_preparse, which turns it back into bytes and picks the compare function.
// New payloads go through the parser list, read under asymmetric_key_parsers_sem and changed only
// with it held for writing. Verify, query, encrypt, decrypt and sign calls all pass usable_subtype
// before reaching a subtype callback. Functions returning pointers to new identifiers or found
// keys report failure through ERR_PTR, so test them with IS_ERR, not against null.
struct asymmetric_key_id *asymmetric_key_generate_id(const void *val_1, size_t len_1, const void *val_2,
						     size_t len_2)
{
	struct asymmetric_key_id *kid;
	size_t kid_sz, len;

	// Both additions are checked because a wrapped total would allocate a buffer smaller than what
	// the two copies below write.
	if (__builtin_add_overflow(len_1, len_2, &len) || __builtin_add_overflow(len, 2, &kid_sz))
		return (struct asymmetric_key_id *)ERR_PTR(-EOVERFLOW);
	kid = (struct asymmetric_key_id *)kmalloc(kid_sz, GFP_KERNEL);
	if (!kid)
		return (struct asymmetric_key_id *)ERR_PTR(-ENOMEM);
	kid->len = (unsigned short)len;
	memcpy(kid->data, val_1, len_1);
	memcpy(kid->data + len_1, val_2, len_2);
	return kid;
}
EXPORT_SYMBOL(asymmetric_key_generate_id);

bool asymmetric_key_id_same(const struct asymmetric_key_id *kid1, const struct asymmetric_key_id *kid2)
{
	// A missing identifier equals nothing, not even another missing one. The compare callbacks
	// rely on this and pass a key's identifier slots without testing them first.
	if (!kid1 || !kid2)
		return false;
	if (kid1->len != kid2->len)
		return false;
	return memcmp(kid1->data, kid2->data, kid1->len) == 0;
}
EXPORT_SYMBOL(asymmetric_key_id_same);

// kid2 is the tail of kid1.
bool asymmetric_key_id_partial(const struct asymmetric_key_id *kid1, const struct asymmetric_key_id *kid2)
{
	if (!kid1 || !kid2)
		return false;
	// A shorter kid1 has to be turned away here, since the subtraction below would otherwise give
	// a negative offset. With lengths 20 and 4, the comparison covers bytes 16 to 19 of kid1.
	if (kid1->len < kid2->len)
		return false;
	return memcmp(kid1->data + (kid1->len - kid2->len), kid2->data, kid2->len) == 0;
}
EXPORT_SYMBOL(asymmetric_key_id_partial);

// Here hexlen counts the decoded bytes, not the digits: 2 * hexlen characters are read from id,
// and match_id must already have room for hexlen bytes. A negative result means a character was
// not a hex digit.
int __asymmetric_key_hex_to_key_id(const char *id, struct asymmetric_key_id *match_id, size_t hexlen)
{
	match_id->len = (unsigned short)hexlen;
	return hex2bin(match_id->data, id, hexlen);
}

struct asymmetric_key_id *asymmetric_key_hex_to_key_id(const char *id)
{
	struct asymmetric_key_id *match_id;
	size_t asciihexlen = strlen(id);

	// Two digits make one byte, so an odd count is refused: "a1b2c3" has 6 digits and gives 3
	// bytes, "a1b" fails. Empty text is refused too, because a zero-length identifier would be a
	// tail of every other one and "id:" alone would match any key that has an identifier.
	if (asciihexlen == 0 || asciihexlen & 1)
		return (struct asymmetric_key_id *)ERR_PTR(-EINVAL);
	match_id = (struct asymmetric_key_id *)kmalloc(sizeof(struct asymmetric_key_id) + asciihexlen / 2, GFP_KERNEL);
	if (!match_id)
		return (struct asymmetric_key_id *)ERR_PTR(-ENOMEM);
	if (__asymmetric_key_hex_to_key_id(id, match_id, asciihexlen / 2) < 0) {
		kfree(match_id);
		return (struct asymmetric_key_id *)ERR_PTR(-EINVAL);
	}
	return match_id;
}

} // extern "C"

// ---- the "asymmetric" key type ----
//
// The type knows no key format: its parsers, in registration order, are
// offered each payload until one takes it. A key's four payload slots
// then hold the key material, the subtype, the identifiers and the
// signature the payload carried.

#include <crypto/public_key.h>
#include <korvu/init.h>
#include <korvu/key.h>
#include <korvu/printk.h>
#include <korvu/kstrtox.h>
#include <arch/page_types.h>
#include <korvu/rwsem.h>
#include <korvu/seq_file.h>
#include <korvu/verification.h>

#undef pr_fmt
#define pr_fmt(fmt) "ASYM: " fmt

namespace {

// Order matters in this list: preparse walks it from the head, and registration appends at the
// tail.
LIST_HEAD(asymmetric_key_parsers);
DECLARE_RWSEM(asymmetric_key_parsers_sem);

const struct asymmetric_key_subtype *asymmetric_key_subtype_of(const struct key *key)
{
	return (const struct asymmetric_key_subtype *)key->payload.data[asym_subtype];
}

const struct asymmetric_key_ids *asymmetric_key_ids_of(const struct key *key)
{
	return (const struct asymmetric_key_ids *)key->payload.data[asym_key_ids];
}

// Each identifier is its own allocation, released before the structure that points to it. Empty
// slots need no test because kfree ignores null.
void asymmetric_key_free_kids(struct asymmetric_key_ids *kids)
{
	if (!kids)
		return;
	for (void *id : kids->id)
		kfree(id);
	kfree(kids);
}

// Frees what a set of payload slots holds.
void asymmetric_free_slots(void **data)
{
	// Key material and signature can be released only by the subtype's destroy, so a parser that
	// fills those slots must set the subtype slot as well.
	const struct asymmetric_key_subtype *subtype = (const struct asymmetric_key_subtype *)data[asym_subtype];

	if (subtype)
		subtype->destroy(data[asym_crypto], data[asym_auth]);
	asymmetric_key_free_kids((struct asymmetric_key_ids *)data[asym_key_ids]);
}

int asymmetric_key_preparse(struct key_preparsed_payload *prep)
{
	struct asymmetric_key_parser *parser;
	// This value stands if no parser is registered or all of them decline the payload.
	int ret = -EBADMSG;

	if (prep->datalen == 0)
		return -EINVAL;

	// The lock stays held while parsers run, so none can be unregistered in the middle of a parse.
	// A parse callback must therefore not register or unregister parsers itself, as it would wait
	// for its own reader.
	down_read(&asymmetric_key_parsers_sem);
	list_for_each_entry(parser, &asymmetric_key_parsers, link) {
		pr_debug("Trying parser '%s'\n", parser->name);
		ret = parser->parse(prep);
		// Only -EBADMSG means "not my format" and moves on to the next parser. Success and every
		// other error are final, so a parser that knows the format but finds the payload bad
		// should return a different code.
		if (ret != -EBADMSG) {
			pr_debug("Parser recognised the format (ret %d)\n", ret);
			break;
		}
	}
	up_read(&asymmetric_key_parsers_sem);
	return ret;
}

void asymmetric_key_free_preparse(struct key_preparsed_payload *prep)
{
	asymmetric_free_slots(prep->payload.data);
	kfree(prep->description);
}

void asymmetric_key_destroy(struct key *key)
{
	void *data[4];

	// The slots are emptied in the key before anything is freed, so the key never points at
	// released memory while the subtype's destroy runs.
	for (int i = 0; i < 4; i++) {
		data[i] = key->payload.data[i];
		key->payload.data[i] = nullptr;
	}
	asymmetric_free_slots(data);
}

void asymmetric_key_describe(const struct key *key, struct seq_file *m)
{
	const struct asymmetric_key_subtype *subtype = asymmetric_key_subtype_of(key);
	const struct asymmetric_key_ids *kids = asymmetric_key_ids_of(key);

	seq_puts(m, key->description);
	if (!subtype)
		return;
	seq_puts(m, ": ");
	subtype->describe(key, m);

	const struct asymmetric_key_id *kid = kids ? (const struct asymmetric_key_id *)kids->id[1] : nullptr;

	if (kid) {
		// The last four bytes of the subject key identifier.
		int n = kid->len;
		const unsigned char *p = kid->data;

		// Shorter identifiers are printed whole. For 20 bytes, p moves on by 16 and n becomes 4,
		// which prints as eight hex digits without separators.
		if (n > 4) {
			p += n - 4;
			n = 4;
		}
		seq_printf(m, " %*phN", n, p);
	}
	seq_puts(m, " [");
	seq_putc(m, ']');
}

bool asymmetric_key_cmp(const struct key *key, const struct key_match_data *match_data)
{
	const struct asymmetric_key_ids *kids = asymmetric_key_ids_of(key);
	const struct asymmetric_key_id *match_id = (const struct asymmetric_key_id *)match_data->preparsed;

	if (!kids)
		return false;
	return asymmetric_key_id_same((const struct asymmetric_key_id *)kids->id[0], match_id) ||
	       asymmetric_key_id_same((const struct asymmetric_key_id *)kids->id[1], match_id);
}

bool asymmetric_key_cmp_partial(const struct key *key, const struct key_match_data *match_data)
{
	const struct asymmetric_key_ids *kids = asymmetric_key_ids_of(key);
	const struct asymmetric_key_id *match_id = (const struct asymmetric_key_id *)match_data->preparsed;

	if (!kids)
		return false;
	return asymmetric_key_id_partial((const struct asymmetric_key_id *)kids->id[0], match_id) ||
	       asymmetric_key_id_partial((const struct asymmetric_key_id *)kids->id[1], match_id);
}

// Looks only at the third identifier slot, which the "id:" and "ex:" comparisons never consult, so
// a name cannot be mistaken for a key identifier or the reverse.
bool asymmetric_key_cmp_name(const struct key *key, const struct key_match_data *match_data)
{
	const struct asymmetric_key_ids *kids = asymmetric_key_ids_of(key);
	const struct asymmetric_key_id *match_id = (const struct asymmetric_key_id *)match_data->preparsed;

	return kids && asymmetric_key_id_same((const struct asymmetric_key_id *)kids->id[2], match_id);
}

// "id:HEX" matches a tail of the key's first or second identifier,
// "ex:HEX" either of them whole, "dn:HEX" the subject name's; anything
// else is left to the default match on the description.
int asymmetric_key_match_preparse(struct key_match_data *match_data)
{
	const char *spec = (const char *)match_data->raw_data;
	bool (*cmp)(const struct key *, const struct key_match_data *);
	struct asymmetric_key_id *match_id;

	if (!spec || !*spec)
		return -EINVAL;
	if (strncmp(spec, "id:", 3) == 0)
		cmp = asymmetric_key_cmp_partial;
	else if (strncmp(spec, "ex:", 3) == 0)
		cmp = asymmetric_key_cmp;
	else if (strncmp(spec, "dn:", 3) == 0)
		cmp = asymmetric_key_cmp_name;
	else
		return 0;

	// All three prefixes are three characters long, so the hex digits start at the same offset.
	// The decoded identifier then belongs to match_data until asymmetric_key_match_free releases
	// it.
	match_id = asymmetric_key_hex_to_key_id(spec + 3);
	if (IS_ERR(match_id))
		return (int)PTR_ERR(match_id);
	match_data->preparsed = match_id;
	match_data->cmp = cmp;
	// Identifiers are not part of the description a direct lookup goes by, so the search has to
	// visit the keys one by one and call cmp on each.
	match_data->lookup_type = KEYRING_SEARCH_LOOKUP_ITERATE;
	return 0;
}

void asymmetric_key_match_free(struct key_match_data *match_data) { kfree(match_data->preparsed); }

// On success the restriction keeps the caller's reference to key, which may be null. On failure
// the reference stays with the caller, who must drop it.
struct key_restriction *restriction_alloc(key_restrict_link_func_t check, struct key *key)
{
	struct key_restriction *r = (struct key_restriction *)kzalloc(sizeof(*r), GFP_KERNEL);

	if (!r)
		return (struct key_restriction *)ERR_PTR(-ENOMEM);
	r->check = check;
	r->key = key;
	r->keytype = &key_type_asymmetric;
	return r;
}

struct key_restriction *asymmetric_lookup_restriction(const char *restriction)
{
	// Any early exit that sets no other error reports -EINVAL, which covers unknown methods, a bad
	// suffix and an unreadable serial.
	struct key_restriction *ret = (struct key_restriction *)ERR_PTR(-EINVAL);
	char *restrict_method, *parse_buf, *next;

	if (strcmp("builtin_trusted", restriction) == 0)
		return restriction_alloc(restrict_link_by_builtin_trusted, nullptr);
	if (strcmp("builtin_and_secondary_trusted", restriction) == 0)
		return restriction_alloc(restrict_link_by_builtin_and_secondary_trusted, nullptr);

	// strsep writes terminators into the text it splits, so it works on a copy.
	parse_buf = kstrndup(restriction, PAGE_SIZE, GFP_KERNEL);
	if (!parse_buf)
		return (struct key_restriction *)ERR_PTR(-ENOMEM);

	next = parse_buf;
	// For "key_or_keyring:1234:chain" this leaves next at "1234:chain"; the second split gives
	// key_text "1234" and next "chain". Without a first colon next becomes null, and the text is
	// refused.
	restrict_method = strsep(&next, ":");
	if (strcmp(restrict_method, "key_or_keyring") == 0 && next) {
		char *key_text = strsep(&next, ":");
		key_restrict_link_func_t link_fn = restrict_link_by_key_or_keyring;
		struct key *key = nullptr;
		key_serial_t serial;

		if (next) {
			if (strcmp(next, "chain") != 0)
				goto out;
			link_fn = restrict_link_by_key_or_keyring_chain;
		}
		if (kstrtos32(key_text, 0, &serial) < 0)
			goto out;
		// Serial 0 stands for "no key" only in the chain form, so "key_or_keyring:0:chain" goes on
		// with a null key. Without the suffix, 0 is looked up like any other serial.
		if (serial != 0 || link_fn == restrict_link_by_key_or_keyring) {
			key = key_lookup(serial);
			if (IS_ERR(key)) {
				ret = (struct key_restriction *)key;
				goto out;
			}
		}
		ret = restriction_alloc(link_fn, key);
		// The lookup's reference was not taken over, so it is returned here. In the chain form key
		// may be null, which key_put accepts.
		if (IS_ERR(ret))
			key_put(key);
	}

out:
	kfree(parse_buf);
	return ret;
}

// The signature structure lives on the stack and borrows both buffers, so nothing is copied or
// freed here. in is the digest and in2 the signature; fields not set below stay zero.
int asymmetric_key_verify_signature(struct kernel_pkey_params *params, const void *in, const void *in2)
{
	struct public_key_signature sig = {};

	sig.s_size = params->in2_len;
	sig.digest_size = params->in_len;
	sig.encoding = params->encoding;
	sig.hash_algo = params->hash_algo;
	sig.digest = (u8 *)in;
	sig.s = (u8 *)in2;
	return verify_signature(params->key, &sig);
}

// A key of this type with a subtype and key material, or nullptr.
const struct asymmetric_key_subtype *usable_subtype(const struct key *key)
{
	// The type has to be checked before the payload is read, because other key types give the same
	// slots a different meaning.
	if (!key || key->type != &key_type_asymmetric)
		return nullptr;
	const struct asymmetric_key_subtype *subtype = asymmetric_key_subtype_of(key);

	if (!subtype || !key->payload.data[asym_crypto])
		return nullptr;
	return subtype;
}

} // namespace

extern "C" {

struct key_type key_type_asymmetric = {
	.name = "asymmetric",
	.preparse = asymmetric_key_preparse,
	.free_preparse = asymmetric_key_free_preparse,
	.instantiate = generic_key_instantiate,
	.match_preparse = asymmetric_key_match_preparse,
	.match_free = asymmetric_key_match_free,
	.destroy = asymmetric_key_destroy,
	.describe = asymmetric_key_describe,
	.lookup_restriction = asymmetric_lookup_restriction,
	.asym_query = (void *)query_asymmetric_key,
	.asym_eds_op = (void *)asymmetric_key_eds_op,
	.asym_verify_signature = (void *)asymmetric_key_verify_signature,
};
EXPORT_SYMBOL(key_type_asymmetric);

// Names must be unique. The check and the insertion happen under one write lock, so two callers
// with the same name cannot both succeed. The parser is linked in, not copied, and must stay valid
// until it is unregistered.
int register_asymmetric_key_parser(struct asymmetric_key_parser *parser)
{
	struct asymmetric_key_parser *cursor;
	int ret = 0;

	down_write(&asymmetric_key_parsers_sem);
	list_for_each_entry(cursor, &asymmetric_key_parsers, link) {
		if (strcmp(cursor->name, parser->name) == 0) {
			pr_err("Asymmetric key parser '%s' already registered\n", parser->name);
			ret = -EEXIST;
			goto out;
		}
	}
	list_add_tail(&parser->link, &asymmetric_key_parsers);
	pr_notice("Asymmetric key parser '%s' registered\n", parser->name);
out:
	up_write(&asymmetric_key_parsers_sem);
	return ret;
}
EXPORT_SYMBOL(register_asymmetric_key_parser);

void unregister_asymmetric_key_parser(struct asymmetric_key_parser *parser)
{
	// Taking the lock for writing waits for any preparse in progress, so once this function
	// returns no preparse is still using the parser.
	down_write(&asymmetric_key_parsers_sem);
	list_del(&parser->link);
	up_write(&asymmetric_key_parsers_sem);
	pr_notice("Asymmetric key parser '%s' unregistered\n", parser->name);
}
EXPORT_SYMBOL(unregister_asymmetric_key_parser);

struct key *find_asymmetric_key(struct key *keyring, const struct asymmetric_key_id *id_0,
				const struct asymmetric_key_id *id_1, const struct asymmetric_key_id *id_2,
				bool partial)
{
	const struct asymmetric_key_id *lookup;
	key_ref_t ref;
	struct key *key;
	char *req, *p;
	int len;

	// Only one identifier drives the search, the first one given. id_2 counts only when the other
	// two are null, and then partial has no effect.
	if (id_0)
		lookup = id_0;
	else if (id_1)
		lookup = id_1;
	else if (id_2)
		lookup = id_2;
	else {
		WARN_ON(1);
		return (struct key *)ERR_PTR(-EINVAL);
	}

	len = lookup->len;
	// Two digits per byte, plus two prefix letters, the colon and the terminator. The bytes 01 ab
	// ff become "ex:01abff", nine characters in a buffer of 2 * 3 + 4 = 10.
	p = req = (char *)kmalloc(2 * (size_t)len + 4, GFP_KERNEL);
	if (!req)
		return (struct key *)ERR_PTR(-ENOMEM);
	if (!id_0 && !id_1) {
		*p++ = 'd';
		*p++ = 'n';
	} else if (partial) {
		*p++ = 'i';
		*p++ = 'd';
	} else {
		*p++ = 'e';
		*p++ = 'x';
	}
	*p++ = ':';
	p = bin2hex(p, lookup->data, len);
	*p = 0;

	pr_debug("Look up: \"%s\"\n", req);

	ref = keyring_search(make_key_ref(keyring, true), &key_type_asymmetric, req, true);
	if (IS_ERR(ref))
		pr_debug("Request for key '%s' err %ld\n", req, PTR_ERR(ref));
	kfree(req);

	if (IS_ERR(ref)) {
		// These three outcomes are folded into -ENOKEY, so callers have a single code for "no such
		// key"; other errors pass through unchanged.
		switch (PTR_ERR(ref)) {
		case -EACCES:
		case -ENOTDIR:
		case -EAGAIN:
			return (struct key *)ERR_PTR(-ENOKEY);
		default:
			return (struct key *)ref;
		}
	}

	key = key_ref_to_ptr(ref);
	// The search compared only id_0, so id_1 is checked here, and always whole, even when partial
	// is set. kids cannot be null at this point, since the compare functions reject keys without
	// identifiers.
	if (id_0 && id_1) {
		const struct asymmetric_key_ids *kids = asymmetric_key_ids_of(key);

		if (!kids->id[1]) {
			pr_debug("First ID matches, but second is missing\n");
			goto reject;
		}
		if (!asymmetric_key_id_same(id_1, (const struct asymmetric_key_id *)kids->id[1])) {
			pr_debug("First ID matches, but second does not\n");
			goto reject;
		}
	}
	return key;

reject:
	// The search returned a counted reference. It is dropped on rejection, while on success it
	// passes to the caller, who must release it with key_put.
	key_put(key);
	return (struct key *)ERR_PTR(-EKEYREJECTED);
}
EXPORT_SYMBOL(find_asymmetric_key);

int verify_signature(const struct key *key, const struct public_key_signature *sig)
{
	const struct asymmetric_key_subtype *subtype = usable_subtype(key);

	if (!subtype)
		return -EINVAL;
	if (!subtype->verify_signature)
		return -ENOTSUPP;
	return subtype->verify_signature(key, sig);
}
EXPORT_SYMBOL(verify_signature);

int query_asymmetric_key(const struct kernel_pkey_params *params, struct kernel_pkey_query *info)
{
	const struct asymmetric_key_subtype *subtype = usable_subtype(params->key);

	if (!subtype)
		return -EINVAL;
	if (!subtype->query)
		return -ENOTSUPP;
	return subtype->query(params, info);
}
EXPORT_SYMBOL(query_asymmetric_key);

int asymmetric_key_eds_op(struct kernel_pkey_params *params, const void *in, void *out)
{
	const struct asymmetric_key_subtype *subtype = usable_subtype(params->key);

	if (!subtype)
		return -EINVAL;
	if (!subtype->eds_op)
		return -ENOTSUPP;
	return subtype->eds_op(params, in, out);
}

// Encrypting, decrypting and signing share one subtype callback and differ only in params->op, so
// each wrapper overwrites that field in the caller's structure before the call.
int encrypt_blob(struct kernel_pkey_params *params, const void *data, void *enc)
{
	params->op = kernel_pkey_encrypt;
	return asymmetric_key_eds_op(params, data, enc);
}
EXPORT_SYMBOL(encrypt_blob);

int decrypt_blob(struct kernel_pkey_params *params, const void *enc, void *data)
{
	params->op = kernel_pkey_decrypt;
	return asymmetric_key_eds_op(params, enc, data);
}
EXPORT_SYMBOL(decrypt_blob);

int create_signature(struct kernel_pkey_params *params, const void *data, void *enc)
{
	params->op = kernel_pkey_sign;
	return asymmetric_key_eds_op(params, data, enc);
}
EXPORT_SYMBOL(create_signature);

} // extern "C"

// Parsers sit on their own statically initialised list, so registering one does not depend on this
// having run.
static int __init asymmetric_key_init(void) { return register_key_type(&key_type_asymmetric); }
device_initcall(asymmetric_key_init);
