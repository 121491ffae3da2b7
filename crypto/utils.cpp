// Byte-string helpers of the cipher modes: a big-endian counter step,
// XOR of two buffers a word at a time, and a comparison whose running
// time depends on the length only, for checking authentication tags.
#include <crypto/utils.h>
#include <korvu/compiler.h>
#include <korvu/unaligned.h>

extern "C" {

void crypto_inc(u8 *a, unsigned int size)
{
	u8 *b = a + size;
	u32 c;

	for (; size >= 4; size -= 4) {
		b -= 4;
		c = get_unaligned_be32(b) + 1;
		put_unaligned_be32(c, b);
		if (likely(c))
			return;
	}
	while (size) {
		c = *--b + 1;
		*b = (u8)c;
		if (c & 0xff)
			break;
		size--;
	}
}

void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned int len)
{
	for (; len >= 8; len -= 8, dst += 8, src1 += 8, src2 += 8)
		put_unaligned_le64(get_unaligned_le64(src1) ^ get_unaligned_le64(src2), dst);
	if (len >= 4) {
		put_unaligned_le32(get_unaligned_le32(src1) ^ get_unaligned_le32(src2), dst);
		dst += 4, src1 += 4, src2 += 4, len -= 4;
	}
	if (len >= 2) {
		u16 a, b;

		__builtin_memcpy(&a, src1, 2);
		__builtin_memcpy(&b, src2, 2);
		a ^= b;
		__builtin_memcpy(dst, &a, 2);
		dst += 2, src1 += 2, src2 += 2, len -= 2;
	}
	if (len)
		*dst = *src1 ^ *src2;
}

/* The accumulator passes through an empty asm after each step, so the
 * compiler can neither branch on it nor stop early. */
unsigned long __crypto_memneq(const void *a, const void *b, size_t size)
{
	const u8 *p = (const u8 *)a, *q = (const u8 *)b;
	unsigned long neq = 0;

	if (size == 16) {
		neq |= get_unaligned_le64(p) ^ get_unaligned_le64(q);
		__asm__("" : "+r"(neq));
		neq |= get_unaligned_le64(p + 8) ^ get_unaligned_le64(q + 8);
		__asm__("" : "+r"(neq));
		return neq;
	}
	for (; size >= 8; size -= 8, p += 8, q += 8) {
		neq |= get_unaligned_le64(p) ^ get_unaligned_le64(q);
		__asm__("" : "+r"(neq));
	}
	for (; size; size--, p++, q++) {
		neq |= (unsigned long)(*p ^ *q);
		__asm__("" : "+r"(neq));
	}
	return neq;
}

} // extern "C"
