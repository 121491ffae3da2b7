/* Until unicode: names are compared and hashed case-insensitively in ASCII
 * only; other well-formed UTF-8 bytes must match exactly, and malformed
 * UTF-8 is refused (-EINVAL). */
#include <korvu/compiler.h>
#include <korvu/ctype.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/stringhash.h>
#include <korvu/unicode.h>

/* Length of a well-formed UTF-8 sequence starting at s, or 0. */
static size_t utf8_seq_len(const unsigned char *s, size_t left)
{
	size_t n;

	if (s[0] < 0x80)
		return 1;
	if ((s[0] & 0xe0) == 0xc0 && s[0] >= 0xc2)
		n = 2;
	else if ((s[0] & 0xf0) == 0xe0)
		n = 3;
	else if ((s[0] & 0xf8) == 0xf0 && s[0] <= 0xf4)
		n = 4;
	else
		return 0;
	if (n > left)
		return 0;
	for (size_t i = 1; i < n; i++)
		if ((s[i] & 0xc0) != 0x80)
			return 0;
	return n;
}

static bool utf8_valid(const struct qstr *q)
{
	for (size_t i = 0; i < q->len;) {
		size_t n = utf8_seq_len(q->name + i, q->len - i);

		if (!n)
			return false;
		i += n;
	}
	return true;
}

extern "C" {

__weak int utf8_strncasecmp(const struct unicode_map *um, const struct qstr *s1, const struct qstr *s2)
{
	if (!utf8_valid(s1) || !utf8_valid(s2))
		return -EINVAL;
	if (s1->len != s2->len)
		return 1;
	for (u32 i = 0; i < s1->len; i++)
		if (tolower(s1->name[i]) != tolower(s2->name[i]))
			return 1;
	return 0;
}

__weak int utf8_strncasecmp_folded(const struct unicode_map *um, const struct qstr *cf, const struct qstr *s1)
{
	return utf8_strncasecmp(um, cf, s1);
}

__weak int utf8_casefold_hash(const struct unicode_map *um, const void *salt, struct qstr *str)
{
	char folded[256];

	if (!utf8_valid(str) || str->len > sizeof(folded))
		return -EINVAL;
	for (u32 i = 0; i < str->len; i++)
		folded[i] = (char)tolower(str->name[i]);
	str->hash = full_name_hash(salt, folded, str->len);
	return 0;
}

} // extern "C"
