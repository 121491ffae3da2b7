// Option token matching: the classic option parser of mount and key
// options.
#include <korvu/ctype.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/parser.h>
#include <korvu/slab.h>
#include <korvu/string.h>

/* Substrings of 24 characters or more are out of range for a number. */
#define NUMBER_BUF_LEN 24

/* Whether the whole of s matches the pattern p; fills args. */
static bool match_one(char *s, const char *p, substring_t args[])
{
	int argc = 0;

	if (!p)
		return true;

	for (;;) {
		size_t len = (size_t)-1;
		const char *meta = strchr(p, '%');

		if (!meta)
			return strcmp(p, s) == 0;

		if (strncmp(p, s, meta - p))
			return false;

		s += meta - p;
		p = meta + 1;

		if (isdigit(*p)) {
			len = simple_strtoul(p, (char **)&p, 10);
		} else if (*p == '%') {
			if (*s++ != '%')
				return false;
			p++;
			continue;
		}

		if (argc >= MAX_OPT_ARGS)
			return false;

		args[argc].from = s;
		switch (*p++) {
		case 's': {
			size_t str_len = strlen(s);

			if (str_len == 0)
				return false;
			if (len == (size_t)-1 || len > str_len)
				len = str_len;
			args[argc].to = s + len;
			break;
		}
		case 'd':
			simple_strtol(s, &args[argc].to, 0);
			goto num;
		case 'u':
			simple_strtoul(s, &args[argc].to, 0);
			goto num;
		case 'o':
			simple_strtoul(s, &args[argc].to, 8);
			goto num;
		case 'x':
			simple_strtoul(s, &args[argc].to, 16);
num:
			if (args[argc].to == args[argc].from)
				return false;
			break;
		default:
			return false;
		}
		s = args[argc].to;
		argc++;
	}
}

/* Copies a substring into buf for the converters; false when too long. */
static bool substring_to_buf(const substring_t *s, char buf[NUMBER_BUF_LEN])
{
	size_t len = s->to - s->from;

	if (len >= NUMBER_BUF_LEN)
		return false;
	memcpy(buf, s->from, len);
	buf[len] = '\0';
	return true;
}

static int match_number(substring_t *s, int *result, int base)
{
	char buf[NUMBER_BUF_LEN];
	char *endp;
	long val;

	if (!substring_to_buf(s, buf))
		return -ERANGE;
	val = simple_strtol(buf, &endp, base);
	if (endp == buf)
		return -EINVAL;
	if (val < (long)INT_MIN || val > (long)INT_MAX)
		return -ERANGE;
	*result = (int)val;
	return 0;
}

extern "C" {

int match_token(char *s, const struct match_token table[], substring_t args[])
{
	const struct match_token *p;

	for (p = table; !match_one(s, p->pattern, args); p++)
		;
	return p->token;
}

int match_int(substring_t *s, int *result) { return match_number(s, result, 0); }

int match_octal(substring_t *s, int *result) { return match_number(s, result, 8); }

int match_hex(substring_t *s, int *result) { return match_number(s, result, 16); }

int match_uint(substring_t *s, unsigned int *result)
{
	char buf[NUMBER_BUF_LEN];

	if (!substring_to_buf(s, buf))
		return -ERANGE;
	return kstrtouint(buf, 10, result);
}

int match_u64(substring_t *s, u64 *result)
{
	char buf[NUMBER_BUF_LEN];

	if (!substring_to_buf(s, buf))
		return -ERANGE;
	return kstrtoull(buf, 0, result);
}

bool match_wildcard(const char *pattern, const char *str)
{
	const char *s = str;
	const char *p = pattern;
	bool star = false;

	while (*s) {
		switch (*p) {
		case '?':
			s++;
			p++;
			break;
		case '*':
			star = true;
			str = s;
			if (!*++p)
				return true;
			pattern = p;
			break;
		default:
			if (*s == *p) {
				s++;
				p++;
			} else {
				if (!star)
					return false;
				str++;
				s = str;
				p = pattern;
			}
			break;
		}
	}

	/* One trailing "*" may match the empty rest. */
	if (*p == '*')
		++p;
	return !*p;
}

size_t match_strlcpy(char *dest, const substring_t *src, size_t size)
{
	size_t ret = src->to - src->from;

	if (size) {
		size_t len = ret >= size ? size - 1 : ret;

		memcpy(dest, src->from, len);
		dest[len] = '\0';
	}
	return ret;
}

char *match_strdup(const substring_t *s) { return kmemdup_nul(s->from, s->to - s->from, GFP_KERNEL); }

} // extern "C"
