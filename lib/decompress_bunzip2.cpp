// bzip2 streams through libbz2's decoder.
//
// Results: 0, or -1 when the data fails its CRC check, -2 for input that is
// not bzip2 data, -3 when the input ran out, -4 when flush took less than it
// was given, -5 for other corrupt data, -6 when memory ran out.
// The library's header first: it tests the C limits in #if lines.
// Only the decoder: the file-handle half of the API (and stdio) stays out.
#ifndef BZ_NO_STDIO
#define BZ_NO_STDIO
#endif
#include <bzlib.h>
#include <korvu/decompress/bunzip2.h>
#include <korvu/slab.h>
#include "decompress_internal.h"

using namespace decompress;

static constexpr int RETVAL_OK = 0;
static constexpr int RETVAL_LAST_BLOCK = -1;
static constexpr int RETVAL_NOT_BZIP_DATA = -2;
static constexpr int RETVAL_UNEXPECTED_INPUT_EOF = -3;
static constexpr int RETVAL_UNEXPECTED_OUTPUT_EOF = -4;
static constexpr int RETVAL_DATA_ERROR = -5;
static constexpr int RETVAL_OUT_OF_MEMORY = -6;

static constexpr unsigned int BZIP2_IOBUF_SIZE = 4096;

static void *bz_alloc(void *, int items, int size)
{
	if (items < 0 || size < 0)
		return nullptr;
	return lib_alloc(items, size);
}

static void bz_free(void *, void *ptr)
{
	lib_free(ptr);
}

extern "C" int bunzip2(unsigned char *inbuf, long len,
		       long (*fill)(void *, unsigned long),
		       long (*flush)(void *, unsigned long),
		       unsigned char *outbuf, long *pos,
		       void (*error)(char *x))
{
	bz_stream *strm;
	unsigned char *in_alloc = nullptr, *out_alloc = nullptr;
	bool wants_input = true;
	int r, ret;

	if (flush) {
		outbuf = out_alloc = (unsigned char *)kmalloc(BZIP2_IOBUF_SIZE, GFP_KERNEL);
		if (!outbuf) {
			report(error, "Could not allocate output buffer");
			return RETVAL_OUT_OF_MEMORY;
		}
	}
	if (!inbuf) {
		inbuf = in_alloc = (unsigned char *)kmalloc(BZIP2_IOBUF_SIZE, GFP_KERNEL);
		if (!inbuf) {
			report(error, "Could not allocate input buffer");
			ret = RETVAL_OUT_OF_MEMORY;
			goto exit_0;
		}
		len = 0;
	}
	if (!fill)
		fill = nofill;

	strm = (bz_stream *)kzalloc(sizeof(*strm), GFP_KERNEL);
	if (!strm) {
		ret = RETVAL_OUT_OF_MEMORY;
		goto exit_1;
	}
	strm->bzalloc = bz_alloc;
	strm->bzfree = bz_free;
	if (BZ2_bzDecompressInit(strm, 0, 0) != BZ_OK) {
		ret = RETVAL_OUT_OF_MEMORY;
		goto exit_2;
	}

	strm->next_in = (char *)inbuf;
	strm->avail_in = (unsigned int)len;
	strm->next_out = (char *)outbuf;
	strm->avail_out = flush ? BZIP2_IOBUF_SIZE : (unsigned int)unbounded_room(outbuf, UINT_MAX);

	for (;;) {
		// A call that stopped on a full output buffer may hold more.
		if (strm->avail_in == 0 && wants_input) {
			long n = fill(inbuf, BZIP2_IOBUF_SIZE);
			if (n <= 0) {
				ret = RETVAL_UNEXPECTED_INPUT_EOF;
				break;
			}
			strm->next_in = (char *)inbuf;
			strm->avail_in = (unsigned int)n;
		}

		r = BZ2_bzDecompress(strm);
		wants_input = strm->avail_out != 0;

		if (flush) {
			long n = (unsigned char *)strm->next_out - outbuf;
			if (n && flush(outbuf, n) != n) {
				report(error, "Compressed file ends unexpectedly");
				ret = RETVAL_UNEXPECTED_OUTPUT_EOF;
				break;
			}
			strm->next_out = (char *)outbuf;
			strm->avail_out = BZIP2_IOBUF_SIZE;
		}

		if (r == BZ_STREAM_END) {
			ret = RETVAL_OK;
			break;
		}
		if (r == BZ_OK)
			continue;
		if (r == BZ_DATA_ERROR_MAGIC) {
			ret = RETVAL_NOT_BZIP_DATA;
		} else if (r == BZ_DATA_ERROR) {
			// The library tells a failed CRC from other damage only
			// by the same code; both mean the output is wrong.
			report(error, "Data integrity error when decompressing.");
			ret = RETVAL_LAST_BLOCK;
		} else if (r == BZ_MEM_ERROR) {
			ret = RETVAL_OUT_OF_MEMORY;
		} else {
			ret = RETVAL_DATA_ERROR;
		}
		break;
	}

	if (pos)
		*pos = (long)((unsigned long)strm->total_in_hi32 << 32 | strm->total_in_lo32);
	BZ2_bzDecompressEnd(strm);
exit_2:
	kfree(strm);
exit_1:
	kfree(in_alloc);
exit_0:
	kfree(out_alloc);
	return ret;
}
