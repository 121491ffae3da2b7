// Copying while summing, for the network stack: any fault on either side
// ends the routine with 0, which no successful copy returns.
#include <arch/checksum.h>
#include <arch/uaccess.h>
#include <korvu/kernel.h>

extern "C" {

__wsum csum_partial_copy_generic(const void *src, void *dst, int len)
{
	const char *s = (const char *)src;
	char *d = (char *)dst;
	u64 sum = 0xffffffff;

	/* 64-byte blocks: eight words loaded, summed and stored. */
	while (len >= 64) {
		u64 w[8];

		__builtin_prefetch(s + 320);
		for (int i = 0; i < 8; i++)
			if (!load_nofault(&w[i], s + 8 * i))
				return 0;
		for (int i = 0; i < 8; i++) {
			sum = csum_add64_carry(sum, w[i]);
			if (!store_nofault(d + 8 * i, w[i]))
				return 0;
		}
		s += 64;
		d += 64;
		len -= 64;
	}
	while (len >= 8) {
		u64 w;

		if (!load_nofault(&w, s) || !store_nofault(d, w))
			return 0;
		sum = csum_add64_carry(sum, w);
		s += 8;
		d += 8;
		len -= 8;
	}
	/* The tail bytes keep their place in the little-endian word. */
	if (len) {
		u64 w = 0;

		for (int i = 0; i < len; i++) {
			u8 b;

			if (!load_nofault(&b, s + i) || !store_nofault(d + i, b))
				return 0;
			w |= (u64)b << (8 * i);
		}
		sum = csum_add64_carry(sum, w);
	}
	return csum_add32_carry((u32)sum, (u32)(sum >> 32));
}

__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len)
{
	return csum_partial_copy_generic(src, dst, len);
}

/* May sleep on a page fault once user pages can be faulted in. */
__wsum csum_and_copy_from_user(const void *src, void *dst, int len)
{
	__wsum sum;

	if (!__access_ok(src, len))
		return 0;
	__uaccess_begin();
	sum = csum_partial_copy_generic(src, dst, len);
	__uaccess_end();
	return sum;
}

__wsum csum_and_copy_to_user(const void *src, void *dst, int len)
{
	__wsum sum;

	if (!__access_ok(dst, len))
		return 0;
	__uaccess_begin();
	sum = csum_partial_copy_generic(src, dst, len);
	__uaccess_end();
	return sum;
}

} // extern "C"
