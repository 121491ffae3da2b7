// Bitmaps as text: hex masks of comma-separated 32-bit groups (most
// significant first, "ff,00000000") and decimal range lists
// ("0-3,8,10-15:2/4"), parsed from kernel or user memory and printed into
// page buffers or pieces of a larger text.
//
// A failed parse leaves the map partly written; callers that must keep the
// old value parse into a temporary. Nothing here logs.
#include <arch/page_types.h>
#include <korvu/bitmap.h>
#include <korvu/ctype.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/hex.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

namespace {

inline bool end_of_str(char c) { return c == '\0' || c == '\n'; }
inline bool __end_of_region(char c) { return isspace(c) || c == ','; }
inline bool end_of_region(char c) { return __end_of_region(c) || end_of_str(c); }

/* Group g of 32 bits is the low (even g) or high (odd g) half of a word. */
void store_u32(unsigned long *maskp, unsigned int g, u32 val)
{
	unsigned int shift = (g % 2) * 32;
	unsigned long *w = &maskp[g / 2];

	*w = (*w & ~(0xffffffffUL << shift)) | ((unsigned long)val << shift);
}

/* Skips separators leftwards; returns the last character of a group, or a
 * pointer before start when nothing is left. */
const char *bitmap_find_region_reverse(const char *start, const char *end)
{
	while (start <= end && __end_of_region(*end))
		end--;
	return end;
}

/* Reads one group of at most 8 hex digits leftwards from end. */
const char *bitmap_get_x32_reverse(const char *start, const char *end, u32 *num)
{
	u32 ret = 0;
	int c, i;

	for (i = 0; i < 32; i += 4) {
		c = hex_to_bin(*end--);
		if (c < 0)
			return (const char *)ERR_PTR(-EINVAL);

		ret |= (u32)c << i;

		if (start > end || __end_of_region(*end))
			goto out;
	}

	/* A ninth digit makes the group too long; anything else ends it. */
	if (hex_to_bin(*end--) >= 0)
		return (const char *)ERR_PTR(-EOVERFLOW);
out:
	*num = ret;
	return end;
}

/* One region of a range list: bits [start, end], of which the first off
 * of every group_len bits are set. */
struct region {
	unsigned int start;
	unsigned int off;
	unsigned int group_len;
	unsigned int end;
	unsigned int nbits;
};

void bitmap_set_region(const struct region *r, unsigned long *bitmap)
{
	unsigned int start;

	for (start = r->start; start <= r->end; start += r->group_len)
		bitmap_set(bitmap, start, min(r->end - start + 1, r->off));
}

int bitmap_check_region(const struct region *r)
{
	if (r->start > r->end || r->group_len == 0 || r->off > r->group_len)
		return -EINVAL;

	if (r->end >= r->nbits)
		return -ERANGE;

	return 0;
}

/* A decimal number, or "N" for the last bit. */
const char *bitmap_getnum(const char *str, unsigned int *num, unsigned int lastbit)
{
	unsigned long long n;
	unsigned int len;

	if (str[0] == 'N') {
		*num = lastbit;
		return str + 1;
	}

	len = _parse_integer(str, 10, &n);
	if (!len)
		return (const char *)ERR_PTR(-EINVAL);
	if (len & KSTRTOX_OVERFLOW || n != (u32)n)
		return (const char *)ERR_PTR(-EOVERFLOW);

	*num = (unsigned int)n;
	return str + len;
}

/* The start of the next region, or NULL at the end of the text. */
const char *bitmap_find_region(const char *str)
{
	while (__end_of_region(*str))
		str++;

	return end_of_str(*str) ? nullptr : str;
}

bool starts_with_all(const char *str)
{
	return tolower(str[0]) == 'a' && tolower(str[1]) == 'l' && tolower(str[2]) == 'l';
}

/* Parses one region; returns where the next may start, NULL when the text
 * ended with it, or an error pointer. */
const char *bitmap_parse_region(const char *str, struct region *r)
{
	unsigned int lastbit = r->nbits - 1;

	if (starts_with_all(str)) {
		r->start = 0;
		r->end = lastbit;
		str += 3;
		goto check_pattern;
	}

	str = bitmap_getnum(str, &r->start, lastbit);
	if (IS_ERR(str))
		return str;

	if (end_of_region(*str))
		goto no_end;

	if (*str != '-')
		return (const char *)ERR_PTR(-EINVAL);

	str = bitmap_getnum(str + 1, &r->end, lastbit);
	if (IS_ERR(str))
		return str;

check_pattern:
	if (end_of_region(*str))
		goto no_pattern;

	if (*str != ':')
		return (const char *)ERR_PTR(-EINVAL);

	str = bitmap_getnum(str + 1, &r->off, lastbit);
	if (IS_ERR(str))
		return str;

	if (*str != '/')
		return (const char *)ERR_PTR(-EINVAL);

	return bitmap_getnum(str + 1, &r->group_len, lastbit);

no_end:
	r->end = r->start;
no_pattern:
	r->off = r->end + 1;
	r->group_len = r->end + 1;

	return end_of_str(*str) ? nullptr : str;
}

/* Parses a NUL-terminated kernel copy of user text; copy and allocation
 * failures are returned as they come. */
template <typename Parse> int parse_user_copy(const char __user *ubuf, unsigned int ulen, Parse parse)
{
	char *buf = (char *)memdup_user_nul(ubuf, ulen);
	int ret;

	if (IS_ERR(buf))
		return (int)PTR_ERR(buf);
	ret = parse(buf);
	kfree(buf);
	return ret;
}

} // namespace

extern "C" {

int bitmap_parse(const char *start, unsigned int buflen, unsigned long *maskp, int nmaskbits)
{
	const char *end = start;
	int chunks = BITS_TO_U32(nmaskbits);
	unsigned int chunk;
	int unset_bit;

	/* The text ends at the first newline or after buflen characters. */
	while ((unsigned int)(end - start) < buflen && *end && *end != '\n')
		end++;
	end--;

	for (chunk = 0;; chunk++) {
		u32 val;

		end = bitmap_find_region_reverse(start, end);
		if (start > end)
			break;

		if (!chunks--)
			return -EOVERFLOW;

		end = bitmap_get_x32_reverse(start, end, &val);
		if (IS_ERR(end))
			return (int)PTR_ERR(end);
		store_u32(maskp, chunk, val);
	}

	unset_bit = (BITS_TO_U32(nmaskbits) - chunks) * 32;
	if (unset_bit < nmaskbits) {
		bitmap_clear(maskp, unset_bit, nmaskbits - unset_bit);
		return 0;
	}

	if (find_next_bit(maskp, unset_bit, nmaskbits) != (unsigned int)unset_bit)
		return -EOVERFLOW;

	return 0;
}

int bitmap_parse_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp,
		      int nmaskbits)
{
	return parse_user_copy(ubuf, ulen, [=](const char *buf) {
		return bitmap_parse(buf, UINT_MAX, maskp, nmaskbits);
	});
}

int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits)
{
	struct region r;
	long ret;

	r.nbits = nmaskbits;
	bitmap_zero(maskp, r.nbits);

	while (buf) {
		buf = bitmap_find_region(buf);
		if (buf == nullptr)
			return 0;

		buf = bitmap_parse_region(buf, &r);
		if (IS_ERR(buf))
			return (int)PTR_ERR(buf);

		ret = bitmap_check_region(&r);
		if (ret)
			return (int)ret;

		bitmap_set_region(&r, maskp);
	}

	return 0;
}

int bitmap_parselist_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp,
			  int nmaskbits)
{
	return parse_user_copy(ubuf, ulen, [=](const char *buf) {
		return bitmap_parselist(buf, maskp, nmaskbits);
	});
}

/* Limited to the rest of buf's page, as sysfs show buffers are. */
int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits)
{
	ptrdiff_t len = PAGE_SIZE - ((unsigned long)buf & (PAGE_SIZE - 1));

	return list ? scnprintf(buf, len, "%*pbl\n", nmaskbits, maskp)
		    : scnprintf(buf, len, "%*pb\n", nmaskbits, maskp);
}

/* The whole text is built, then the piece [off, off + count) of it (its
 * NUL included) is copied, so a file larger than a page can be read in
 * pieces. */
int bitmap_print_to_buf(bool list, char *buf, const unsigned long *maskp, int nmaskbits,
			loff_t off, size_t count)
{
	const char *fmt = list ? "%*pbl\n" : "%*pb\n";
	ssize_t size;
	char *data;

	data = kasprintf(GFP_KERNEL, fmt, nmaskbits, maskp);
	if (!data)
		return -ENOMEM;

	size = memory_read_from_buffer(buf, count, &off, data, strlen(data) + 1);
	kfree(data);

	return (int)size;
}

int bitmap_print_bitmask_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off,
				size_t count)
{
	return bitmap_print_to_buf(false, buf, maskp, nmaskbits, off, count);
}

int bitmap_print_list_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off,
			     size_t count)
{
	return bitmap_print_to_buf(true, buf, maskp, nmaskbits, off, count);
}

} // extern "C"
