// Unicode maps and the name operations built on the normalisation
// cursor: validation, comparison, normalisation into buffers and the
// folded-name hash.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/slab.h>
#include <korvu/unicode.h>

#include "utf8n.h"

namespace {

/* The last entry of a form whose maxage is at most version, if it equals
 * version. */
const struct utf8data *find_table(const struct utf8data *tab, int size, unsigned int version)
{
	int i = size - 1;

	// The scan needs maxage to rise with the index. With ages 1, 3, 5 and version 4 it stops at 3,
	// which is not equal, so the result is nullptr, not the nearest older form.
	while (i >= 0 && tab[i].maxage > version)
		i--;
	if (i < 0 || tab[i].maxage != version)
		return nullptr;
	return &tab[i];
}

int cursor(struct utf8cursor *c, const struct unicode_map *um, enum utf8_normalization n, const struct qstr *s)
{
	return utf8ncursor(c, um, n, (const char *)s->name, s->len);
}

/* 0 equal, 1 different, -EINVAL if either stream is invalid. */
int compare(struct utf8cursor *a, struct utf8cursor *b)
{
	for (;;) {
		// Both streams advance in step. A name that is a prefix of the other yields 0 against a
		// nonzero byte and so counts as different.
		int c1 = utf8byte(a), c2 = utf8byte(b);

		if (c1 < 0 || c2 < 0)
			return -EINVAL;
		if (c1 != c2) {
			/* A difference still fails if the rest is invalid. */
			while (c1 > 0)
				c1 = utf8byte(a);
			while (c2 > 0)
				c2 = utf8byte(b);
			return c1 < 0 || c2 < 0 ? -EINVAL : 1;
		}
		if (!c1)
			return 0;
	}
}

int compare_names(const struct unicode_map *um, enum utf8_normalization n, const struct qstr *s1,
		  const struct qstr *s2)
{
	struct utf8cursor a, b;

	if (cursor(&a, um, n, s1) < 0 || cursor(&b, um, n, s2) < 0)
		return -EINVAL;
	return compare(&a, &b);
}

int to_buffer(const struct unicode_map *um, enum utf8_normalization n, const struct qstr *str, unsigned char *dest,
	      size_t dlen)
{
	struct utf8cursor c;
	size_t nlen;

	if (cursor(&c, um, n, str) < 0)
		return -EINVAL;
	// The terminating 0 needs room too: a 3-byte result takes dlen 4 and returns 3. When the
	// buffer is too short, dest keeps the bytes written so far without a terminator.
	for (nlen = 0; nlen < dlen; nlen++) {
		int b = utf8byte(&c);

		if (b < 0)
			return -EINVAL;
		dest[nlen] = (unsigned char)b;
		if (!b)
			return (int)nlen;
	}
	return -EINVAL;
}

} // namespace

extern "C" {

int utf8version_is_supported(const struct unicode_map *um, unsigned int version)
{
	const struct utf8data_table *t = um && um->tables ? um->tables : &utf8_data_table;

	// Scans down from the last age; a zero entry ends the search, so version 0 is never reported
	// as supported.
	for (int i = t->utf8agetab_size - 1; i >= 0 && t->utf8agetab[i]; i--)
		if (t->utf8agetab[i] == version)
			return 1;
	return 0;
}

struct unicode_map *utf8_load(unsigned int version)
{
	struct unicode_map *um = (struct unicode_map *)kzalloc(sizeof(*um), GFP_KERNEL);

	if (!um)
		return (struct unicode_map *)ERR_PTR(-ENOMEM);
	um->version = version;
	/* The table is linked into the image; it never goes away. */
	um->tables = &utf8_data_table;
	if (!utf8version_is_supported(um, version))
		goto out_free;
	um->ntab[UTF8_NFDI] = find_table(um->tables->utf8nfdidata, um->tables->utf8nfdidata_size, version);
	um->ntab[UTF8_NFDICF] = find_table(um->tables->utf8nfdicfdata, um->tables->utf8nfdicfdata_size, version);
	// Both forms must exist for exactly this version, because the cursor later dereferences the
	// ntab entry without a check.
	if (!um->ntab[UTF8_NFDI] || !um->ntab[UTF8_NFDICF])
		goto out_free;
	return um;
out_free:
	kfree(um);
	return (struct unicode_map *)ERR_PTR(-EINVAL);
}

void utf8_unload(struct unicode_map *um)
{
	kfree(um);
}

int utf8_validate(const struct unicode_map *um, const struct qstr *str)
{
	// Measures the normalised length only to learn whether each lookup succeeds; the walk ends at
	// len or at the first NUL.
	if (utf8nlen(um, UTF8_NFDI, (const char *)str->name, str->len) < 0)
		return -1;
	return 0;
}

int utf8_strncmp(const struct unicode_map *um, const struct qstr *s1, const struct qstr *s2)
{
	return compare_names(um, UTF8_NFDI, s1, s2);
}

int utf8_strncasecmp(const struct unicode_map *um, const struct qstr *s1, const struct qstr *s2)
{
	return compare_names(um, UTF8_NFDICF, s1, s2);
}

int utf8_strncasecmp_folded(const struct unicode_map *um, const struct qstr *cf, const struct qstr *s1)
{
	struct utf8cursor c;
	size_t i = 0;

	if (cursor(&c, um, UTF8_NFDICF, s1) < 0)
		return -EINVAL;
	for (;;) {
		int b = utf8byte(&c);
		// cf is compared as raw bytes, so it must already be casefolded. Past its end a 0 is
		// expected: "abc" against "AB" meets 0 where 'c' is wanted and gives 1.
		int want = i < cf->len ? cf->name[i] : 0;

		if (b < 0)
			return -EINVAL;
		if (b != want) {
			while (b > 0)
				b = utf8byte(&c);
			return b < 0 ? -EINVAL : 1;
		}
		if (!b)
			return 0;
		i++;
	}
}

int utf8_normalize(const struct unicode_map *um, const struct qstr *str, unsigned char *dest, size_t dlen)
{
	return to_buffer(um, UTF8_NFDI, str, dest, dlen);
}

int utf8_casefold(const struct unicode_map *um, const struct qstr *str, unsigned char *dest, size_t dlen)
{
	return to_buffer(um, UTF8_NFDICF, str, dest, dlen);
}

int utf8_casefold_hash(const struct unicode_map *um, const void *salt, struct qstr *str)
{
	struct utf8cursor c;
	unsigned long long h = (unsigned long)salt;
	int b;

	if (cursor(&c, um, UTF8_NFDICF, str) < 0)
		return -EINVAL;
	// Hashes the same folded stream that utf8_strncasecmp compares, so names equal there hash
	// alike under one salt. From h = 0, 'a' (0x61) gives (0x610 + 6) * 11 = 17138.
	while ((b = utf8byte(&c)) > 0)
		h = (h + ((unsigned long long)b << 4) + ((unsigned int)b >> 4)) * 11;
	if (b < 0)
		return -EINVAL;
	// Stored only after the whole stream has proved valid, so a failure leaves the old hash. The
	// product wraps at 64 bits and its upper half is kept, where the low bits of h have been mixed
	// in.
	str->hash = (u32)((h * 0x61C8864680B583EBull) >> 32);
	return 0;
}

} // extern "C"
