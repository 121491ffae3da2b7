// The names of map_files entries: a mapping's start and end address in
// lower-case hexadecimal, "%lx-%lx". Parsing accepts either case but
// only the one spelling of each range, so that a range has one dentry.
#include <korvu/errno.h>
#include <korvu/kstrtox.h>

#include "internal.h"

/* One hexadecimal number of 64 bits at most, ended by term; it may begin
 * with '0' only when it is exactly "0". The text after term, or NULL. */
static const char *parse_vma_addr(const char *s, char term, unsigned long *val)
{
	unsigned long long v = 0;
	unsigned int len;

	if (s[0] == '0' && s[1] != term)
		return nullptr;
	len = _parse_integer(s, 16, &v);
	if ((len & KSTRTOX_OVERFLOW) || v != (unsigned long)v || s[len] != term)
		return nullptr;
	*val = (unsigned long)v;
	return s + len + 1;
}

/* An empty start part reads as 0. */
extern "C" int dname_to_vma_addr(const char *str, unsigned long *start, unsigned long *end)
{
	unsigned long sval, eval;

	str = parse_vma_addr(str, '-', &sval);
	if (!str || !parse_vma_addr(str, '\0', &eval))
		return -EINVAL;
	*start = sval;
	*end = eval;
	return 0;
}
