// Copies between flat buffers and scatterlists for the cipher front ends.
// Each step stays inside one entry and one page, so a copy never relies on
// pages of an entry being contiguous in memory except through the direct
// map that every page has here.
#include <crypto/scatterwalk.h>
#include <korvu/string.h>

extern "C" {

void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out)
{
	for (;;) {
		unsigned int len_this_page = scatterwalk_pagelen(walk);

		if (len_this_page > nbytes)
			len_this_page = (unsigned int)nbytes;
		if (out != 2) {
			void *vaddr = scatterwalk_map(walk);

			if (out)
				memcpy(vaddr, buf, len_this_page);
			else
				memcpy(buf, vaddr, len_this_page);
		}
		scatterwalk_advance(walk, len_this_page);
		if (nbytes == len_this_page)
			break;
		if (buf)
			buf = (u8 *)buf + len_this_page;
		nbytes -= len_this_page;
		scatterwalk_done(walk, out & 1, 1);
	}
}

void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start, unsigned int nbytes,
			      int out)
{
	struct scatter_walk walk;
	struct scatterlist tmp[2];

	if (!nbytes)
		return;
	sg = scatterwalk_ffwd(tmp, sg, start);
	scatterwalk_start(&walk, sg);
	scatterwalk_copychunks(buf, &walk, nbytes, out);
}

struct scatterlist *scatterwalk_ffwd(struct scatterlist dst[2], struct scatterlist *src, unsigned int len)
{
	for (;;) {
		if (!len)
			return src;
		if (src->length > len)
			break;
		len -= src->length;
		src = sg_next(src);
	}

	sg_init_table(dst, 2);
	sg_set_page(dst, sg_page(src), src->length - len, src->offset + len);
	{
		struct scatterlist *next = sg_next(src);

		if (next)
			sg_chain(dst, 2, next);
		else
			sg_mark_end(dst);
	}
	return dst;
}

void memcpy_sglist(struct scatterlist *dst, struct scatterlist *src, unsigned int nbytes)
{
	unsigned int soff = 0, doff = 0;

	if (!nbytes)
		return;
	for (;;) {
		unsigned int slen = src->length - soff;
		unsigned int dlen = dst->length - doff;
		unsigned int n = nbytes;
		u8 *s, *d;

		if (n > slen)
			n = slen;
		if (n > dlen)
			n = dlen;
		s = (u8 *)page_address(sg_page(src)) + src->offset + soff;
		d = (u8 *)page_address(sg_page(dst)) + dst->offset + doff;
		/* In place costs nothing. */
		if (s != d)
			memmove(d, s, n);
		nbytes -= n;
		if (!nbytes)
			break;
		soff += n;
		doff += n;
		if (soff == src->length) {
			src = sg_next(src);
			soff = 0;
		}
		if (doff == dst->length) {
			dst = sg_next(dst);
			doff = 0;
		}
	}
}

} // extern "C"
