/* FIFOs of elements and of length-prefixed records over a power-of-two
 * buffer. One producer advances only `in`, one consumer only `out`; the
 * data of a slot is written before `in` passes it and read before `out`
 * passes it, so the two sides need no lock between them. More producers
 * or consumers serialise among themselves with a lock of their own. */
#include <korvu/barrier.h>
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/kfifo.h>
#include <korvu/scatterlist.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

/* The bus address that means the buffer has no DMA mapping. */
static constexpr dma_addr_t kfifo_no_dma = ~(dma_addr_t)0;

static unsigned int kfifo_unused(const struct __kfifo *fifo)
{
	return (fifo->mask + 1) - (fifo->in - fifo->out);
}

/* The byte offset and length of the first piece of a run of len elements
 * starting at element position off, and the run's length in bytes; the
 * second piece (total - first bytes) continues at the buffer's start. */
struct kfifo_span {
	unsigned int off;
	unsigned int first;
	unsigned int total;
};

static struct kfifo_span kfifo_span(const struct __kfifo *fifo, unsigned int len, unsigned int off)
{
	unsigned int size = fifo->mask + 1;
	unsigned int esize = fifo->esize;

	off &= fifo->mask;
	struct kfifo_span s = {off * esize, 0, len * esize};
	s.first = min(s.total, (size - off) * esize);
	return s;
}

static void kfifo_copy_in(struct __kfifo *fifo, const void *src, unsigned int len, unsigned int off)
{
	struct kfifo_span s = kfifo_span(fifo, len, off);
	char *data = (char *)fifo->data;

	/* A zero-length copy may come with no source at all. */
	if (s.first)
		memcpy(data + s.off, src, s.first);
	if (s.total > s.first)
		memcpy(data, (const char *)src + s.first, s.total - s.first);
	/* The slots are filled before the producer's counter passes them. */
	smp_wmb();
}

static void kfifo_copy_out(struct __kfifo *fifo, void *dst, unsigned int len, unsigned int off)
{
	struct kfifo_span s = kfifo_span(fifo, len, off);
	const char *data = (const char *)fifo->data;

	if (s.first)
		memcpy(dst, data + s.off, s.first);
	if (s.total > s.first)
		memcpy((char *)dst + s.first, data, s.total - s.first);
	/* The slots are read before the consumer's counter passes them. */
	smp_mb();
}

/* Copies len elements between user memory and the buffer at element
 * position off; returns the elements not completely copied. A fault in the
 * first piece also loses the whole second piece. */
template <bool ToUser>
static unsigned int kfifo_copy_user(struct __kfifo *fifo, void __user *user, unsigned int len, unsigned int off)
{
	struct kfifo_span s = kfifo_span(fifo, len, off);
	char *data = (char *)fifo->data;
	char __user *u = (char __user *)user;
	unsigned int esize = fifo->esize;
	unsigned long left;

	left = ToUser ? copy_to_user(u, data + s.off, s.first) : copy_from_user(data + s.off, u, s.first);
	if (left)
		return DIV_ROUND_UP((unsigned int)left + (s.total - s.first), esize);
	left = ToUser ? copy_to_user(u + s.first, data, s.total - s.first)
		      : copy_from_user(data, u + s.first, s.total - s.first);
	smp_wmb();
	return DIV_ROUND_UP((unsigned int)left, esize);
}

static unsigned int kfifo_setup_sgl_buf(struct scatterlist *sgl, void *buf, int nents, unsigned int len,
					dma_addr_t dma)
{
	if (nents <= 0 || !len)
		return 0;
	sg_set_buf(sgl, buf, len);
	if (dma != kfifo_no_dma) {
		sg_dma_address(sgl) = dma;
		sg_dma_len(sgl) = len;
	}
	return 1;
}

/* Describes len elements at element position off as at most two entries. */
static unsigned int kfifo_setup_sgl(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				    unsigned int off, dma_addr_t dma)
{
	struct kfifo_span s = kfifo_span(fifo, len, off);
	char *data = (char *)fifo->data;
	unsigned int n;

	n = kfifo_setup_sgl_buf(sgl, data + s.off, nents, s.first, dma == kfifo_no_dma ? dma : dma + s.off);
	n += kfifo_setup_sgl_buf(sgl + n, data, nents - (int)n, s.total - s.first, dma);
	return n;
}

/* The length in the header of the record at `out`. */
static unsigned int kfifo_peek_n(const struct __kfifo *fifo, size_t recsize)
{
	const u8 *data = (const u8 *)fifo->data;
	unsigned int n = data[fifo->out & fifo->mask];

	if (recsize > 1)
		n |= (unsigned int)data[(fifo->out + 1) & fifo->mask] << 8;
	return n;
}

/* Writes a record header at `in`. */
static void kfifo_poke_n(struct __kfifo *fifo, unsigned int n, size_t recsize)
{
	u8 *data = (u8 *)fifo->data;

	data[fifo->in & fifo->mask] = (u8)n;
	if (recsize > 1)
		data[(fifo->in + 1) & fifo->mask] = (u8)(n >> 8);
}

extern "C" {

int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask)
{
	size_t bytes;

	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = (unsigned int)esize;
	fifo->data = nullptr;
	fifo->mask = 0;
	if (size < 2)
		return -EINVAL;
	/* A power of two above 2^31 does not fit the counters' range. */
	if (size > (1U << 31))
		return -ENOMEM;
	size = (unsigned int)__roundup_pow_of_two(size);
	if (__builtin_mul_overflow((size_t)size, esize, &bytes))
		return -ENOMEM;
	fifo->data = kmalloc_array(size, esize, gfp_mask);
	if (!fifo->data)
		return -ENOMEM;
	fifo->mask = size - 1;
	return 0;
}

void __kfifo_free(struct __kfifo *fifo)
{
	kfree(fifo->data);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = 0;
	fifo->data = nullptr;
	fifo->mask = 0;
}

/* The element count is size / esize rounded down to a power of two. */
int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
	size /= esize;
	while (size & (size - 1))
		size &= size - 1;

	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = (unsigned int)esize;
	fifo->data = buffer;
	if (size < 2) {
		fifo->mask = 0;
		return -EINVAL;
	}
	fifo->mask = size - 1;
	return 0;
}

unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len)
{
	len = min(len, kfifo_unused(fifo));
	kfifo_copy_in(fifo, buf, len, fifo->in);
	fifo->in += len;
	return len;
}

unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len)
{
	len = min(len, fifo->in - fifo->out);
	kfifo_copy_out(fifo, buf, len, fifo->out);
	return len;
}

unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len)
{
	len = __kfifo_out_peek(fifo, buf, len);
	fifo->out += len;
	return len;
}

unsigned int __kfifo_out_linear(struct __kfifo *fifo, unsigned int *tail, unsigned int n)
{
	unsigned int size = fifo->mask + 1;
	unsigned int off = fifo->out & fifo->mask;

	if (tail)
		*tail = off;
	return min(n, min(size - off, fifo->in - fifo->out));
}

int __kfifo_from_user(struct __kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied)
{
	unsigned int n = (unsigned int)min(len / fifo->esize, (unsigned long)kfifo_unused(fifo));
	unsigned int lost = kfifo_copy_user<false>(fifo, (void __user *)from, n, fifo->in);

	n -= lost;
	fifo->in += n;
	*copied = n * fifo->esize;
	return lost ? -EFAULT : 0;
}

int __kfifo_to_user(struct __kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied)
{
	unsigned int n = (unsigned int)min(len / fifo->esize, (unsigned long)(fifo->in - fifo->out));
	unsigned int lost = kfifo_copy_user<true>(fifo, to, n, fifo->out);

	n -= lost;
	fifo->out += n;
	*copied = n * fifo->esize;
	return lost ? -EFAULT : 0;
}

unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				    dma_addr_t dma)
{
	len = min(len, kfifo_unused(fifo));
	return kfifo_setup_sgl(fifo, sgl, nents, len, fifo->in, dma);
}

unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				     dma_addr_t dma)
{
	len = min(len, fifo->in - fifo->out);
	return kfifo_setup_sgl(fifo, sgl, nents, len, fifo->out, dma);
}

unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
	unsigned int max = (1U << (recsize << 3)) - 1;

	return min(len, max);
}

/* A record longer than its header can express is clipped to the longest
 * one it can, so that the stream of headers stays readable. */
unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len, size_t recsize)
{
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > kfifo_unused(fifo))
		return 0;
	kfifo_poke_n(fifo, len, recsize);
	kfifo_copy_in(fifo, buf, len, fifo->in + (unsigned int)recsize);
	fifo->in += len + (unsigned int)recsize;
	return len;
}

unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
	if (fifo->in == fifo->out)
		return 0;
	len = min(len, kfifo_peek_n(fifo, recsize));
	kfifo_copy_out(fifo, buf, len, fifo->out + (unsigned int)recsize);
	return len;
}

unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
	if (fifo->in == fifo->out)
		return 0;
	unsigned int n = kfifo_peek_n(fifo, recsize);

	len = min(len, n);
	kfifo_copy_out(fifo, buf, len, fifo->out + (unsigned int)recsize);
	fifo->out += n + (unsigned int)recsize;
	return len;
}

unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize)
{
	return kfifo_peek_n(fifo, recsize);
}

void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize)
{
	fifo->out += kfifo_peek_n(fifo, recsize) + (unsigned int)recsize;
}

unsigned int __kfifo_out_linear_r(struct __kfifo *fifo, unsigned int *tail, unsigned int n, size_t recsize)
{
	if (fifo->in == fifo->out)
		return 0;
	unsigned int size = fifo->mask + 1;
	unsigned int off = (fifo->out + (unsigned int)recsize) & fifo->mask;

	if (tail)
		*tail = off;
	return min(n, min(kfifo_peek_n(fifo, recsize), size - off));
}

int __kfifo_from_user_r(struct __kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied,
			size_t recsize)
{
	unsigned int n = __kfifo_max_r((unsigned int)min(len, (unsigned long)UINT_MAX), recsize);

	*copied = 0;
	if (n + recsize > kfifo_unused(fifo))
		return 0;
	/* The header only becomes visible when `in` passes it, after the
	 * payload arrived whole. */
	kfifo_poke_n(fifo, n, recsize);
	if (kfifo_copy_user<false>(fifo, (void __user *)from, n, fifo->in + (unsigned int)recsize))
		return -EFAULT;
	fifo->in += n + (unsigned int)recsize;
	*copied = n;
	return 0;
}

int __kfifo_to_user_r(struct __kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied,
		      size_t recsize)
{
	*copied = 0;
	if (fifo->in == fifo->out)
		return 0;
	unsigned int n = kfifo_peek_n(fifo, recsize);
	unsigned int want = (unsigned int)min(len, (unsigned long)n);

	if (kfifo_copy_user<true>(fifo, to, want, fifo->out + (unsigned int)recsize))
		return -EFAULT;
	fifo->out += n + (unsigned int)recsize;
	*copied = want;
	return 0;
}

unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				      size_t recsize, dma_addr_t dma)
{
	BUG_ON(!nents);
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > kfifo_unused(fifo))
		return 0;
	return kfifo_setup_sgl(fifo, sgl, nents, len, fifo->in + (unsigned int)recsize, dma);
}

void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize)
{
	len = __kfifo_max_r(len, recsize);
	kfifo_poke_n(fifo, len, recsize);
	fifo->in += len + (unsigned int)recsize;
}

unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				       size_t recsize, dma_addr_t dma)
{
	BUG_ON(!nents);
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > fifo->in - fifo->out)
		return 0;
	return kfifo_setup_sgl(fifo, sgl, nents, len, fifo->out + (unsigned int)recsize, dma);
}

} // extern "C"
