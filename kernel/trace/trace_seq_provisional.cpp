// Until trace text buffers: a record that does not fit
// whole is cut and marks the buffer full, so the reader can ask again
// with an empty buffer.
#include <korvu/errno.h>
#include <korvu/seq_file.h>
#include <korvu/string.h>
#include <korvu/trace_seq.h>

/* Runs one write; a write that overflowed is taken back whole. */
template <typename Write> static void trace_seq_try(struct trace_seq *s, Write write)
{
	if (s->full)
		return;
	size_t save = s->seq.len;
	write();
	if (seq_buf_has_overflowed(&s->seq)) {
		s->seq.len = save;
		s->full = 1;
	}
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

void trace_seq_puts(struct trace_seq *s, const char *str)
{
	trace_seq_try(s, [&] { seq_buf_puts(&s->seq, str); });
}

void trace_seq_putc(struct trace_seq *s, unsigned char c)
{
	trace_seq_try(s, [&] { seq_buf_putc(&s->seq, c); });
}

void trace_seq_putmem(struct trace_seq *s, const void *mem, unsigned int len)
{
	trace_seq_try(s, [&] { seq_buf_putmem(&s->seq, mem, len); });
}

void trace_seq_putmem_hex(struct trace_seq *s, const void *mem, unsigned int len)
{
	trace_seq_try(s, [&] { seq_buf_putmem_hex(&s->seq, mem, len); });
}

int trace_print_seq(struct seq_file *m, struct trace_seq *s)
{
	int ret = seq_buf_print_seq(m, &s->seq);
	if (!ret)
		trace_seq_init(s);
	return ret;
}

int trace_seq_to_user(struct trace_seq *s, char __user *ubuf, int cnt)
{
	int ret = seq_buf_to_user(&s->seq, ubuf, s->readpos, cnt);
	if (ret > 0)
		s->readpos += ret;
	return ret;
}

int trace_seq_to_buffer(struct trace_seq *s, void *buf, size_t cnt)
{
	size_t used = trace_seq_used(s);
	if (used <= s->readpos)
		return 0;
	size_t n = used - s->readpos < cnt ? used - s->readpos : cnt;
	memcpy(buf, s->buffer + s->readpos, n);
	s->readpos += n;
	return (int)n;
}

} // extern "C"
