/* A caller-owned text buffer that records overflow instead of failing:
 * writers append without checking, the owner checks once at the end. */
#pragma once

#include <korvu/stdarg.h>
#include <korvu/types.h>

struct path;
struct seq_file;

struct seq_buf {
	char *buffer;
	size_t size;
	size_t len; /* size + 1 once something did not fit */
};

#define DECLARE_SEQ_BUF(NAME, SIZE)          \
	char __##NAME##_buffer[SIZE] = "";   \
	struct seq_buf NAME = {__##NAME##_buffer, SIZE, 0}

static inline void seq_buf_init(struct seq_buf *s, char *buf, unsigned int size)
{
	s->buffer = buf;
	s->size = size;
	s->len = 0;
}

static inline void seq_buf_clear(struct seq_buf *s) { s->len = 0; }

static inline bool seq_buf_has_overflowed(const struct seq_buf *s) { return s->len > s->size; }

static inline void seq_buf_set_overflow(struct seq_buf *s) { s->len = s->size + 1; }

/* Bytes used, never more than the buffer. */
static inline unsigned int seq_buf_used(const struct seq_buf *s) { return s->len < s->size ? s->len : s->size; }

extern "C" {
__printf(2, 0) int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args);
__printf(2, 3) int seq_buf_printf(struct seq_buf *s, const char *fmt, ...);
int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary);
int seq_buf_puts(struct seq_buf *s, const char *str);
int seq_buf_putc(struct seq_buf *s, unsigned char c);
int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len);
int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len);
int seq_buf_path(struct seq_buf *s, const struct path *path, const char *esc);
int seq_buf_hex_dump(struct seq_buf *s, const char *prefix_str, int prefix_type, int rowsize,
		     int groupsize, const void *buf, size_t len, bool ascii);
int seq_buf_print_seq(struct seq_file *m, struct seq_buf *s);
int seq_buf_to_user(struct seq_buf *s, char __user *ubuf, size_t start, int cnt);
void seq_buf_do_printk(struct seq_buf *s, const char *lvl);
/* The text as a C string, terminated at len (or size - 1 when full). */
const char *seq_buf_str(struct seq_buf *s);
}
