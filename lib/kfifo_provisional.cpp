// Until the FIFO library (copies in and out, user copies, records): the
// set-up over a caller's buffer, all that terminal ports need.
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/kfifo.h>

extern "C" {

/* The element count is size / esize rounded down to a power of two. */
__weak int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
	size /= esize;
	while (size & (size - 1))
		size &= size - 1;

	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = esize;
	fifo->data = buffer;
	if (size < 2) {
		fifo->mask = 0;
		return -EINVAL;
	}
	fifo->mask = size - 1;
	return 0;
}

} // extern "C"
