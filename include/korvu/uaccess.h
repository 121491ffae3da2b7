/* Copying between kernel and user memory.
 *
 * Provisional: the generic user-copy layer arrives with the string library;
 * until then these are the checks every copy makes around the
 * architecture's raw copies. */
#pragma once

#include <arch/uaccess.h>
#include <korvu/string.h>

#define access_ok(addr, size) __access_ok((const void *)(addr), (size))

/* The bytes not copied; on a fault the rest of the destination is zeroed,
 * so that no kernel data is left behind in it. */
static inline unsigned long _copy_from_user(void *to, const void *from, unsigned long n)
{
	unsigned long res = n;

	if (access_ok(from, n))
		res = raw_copy_from_user(to, from, n);
	if (res)
		memset((char *)to + (n - res), 0, res);
	return res;
}

static inline unsigned long _copy_to_user(void *to, const void *from, unsigned long n)
{
	if (access_ok(to, n))
		return raw_copy_to_user(to, from, n);
	return n;
}

static inline unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	return _copy_from_user(to, from, n);
}

static inline unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	return _copy_to_user(to, from, n);
}
