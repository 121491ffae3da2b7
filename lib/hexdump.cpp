// Hex conversion and the classic hex-dump lines.
#include <korvu/ctype.h>
#include <korvu/errno.h>
#include <korvu/hex.h>
#include <korvu/kernel.h>
#include <korvu/string.h>

extern "C" {

// Converts between bytes and hex text, and lays memory out as dump lines. hex_to_bin yields a
// digit's value or -1, in either letter case: 'b' folds to 'B', whose letter term is 12, giving
// 11. hex2bin builds bytes from pairs of such digits. hex_dump_to_buffer formats a single row, and
// print_hex_dump cuts a region into rows and prints them through it.
int hex_to_bin(unsigned char ch)
{
	/* Masks instead of branches keep the timing independent of ch:
	 * each term is the digit's value + 1 inside its range, else 0. */
	unsigned char cu = ch & 0xdf;

	return -1 + ((ch - '0' + 1) & (unsigned)((ch - '9' - 1) & ('0' - 1 - ch)) >> 8) +
	       ((cu - 'A' + 11) & (unsigned)((cu - 'F' - 1) & ('A' - 1 - cu)) >> 8);
}

int hex2bin(u8 *dst, const char *src, size_t count)
{
	while (count--) {
		int hi = hex_to_bin(*src++);
		int lo;

		// Checked before the second digit is read, so a string ending here is not read past its
		// NUL. Bytes already converted stay in dst.
		if (hi < 0)
			return -EINVAL;
		lo = hex_to_bin(*src++);
		if (lo < 0)
			return -EINVAL;
		*dst++ = (u8)((hi << 4) | lo);
	}
	return 0;
}

// Writes two characters per byte and no NUL; the returned pointer is where the caller can go on or
// terminate.
char *bin2hex(char *dst, const void *src, size_t count)
{
	const unsigned char *_src = (const unsigned char *)src;

	while (count--) {
		*dst++ = hex_asc_hi(*_src);
		*dst++ = hex_asc_lo(*_src);
		_src++;
	}
	return dst;
}

// Returns the text length without the NUL or, if the line was cut, the length the full line would
// have had.
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	int ngroups;
	u8 ch;
	int j, lx = 0;
	int ascii_column;
	int ret;

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;

	if (len > (size_t)rowsize)
		len = rowsize;
	if (groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8)
		groupsize = 1;
	// A partial group cannot be printed, so such a row falls back to single bytes.
	if ((len % groupsize) != 0)
		groupsize = 1;

	ngroups = (int)len / groupsize;
	// Depends on rowsize, not len, so a short last row still lines up: 16 bytes in groups of 4
	// give 32 + 4 + 1 = 37.
	ascii_column = rowsize * 2 + rowsize / groupsize + 1;

	if (!linebuflen)
		goto overflow;

	if (!len)
		goto nil;

	if (groupsize == 8) {
		const u64 *ptr8 = (const u64 *)buf;

		for (j = 0; j < ngroups; j++) {
			u64 v;

			// Copying copes with an unaligned buf. Groups print as host-order numbers, so
			// little-endian machines show the bytes of a group reversed.
			memcpy(&v, ptr8 + j, sizeof(v));
			ret = snprintf(linebuf + lx, linebuflen - lx, "%s%16.16llx", j ? " " : "", v);
			// A result equal to the space left is already a cut, as the NUL needs a place too.
			if (ret >= (int)linebuflen - lx)
				goto cut;
			lx += ret;
		}
	} else if (groupsize == 4) {
		const u32 *ptr4 = (const u32 *)buf;

		for (j = 0; j < ngroups; j++) {
			u32 v;

			memcpy(&v, ptr4 + j, sizeof(v));
			ret = snprintf(linebuf + lx, linebuflen - lx, "%s%8.8x", j ? " " : "", v);
			if (ret >= (int)linebuflen - lx)
				goto cut;
			lx += ret;
		}
	} else if (groupsize == 2) {
		const u16 *ptr2 = (const u16 *)buf;

		for (j = 0; j < ngroups; j++) {
			u16 v;

			memcpy(&v, ptr2 + j, sizeof(v));
			ret = snprintf(linebuf + lx, linebuflen - lx, "%s%4.4x", j ? " " : "", v);
			if (ret >= (int)linebuflen - lx)
				goto cut;
			lx += ret;
		}
	} else {
		for (j = 0; j < (int)len; j++) {
			// Room for this character and the final NUL.
			if (linebuflen < (size_t)lx + 2)
				goto cut;
			ch = ptr[j];
			linebuf[lx++] = hex_asc_hi(ch);
			if (linebuflen < (size_t)lx + 2)
				goto cut;
			linebuf[lx++] = hex_asc_lo(ch);
			if (linebuflen < (size_t)lx + 2)
				goto cut;
			linebuf[lx++] = ' ';
		}
		if (j)
			lx--;
	}
	if (!ascii)
		goto nil;

	while (lx < ascii_column) {
		if (linebuflen < (size_t)lx + 2)
			goto cut;
		linebuf[lx++] = ' ';
	}
	for (j = 0; j < (int)len; j++) {
		if (linebuflen < (size_t)lx + 2)
			goto cut;
		ch = ptr[j];
		linebuf[lx++] = (isascii(ch) && isprint(ch)) ? ch : '.';
	}
nil:
	linebuf[lx] = '\0';
	return lx;
cut:
	/* Cut after the last whole group or character: snprintf may have
	 * left part of a group behind. */
	linebuf[lx] = '\0';
overflow:
	return ascii ? ascii_column + (int)len : (groupsize * 2 + 1) * ngroups - 1;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	size_t i, linelen, remaining = len;
	// The widest line, 32 single bytes with text, takes 97 + 32 characters and a NUL, 130 in all.
	unsigned char linebuf[32 * 3 + 2 + 32 + 1];

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;

	for (i = 0; i < len; i += rowsize) {
		linelen = min(remaining, (size_t)rowsize);
		// May wrap below zero on a short last row, but the loop ends before it is read again.
		remaining -= rowsize;

		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, (char *)linebuf, sizeof(linebuf),
				   ascii);

		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			printk("%s%s%.8zx: %s\n", level, prefix_str, i, linebuf);
			break;
		default:
			printk("%s%s%s\n", level, prefix_str, linebuf);
			break;
		}
	}
}

} // extern "C"
