// Library routines for simple file systems.
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/string.h>

extern "C" {

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
				size_t available)
{
	loff_t pos = *ppos;

	if (pos < 0)
		return -EINVAL;
	if ((size_t)pos >= available)
		return 0;
	if (count > available - pos)
		count = available - pos;
	memcpy(to, (const char *)from + pos, count);
	*ppos = pos + count;

	return count;
}

} // extern "C"
