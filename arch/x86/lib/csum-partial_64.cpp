// The Internet checksum of a buffer: 64-bit accumulation with end-around
// carries, folded to 32 bits.
#include <arch/checksum.h>
#include <arch/word-at-a-time.h>
#include <korvu/kernel.h>

static inline u64 load64(const unsigned char *p)
{
	u64 v;

	__builtin_memcpy(&v, p, 8);
	return v;
}

static inline u64 add_words(u64 sum, const unsigned char *p, int words)
{
	for (int i = 0; i < words; i++)
		sum = csum_add64_carry(sum, load64(p + 8 * i));
	return sum;
}

extern "C" {

__wsum csum_partial(const void *buff, int len, __wsum sum)
{
	const unsigned char *p = (const unsigned char *)buff;
	u64 temp64 = sum;

	/* 80-byte blocks into two independent accumulators. */
	if (len >= 80) {
		u64 temp64_2 = 0;

		do {
			temp64 = add_words(temp64, p, 5);
			temp64_2 = add_words(temp64_2, p + 40, 5);
			p += 80;
			len -= 80;
		} while (len >= 80);
		temp64 = csum_add64_carry(temp64, temp64_2);
	}
	if (len >= 40) {
		temp64 = add_words(temp64, p, 5);
		p += 40;
		len -= 40;
	}
	if (len & 32) {
		temp64 = add_words(temp64, p, 4);
		p += 32;
	}
	if (len & 16) {
		temp64 = add_words(temp64, p, 2);
		p += 16;
	}
	if (len & 8) {
		temp64 = add_words(temp64, p, 1);
		p += 8;
	}
	/* The last bytes as one word, cut to the valid ones; a read running
	 * into an unmapped page gives zeros there instead of a fault. */
	if (len & 7)
		temp64 = csum_add64_carry(temp64, load_tail_bytes(p, len & 7));

	return csum_add32_carry((u32)temp64, (u32)(temp64 >> 32));
}

__sum16 ip_compute_csum(const void *buff, int len) { return csum_fold(csum_partial(buff, len, 0)); }

/* The pseudo-header of IPv6: the addresses, the length and the protocol in
 * network byte order, plus the partial sum. */
__sum16 csum_ipv6_magic(const void *saddr, const void *daddr, u32 len, u8 proto, __wsum sum)
{
	const unsigned char *s = (const unsigned char *)saddr, *d = (const unsigned char *)daddr;
	u64 sum64 = (u64)__builtin_bswap32(len) + (u64)((u16)proto << 8) + (u64)sum;

	sum64 = csum_add64_carry(sum64, load64(s));
	sum64 = csum_add64_carry(sum64, load64(s + 8));
	sum64 = csum_add64_carry(sum64, load64(d));
	sum64 = csum_add64_carry(sum64, load64(d + 8));
	return csum_fold(csum_add32_carry((u32)sum64, (u32)(sum64 >> 32)));
}

} // extern "C"
