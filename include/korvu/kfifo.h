/* Single-producer, single-consumer FIFOs over a power-of-two buffer. The
 * counters `in` and `out` run free; their difference is the fill level. */
#pragma once

#include <korvu/types.h>

struct __kfifo {
	unsigned int in;    /* elements ever put in */
	unsigned int out;   /* elements ever taken out */
	unsigned int mask;  /* size - 1, in elements */
	unsigned int esize; /* element size in bytes */
	void *data;
};

/* A FIFO of bytes. */
struct kfifo {
	struct __kfifo kfifo;
};

extern "C" {
int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize);
}

static inline void kfifo_reset(struct kfifo *fifo) { fifo->kfifo.in = fifo->kfifo.out = 0; }
static inline unsigned int kfifo_size(const struct kfifo *fifo) { return fifo->kfifo.mask + 1; }
static inline unsigned int kfifo_len(const struct kfifo *fifo) { return fifo->kfifo.in - fifo->kfifo.out; }
static inline int kfifo_init(struct kfifo *fifo, void *buffer, unsigned int size)
{
	return __kfifo_init(&fifo->kfifo, buffer, size, 1);
}
