/* A page of text a trace record is formatted into before it is copied
 * to a reader or the console. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/seq_buf.h>
#include <korvu/stdarg.h>
#include <korvu/types.h>

#define TRACE_SEQ_BUFFER_SIZE 8156

struct seq_file;
struct path;

struct trace_seq {
	char buffer[TRACE_SEQ_BUFFER_SIZE];
	struct seq_buf seq;
	size_t readpos; /* bytes already handed to the reader */
	int full;
};

static inline void trace_seq_init(struct trace_seq *s)
{
	seq_buf_init(&s->seq, s->buffer, TRACE_SEQ_BUFFER_SIZE);
	s->readpos = 0;
	s->full = 0;
}

static inline int trace_seq_used(struct trace_seq *s) { return (int)seq_buf_used(&s->seq); }
static inline bool trace_seq_has_overflowed(struct trace_seq *s) { return s->full || seq_buf_has_overflowed(&s->seq); }

extern "C" {
__printf(2, 3) void trace_seq_printf(struct trace_seq *s, const char *fmt, ...);
__printf(2, 0) void trace_seq_vprintf(struct trace_seq *s, const char *fmt, va_list args);
void trace_seq_puts(struct trace_seq *s, const char *str);
/* Formats packed binary arguments (as vbin_printf stored them). */
void trace_seq_bprintf(struct trace_seq *s, const char *fmt, const u32 *binary);
void trace_seq_putc(struct trace_seq *s, unsigned char c);
void trace_seq_putmem(struct trace_seq *s, const void *mem, unsigned int len);
void trace_seq_putmem_hex(struct trace_seq *s, const void *mem, unsigned int len);
void trace_seq_bitmask(struct trace_seq *s, const unsigned long *maskp, int nmaskbits);
/* 1 when written (newlines escaped), 0 when it did not fit. */
int trace_seq_path(struct trace_seq *s, const struct path *path);
int trace_seq_hex_dump(struct trace_seq *s, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
		       const void *buf, size_t len, bool ascii);
/* len bytes at the end of the text, counted as written. */
char *trace_seq_acquire(struct trace_seq *s, unsigned int len);
int trace_print_seq(struct seq_file *m, struct trace_seq *s);
/* Copies unread text to a user buffer: bytes copied, -EBUSY when none
 * is left, -EFAULT. */
int trace_seq_to_user(struct trace_seq *s, char __user *ubuf, int cnt);
/* Copies unread text to a kernel buffer; bytes copied. */
int trace_seq_to_buffer(struct trace_seq *s, void *buf, size_t cnt);
}
