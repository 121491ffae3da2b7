/* Single-producer, single-consumer FIFOs over a power-of-two buffer. The
 * counters `in` and `out` run free; their difference is the fill level.
 * A FIFO holds fixed-size elements, or records of bytes each led by a
 * one- or two-byte length header (least significant byte first). */
#pragma once

#include <korvu/compiler.h>
#include <korvu/gfp_types.h>
#include <korvu/types.h>

struct scatterlist;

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
int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask);
void __kfifo_free(struct __kfifo *fifo);
int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize);

unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_linear(struct __kfifo *fifo, unsigned int *tail, unsigned int n);
int __kfifo_from_user(struct __kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied);
int __kfifo_to_user(struct __kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied);
unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				    dma_addr_t dma);
unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				     dma_addr_t dma);

unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize);
void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize);
unsigned int __kfifo_out_linear_r(struct __kfifo *fifo, unsigned int *tail, unsigned int n, size_t recsize);
int __kfifo_from_user_r(struct __kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied,
			size_t recsize);
int __kfifo_to_user_r(struct __kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied,
		      size_t recsize);
unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				      size_t recsize, dma_addr_t dma);
void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				       size_t recsize, dma_addr_t dma);
}

static inline void kfifo_reset(struct kfifo *fifo) { fifo->kfifo.in = fifo->kfifo.out = 0; }
static inline unsigned int kfifo_size(const struct kfifo *fifo) { return fifo->kfifo.mask + 1; }
static inline unsigned int kfifo_len(const struct kfifo *fifo) { return fifo->kfifo.in - fifo->kfifo.out; }
static inline bool kfifo_is_empty(const struct kfifo *fifo) { return fifo->kfifo.in == fifo->kfifo.out; }
static inline unsigned int kfifo_avail(const struct kfifo *fifo) { return kfifo_size(fifo) - kfifo_len(fifo); }
static inline int kfifo_init(struct kfifo *fifo, void *buffer, unsigned int size)
{
	return __kfifo_init(&fifo->kfifo, buffer, size, 1);
}
static inline int kfifo_alloc(struct kfifo *fifo, unsigned int size, gfp_t gfp)
{
	return __kfifo_alloc(&fifo->kfifo, size, 1, gfp);
}
static inline void kfifo_free(struct kfifo *fifo) { __kfifo_free(&fifo->kfifo); }
static inline unsigned int kfifo_in(struct kfifo *fifo, const void *buf, unsigned int len)
{
	return __kfifo_in(&fifo->kfifo, buf, len);
}
static inline unsigned int kfifo_out(struct kfifo *fifo, void *buf, unsigned int len)
{
	return __kfifo_out(&fifo->kfifo, buf, len);
}
