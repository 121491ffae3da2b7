/* The ChaCha20 block function with a 64-bit block counter and a zero
 * nonce, as the vDSO's random function uses it. Plain C without a
 * library; the kernel's host tests check it against known output. */
#pragma once

#include <korvu/vdso_datapage.h>

#define VDSO_CHACHA_BLOCK_SIZE 64

static inline u32 vdso_rol32(u32 v, int n) { return (v << n) | (v >> (32 - n)); }

#define VDSO_CHACHA_QR(a, b, c, d)                                                                    \
	do {                                                                                          \
		a += b; d = vdso_rol32(d ^ a, 16);                                                    \
		c += d; b = vdso_rol32(b ^ c, 12);                                                    \
		a += b; d = vdso_rol32(d ^ a, 8);                                                     \
		c += d; b = vdso_rol32(b ^ c, 7);                                                     \
	} while (0)

/* nblocks blocks of key stream for counters counter, counter + 1, ...
 * into out (any alignment); returns the next counter. */
static inline u64 vdso_chacha20_blocks(u8 *out, const u32 key[8], u64 counter, unsigned long nblocks)
{
	while (nblocks--) {
		u32 s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, key[0], key[1], key[2], key[3],
			     key[4], key[5], key[6], key[7], (u32)counter, (u32)(counter >> 32), 0, 0};
		u32 x[16];

		for (int i = 0; i < 16; i++)
			x[i] = s[i];
		for (int i = 0; i < 10; i++) {
			VDSO_CHACHA_QR(x[0], x[4], x[8], x[12]);
			VDSO_CHACHA_QR(x[1], x[5], x[9], x[13]);
			VDSO_CHACHA_QR(x[2], x[6], x[10], x[14]);
			VDSO_CHACHA_QR(x[3], x[7], x[11], x[15]);
			VDSO_CHACHA_QR(x[0], x[5], x[10], x[15]);
			VDSO_CHACHA_QR(x[1], x[6], x[11], x[12]);
			VDSO_CHACHA_QR(x[2], x[7], x[8], x[13]);
			VDSO_CHACHA_QR(x[3], x[4], x[9], x[14]);
		}
		for (int i = 0; i < 16; i++) {
			u32 v = x[i] + s[i];

			out[4 * i] = (u8)v;
			out[4 * i + 1] = (u8)(v >> 8);
			out[4 * i + 2] = (u8)(v >> 16);
			out[4 * i + 3] = (u8)(v >> 24);
		}
		out += VDSO_CHACHA_BLOCK_SIZE;
		counter++;
	}
	return counter;
}
