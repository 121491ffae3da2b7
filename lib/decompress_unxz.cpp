// .xz streams and legacy .lzma ("alone") files through liblzma.
//
// Both containers share one driver; they differ in the decoder set up, the
// buffer size and the messages.
// The library's header first: it tests the C limits in #if lines.
#include <lzma.h>
#include <korvu/decompress/unlzma.h>
#include <korvu/decompress/unxz.h>
#include <korvu/slab.h>
#include <korvu/vmalloc.h>
#include "decompress_internal.h"

using namespace decompress;

static void *xz_alloc(void *, size_t nmemb, size_t size)
{
	return lib_alloc(nmemb, size);
}

static void xz_free(void *, void *ptr)
{
	lib_free(ptr);
}

static const lzma_allocator xz_allocator = { xz_alloc, xz_free, nullptr };

namespace {

struct xz_flavour {
	lzma_ret (*init)(lzma_stream *strm);
	size_t buf_size;
	const char *msg_nomem;       // memory errors
	const char *msg_format;      // not this container
	const char *msg_options;     // settings this build cannot decode
	const char *msg_corrupt;     // data or buffer errors
	const char *msg_other;       // anything the library should never say
	const char *msg_eof;         // a refill that failed; NULL: a buffer error
	const char *msg_inbuf;       // the input buffer could not be allocated
	const char *msg_outbuf;      // the output buffer could not be allocated
};

}

static const char *xz_message(const xz_flavour &f, lzma_ret ret)
{
	switch (ret) {
	case LZMA_MEM_ERROR:
	case LZMA_MEMLIMIT_ERROR:
		return f.msg_nomem;
	case LZMA_FORMAT_ERROR:
		return f.msg_format;
	case LZMA_OPTIONS_ERROR:
		return f.msg_options;
	case LZMA_DATA_ERROR:
	case LZMA_BUF_ERROR:
		return f.msg_corrupt;
	default:
		return f.msg_other;
	}
}

static int xz_run(const xz_flavour &f, unsigned char *in, long in_size,
		  long (*fill)(void *, unsigned long),
		  long (*flush)(void *, unsigned long),
		  unsigned char *out, long *in_used,
		  void (*error)(char *x))
{
	lzma_stream strm = LZMA_STREAM_INIT;
	unsigned char *in_alloc = nullptr, *out_alloc = nullptr;
	lzma_ret ret;
	bool must_free_in = false;
	bool wants_input = true;

	if (in_used)
		*in_used = 0;

	strm.allocator = &xz_allocator;
	ret = f.init(&strm);
	if (ret != LZMA_OK) {
		report(error, xz_message(f, ret));
		return -1;
	}

	if (!in) {
		in_alloc = (unsigned char *)kmalloc(f.buf_size, GFP_KERNEL);
		if (!in_alloc) {
			report(error, f.msg_inbuf);
			goto out_end;
		}
		must_free_in = true;
		in = in_alloc;
		in_size = 0;
	}
	if (flush) {
		out_alloc = (unsigned char *)kmalloc(f.buf_size, GFP_KERNEL);
		if (!out_alloc) {
			report(error, f.msg_outbuf);
			goto out_free_in;
		}
		out = out_alloc;
	}

	strm.next_in = in;
	strm.avail_in = in_size;
	strm.next_out = out;
	strm.avail_out = flush ? f.buf_size : unbounded_room(out, (size_t)-1 >> 1);

	// A call that stopped on a full output buffer may hold more output
	// without any new input: refill only after one that wanted input.
	do {
		if (strm.avail_in == 0 && wants_input && (fill || f.msg_eof)) {
			long n = fill ? fill(in, f.buf_size) : -1;
			if (n <= 0) {
				if (f.msg_eof) {
					report(error, f.msg_eof);
					ret = LZMA_PROG_ERROR;
					goto out_free_out;
				}
				ret = LZMA_BUF_ERROR;
				break;
			}
			strm.next_in = in;
			strm.avail_in = n;
		}

		ret = lzma_code(&strm, LZMA_RUN);
		wants_input = strm.avail_out != 0;

		if (flush && (strm.avail_out == 0 || ret != LZMA_OK)) {
			long n = strm.next_out - out;
			if (n && flush(out, n) != n)
				ret = LZMA_BUF_ERROR;
			strm.next_out = out;
			strm.avail_out = f.buf_size;
		}
	} while (ret == LZMA_OK);

	if (in_used)
		*in_used = (long)strm.total_in;
	if (ret != LZMA_STREAM_END)
		report(error, xz_message(f, ret));

out_free_out:
	kfree(out_alloc);
out_free_in:
	if (must_free_in)
		kfree(in_alloc);
out_end:
	lzma_end(&strm);
	return ret == LZMA_STREAM_END ? 0 : -1;
}

static lzma_ret xz_init(lzma_stream *strm)
{
	// One stream only: whatever follows it is the caller's.
	return lzma_stream_decoder(strm, UINT64_MAX, 0);
}

static lzma_ret lzma_alone_init(lzma_stream *strm)
{
	// The header names the window size; one of 2 GiB or more is refused
	// before anything is allocated, as a signed 32-bit window size cannot
	// hold it.
	return lzma_alone_decoder(strm, 1ULL << 31);
}

static const xz_flavour xz_container = {
	.init = xz_init,
	.buf_size = 4096,
	.msg_nomem = "XZ decompressor ran out of memory",
	.msg_format = "Input is not in the XZ format (wrong magic bytes)",
	.msg_options = "Input was encoded with settings that are not supported by this XZ decoder",
	.msg_corrupt = "XZ-compressed data is corrupt",
	.msg_other = "Bug in the XZ decompressor",
	.msg_eof = nullptr,
	.msg_inbuf = "XZ decompressor ran out of memory",
	.msg_outbuf = "XZ decompressor ran out of memory",
};

static const xz_flavour lzma_container = {
	.init = lzma_alone_init,
	.buf_size = 64 * 1024,
	.msg_nomem = "LZMA data is corrupt",
	.msg_format = "bad header",
	.msg_options = "bad header",
	.msg_corrupt = "LZMA data is corrupt",
	.msg_other = "LZMA data is corrupt",
	.msg_eof = "unexpected EOF",
	.msg_inbuf = "Could not allocate input buffer",
	.msg_outbuf = "LZMA data is corrupt",
};

extern "C" int unxz(unsigned char *in, long in_size,
		    long (*fill)(void *, unsigned long),
		    long (*flush)(void *, unsigned long),
		    unsigned char *out, long *in_used,
		    void (*error)(char *x))
{
	return xz_run(xz_container, in, in_size, fill, flush, out, in_used, error);
}

extern "C" int unlzma(unsigned char *buf, long in_len,
		      long (*fill)(void *, unsigned long),
		      long (*flush)(void *, unsigned long),
		      unsigned char *output, long *posp,
		      void (*error)(char *x))
{
	return xz_run(lzma_container, buf, in_len, fill, flush, output, posp, error);
}
