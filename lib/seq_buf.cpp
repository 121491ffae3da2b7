// Sequence buffers. Every append either fits entirely or marks the buffer
// overflowed (len = size + 1), and an overflowed buffer stays so until its
// owner resets it. A buffer of size 0 is a caller error, warned at every
// append.
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/hex.h>
#include <korvu/kernel.h>
#include <korvu/seq_buf.h>
#include <korvu/seq_file.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

// Appends text, raw bytes, hex and paths to a caller's buffer, then hands the result to a
// seq_file, user space or the kernel log. Each append compares its need with the room left, then
// either advances len or marks overflow, so a caller can chain appends and test once at the end.
// Nothing here takes a lock, so writers sharing a buffer must serialise themselves. Raw appends
// leave no NUL behind; seq_buf_str adds one before the contents are read as a string.
#define MAX_MEMHEX_BYTES 8U
#define HEX_CHARS (MAX_MEMHEX_BYTES * 2 + 1)

// With len at size + 1 even a request for 0 bytes fails, which is what makes an overflow stick.
static bool seq_buf_can_fit(struct seq_buf *s, size_t len) { return s->size >= s->len + len; }

/* Free room for a writer that formats in place, or 0. */
static size_t seq_buf_get_buf(struct seq_buf *s, char **bufp)
{
	if (s->len < s->size) {
		*bufp = s->buffer + s->len;
		return s->size - s->len;
	}
	*bufp = nullptr;
	return 0;
}

// Closes what seq_buf_get_buf opened: num is the number of bytes written there, and a negative num
// records a failure as overflow.
static void seq_buf_commit(struct seq_buf *s, int num)
{
	if (num < 0) {
		seq_buf_set_overflow(s);
	} else {
		BUG_ON(s->len + num > s->size);
		s->len += num;
	}
}

/* Formats into the free room; success only when the text and its NUL
 * fit. */
template <typename Format> static int seq_buf_format(struct seq_buf *s, Format format)
{
	WARN_ON(s->size == 0);
	if (s->len < s->size) {
		int len = format(s->buffer + s->len, s->size - s->len);

		// The formatter returns the length of the full text even when it had to cut it, and the
		// strict test keeps a byte for the NUL. With size 16 and len 10, 5 characters reach 15 and
		// fit, while 6 reach 16 and overflow.
		if (s->len + len < s->size) {
			s->len += len;
			return 0;
		}
	}
	seq_buf_set_overflow(s);
	return -1;
}

extern "C" {

// A buffer that is exactly full or overflowed loses its last byte to the NUL. len does not change,
// so appending can go on afterwards.
const char *seq_buf_str(struct seq_buf *s)
{
	if (WARN_ON(s->size == 0))
		return "";
	if (s->len < s->size)
		s->buffer[s->len] = 0;
	else
		s->buffer[s->size - 1] = 0;
	return s->buffer;
}

int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args)
{
	return seq_buf_format(s, [&](char *buf, size_t size) { return vsnprintf(buf, size, fmt, args); });
}

int seq_buf_printf(struct seq_buf *s, const char *fmt, ...)
{
	va_list ap;
	int ret;

	va_start(ap, fmt);
	ret = seq_buf_vprintf(s, fmt, ap);
	va_end(ap);
	return ret;
}

int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary)
{
	return seq_buf_format(s, [&](char *buf, size_t size) { return bstr_printf(buf, size, fmt, binary); });
}

int seq_buf_puts(struct seq_buf *s, const char *str)
{
	size_t len = strlen(str) + 1; /* the NUL must fit, but does not count */

	WARN_ON(s->size == 0);
	if (seq_buf_can_fit(s, len)) {
		memcpy(s->buffer + s->len, str, len);
		// Stepping back over the NUL lets the next append overwrite it and join the two texts.
		s->len += len - 1;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_putc(struct seq_buf *s, unsigned char c)
{
	WARN_ON(s->size == 0);
	// No room is kept for a NUL, so this can fill the very last byte, unlike seq_buf_puts.
	if (seq_buf_can_fit(s, 1)) {
		s->buffer[s->len++] = c;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len)
{
	WARN_ON(s->size == 0);
	if (seq_buf_can_fit(s, len)) {
		memcpy(s->buffer + s->len, mem, len);
		s->len += len;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

// Bytes 01 to 09 come out as "0807060504030201 09 ", with a space after each chunk. On overflow
// the chunks already written stay in the buffer.
int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len)
{
	unsigned char hex[HEX_CHARS];
	const unsigned char *data = (const unsigned char *)mem;

	WARN_ON(s->size == 0);

	while (len) {
		unsigned int start_len = min(len, MAX_MEMHEX_BYTES);
		unsigned int j = 0;

		/* Each chunk reads as a little-endian number. */
		for (int i = (int)start_len - 1; i >= 0; i--) {
			hex[j++] = hex_asc_hi(data[i]);
			hex[j++] = hex_asc_lo(data[i]);
		}
		hex[j++] = ' ';

		seq_buf_putmem(s, hex, j);
		if (seq_buf_has_overflowed(s))
			return -1;

		len -= start_len;
		data += start_len;
	}
	return 0;
}

int seq_buf_path(struct seq_buf *s, const struct path *path, const char *esc)
{
	char *buf;
	size_t size = seq_buf_get_buf(s, &buf);
	int res = -1;

	WARN_ON(s->size == 0);
	if (size) {
		char *p = d_path(path, buf, (int)size);

		if (!IS_ERR(p)) {
			// p points into buf itself, so the escaped text is written over the same free room,
			// starting at its front. A null end leaves res at -1.
			char *end = mangle_path(buf, p, esc);

			if (end)
				res = (int)(end - buf);
		}
	}
	// Runs on failure too, so that a path that did not fit marks the buffer overflowed.
	seq_buf_commit(s, res);
	return res;
}

int seq_buf_hex_dump(struct seq_buf *s, const char *prefix_str, int prefix_type, int rowsize,
		     int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	size_t remaining = len;
	// Fits the widest row: 32 bytes at three characters each, a gap of two, 32 ASCII characters
	// and the NUL, 131 in all.
	unsigned char linebuf[32 * 3 + 2 + 32 + 1];
	int ret;

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;

	for (size_t i = 0; i < len; i += rowsize) {
		// The last row may be short: 20 bytes at rowsize 16 give rows of 16 and 4.
		size_t linelen = min(remaining, (size_t)rowsize);

		remaining -= linelen;
		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, (char *)linebuf, sizeof(linebuf),
				   ascii);

		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			ret = seq_buf_printf(s, "%s%p: %s\n", prefix_str, ptr + i, linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			ret = seq_buf_printf(s, "%s%.8zx: %s\n", prefix_str, i, linebuf);
			break;
		default:
			ret = seq_buf_printf(s, "%s%s\n", prefix_str, linebuf);
			break;
		}
		if (ret)
			return ret;
	}
	return 0;
}

int seq_buf_print_seq(struct seq_file *m, struct seq_buf *s)
{
	return seq_write(m, s->buffer, seq_buf_used(s));
}

int seq_buf_to_user(struct seq_buf *s, char __user *ubuf, size_t start, int cnt)
{
	size_t len;
	unsigned long ret;

	if (!cnt)
		return 0;

	len = seq_buf_used(s);
	if (len <= start)
		return -EBUSY;

	len -= start;
	if ((size_t)cnt > len)
		cnt = (int)len;
	ret = copy_to_user(ubuf, s->buffer + start, cnt);
	// copy_to_user returns the bytes it could not copy, so only a total failure is an error: 100
	// requested with 30 left over returns 70.
	if (ret == (unsigned long)cnt)
		return -EFAULT;
	return cnt - (int)ret;
}

void seq_buf_do_printk(struct seq_buf *s, const char *lvl)
{
	const char *start, *lf;

	if (s->size == 0 || s->len == 0)
		return;

	start = seq_buf_str(s);
	while ((lf = strchr(start, '\n'))) {
		int len = (int)(lf - start + 1);

		// One printk per line gives every line its own level prefix; the precision stops the
		// output just after the newline.
		printk("%s%.*s", lvl, len, start);
		start = ++lf;
	}

	/* A last piece without a newline gets one. */
	if (start < s->buffer + seq_buf_used(s) && *start)
		printk("%s%s\n", lvl, start);
}

} // extern "C"
