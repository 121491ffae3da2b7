// Sequential files.
//
// Provisional: the pseudo file systems that read sequential files do not
// exist yet. What is here formats records into a caller's buffer and walks
// an iterator over it; the pseudo-file-system code replaces this file.
#include <korvu/kernel.h>
#include <korvu/seq_file.h>
#include <korvu/string.h>

extern "C" {

bool seq_has_overflowed(struct seq_file *m) { return m->count == m->size; }

void seq_vprintf(struct seq_file *m, const char *fmt, va_list args)
{
	int len;

	if (m->count >= m->size)
		return;
	len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
	if (m->count + len < m->size)
		m->count += len;
	else
		m->count = m->size;
}

void seq_printf(struct seq_file *m, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	seq_vprintf(m, fmt, args);
	va_end(args);
}

void seq_puts(struct seq_file *m, const char *s) { seq_printf(m, "%s", s); }

void seq_putc(struct seq_file *m, char c)
{
	if (m->count < m->size)
		m->buf[m->count++] = c;
}

size_t seq_read_all(struct seq_file *m)
{
	loff_t pos = 0;
	void *v;

	m->count = 0;
	for (v = m->op->start(m, &pos); v; v = m->op->next(m, v, &pos))
		m->op->show(m, v);
	m->op->stop(m, v);
	if (m->count < m->size)
		m->buf[m->count] = '\0';
	else if (m->size)
		m->buf[m->size - 1] = '\0';
	return m->count;
}

int seq_write(struct seq_file *m, const void *data, size_t len)
{
	if (m->count + len < m->size) {
		memcpy(m->buf + m->count, data, len);
		m->count += len;
		return 0;
	}
	m->count = m->size;
	return -1;
}

char *mangle_path(char *s, const char *p, const char *esc)
{
	while (s <= p) {
		char c = *p++;

		if (!c) {
			return s;
		} else if (!strchr(esc, c)) {
			*s++ = c;
		} else if (s + 4 > p) {
			break;
		} else {
			*s++ = '\\';
			*s++ = (char)('0' + ((c & 0300) >> 6));
			*s++ = (char)('0' + ((c & 070) >> 3));
			*s++ = (char)('0' + (c & 07));
		}
	}
	return nullptr;
}

} // extern "C"
