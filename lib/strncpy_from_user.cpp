// Copying and measuring NUL-terminated strings in user memory, a word at a
// time with a byte-wise fallback after a fault.
#include <korvu/kernel.h>
#include <korvu/uaccess.h>

static constexpr unsigned long ONE_BYTES = 0x0101010101010101UL;
static constexpr unsigned long HIGH_BYTES = 0x8080808080808080UL;

static inline unsigned long has_zero(unsigned long c) { return (c - ONE_BYTES) & ~c & HIGH_BYTES; }

/* Byte index of the first zero byte flagged by has_zero. */
static inline unsigned long find_zero(unsigned long mask) { return __builtin_ctzl(mask) / 8; }

/* Keeps the bytes up to and including the first zero byte. */
static inline unsigned long zero_bytemask_through(unsigned long mask)
{
	unsigned long idx = find_zero(mask);

	return idx == 7 ? ~0UL : (1UL << (8 * (idx + 1))) - 1;
}

static __no_sanitize_address long do_strncpy_from_user(char *dst, const char __user *src, unsigned long count,
				 unsigned long max)
{
	unsigned long res = 0;

	while (max >= sizeof(unsigned long)) {
		unsigned long c, mask;

		/* A fault on a whole word is not the end yet: the string may
		 * stop before the unmapped byte. */
		unsafe_get_user(c, (const unsigned long __user *)(src + res), byte_at_a_time);

		mask = has_zero(c);
		if (mask) {
			/* No stray user bytes after the terminator. */
			c &= zero_bytemask_through(mask);
			__builtin_memcpy(dst + res, &c, sizeof(c));
			return (long)(res + find_zero(mask));
		}
		__builtin_memcpy(dst + res, &c, sizeof(c));
		res += sizeof(unsigned long);
		max -= sizeof(unsigned long);
	}

byte_at_a_time:
	while (max) {
		char c;

		unsafe_get_user(c, src + res, efault);
		dst[res] = c;
		if (!c)
			return (long)res;
		res++;
		max--;
	}

	/* Budget used up without a terminator. */
	if (res >= count)
		return (long)res;
efault:
	return -EFAULT;
}

static __no_sanitize_address long do_strnlen_user(const char __user *src, unsigned long count, unsigned long max)
{
	unsigned long align, res = 0;
	unsigned long c;

	/* Start at the aligned word below; the bytes before the string in it
	 * are forced to 0xff so that they never count as a terminator. */
	align = (unsigned long)src % sizeof(unsigned long);
	src -= align;
	max += align;

	unsafe_get_user(c, (const unsigned long __user *)src, efault);
	c |= align ? (1UL << (8 * align)) - 1 : 0;

	for (;;) {
		unsigned long mask = has_zero(c);

		if (mask)
			return (long)(res + find_zero(mask) + 1 - align);
		res += sizeof(unsigned long);
		/* Read up to and including the word holding byte count - 1. */
		if (unlikely(max <= sizeof(unsigned long)))
			break;
		max -= sizeof(unsigned long);
		unsafe_get_user(c, (const unsigned long __user *)(src + res), efault);
	}
	res -= align;

	/* Too long: say so with a value above count. */
	if (res >= count)
		return (long)count + 1;
	/* The end of user memory came first: as a fault would. */
efault:
	return 0;
}

/* How much of count may be read from src: a string may end well before
 * count, so only the end of user memory limits the reading, not where
 * count bytes would end. 0 for an address past that end. */
static unsigned long user_budget(const char __user *src, unsigned long count)
{
	unsigned long addr = (unsigned long)src, limit = TASK_SIZE_MAX;

	if (addr >= limit)
		return 0;
	return min(count, limit - addr);
}

extern "C" {

long strncpy_from_user(char *dst, const char __user *src, long count)
{
	unsigned long max;
	long retval;

	if (unlikely(count <= 0))
		return 0;

	check_object_size(dst, (unsigned long)count, false);
	src = (const char __user *)mask_user_address(src);
	max = user_budget(src, (unsigned long)count);
	if (!max || !user_read_access_begin(src, max))
		return -EFAULT;
	retval = do_strncpy_from_user(dst, src, (unsigned long)count, max);
	user_read_access_end();
	return retval;
}

long strnlen_user(const char __user *str, long count)
{
	unsigned long max;
	long retval;

	if (unlikely(count <= 0))
		return 0;

	str = (const char __user *)mask_user_address(str);
	max = user_budget(str, (unsigned long)count);
	if (!max || !user_read_access_begin(str, max))
		return 0;
	retval = do_strnlen_user(str, (unsigned long)count, max);
	user_read_access_end();
	return retval;
}

} // extern "C"
