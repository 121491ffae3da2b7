// The text buffer a trace record is formatted into. Appends are whole or
// nothing: one that does not fit leaves the text as it was and marks the
// buffer full, and all later appends are ignored until it is emptied,
// so output routines test once at the end whether the record fitted.
// An all-zero buffer is valid: the first use sets it up.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/seq_file.h>
#include <korvu/string.h>
#include <korvu/trace_seq.h>

static inline void __trace_seq_init(struct trace_seq *s)
{
	if (unlikely(!s->seq.size))
		trace_seq_init(s);
}

static inline unsigned int trace_seq_room(struct trace_seq *s)
{
	return s->seq.len < s->seq.size ? (unsigned int)(s->seq.size - s->seq.len) : 0;
}

/* Runs one formatting append; one that overflowed is taken back whole.
 * False when nothing was written. */
template <typename Write> static bool trace_seq_try(struct trace_seq *s, Write write)
{
	__trace_seq_init(s);
	if (s->full)
		return false;
	size_t save = s->seq.len;
	write();
	if (seq_buf_has_overflowed(&s->seq)) {
		s->seq.len = save;
		s->full = 1;
		return false;
	}
	return true;
}

/* Appends of unknown length: with no room at all the buffer is full. */
template <typename Write> static int trace_seq_try_room(struct trace_seq *s, Write write)
{
	__trace_seq_init(s);
	if (!s->full && !trace_seq_room(s)) {
		s->full = 1;
		return 0;
	}
	return trace_seq_try(s, write);
}

/* Raw appends: refused whole when longer than the room left. */
static bool trace_seq_fits(struct trace_seq *s, unsigned int len)
{
	__trace_seq_init(s);
	if (s->full)
		return false;
	if (len > trace_seq_room(s)) {
		s->full = 1;
		return false;
	}
	return true;
}

extern "C" {

void trace_seq_vprintf(struct trace_seq *s, const char *fmt, va_list args)
{
	trace_seq_try(s, [&] {
		va_list copy;
		va_copy(copy, args);
		seq_buf_vprintf(&s->seq, fmt, copy);
		va_end(copy);
	});
}

void trace_seq_printf(struct trace_seq *s, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	trace_seq_vprintf(s, fmt, args);
	va_end(args);
}

void trace_seq_bprintf(struct trace_seq *s, const char *fmt, const u32 *binary)
{
	trace_seq_try(s, [&] { seq_buf_bprintf(&s->seq, fmt, binary); });
}

void trace_seq_bitmask(struct trace_seq *s, const unsigned long *maskp, int nmaskbits)
{
	trace_seq_try(s, [&] { seq_buf_printf(&s->seq, "%*pb", nmaskbits, maskp); });
}

void trace_seq_puts(struct trace_seq *s, const char *str)
{
	unsigned int len = (unsigned int)strlen(str);
	if (trace_seq_fits(s, len))
		seq_buf_putmem(&s->seq, str, len);
}

void trace_seq_putc(struct trace_seq *s, unsigned char c)
{
	if (trace_seq_fits(s, 1))
		seq_buf_putc(&s->seq, c);
}

void trace_seq_putmem(struct trace_seq *s, const void *mem, unsigned int len)
{
	if (trace_seq_fits(s, len))
		seq_buf_putmem(&s->seq, mem, len);
}

void trace_seq_putmem_hex(struct trace_seq *s, const void *mem, unsigned int len)
{
	if (!trace_seq_fits(s, len * 2))
		return;
	/* The separating spaces may still not fit. */
	trace_seq_try(s, [&] { seq_buf_putmem_hex(&s->seq, mem, len); });
}

int trace_seq_path(struct trace_seq *s, const struct path *path)
{
	return trace_seq_try_room(s, [&] { seq_buf_path(&s->seq, path, "\n"); });
}

int trace_seq_hex_dump(struct trace_seq *s, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
		       const void *buf, size_t len, bool ascii)
{
	return trace_seq_try_room(s, [&] {
		seq_buf_hex_dump(&s->seq, prefix_str, prefix_type, rowsize, groupsize, buf, len, ascii);
	});
}

char *trace_seq_acquire(struct trace_seq *s, unsigned int len)
{
	__trace_seq_init(s);
	char *ret = s->buffer + s->seq.len;
	if (WARN_ON_ONCE(trace_seq_room(s) < len))
		return ret;
	s->seq.len += len;
	return ret;
}

int trace_print_seq(struct seq_file *m, struct trace_seq *s)
{
	__trace_seq_init(s);
	int ret = seq_buf_print_seq(m, &s->seq);
	/* Kept for another try when the file was full. */
	if (!ret)
		trace_seq_init(s);
	return ret;
}

int trace_seq_to_user(struct trace_seq *s, char __user *ubuf, int cnt)
{
	__trace_seq_init(s);
	int ret = seq_buf_to_user(&s->seq, ubuf, s->readpos, cnt);
	if (ret > 0)
		s->readpos += ret;
	return ret;
}

int trace_seq_to_buffer(struct trace_seq *s, void *buf, size_t cnt)
{
	__trace_seq_init(s);
	size_t used = trace_seq_used(s);
	if (used <= s->readpos)
		return 0;
	size_t n = used - s->readpos < cnt ? used - s->readpos : cnt;
	memcpy(buf, s->buffer + s->readpos, n);
	s->readpos += n;
	return (int)n;
}

} // extern "C"
