// Identifiers of asymmetric keys: built from one or two byte strings,
// compared whole or by their tail, and read from hex text.
#include <keys/asymmetric-type.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/export.h>
#include <korvu/hex.h>
#include <korvu/slab.h>
#include <korvu/string.h>

extern "C" {

struct asymmetric_key_id *asymmetric_key_generate_id(const void *val_1, size_t len_1, const void *val_2,
						     size_t len_2)
{
	struct asymmetric_key_id *kid;
	size_t kid_sz, len;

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
	if (kid1->len < kid2->len)
		return false;
	return memcmp(kid1->data + (kid1->len - kid2->len), kid2->data, kid2->len) == 0;
}
EXPORT_SYMBOL(asymmetric_key_id_partial);

int __asymmetric_key_hex_to_key_id(const char *id, struct asymmetric_key_id *match_id, size_t hexlen)
{
	match_id->len = (unsigned short)hexlen;
	return hex2bin(match_id->data, id, hexlen);
}

struct asymmetric_key_id *asymmetric_key_hex_to_key_id(const char *id)
{
	struct asymmetric_key_id *match_id;
	size_t asciihexlen = strlen(id);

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
