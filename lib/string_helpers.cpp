// String utilities: human-readable sizes, escaping and unescaping bytes,
// keyword matching the way sysfs expects, trimming and numbered names.
#include <korvu/cmdline.h>
#include <korvu/ctype.h>
#include <korvu/device.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/hex.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/string_helpers.h>
#include <korvu/uaccess.h>

// Formats sizes for people, turns bytes into backslash escapes and back, makes heap copies of
// strings for messages, and matches, trims and pads text. Escaping centres on string_escape_mem,
// which reports the full output length even without a buffer, so kstrdup_quotable runs it once to
// size the allocation and once to fill it. The command-line and file variants prepare their text
// in a scratch buffer and pass it through kstrdup_quotable. Allocated results belong to the
// caller, except that the devm form ties its names to a device.
static constexpr int PATH_LEN_MAX = 4096;

extern "C" {

// Divides size * blk_size by 1000 or 1024 until less than one step is left, then prints about
// three significant figures. With blk_size 1 and STRING_UNITS_2, 1536 leaves size 1 and remainder
// 512; that is 500 thousandths, 505 after rounding, cut to .50, so "1.50 KiB". The return value is
// snprintf's length.
int string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len)
{
	enum string_size_units units_base = (enum string_size_units)(units & STRING_UNITS_MASK);
	static const char *const units_10[] = {"", "k", "M", "G", "T", "P", "E", "Z", "Y"};
	static const char *const units_2[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi"};
	static const char *const *const units_str[] = {units_10, units_2};
	static const unsigned int divisor[] = {1000, 1024};
	static const unsigned int rounding[] = {500, 50, 5};
	int i = 0, j;
	u32 remainder = 0, sf_cap;
	char tmp[12];
	const char *unit;

	tmp[0] = '\0';

	if (blk_size == 0)
		size = 0;
	// The digit loop below would never end on zero, so zero leaves early with an empty fraction.
	if (size == 0)
		goto out;

	/* Keep both factors below 32 bits so that their product fits. */
	while (blk_size >> 32) {
		blk_size /= divisor[units_base];
		i++;
	}
	while (size >> 32) {
		size /= divisor[units_base];
		i++;
	}

	size *= blk_size;
	while (size >= divisor[units_base]) {
		remainder = (u32)(size % divisor[units_base]);
		size /= divisor[units_base];
		i++;
	}

	/* Three significant figures in total. */
	sf_cap = (u32)size;
	// One leading digit gives j = 2, two give 1, three or more give 0. j then selects both the
	// rounding term and the number of decimals kept.
	for (j = 0; sf_cap * 10 < 1000; j++)
		sf_cap *= 10;

	if (units_base == STRING_UNITS_2) {
		/* The remainder is in 1,024ths: make it thousandths. */
		remainder *= 1000;
		remainder >>= 10;
	}

	remainder += rounding[j];
	// Rounding may carry: 1999 in decimal units is 1 and 999, 999 + 5 is 1004, so it prints 2.00
	// kB.
	if (remainder >= 1000) {
		remainder -= 1000;
		size += 1;
	}

	if (j) {
		snprintf(tmp, sizeof(tmp), ".%03u", remainder);
		tmp[j + 1] = '\0';
	}

out:
	// i also counts the divisions made before the multiplication, so two huge factors can pass the
	// last unit.
	if (i >= (int)ARRAY_SIZE(units_2))
		unit = "UNK";
	else
		unit = units_str[units_base][i];

	return snprintf(buf, len, "%u%s%s%s%s", (u32)size, tmp, (units & STRING_UNITS_NO_SPACE) ? "" : " ",
			unit, (units & STRING_UNITS_NO_BYTES) ? "" : "B");
}

/* ---- unescaping ---- */

static bool unescape_space(char **src, char **dst)
{
	char *p = *dst, *q = *src;

	switch (*q) {
	case 'n':
		*p = '\n';
		break;
	case 'r':
		*p = '\r';
		break;
	case 't':
		*p = '\t';
		break;
	case 'v':
		*p = '\v';
		break;
	case 'f':
		*p = '\f';
		break;
	// A refusal moves neither pointer, so string_unescape can offer the same character to the next
	// decoder.
	default:
		return false;
	}
	*dst += 1;
	*src += 1;
	return true;
}

// Takes one to three digits. The limit of 32 works because 31 * 8 + 7 = 255 still fits: \400 reads
// 4, then 40 (32), stops there and leaves the last 0 as plain text.
static bool unescape_octal(char **src, char **dst)
{
	char *p = *dst, *q = *src;
	u8 num;

	if (isodigit(*q) == 0)
		return false;

	num = (*q++) & 7;
	/* Stop early once the value would not fit a byte. */
	while (num < 32 && isodigit(*q) && (q - *src < 3)) {
		num <<= 3;
		num += (*q++) & 7;
	}
	*p = num;
	*dst += 1;
	*src = q;
	return true;
}

// One hex digit is enough: \x4g gives byte 4 and leaves the g. *src moves only on success, so a
// refused x can still be copied literally.
static bool unescape_hex(char **src, char **dst)
{
	char *p = *dst, *q = *src;
	int digit;
	u8 num;

	if (*q++ != 'x')
		return false;

	num = digit = hex_to_bin(*q++);
	// Tested on the int, because num is unsigned and cannot hold the negative answer for a
	// non-digit.
	if (digit < 0)
		return false;

	digit = hex_to_bin(*q);
	if (digit >= 0) {
		q++;
		num = (num << 4) | digit;
	}
	*p = num;
	*dst += 1;
	*src = q;
	return true;
}

static bool unescape_special(char **src, char **dst)
{
	char *p = *dst, *q = *src;

	switch (*q) {
	case '\"':
		*p = '\"';
		break;
	case '\\':
		*p = '\\';
		break;
	case 'a':
		*p = '\a';
		break;
	case 'e':
		*p = '\e';
		break;
	default:
		return false;
	}
	*dst += 1;
	*src += 1;
	return true;
}

// size includes the terminator; 0 means no limit. Output never outgrows the input consumed, so dst
// may be src itself. An escape that no enabled decoder accepts is copied with its backslash.
// Returns the length without the NUL.
int string_unescape(char *src, char *dst, size_t size, unsigned int flags)
{
	char *out = dst;

	if (!size)
		size = SIZE_MAX;

	while (*src && --size) {
		/* An escape needs a following character and room for two
		 * bytes of output. */
		if (src[0] == '\\' && src[1] != '\0' && size > 1) {
			src++;
			// Charged for two bytes even if a decoder writes one, since the fallback below writes
			// both.
			size--;

			if (flags & UNESCAPE_SPACE && unescape_space(&src, &out))
				continue;
			if (flags & UNESCAPE_OCTAL && unescape_octal(&src, &out))
				continue;
			if (flags & UNESCAPE_HEX && unescape_hex(&src, &out))
				continue;
			if (flags & UNESCAPE_SPECIAL && unescape_special(&src, &out))
				continue;

			*out++ = '\\';
		}
		*out++ = *src++;
	}
	*out = '\0';

	return (int)(out - dst);
}

/* ---- escaping ---- */

/* The output position is an index, so that sizing with no buffer at all
 * (dst NULL, osz 0) never forms a pointer from NULL. */
struct escape_out {
	char *dst;
	size_t osz;
	// Keeps counting beyond osz, which is how the caller learns the size needed.
	size_t pos;

	void put(char c)
	{
		if (pos < osz)
			dst[pos] = c;
		pos++;
	}
};

static bool escape_passthrough(unsigned char c, escape_out *o)
{
	o->put((char)c);
	return true;
}

static bool escape_pair(char second, escape_out *o)
{
	o->put('\\');
	o->put(second);
	return true;
}

// Like the other conditional rules, writes nothing when it answers false, so the next rule starts
// clean.
static bool escape_space(unsigned char c, escape_out *o)
{
	switch (c) {
	case '\n':
		return escape_pair('n', o);
	case '\r':
		return escape_pair('r', o);
	case '\t':
		return escape_pair('t', o);
	case '\v':
		return escape_pair('v', o);
	case '\f':
		return escape_pair('f', o);
	default:
		return false;
	}
}

static bool escape_special(unsigned char c, escape_out *o)
{
	switch (c) {
	case '\\':
		return escape_pair('\\', o);
	case '\a':
		return escape_pair('a', o);
	case '\e':
		return escape_pair('e', o);
	case '"':
		return escape_pair('"', o);
	default:
		return false;
	}
}

static bool escape_null(unsigned char c, escape_out *o)
{
	if (c)
		return false;
	return escape_pair('0', o);
}

// The fixed three digits keep a following digit from joining the escape: byte 10 is \012.
static bool escape_octal(unsigned char c, escape_out *o)
{
	o->put('\\');
	o->put((char)('0' + ((c >> 6) & 07)));
	o->put((char)('0' + ((c >> 3) & 07)));
	o->put((char)('0' + (c & 07)));
	return true;
}

static bool escape_hex(unsigned char c, escape_out *o)
{
	o->put('\\');
	o->put('x');
	o->put(hex_asc_hi(c));
	o->put(hex_asc_lo(c));
	return true;
}

// Filters decide first whether a byte is exempt; then the first enabled rule that accepts it
// writes it. Without ESCAPE_APPEND a non-empty list confines escaping to its bytes; with it,
// listed bytes merely lose the printable and ASCII exemptions. No terminator is added, and a
// result above osz means the output was cut.
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
		      const char *only)
{
	escape_out o = {dst, osz, 0};
	bool is_dict = only && *only;
	bool is_append = flags & ESCAPE_APPEND;

	while (isz--) {
		unsigned char c = *src++;
		// strchr also matches the list's terminator, so a NUL byte counts as listed when the list
		// is non-empty.
		bool in_dict = is_dict && strchr(only, c);

		/* Outside a non-empty list nothing is escaped. */
		if (is_dict && !is_append && !in_dict) {
			escape_passthrough(c, &o);
			continue;
		}

		if (!(is_append && in_dict)) {
			if ((flags & ESCAPE_NAP && isascii(c) && isprint(c)) ||
			    (flags & ESCAPE_NP && isprint(c)) || (flags & ESCAPE_NA && isascii(c))) {
				escape_passthrough(c, &o);
				continue;
			}
		}

		// The order settles the spelling: with space and hex both enabled, a newline becomes \n
		// and not \x0a.
		if (flags & ESCAPE_SPACE && escape_space(c, &o))
			continue;
		if (flags & ESCAPE_SPECIAL && escape_special(c, &o))
			continue;
		if (flags & ESCAPE_NULL && escape_null(c, &o))
			continue;
		/* ESCAPE_OCTAL and ESCAPE_HEX take any byte. */
		if (flags & ESCAPE_OCTAL && escape_octal(c, &o))
			continue;
		if (flags & ESCAPE_HEX && escape_hex(c, &o))
			continue;

		escape_passthrough(c, &o);
	}

	return (int)o.pos;
}

/* ---- quoting for messages ---- */

char *kstrdup_quotable(const char *src, gfp_t gfp)
{
	size_t slen, dlen;
	char *dst;
	const int flags = ESCAPE_HEX;
	// The backslash is listed too, so that one in the source cannot be mistaken for the start of
	// an escape.
	const char esc[] = "\f\n\r\t\v\a\e\\\"";

	if (!src)
		return nullptr;
	slen = strlen(src);

	// Measures only: a, newline, b needs 6 bytes, as the newline becomes \x0a.
	dlen = string_escape_mem(src, slen, nullptr, 0, flags, esc);
	dst = (char *)kmalloc(dlen + 1, gfp);
	if (!dst)
		return nullptr;

	WARN_ON(string_escape_mem(src, slen, dst, dlen, flags, esc) != (int)dlen);
	dst[dlen] = '\0';

	return dst;
}

// The scratch page uses GFP_KERNEL whatever gfp says, so the caller must be able to sleep. Null
// means an allocation failed.
char *kstrdup_quotable_cmdline(struct task_struct *task, gfp_t gfp)
{
	char *buffer, *quoted;
	int i, res;

	buffer = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!buffer)
		return nullptr;

	res = get_cmdline(task, buffer, PAGE_SIZE - 1);
	buffer[res] = '\0';

	/* Trailing NULs go, inner ones separate the words. */
	while (--res >= 0 && buffer[res] == '\0')
		;
	for (i = 0; i <= res; i++) {
		if (buffer[i] == '\0')
			buffer[i] = ' ';
	}

	quoted = kstrdup_quotable(buffer, gfp);
	kfree(buffer);
	return quoted;
}

// Placeholders are heap copies as well, so the caller can kfree the result whichever path produced
// it.
char *kstrdup_quotable_file(struct file *file, gfp_t gfp)
{
	char *temp, *pathname;

	if (!file)
		return kstrdup("<unknown>", gfp);

	/* The longest path and room for a short suffix. */
	temp = (char *)kmalloc(PATH_LEN_MAX + 11, GFP_KERNEL);
	if (!temp)
		return kstrdup("<no_memory>", gfp);

	pathname = file_path(file, temp, PATH_LEN_MAX + 11);
	if (IS_ERR(pathname))
		pathname = kstrdup("<too_long>", gfp);
	else
		pathname = kstrdup_quotable(pathname, gfp);

	// Not earlier: the path returned by file_path lies inside temp.
	kfree(temp);
	return pathname;
}

char *kstrdup_and_replace(const char *src, char old, char new_, gfp_t gfp)
{
	char *dst = kstrdup(src, gfp);

	if (!dst)
		return nullptr;
	return strreplace(dst, old, new_);
}

/* ---- numbered names ---- */

char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n)
{
	char **names;
	size_t i;

	// For n = SIZE_MAX the extra slot would wrap the count to zero.
	if (n + 1 == 0)
		return nullptr;
	// The zeroed extra slot ends the array with a null pointer.
	names = (char **)kcalloc(n + 1, sizeof(char *), gfp);
	if (!names)
		return nullptr;

	for (i = 0; i < n; i++) {
		names[i] = kasprintf(gfp, "%s-%zu", prefix, i);
		if (!names[i]) {
			// Entries 0 to i - 1 exist here, so i is the number to free.
			kfree_strarray(names, i);
			return nullptr;
		}
	}
	return names;
}

void kfree_strarray(char **array, size_t n)
{
	if (!array)
		return;
	for (size_t i = 0; i < n; i++)
		kfree(array[i]);
	kfree(array);
}

struct strarray {
	char **array;
	size_t n;
};

// Frees the names and their array but not res, which belongs to the devres code.
void devm_kfree_strarray(struct device *dev, void *res)
{
	struct strarray *array = (struct strarray *)res;

	kfree_strarray(array->array, array->n);
}

// Failure is ERR_PTR(-ENOMEM), not the null that kasprintf_strarray returns.
char **devm_kasprintf_strarray(struct device *dev, const char *prefix, size_t n)
{
	struct strarray *ptr;

	ptr = (struct strarray *)__devres_alloc_node(devm_kfree_strarray, sizeof(*ptr), GFP_KERNEL, -1,
						     "devm_kfree_strarray");
	if (!ptr)
		return (char **)ERR_PTR(-ENOMEM);

	ptr->array = kasprintf_strarray(GFP_KERNEL, prefix, n);
	if (!ptr->array) {
		// Not yet attached to dev, so the release callback does not run on a half-filled entry.
		devres_free(ptr);
		return (char **)ERR_PTR(-ENOMEM);
	}

	ptr->n = n;
	devres_add(dev, ptr);
	return ptr->array;
}

/* ---- matching and trimming ---- */

char *skip_spaces(const char *str)
{
	while (isspace(*str))
		++str;
	return (char *)str;
}

// The result may point past s, so an allocated buffer must be freed through s. For all blanks, end
// stops at s - 1 and the NUL lands on s[0].
char *strim(char *s)
{
	size_t size;
	char *end;

	size = strlen(s);
	if (!size)
		return s;

	end = s + size - 1;
	while (end >= s && isspace(*end))
		end--;
	*(end + 1) = '\0';

	return skip_spaces(s);
}

char *strreplace(char *str, char old, char new_)
{
	char *s = str;

	for (; *s; ++s) {
		if (*s == old)
			*s = new_;
	}
	return str;
}

// Tolerates one extra final newline on either side: "on" equals "on\n" but not "on\n\n".
bool sysfs_streq(const char *s1, const char *s2)
{
	while (*s1 && *s1 == *s2) {
		s1++;
		s2++;
	}

	if (*s1 == *s2)
		return true;
	if (!*s1 && *s2 == '\n' && !s2[1])
		return true;
	if (*s1 == '\n' && !s1[1] && !*s2)
		return true;
	return false;
}

// Stops at n or at the first null entry, whichever comes first.
int match_string(const char *const *array, size_t n, const char *string)
{
	for (size_t index = 0; index < n; index++) {
		const char *item = array[index];

		if (!item)
			break;
		if (!strcmp(item, string))
			return (int)index;
	}
	return -EINVAL;
}

int __sysfs_match_string(const char *const *array, size_t n, const char *str)
{
	for (size_t index = 0; index < n; index++) {
		const char *item = array[index];

		if (!item)
			break;
		if (sysfs_streq(item, str))
			return (int)index;
	}
	return -EINVAL;
}

// Writes exactly dest_len bytes: length 5 with count 3 copies three and pads two, while a longer
// source is cut.
void memcpy_and_pad(void *dest, size_t dest_len, const void *src, size_t count, int pad)
{
	if (dest_len > count) {
		memcpy(dest, src, count);
		memset((char *)dest + count, pad, dest_len - count);
	} else {
		memcpy(dest, src, dest_len);
	}
}

// On success the caller owns *array, whose element 0 is the count: "4,7" gives {2, 4, 7}. On
// failure *array is not written.
int parse_int_array_user(const char __user *from, size_t count, int **array)
{
	int *ints, nints;
	char *buf;
	int ret = 0;

	buf = (char *)memdup_user_nul(from, count);
	if (IS_ERR(buf))
		return (int)PTR_ERR(buf);

	get_options(buf, 0, &nints);
	if (!nints) {
		ret = -ENOENT;
		goto free_buf;
	}

	ints = (int *)kcalloc(nints + 1, sizeof(*ints), GFP_KERNEL);
	if (!ints) {
		ret = -ENOMEM;
		goto free_buf;
	}

	// Parses the same kernel copy that was counted, so user space cannot change the number in
	// between.
	get_options(buf, nints + 1, ints);
	*array = ints;

free_buf:
	kfree(buf);
	return ret;
}

} // extern "C"
