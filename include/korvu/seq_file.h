/* Sequential files: text built record by record into a buffer. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/stdarg.h>
#include <korvu/types.h>

struct seq_file;

struct seq_operations {
	void *(*start)(struct seq_file *m, loff_t *pos);
	void (*stop)(struct seq_file *m, void *v);
	void *(*next)(struct seq_file *m, void *v, loff_t *pos);
	int (*show)(struct seq_file *m, void *v);
};

struct seq_file {
	char *buf;
	size_t size;
	size_t count; /* size once output did not fit */
	loff_t index;
	const struct seq_operations *op;
	void *private_data;
	/* Provisional until credentials exist: whether the opener held
	 * CAP_SYS_ADMIN in the initial user namespace. */
	bool opener_admin;
};

extern "C" {
__printf(2, 3) void seq_printf(struct seq_file *m, const char *fmt, ...);
void seq_vprintf(struct seq_file *m, const char *fmt, va_list args);
void seq_puts(struct seq_file *m, const char *s);
void seq_putc(struct seq_file *m, char c);
/* True once the text no longer fits the buffer. */
bool seq_has_overflowed(struct seq_file *m);
/* Runs the operations over every record into m's buffer; the count of bytes. */
size_t seq_read_all(struct seq_file *m);
/* Appends len bytes; -1 (and the file marked full) when they do not fit. */
int seq_write(struct seq_file *m, const void *data, size_t len);
/* Copies p to s (moving forward in one buffer), writing each character of
 * esc as a backslash and three octal digits; the end of the result, or
 * NULL when the escaped text would overrun p's end. */
char *mangle_path(char *s, const char *p, const char *esc);
}
