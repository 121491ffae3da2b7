// Formatted scanning, and the lenient number readers that stop at the
// first character that is not a digit.
#include <korvu/bits.h>
#include <korvu/ctype.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

/* Digits wrap instead of overflowing; callers keep what fits their field. */
static int scan_atoi(const char **s)
{
	unsigned int i = 0;

	while (isdigit(**s))
		i = i * 10 + (unsigned int)(*((*s)++) - '0');
	return (int)i;
}

extern "C" {

unsigned long long simple_strntoull(const char *startp, char **endp, unsigned int base, size_t max_chars)
{
	const char *cp;
	unsigned long long result = 0ULL;
	size_t prefix_chars;
	unsigned int rv;

	cp = _parse_integer_fixup_radix(startp, &base);
	prefix_chars = cp - startp;
	if (prefix_chars < max_chars) {
		rv = _parse_integer_limit(cp, base, &result, max_chars - prefix_chars);
		/* Overflow is not reported: the value wraps, all digits count. */
		cp += (rv & ~KSTRTOX_OVERFLOW);
	} else {
		/* The prefix alone fills the field. */
		cp = startp + max_chars;
	}

	if (endp)
		*endp = (char *)cp;
	return result;
}

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	return simple_strntoull(cp, endp, base, INT_MAX);
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return simple_strtoull(cp, endp, base);
}

long long simple_strntoll(const char *cp, char **endp, unsigned int base, size_t max_chars)
{
	/* Negating in unsigned arithmetic: the magnitude of the most
	 * negative value does not fit the signed type. */
	if (*cp == '-' && max_chars > 0)
		return (long long)(0ULL - simple_strntoull(cp + 1, endp, base, max_chars - 1));
	return (long long)simple_strntoull(cp, endp, base, max_chars);
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
	return simple_strntoll(cp, endp, base, INT_MAX);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	return simple_strtoll(cp, endp, base);
}

int vsscanf(const char *buf, const char *fmt, va_list args) noexcept
{
	const char *str = buf;
	char *next;
	char digit;
	int num = 0;
	char qualifier;
	unsigned int base;
	union {
		long long s;
		unsigned long long u;
	} val;
	s16 field_width;
	bool is_sign;

	while (*fmt) {
		/* White space in the format matches any amount of it, even
		 * none, in the input. */
		if (isspace(*fmt)) {
			fmt = skip_spaces(++fmt);
			str = skip_spaces(str);
		}

		/* Anything that is not a conversion must match exactly. */
		if (*fmt != '%' && *fmt) {
			if (*fmt++ != *str++)
				break;
			continue;
		}

		if (!*fmt)
			break;
		++fmt;

		/* Assignment suppression: skip the conversion in the format
		 * and a word of input. */
		if (*fmt == '*') {
			if (!*str)
				break;
			while (!isspace(*fmt) && *fmt != '%' && *fmt) {
				/* "%*[" is not supported. */
				if (*fmt == '[')
					return num;
				fmt++;
			}
			while (!isspace(*str) && *str)
				str++;
			continue;
		}

		field_width = -1;
		if (isdigit(*fmt)) {
			field_width = (s16)scan_atoi(&fmt);
			if (field_width <= 0)
				break;
		}

		qualifier = -1;
		if (*fmt == 'h' || _tolower(*fmt) == 'l' || *fmt == 'z') {
			qualifier = *fmt++;
			if (unlikely(qualifier == *fmt)) {
				if (qualifier == 'h') {
					qualifier = 'H';
					fmt++;
				} else if (qualifier == 'l') {
					qualifier = 'L';
					fmt++;
				}
			}
		}

		if (!*fmt)
			break;

		if (*fmt == 'n') {
			*va_arg(args, int *) = (int)(str - buf);
			++fmt;
			continue;
		}

		if (!*str)
			break;

		base = 10;
		is_sign = false;

		switch (*fmt++) {
		case 'c': {
			char *s = va_arg(args, char *);

			if (field_width == -1)
				field_width = 1;
			do {
				*s++ = *str++;
			} while (--field_width > 0 && *str);
			num++;
			continue;
		}
		case 's': {
			char *s = va_arg(args, char *);

			if (field_width == -1)
				field_width = 32767;
			str = skip_spaces(str);
			while (*str && !isspace(*str) && field_width--)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case '[': {
			char *s = va_arg(args, char *);
			unsigned long set[256 / BITS_PER_LONG] = {};
			unsigned int len = 0;
			bool negate = (*fmt == '^');

			auto in_set = [&](char c) {
				unsigned char b = (unsigned char)c;

				return (set[b / BITS_PER_LONG] >> (b % BITS_PER_LONG)) & 1;
			};

			/* A width is required. */
			if (field_width == -1)
				return num;
			if (negate)
				++fmt;
			/* Single characters only: "-" is an ordinary member. */
			for (; *fmt && *fmt != ']'; ++fmt, ++len) {
				unsigned char b = (unsigned char)*fmt;

				set[b / BITS_PER_LONG] |= 1UL << (b % BITS_PER_LONG);
			}
			if (!*fmt || !len)
				return num;
			++fmt;

			if (negate) {
				for (auto &w : set)
					w = ~w;
				set[0] &= ~1UL; /* NUL is never a member */
			}

			if (!in_set(*str))
				return num;
			while (in_set(*str) && field_width--)
				*s++ = *str++;
			*s = '\0';
			++num;
			continue;
		}
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			[[fallthrough]];
		case 'd':
			is_sign = true;
			[[fallthrough]];
		case 'u':
			break;
		case '%':
			if (*str++ != '%')
				return num;
			continue;
		default:
			/* Any other conversion, "p" included, ends the scan. */
			return num;
		}

		str = skip_spaces(str);

		digit = *str;
		if (is_sign && digit == '-') {
			if (field_width == 1)
				break;
			digit = *(str + 1);
		}

		if (!digit || (base == 16 && !isxdigit(digit)) || (base <= 10 && !isdigit(digit)) ||
		    (base == 8 && digit > '7'))
			break;

		if (is_sign)
			val.s = simple_strntoll(str, &next, base, field_width >= 0 ? field_width : INT_MAX);
		else
			val.u = simple_strntoull(str, &next, base, field_width >= 0 ? field_width : INT_MAX);

		switch (qualifier) {
		case 'H':
			if (is_sign)
				*va_arg(args, signed char *) = (signed char)val.s;
			else
				*va_arg(args, unsigned char *) = (unsigned char)val.u;
			break;
		case 'h':
			if (is_sign)
				*va_arg(args, short *) = (short)val.s;
			else
				*va_arg(args, unsigned short *) = (unsigned short)val.u;
			break;
		case 'l':
			if (is_sign)
				*va_arg(args, long *) = (long)val.s;
			else
				*va_arg(args, unsigned long *) = (unsigned long)val.u;
			break;
		case 'L':
			if (is_sign)
				*va_arg(args, long long *) = val.s;
			else
				*va_arg(args, unsigned long long *) = val.u;
			break;
		case 'z':
			*va_arg(args, size_t *) = (size_t)val.u;
			break;
		default:
			if (is_sign)
				*va_arg(args, int *) = (int)val.s;
			else
				*va_arg(args, unsigned int *) = (unsigned int)val.u;
			break;
		}
		num++;

		if (!next)
			break;
		str = next;
	}

	return num;
}

int sscanf(const char *buf, const char *fmt, ...) noexcept
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsscanf(buf, fmt, args);
	va_end(args);
	return i;
}

} // extern "C"
