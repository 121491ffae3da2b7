/* Formatting for show() callbacks: a value of at most one page, written
 * into the page show() was handed. */
#include <korvu/bug.h>
#include <korvu/mm.h>
#include <korvu/sprintf.h>
#include <korvu/stdarg.h>
#include <korvu/sysfs.h>

/* show() buffers are whole pages; anything else is a caller's mistake that
 * would let the formatter run past the buffer. */
static bool sysfs_emit_buf_valid(const char *buf)
{
	return buf && offset_in_page(buf) == 0;
}

int sysfs_emit(char *buf, const char *fmt, ...)
{
	if (WARN(!sysfs_emit_buf_valid(buf), "invalid sysfs_emit: buf:%p\n", buf))
		return 0;

	va_list args;
	va_start(args, fmt);
	int len = vscnprintf(buf, PAGE_SIZE, fmt, args);
	va_end(args);
	return len;
}

int sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
	if (WARN(!sysfs_emit_buf_valid(buf) || at < 0 || at >= (int)PAGE_SIZE,
		 "invalid sysfs_emit_at: buf:%p at:%d\n", buf, at))
		return 0;

	va_list args;
	va_start(args, fmt);
	int len = vscnprintf(buf + at, PAGE_SIZE - at, fmt, args);
	va_end(args);
	return len;
}
