// Converting text to integers: the whole text must be the number.
#include <korvu/ctype.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/uaccess.h>

extern "C" {

// Returns where the digits start and, when *base is 0, sets it from the prefix: "0x1f" gives 16,
// "017" gives 8, "42" gives 10. A lone "0" becomes octal, which still reads as zero.
const char *_parse_integer_fixup_radix(const char *s, unsigned int *base)
{
	if (*base == 0) {
		if (s[0] == '0') {
			// A hex digit must follow the x, so "0xg" stays octal and parsing stops at the x. The
			// && order keeps the reads from passing the terminating NUL.
			if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
				*base = 16;
			else
				*base = 8;
		} else {
			*base = 10;
		}
	}
	if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x')
		s += 2;
	return s;
}

// Returns the number of digits consumed, with KSTRTOX_OVERFLOW ORed in if the value did not fit,
// so callers test that flag before using the result as a count. *p is written in every case and is
// 0 when there are no digits.
unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *p,
				  size_t max_chars)
{
	unsigned long long res = 0;
	unsigned int rv = 0;

	while (max_chars--) {
		unsigned int c = (unsigned char)*s;
		unsigned int lc = _tolower((char)c);
		unsigned int val;

		if ('0' <= c && c <= '9')
			val = c - '0';
		else if ('a' <= lc && lc <= 'f')
			val = lc - 'a' + 10;
		else
			break;
		// A digit too large for the base ends the number without an error: "08" in octal consumes
		// one digit, and _kstrtoull() then rejects the leftover 8.
		if (val >= base)
			break;
		/* Only check for overflow once the value is large enough. */
		if (unlikely(res & (~0ULL << 60))) {
			// Below 2^60, res * 16 + 15 still fits in 64 bits, so smaller values skip this
			// division. In base 10 with res at 1844674407370955161, a next digit of 5 gives
			// exactly ULLONG_MAX and passes, while 6 sets the flag.
			if (res > (ULLONG_MAX - val) / base)
				rv |= KSTRTOX_OVERFLOW;
		}
		res = res * base + val;
		rv++;
		s++;
	}
	*p = res;
	return rv;
}

unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *p)
{
	return _parse_integer_limit(s, base, p, INT_MAX);
}

static int _kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	unsigned long long value;
	unsigned int rv;

	s = _parse_integer_fixup_radix(s, &base);
	rv = _parse_integer(s, base, &value);
	if (rv & KSTRTOX_OVERFLOW)
		return -ERANGE;
	if (rv == 0)
		return -EINVAL;
	s += rv;
	// One trailing newline is accepted: "12\n" converts, while "12 " and "12\n\n" give -EINVAL.
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = value;
	return 0;
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	if (s[0] == '+')
		s++;
	return _kstrtoull(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
	unsigned long long tmp;
	int rv;

	if (s[0] == '-') {
		// Goes past kstrtoull(), which would accept a plus after the minus; "-+5" is -EINVAL.
		rv = _kstrtoull(s + 1, base, &tmp);
		if (rv < 0)
			return rv;
		// The negation is unsigned. A magnitude of 2^63 maps to LLONG_MIN and passes; 2^63 + 1
		// wraps to LLONG_MAX, which is positive and so out of range.
		if ((long long)-tmp > 0)
			return -ERANGE;
		*res = -tmp;
	} else {
		rv = kstrtoull(s, base, &tmp);
		if (rv < 0)
			return rv;
		if ((long long)tmp < 0)
			return -ERANGE;
		*res = tmp;
	}
	return 0;
}

int _kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	unsigned long long tmp;
	int rv = kstrtoull(s, base, &tmp);

	if (rv < 0)
		return rv;
	*res = tmp;
	return 0;
}

int _kstrtol(const char *s, unsigned int base, long *res)
{
	long long tmp;
	int rv = kstrtoll(s, base, &tmp);

	if (rv < 0)
		return rv;
	*res = tmp;
	return 0;
}

/* The narrower converters go through the 64-bit ones and then test the
 * type's range. */
#define KSTRTO_NARROW(name, type, wide, wide_type)                         \
	int name(const char *s, unsigned int base, type *res)              \
	{                                                                  \
		wide_type tmp;                                             \
		int rv = wide(s, base, &tmp);                              \
                                                                           \
		if (rv < 0)                                                \
			return rv;                                         \
		if (tmp != (wide_type)(type)tmp)                           \
			return -ERANGE;                                    \
		*res = (type)tmp;                                          \
		return 0;                                                  \
	}

// The value must survive the cast to the narrow type and back: "256" becomes 0 as u8 and "-129"
// becomes 127 as s8, so both give -ERANGE.
KSTRTO_NARROW(kstrtouint, unsigned int, kstrtoull, unsigned long long)
KSTRTO_NARROW(kstrtou16, u16, kstrtoull, unsigned long long)
KSTRTO_NARROW(kstrtou8, u8, kstrtoull, unsigned long long)
KSTRTO_NARROW(kstrtoint, int, kstrtoll, long long)
KSTRTO_NARROW(kstrtos16, s16, kstrtoll, long long)
KSTRTO_NARROW(kstrtos8, s8, kstrtoll, long long)

int kstrtobool(const char *s, bool *res)
{
	if (!s)
		return -EINVAL;

	// Only the first character decides, or the first two after an o, so "yes" and "10" are both
	// true. An empty string ends in -EINVAL.
	switch (s[0]) {
	case 'y':
	case 'Y':
	case 't':
	case 'T':
	case '1':
		*res = true;
		return 0;
	case 'n':
	case 'N':
	case 'f':
	case 'F':
	case '0':
		*res = false;
		return 0;
	case 'o':
	case 'O':
		switch (s[1]) {
		case 'n':
		case 'N':
			*res = true;
			return 0;
		case 'f':
		case 'F':
			*res = false;
			return 0;
		default:
			break;
		}
		break;
	default:
		break;
	}
	return -EINVAL;
}

/* The user forms copy at most the longest sensible text for the type into a
 * zeroed buffer; longer input is cut there. */
static int copy_number_from_user(char *buf, size_t bufsize, const char __user *s, size_t count)
{
	// One byte stays reserved for the terminator that the converters rely on to stop.
	count = min(count, bufsize - 1);
	if (copy_from_user(buf, s, count))
		return -EFAULT;
	buf[count] = '\0';
	return 0;
}

#define KSTRTO_FROM_USER(name, conv, type, limit)                                           \
	int name(const char __user *s, size_t count, unsigned int base, type *res)           \
	{                                                                                    \
		char buf[limit + 1] = {};                                                    \
                                                                                             \
		if (copy_number_from_user(buf, sizeof(buf), s, count))                       \
			return -EFAULT;                                                      \
		return conv(buf, base, res);                                                 \
	}

KSTRTO_FROM_USER(kstrtoull_from_user, kstrtoull, unsigned long long, 66)
KSTRTO_FROM_USER(kstrtoll_from_user, kstrtoll, long long, 66)
KSTRTO_FROM_USER(kstrtoul_from_user, _kstrtoul, unsigned long, 66)
KSTRTO_FROM_USER(kstrtol_from_user, _kstrtol, long, 66)
KSTRTO_FROM_USER(kstrtouint_from_user, kstrtouint, unsigned int, 34)
KSTRTO_FROM_USER(kstrtoint_from_user, kstrtoint, int, 34)
KSTRTO_FROM_USER(kstrtou16_from_user, kstrtou16, u16, 18)
KSTRTO_FROM_USER(kstrtos16_from_user, kstrtos16, s16, 18)
KSTRTO_FROM_USER(kstrtou8_from_user, kstrtou8, u8, 10)
KSTRTO_FROM_USER(kstrtos8_from_user, kstrtos8, s8, 10)

int kstrtobool_from_user(const char __user *s, size_t count, bool *res)
{
	// Three characters are enough, since kstrtobool() looks at two at most.
	char buf[4] = {};

	if (copy_number_from_user(buf, sizeof(buf), s, count))
		return -EFAULT;
	return kstrtobool(buf, res);
}

} // extern "C"
