// The printf engine behind every piece of text the kernel produces.
//
// Pure and reentrant: no allocation, no locks, no state but a few once-only
// warning flags. Every writer stores a character only while the position is
// below `end` but always advances the position, so the distance travelled is
// the length the complete result would have had.
#include <korvu/bitmap.h>
#include <korvu/bug.h>
#include <korvu/ctype.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kallsyms.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

enum format_type {
	FORMAT_TYPE_NONE, /* Just a string part */
	FORMAT_TYPE_WIDTH,
	FORMAT_TYPE_PRECISION,
	FORMAT_TYPE_CHAR,
	FORMAT_TYPE_STR,
	FORMAT_TYPE_PTR,
	FORMAT_TYPE_PERCENT_CHAR,
	FORMAT_TYPE_INVALID,
	FORMAT_TYPE_LONG_LONG,
	FORMAT_TYPE_ULONG,
	FORMAT_TYPE_LONG,
	FORMAT_TYPE_UBYTE,
	FORMAT_TYPE_BYTE,
	FORMAT_TYPE_USHORT,
	FORMAT_TYPE_SHORT,
	FORMAT_TYPE_UINT,
	FORMAT_TYPE_INT,
	FORMAT_TYPE_SIZE_T,
	FORMAT_TYPE_PTRDIFF
};
static_assert(FORMAT_TYPE_PTRDIFF == 18);

enum {
	FORMAT_FLAG_SIGNED = 1,
	FORMAT_FLAG_LEFT_ALIGN = 2,
	FORMAT_FLAG_PLUS_SIGN = 4,
	FORMAT_FLAG_SPACE_SIGN = 8,
	FORMAT_FLAG_ZERO_FILL = 16,
	FORMAT_FLAG_LOWER_CASE = 32,
	FORMAT_FLAG_ALT_FORM = 64,
};
/* An unsigned type plus the signed flag is its signed twin. */
static_assert((int)FORMAT_TYPE_ULONG + (int)FORMAT_FLAG_SIGNED == (int)FORMAT_TYPE_LONG);
static_assert((int)FORMAT_TYPE_UINT + (int)FORMAT_FLAG_SIGNED == (int)FORMAT_TYPE_INT);
/* '0' is ' ' plus the zero-fill flag; 'x' is 'X' plus the lower-case flag. */
static_assert(' ' + FORMAT_FLAG_ZERO_FILL == '0' && ('X' | FORMAT_FLAG_LOWER_CASE) == 'x');

struct printf_spec {
	unsigned int type : 8;
	signed int field_width : 24;
	unsigned int flags : 8;
	unsigned int base : 8;
	signed int precision : 16;
} __packed;
static_assert(sizeof(struct printf_spec) == 8);

#define FIELD_WIDTH_MAX ((1 << 23) - 1)
#define PRECISION_MAX ((1 << 15) - 1)

extern "C" {
const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";
}

/* Two decimal digits per entry, least significant first: entry 12 is "21". */
struct decpair_table {
	char v[100][2];
	constexpr decpair_table() : v()
	{
		for (int x = 0; x < 100; x++) {
			v[x][0] = (char)('0' + x % 10);
			v[x][1] = (char)('0' + x / 10);
		}
	}
};
static constexpr decpair_table decpair;

extern "C" {

/* Shared with the pointer renderers. */
__maybe_unused static const struct printf_spec default_dec_spec = {
	.type = FORMAT_TYPE_NONE,
	.field_width = -1,
	.flags = 0,
	.base = 10,
	.precision = -1,
};

__maybe_unused static const struct printf_spec default_flag_spec = {
	.type = FORMAT_TYPE_NONE,
	.field_width = -1,
	.flags = FORMAT_FLAG_ALT_FORM | FORMAT_FLAG_LOWER_CASE,
	.base = 16,
	.precision = -1,
};

/* Pointer hashing: until the random key exists every hashed pointer prints
 * as a placeholder; these two switches come from boot parameters. */
static bool filled_random_ptr_key;
static bool no_hash_pointers;
static bool debug_boot_weak_hash;

static inline void put_pair(char *buf, unsigned int x)
{
	memcpy(buf, decpair.v[x], 2);
}

/* Digits of 0 < r < 10^8, least significant first, without leading zeros.
 * The divisions by 100 are reciprocal multiplications, exact in range. */
static char *put_dec_trunc8(char *buf, unsigned int r)
{
	unsigned int q;

	if (r < 100)
		goto out_r;
	q = (unsigned int)((r * (u64)0x28f5c29) >> 32); /* r / 100, r < 10^8 */
	put_pair(buf, r - 100 * q);
	buf += 2;
	if (q < 100)
		goto out_q;
	r = (unsigned int)((q * (u64)0x28f5c29) >> 32);
	put_pair(buf, q - 100 * r);
	buf += 2;
	if (r < 100)
		goto out_r;
	q = (r * 0x147b) >> 19; /* r / 100, r < 10^4 */
	put_pair(buf, r - 100 * q);
	buf += 2;
out_q:
	r = q;
out_r:
	put_pair(buf, r);
	buf += r < 10 ? 1 : 2;
	return buf;
}

/* Exactly eight digits of r < 10^8, least significant first. */
static char *put_dec_full8(char *buf, unsigned int r)
{
	unsigned int q;

	q = (unsigned int)((r * (u64)0x28f5c29) >> 32);
	put_pair(buf, r - 100 * q);
	r = (unsigned int)((q * (u64)0x28f5c29) >> 32);
	put_pair(buf + 2, q - 100 * r);
	q = (r * 0x147b) >> 19;
	put_pair(buf + 4, r - 100 * q);
	put_pair(buf + 6, q);
	return buf + 8;
}

static char *put_dec(char *buf, unsigned long long n)
{
	/* A constant divisor: the compiler multiplies by its reciprocal. */
	if (n >= 100 * 1000 * 1000) {
		buf = put_dec_full8(buf, (unsigned int)(n % 100000000));
		n /= 100000000;
	}
	if (n >= 100 * 1000 * 1000) {
		buf = put_dec_full8(buf, (unsigned int)(n % 100000000));
		n /= 100000000;
	}
	return put_dec_trunc8(buf, (unsigned int)n);
}

int num_to_str(char *buf, int size, unsigned long long num, unsigned int width)
{
	char tmp[sizeof(num) * 3];
	int idx, len;

	if (num <= 9) {
		tmp[0] = (char)('0' + num);
		len = 1;
	} else {
		len = (int)(put_dec(tmp, num) - tmp);
	}

	if (size <= 0 || len > size || width > (unsigned int)size)
		return 0;

	if (width > (unsigned int)len) {
		width -= len;
		for (idx = 0; idx < (int)width; idx++)
			buf[idx] = ' ';
	} else {
		width = 0;
	}

	for (idx = 0; idx < len; ++idx)
		buf[idx + width] = tmp[len - idx - 1];

	return len + (int)width;
}

static char *number(char *buf, char *end, unsigned long long num, struct printf_spec spec)
{
	char tmp[3 * sizeof(num)];
	char sign;
	char locase;
	int need_pfx = ((spec.flags & FORMAT_FLAG_ALT_FORM) && spec.base != 10);
	int i;
	bool is_zero = num == 0LL;
	int field_width = spec.field_width;
	int precision = spec.precision;

	locase = (spec.flags & FORMAT_FLAG_LOWER_CASE);
	if (spec.flags & FORMAT_FLAG_LEFT_ALIGN)
		spec.flags &= ~FORMAT_FLAG_ZERO_FILL;
	sign = 0;
	if (spec.flags & FORMAT_FLAG_SIGNED) {
		if ((signed long long)num < 0) {
			sign = '-';
			num = 0 - num;
			field_width--;
		} else if (spec.flags & FORMAT_FLAG_PLUS_SIGN) {
			sign = '+';
			field_width--;
		} else if (spec.flags & FORMAT_FLAG_SPACE_SIGN) {
			sign = ' ';
			field_width--;
		}
	}
	if (need_pfx) {
		if (spec.base == 16)
			field_width -= 2;
		else if (!is_zero)
			field_width--;
	}

	i = 0;
	if (num < spec.base) {
		tmp[i++] = hex_asc_upper[num] | locase;
	} else if (spec.base != 10) {
		int mask = spec.base - 1;
		int shift = spec.base == 16 ? 4 : 3;

		do {
			tmp[i++] = (hex_asc_upper[((unsigned char)num) & mask] | locase);
			num >>= shift;
		} while (num);
	} else {
		i = (int)(put_dec(tmp, num) - tmp);
	}

	if (i > precision)
		precision = i;
	field_width -= precision;

	if (!(spec.flags & (FORMAT_FLAG_ZERO_FILL | FORMAT_FLAG_LEFT_ALIGN))) {
		while (--field_width >= 0) {
			if (buf < end)
				*buf = ' ';
			++buf;
		}
	}
	if (sign) {
		if (buf < end)
			*buf = sign;
		++buf;
	}
	if (need_pfx) {
		if (spec.base == 16 || !is_zero) {
			if (buf < end)
				*buf = '0';
			++buf;
		}
		if (spec.base == 16) {
			if (buf < end)
				*buf = ('X' | locase);
			++buf;
		}
	}
	if (!(spec.flags & FORMAT_FLAG_LEFT_ALIGN)) {
		char c = ' ' + (spec.flags & FORMAT_FLAG_ZERO_FILL);

		while (--field_width >= 0) {
			if (buf < end)
				*buf = c;
			++buf;
		}
	}
	while (i <= --precision) {
		if (buf < end)
			*buf = '0';
		++buf;
	}
	while (--i >= 0) {
		if (buf < end)
			*buf = tmp[i];
		++buf;
	}
	while (--field_width >= 0) {
		if (buf < end)
			*buf = ' ';
		++buf;
	}

	return buf;
}

__maybe_unused static char *special_hex_number(char *buf, char *end, unsigned long long num, int size)
{
	struct printf_spec spec;

	spec.type = FORMAT_TYPE_PTR;
	spec.field_width = 2 + 2 * size;
	spec.flags = FORMAT_FLAG_ALT_FORM | FORMAT_FLAG_LOWER_CASE | FORMAT_FLAG_ZERO_FILL;
	spec.base = 16;
	spec.precision = -1;

	return number(buf, end, num, spec);
}

/* Moves the len characters at buf right by spaces and fills the gap with
 * blanks, keeping only what still fits below end. */
static void move_right(char *buf, char *end, unsigned int len, unsigned int spaces)
{
	size_t size;

	if (buf >= end)
		return;
	size = end - buf;
	if (size <= spaces) {
		memset(buf, ' ', size);
		return;
	}
	if (len) {
		if (len > size - spaces)
			len = (unsigned int)(size - spaces);
		memmove(buf + spaces, buf, len);
	}
	memset(buf, ' ', spaces);
}

static char *widen_string(char *buf, int n, char *end, struct printf_spec spec)
{
	unsigned int spaces;

	if (likely(n >= spec.field_width))
		return buf;
	spaces = spec.field_width - n;
	if (!(spec.flags & FORMAT_FLAG_LEFT_ALIGN)) {
		move_right(buf - n, end, n, spaces);
		return buf + spaces;
	}
	while (spaces--) {
		if (buf < end)
			*buf = ' ';
		++buf;
	}
	return buf;
}

static char *string_nocheck(char *buf, char *end, const char *s, struct printf_spec spec)
{
	int len = 0;
	int lim = spec.precision;

	while (lim--) {
		char c = *s++;

		if (!c)
			break;
		if (buf < end)
			*buf = c;
		++buf;
		++len;
	}
	return widen_string(buf, len, end, spec);
}

/* Error messages stand in for unusable pointers; without a precision they
 * are cut at 16 characters. */
static char *error_string(char *buf, char *end, const char *s, struct printf_spec spec)
{
	if (spec.precision == -1)
		spec.precision = 2 * sizeof(void *);
	return string_nocheck(buf, end, s, spec);
}

static const char *check_pointer_msg(const void *ptr)
{
	if (!ptr)
		return "(null)";
	if ((unsigned long)ptr < 4096 || IS_ERR_VALUE(ptr))
		return "(efault)";
	return nullptr;
}

static int check_pointer(char **buf, char *end, const void *ptr, struct printf_spec spec)
{
	const char *err_msg = check_pointer_msg(ptr);

	if (err_msg) {
		buf[0] = error_string(buf[0], end, err_msg, spec);
		return -EFAULT;
	}
	return 0;
}

static char *string(char *buf, char *end, const char *s, struct printf_spec spec)
{
	if (check_pointer(&buf, end, s, spec))
		return buf;
	return string_nocheck(buf, end, s, spec);
}

/* A raw pointer: 16 zero-filled hex digits unless a width was given. */
static char *pointer_string(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	spec.base = 16;
	spec.flags |= FORMAT_FLAG_LOWER_CASE;
	if (spec.field_width == -1) {
		spec.field_width = 2 * sizeof(ptr);
		spec.flags |= FORMAT_FLAG_ZERO_FILL;
	}
	return number(buf, end, (unsigned long)ptr, spec);
}

static char *default_pointer(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	if (no_hash_pointers)
		return pointer_string(buf, end, ptr, spec);
	/* NULL and error values stay recognisable. */
	if (!ptr || IS_ERR_VALUE(ptr))
		return pointer_string(buf, end, ptr, spec);
	if (debug_boot_weak_hash) {
		unsigned long id = (unsigned long)(((u64)(unsigned long)ptr * 0x61c8864680b583ebULL) >> 32);
		return pointer_string(buf, end, (const void *)id, spec);
	}
	if (!filled_random_ptr_key) {
		spec.field_width = 2 * sizeof(ptr);
		return error_string(buf, end, "(____ptrval____)", spec);
	}
	/* Keyed hashing arrives with the random generator; until then the
	 * placeholder above is all anyone sees. */
	return error_string(buf, end, "(____ptrval____)", spec);
}

static char *put_char(char *buf, char *end, char c)
{
	if (buf < end)
		*buf = c;
	return buf + 1;
}

/* A bitmap of field-width bits as hex 32-bit groups, most significant
 * first; the top group is only as wide as the bits it holds. */
static char *bitmap_string(char *buf, char *end, const unsigned long *bitmap,
			   struct printf_spec spec)
{
	const int CHUNKSZ = 32;
	int nr_bits = max_t(int, spec.field_width, 0);
	int i, chunksz;

	if (!nr_bits)
		return buf;
	if (check_pointer(&buf, end, bitmap, spec))
		return buf;

	spec.flags = FORMAT_FLAG_LOWER_CASE | FORMAT_FLAG_ZERO_FILL;
	spec.base = 16;
	spec.precision = -1;

	chunksz = nr_bits & (CHUNKSZ - 1);
	if (chunksz == 0)
		chunksz = CHUNKSZ;

	for (i = ALIGN(nr_bits, CHUNKSZ) - CHUNKSZ; i >= 0; i -= CHUNKSZ) {
		u32 chunkmask = (u32)((1ULL << chunksz) - 1);
		u32 val = (u32)(bitmap[i / BITS_PER_LONG] >> (i % BITS_PER_LONG)) & chunkmask;

		if (i != ALIGN(nr_bits, CHUNKSZ) - CHUNKSZ)
			buf = put_char(buf, end, ',');
		spec.field_width = DIV_ROUND_UP(chunksz, 4);
		buf = number(buf, end, val, spec);
		chunksz = CHUNKSZ;
	}
	return buf;
}

/* Runs of set bits as "first-last", single bits as "n", comma-separated. */
static char *bitmap_list_string(char *buf, char *end, const unsigned long *bitmap,
				struct printf_spec spec)
{
	unsigned int nr_bits = max_t(int, spec.field_width, 0);
	unsigned int rbot, rtop;
	bool first = true;

	if (!nr_bits)
		return buf;
	if (check_pointer(&buf, end, bitmap, spec))
		return buf;

	for_each_set_bitrange(rbot, rtop, bitmap, nr_bits) {
		if (!first)
			buf = put_char(buf, end, ',');
		first = false;

		buf = number(buf, end, rbot, default_dec_spec);
		if (rtop == rbot + 1)
			continue;
		buf = put_char(buf, end, '-');
		buf = number(buf, end, rtop - 1, default_dec_spec);
	}
	return buf;
}

/* Code addresses as symbols: %pS, %ps, %pB (and their 'b' forms). */
static char *symbol_string(char *buf, char *end, void *ptr, struct printf_spec spec, const char *fmt)
{
	unsigned long value = (unsigned long)ptr;
	char sym[KSYM_SYMBOL_LEN];

	if (fmt[0] == 'B')
		sprint_backtrace(sym, value);
	else if (fmt[0] == 'S')
		sprint_symbol(sym, value);
	else
		sprint_symbol_no_offset(sym, value);
	return string_nocheck(buf, end, sym, spec);
}

/* %*ph: a byte buffer as hex pairs separated by spaces (at most 64). */
static char *hex_string(char *buf, char *end, const u8 *addr, struct printf_spec spec)
{
	int len = spec.field_width < 0 ? 1 : min(spec.field_width, 64);

	if (check_pointer(&buf, end, addr, spec))
		return buf;
	for (int i = 0; i < len; i++) {
		if (i)
			buf = put_char(buf, end, ' ');
		buf = put_char(buf, end, hex_asc_hi(addr[i]));
		buf = put_char(buf, end, hex_asc_lo(addr[i]));
	}
	return buf;
}

/* Dispatches the %p extensions; fmt points just after the 'p'. */
static char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct printf_spec spec)
{
	switch (*fmt) {
	case 'S':
	case 's':
	case 'B':
		return symbol_string(buf, end, ptr, spec, fmt);
	case 'h':
		return hex_string(buf, end, (const u8 *)ptr, spec);
	case 'b':
		if (fmt[1] == 'l')
			return bitmap_list_string(buf, end, (const unsigned long *)ptr, spec);
		return bitmap_string(buf, end, (const unsigned long *)ptr, spec);
	case 'x':
		return pointer_string(buf, end, ptr, spec);
	default:
		return default_pointer(buf, end, ptr, spec);
	}
}

static int skip_atoi(const char **s)
{
	int i = 0;

	do {
		i = i * 10 + *((*s)++) - '0';
	} while (isdigit(**s));

	return i;
}

/* Decodes one literal run or one conversion; returns the characters used. */
static int format_decode(const char *fmt, struct printf_spec *spec)
{
	const char *start = fmt;
	char qualifier;

	/* The caller has stored a '*' width or precision; continue the
	 * conversion where it stopped. */
	if (spec->type == FORMAT_TYPE_WIDTH) {
		if (spec->field_width < 0) {
			spec->field_width = -spec->field_width;
			spec->flags |= FORMAT_FLAG_LEFT_ALIGN;
		}
		spec->type = FORMAT_TYPE_NONE;
		goto precision;
	}
	if (spec->type == FORMAT_TYPE_PRECISION) {
		if (spec->precision < 0)
			spec->precision = 0;
		spec->type = FORMAT_TYPE_NONE;
		goto qualifier;
	}

	spec->type = FORMAT_TYPE_NONE;
	for (; *fmt; ++fmt) {
		if (*fmt == '%')
			break;
	}
	if (fmt != start || !*fmt)
		return (int)(fmt - start);

	spec->flags = 0;
	for (;;) {
		bool found = true;

		++fmt;
		switch (*fmt) {
		case '-':
			spec->flags |= FORMAT_FLAG_LEFT_ALIGN;
			break;
		case '+':
			spec->flags |= FORMAT_FLAG_PLUS_SIGN;
			break;
		case ' ':
			spec->flags |= FORMAT_FLAG_SPACE_SIGN;
			break;
		case '#':
			spec->flags |= FORMAT_FLAG_ALT_FORM;
			break;
		case '0':
			spec->flags |= FORMAT_FLAG_ZERO_FILL;
			break;
		default:
			found = false;
		}
		if (!found)
			break;
	}

	spec->field_width = -1;
	if (isdigit(*fmt)) {
		spec->field_width = skip_atoi(&fmt);
	} else if (*fmt == '*') {
		spec->type = FORMAT_TYPE_WIDTH;
		return (int)(++fmt - start);
	}

precision:
	spec->precision = -1;
	if (*fmt == '.') {
		++fmt;
		if (isdigit(*fmt)) {
			spec->precision = skip_atoi(&fmt);
			if (spec->precision < 0)
				spec->precision = 0;
		} else if (*fmt == '*') {
			spec->type = FORMAT_TYPE_PRECISION;
			return (int)(++fmt - start);
		}
	}

qualifier:
	qualifier = 0;
	if (*fmt == 'h' || _tolower(*fmt) == 'l' || *fmt == 'z' || *fmt == 't') {
		qualifier = *fmt++;
		if (unlikely(qualifier == *fmt)) {
			if (qualifier == 'l') {
				qualifier = 'L';
				++fmt;
			} else if (qualifier == 'h') {
				qualifier = 'H';
				++fmt;
			}
		}
	}

	spec->base = 10;
	switch (*fmt) {
	case 'c':
		spec->type = FORMAT_TYPE_CHAR;
		return (int)(++fmt - start);
	case 's':
		spec->type = FORMAT_TYPE_STR;
		return (int)(++fmt - start);
	case 'p':
		spec->type = FORMAT_TYPE_PTR;
		return (int)(++fmt - start);
	case '%':
		spec->type = FORMAT_TYPE_PERCENT_CHAR;
		return (int)(++fmt - start);
	case 'o':
		spec->base = 8;
		break;
	case 'x':
		spec->flags |= FORMAT_FLAG_LOWER_CASE;
		spec->base = 16;
		break;
	case 'X':
		spec->base = 16;
		break;
	case 'd':
	case 'i':
		spec->flags |= FORMAT_FLAG_SIGNED;
		break;
	case 'u':
		break;
	default:
		/* %n and friends: nothing after this can be matched to its
		 * argument any more, so formatting stops here. */
		WARN_ONCE(1, "Please remove unsupported %%%c in format string\n", *fmt);
		spec->type = FORMAT_TYPE_INVALID;
		return (int)(fmt - start);
	}

	if (qualifier == 'L')
		spec->type = FORMAT_TYPE_LONG_LONG;
	else if (qualifier == 'l')
		spec->type = FORMAT_TYPE_ULONG + (spec->flags & FORMAT_FLAG_SIGNED);
	else if (qualifier == 'z')
		spec->type = FORMAT_TYPE_SIZE_T;
	else if (qualifier == 't')
		spec->type = FORMAT_TYPE_PTRDIFF;
	else if (qualifier == 'H')
		spec->type = FORMAT_TYPE_UBYTE + (spec->flags & FORMAT_FLAG_SIGNED);
	else if (qualifier == 'h')
		spec->type = FORMAT_TYPE_USHORT + (spec->flags & FORMAT_FLAG_SIGNED);
	else
		spec->type = FORMAT_TYPE_UINT + (spec->flags & FORMAT_FLAG_SIGNED);

	return (int)(++fmt - start);
}

static void set_field_width(struct printf_spec *spec, int width)
{
	spec->field_width = width;
	if (WARN_ONCE(spec->field_width != width, "field width %d too large", width))
		spec->field_width = clamp(width, -FIELD_WIDTH_MAX, FIELD_WIDTH_MAX);
}

static void set_precision(struct printf_spec *spec, int prec)
{
	spec->precision = prec;
	if (WARN_ONCE(spec->precision != prec, "precision %d too large", prec))
		spec->precision = clamp(prec, 0, PRECISION_MAX);
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	unsigned long long num;
	char *str, *end;
	struct printf_spec spec = {};
	char nowhere;

	if (WARN_ON_ONCE(size > INT_MAX))
		return 0;

	/* Nothing is written with size 0, and buf may then be NULL; positions
	 * still advance, so give them a real base to move from. */
	if (!size)
		buf = &nowhere;
	str = buf;
	if ((uintptr_t)buf + size < (uintptr_t)buf) {
		/* The buffer would wrap: pin end to the top of the address space. */
		size = (size_t)(UINTPTR_MAX - (uintptr_t)buf);
	}
	end = buf + size;

	while (*fmt) {
		const char *old_fmt = fmt;
		int read = format_decode(fmt, &spec);

		fmt += read;

		switch (spec.type) {
		case FORMAT_TYPE_NONE: {
			int copy = read;

			if (str < end) {
				if (copy > end - str)
					copy = (int)(end - str);
				memcpy(str, old_fmt, copy);
			}
			str += read;
			break;
		}

		case FORMAT_TYPE_WIDTH:
			set_field_width(&spec, va_arg(args, int));
			break;

		case FORMAT_TYPE_PRECISION:
			set_precision(&spec, va_arg(args, int));
			break;

		case FORMAT_TYPE_CHAR: {
			char c;

			if (!(spec.flags & FORMAT_FLAG_LEFT_ALIGN)) {
				while (--spec.field_width > 0) {
					if (str < end)
						*str = ' ';
					++str;
				}
			}
			c = (unsigned char)va_arg(args, int);
			if (str < end)
				*str = c;
			++str;
			while (--spec.field_width > 0) {
				if (str < end)
					*str = ' ';
				++str;
			}
			break;
		}

		case FORMAT_TYPE_STR:
			str = string(str, end, va_arg(args, char *), spec);
			break;

		case FORMAT_TYPE_PTR:
			str = pointer(fmt, str, end, va_arg(args, void *), spec);
			while (isalnum(*fmt))
				fmt++;
			break;

		case FORMAT_TYPE_PERCENT_CHAR:
			if (str < end)
				*str = '%';
			++str;
			break;

		case FORMAT_TYPE_INVALID:
			goto out;

		default:
			switch (spec.type) {
			case FORMAT_TYPE_LONG_LONG:
				num = va_arg(args, long long);
				break;
			case FORMAT_TYPE_ULONG:
				num = va_arg(args, unsigned long);
				break;
			case FORMAT_TYPE_LONG:
				num = va_arg(args, long);
				break;
			case FORMAT_TYPE_SIZE_T:
				if (spec.flags & FORMAT_FLAG_SIGNED)
					num = va_arg(args, ssize_t);
				else
					num = va_arg(args, size_t);
				break;
			case FORMAT_TYPE_PTRDIFF:
				num = va_arg(args, ptrdiff_t);
				break;
			case FORMAT_TYPE_UBYTE:
				num = (unsigned char)va_arg(args, int);
				break;
			case FORMAT_TYPE_BYTE:
				num = (signed char)va_arg(args, int);
				break;
			case FORMAT_TYPE_USHORT:
				num = (unsigned short)va_arg(args, int);
				break;
			case FORMAT_TYPE_SHORT:
				num = (short)va_arg(args, int);
				break;
			case FORMAT_TYPE_INT:
				num = (int)va_arg(args, int);
				break;
			default:
				num = va_arg(args, unsigned int);
			}
			str = number(str, end, num, spec);
		}
	}

out:
	if (size > 0) {
		if (str < end)
			*str = '\0';
		else
			end[-1] = '\0';
	}
	return (int)(str - buf);
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	int i;

	if (unlikely(!size))
		return 0;
	i = vsnprintf(buf, size, fmt, args);
	if (likely((size_t)i < size))
		return i;
	return (int)(size - 1);
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int vsprintf(char *buf, const char *fmt, va_list args)
{
	return vsnprintf(buf, INT_MAX, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsnprintf(buf, INT_MAX, fmt, args);
	va_end(args);
	return i;
}

} // extern "C"

extern "C" {

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	unsigned long long result;
	unsigned int rv;

	cp = _parse_integer_fixup_radix(cp, &base);
	rv = _parse_integer_limit(cp, base, &result, INT_MAX);
	/* Overflow is not reported here; the low bits of the value remain. */
	cp += rv & ~KSTRTOX_OVERFLOW;
	if (endp)
		*endp = (char *)cp;
	return result;
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return simple_strtoull(cp, endp, base);
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return -(long long)simple_strtoull(cp + 1, endp, base);
	return simple_strtoull(cp, endp, base);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	return simple_strtoll(cp, endp, base);
}

} // extern "C"
