// The names of map_files entries: a mapping's start and end address in
// lower-case hexadecimal, "%lx-%lx". Parsing accepts either case but
// only the one spelling of each range, so that a range has one dentry.
#include <korvu/errno.h>
#include <korvu/kstrtox.h>

#include "internal.h"

/* "start-end" in hexadecimal; a number may start with 0 only when it is
 * exactly 0, so every range has one name. */
extern "C" int dname_to_vma_addr(const char *str, unsigned long *start, unsigned long *end)
{
	unsigned long long sval = 0, eval = 0;
	unsigned int len;

	if (str[0] == '0' && str[1] != '-')
		return -EINVAL;
	len = _parse_integer(str, 16, &sval);
	if (len & KSTRTOX_OVERFLOW)
		return -EINVAL;
	if (sval != (unsigned long)sval)
		return -EINVAL;
	str += len;
	if (*str != '-')
		return -EINVAL;
	str++;
	if (str[0] == '0' && str[1])
		return -EINVAL;
	len = _parse_integer(str, 16, &eval);
	if (len & KSTRTOX_OVERFLOW)
		return -EINVAL;
	if (eval != (unsigned long)eval)
		return -EINVAL;
	str += len;
	if (*str != '\0')
		return -EINVAL;
	*start = (unsigned long)sval;
	*end = (unsigned long)eval;
	return 0;
}
