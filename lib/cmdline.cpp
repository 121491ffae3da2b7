// The text forms of boot options: param=value words with quoting, integer
// lists with ranges, sizes with binary suffixes, option lists, and argument
// vectors.
#include <korvu/ctype.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/cmdline.h>

extern "C" {

/* A leading "-" negates; base 0 picks octal or hex by prefix. */
static int get_range_int(char **str, int *pint)
{
	char *cur = *str;

	if (*cur == '-') {
		unsigned int v = (unsigned int)simple_strtoull(cur + 1, str, 0);

		if (pint)
			*pint = (int)(0U - v);
		return *str != cur + 1;
	}
	if (pint)
		*pint = (int)simple_strtoull(cur, str, 0);
	return *str != cur;
}

int get_option(char **str, int *pint)
{
	char *cur = *str;
	int value;

	if (!cur || !(*cur))
		return 0;
	/* The value is truncated to int; negation in unsigned arithmetic
	 * keeps the most negative value defined. */
	if (*cur == '-')
		value = (int)(0U - (unsigned int)simple_strtoull(++cur, str, 0));
	else
		value = (int)simple_strtoull(cur, str, 0);
	if (pint)
		*pint = value;
	if (cur == *str)
		return 0;
	if (**str == ',') {
		(*str)++;
		return 2;
	}
	if (**str == '-')
		return 3;
	return 1;
}

char *get_options(const char *str, int nints, int *ints)
{
	bool validate = (nints == 0);
	/* Wide enough for any range of ints: huge ranges must neither
	 * overflow the arithmetic nor the count. */
	long long i = 1;
	int res;

	while (i < nints || validate) {
		int *pint = validate ? ints : ints + i;

		res = get_option((char **)&str, pint);
		if (res == 0)
			break;
		if (res == 3) {
			int n, x;
			long long range_nums;
			char *rest = (char *)str + 1;

			/* The upper end is read without moving on: the next
			 * round reads it again as an ordinary number. */
			if (!get_range_int(&rest, &n))
				break;
			x = *pint;
			if (n < x)
				break;
			range_nums = (long long)n - x;
			str++;
			/* a .. b-1 from the current slot while slots remain;
			 * counting stores nothing. */
			if (!validate) {
				for (long long k = 0; k < range_nums && i + k < nints; k++)
					ints[i + k] = (int)(x + k);
			}
			i += range_nums - 1;
		}
		i++;
		if (res == 1)
			break;
		if (validate && i > INT_MAX)
			break;
	}
	/* A range running past the last slot must not claim more values
	 * than were stored. */
	ints[0] = (int)(validate ? min(i - 1, (long long)INT_MAX) : min(i - 1, (long long)nints - 1));
	return (char *)str;
}

unsigned long long memparse(const char *ptr, char **retptr)
{
	char *endptr;
	unsigned long long ret = simple_strtoull(ptr, &endptr, 0);

	switch (*endptr) {
	case 'E':
	case 'e':
		ret <<= 10;
		[[fallthrough]];
	case 'P':
	case 'p':
		ret <<= 10;
		[[fallthrough]];
	case 'T':
	case 't':
		ret <<= 10;
		[[fallthrough]];
	case 'G':
	case 'g':
		ret <<= 10;
		[[fallthrough]];
	case 'M':
	case 'm':
		ret <<= 10;
		[[fallthrough]];
	case 'K':
	case 'k':
		ret <<= 10;
		endptr++;
		[[fallthrough]];
	default:
		break;
	}
	if (retptr)
		*retptr = endptr;
	return ret;
}

bool parse_option_str(const char *str, const char *option)
{
	size_t len = strlen(option);

	while (*str) {
		if (!strncmp(str, option, len)) {
			str += len;
			if (!*str || *str == ',')
				return true;
		}
		while (*str && *str++ != ',')
			;
	}
	return false;
}

/* Isolates the next word of args in place: param=value, either part in
 * double quotes. Returns where the word after it starts. */
char *next_arg(char *args, char **param, char **val)
{
	bool quoted = *args == '"', in_quote;
	unsigned int end, equals = 0;

	if (quoted)
		args++;
	in_quote = quoted;

	/* The word ends at white space outside quotes. Its value starts after
	 * the first "=" past its first character. */
	for (end = 0; args[end] && (in_quote || !isspace(args[end])); end++) {
		if (!equals && end && args[end] == '=')
			equals = end;
		if (args[end] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	*val = nullptr;
	if (equals) {
		args[equals] = '\0';
		*val = args + equals + 1;
		/* A quoted value is given without its quotes. */
		if (**val == '"') {
			(*val)++;
			if (args[end - 1] == '"')
				args[end - 1] = '\0';
		}
	}
	if (quoted && end && args[end - 1] == '"')
		args[end - 1] = '\0';

	if (args[end])
		args[end++] = '\0';
	return skip_spaces(args + end);
}

static int count_argc(const char *str)
{
	int count = 0;
	bool was_space;

	for (was_space = true; *str; str++) {
		if (isspace(*str)) {
			was_space = true;
		} else if (was_space) {
			was_space = false;
			count++;
		}
	}
	return count;
}

void argv_free(char **argv)
{
	argv--;
	kfree(argv[0]);
	kfree(argv);
}

char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
	char *argv_str;
	bool was_space;
	char **argv, **argv_ret;
	int argc;

	argv_str = kstrndup(str, KMALLOC_MAX_SIZE - 1, gfp);
	if (!argv_str)
		return nullptr;

	argc = count_argc(argv_str);
	argv = (char **)kmalloc_array(argc + 2, sizeof(*argv), gfp);
	if (!argv) {
		kfree(argv_str);
		return nullptr;
	}

	/* The slot before the vector keeps the duplicate for argv_free. */
	*argv = argv_str;
	argv_ret = ++argv;
	for (was_space = true; *argv_str; argv_str++) {
		if (isspace(*argv_str)) {
			was_space = true;
			*argv_str = 0;
		} else if (was_space) {
			was_space = false;
			*argv++ = argv_str;
		}
	}
	*argv = nullptr;

	if (argcp)
		*argcp = argc;
	return argv_ret;
}

} // extern "C"
