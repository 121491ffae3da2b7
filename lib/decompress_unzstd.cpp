// zstd frames through libzstd's decoder.
//
// With neither fill nor flush the first frame is decoded in one pass into
// the caller's buffer; otherwise the frame is streamed through 128 KiB
// buffers. Both contexts are placed in virtually contiguous memory sized by
// the library, so the library itself never allocates.
#define ZSTD_STATIC_LINKING_ONLY
// The library's header first: it tests the C limits in #if lines.
#include <zstd.h>
#include <zstd_errors.h>
#include <korvu/decompress/unzstd.h>
#include <korvu/vmalloc.h>
#include "decompress_internal.h"

using namespace decompress;

static constexpr size_t ZSTD_IOBUF_SIZE = 1 << 17;
static constexpr unsigned long long ZSTD_WINDOWSIZE_MAX = 1ull << 31;

static int handle_zstd_error(size_t ret, void (*error)(char *x))
{
	switch (ZSTD_getErrorCode(ret)) {
	case ZSTD_error_memory_allocation:
		report(error, "ZSTD decompressor ran out of memory");
		break;
	case ZSTD_error_prefix_unknown:
		report(error, "Input is not in the ZSTD format (wrong magic bytes)");
		break;
	case ZSTD_error_dstSize_tooSmall:
	case ZSTD_error_corruption_detected:
	case ZSTD_error_checksum_wrong:
		report(error, "ZSTD-compressed data is corrupt");
		break;
	default:
		report(error, "ZSTD-compressed data is probably corrupt");
		break;
	}
	return -1;
}

static int decompress_single(const u8 *in_buf, long in_len, u8 *out_buf,
			     long *in_pos, void (*error)(char *x))
{
	size_t wksp_size = ZSTD_estimateDCtxSize();
	void *wksp = large_alloc(wksp_size);
	ZSTD_DCtx *dctx = wksp ? ZSTD_initStaticDCtx(wksp, wksp_size) : nullptr;
	int err;
	size_t ret;

	if (!dctx) {
		report(error, "Out of memory while allocating zstd_dctx");
		err = -1;
		goto out;
	}
	// Only the first frame: what follows it belongs to the caller.
	ret = ZSTD_findFrameCompressedSize(in_buf, in_len);
	if (ZSTD_isError(ret)) {
		err = handle_zstd_error(ret, error);
		goto out;
	}
	ret = ZSTD_decompressDCtx(dctx, out_buf, unbounded_room(out_buf, (size_t)-1 >> 1),
				  in_buf, ret);
	if (ZSTD_isError(ret)) {
		err = handle_zstd_error(ret, error);
		goto out;
	}
	if (in_pos)
		*in_pos = (long)ZSTD_findFrameCompressedSize(in_buf, in_len);
	err = 0;
out:
	large_free(wksp);
	return err;
}

extern "C" int unzstd(unsigned char *in_buf, long in_len,
		      long (*fill)(void *, unsigned long),
		      long (*flush)(void *, unsigned long),
		      unsigned char *out_buf, long *in_pos,
		      void (*error)(char *x))
{
	ZSTD_inBuffer in;
	ZSTD_outBuffer out;
	ZSTD_frameHeader header;
	void *in_allocated = nullptr, *out_allocated = nullptr, *wksp = nullptr;
	ZSTD_DStream *dstream;
	size_t wksp_size, ret;
	bool out_was_full = false;
	int err = -1;

	if (!fill && !flush)
		return decompress_single(in_buf, in_len, out_buf, in_pos, error);

	if (in_pos)
		*in_pos = 0;

	if (!in_buf) {
		in_allocated = large_alloc(ZSTD_IOBUF_SIZE);
		if (!in_allocated) {
			report(error, "Out of memory while allocating input buffer");
			goto out;
		}
		in_buf = (unsigned char *)in_allocated;
		in_len = 0;
	}
	if (flush) {
		out_allocated = large_alloc(ZSTD_IOBUF_SIZE);
		if (!out_allocated) {
			report(error, "Out of memory while allocating output buffer");
			goto out;
		}
		out_buf = (unsigned char *)out_allocated;
	}

	if (fill) {
		in_len = fill(in_buf, ZSTD_IOBUF_SIZE);
		if (in_len < 0) {
			report(error, "ZSTD-compressed data is truncated");
			goto out;
		}
	}

	in.src = in_buf;
	in.pos = 0;
	in.size = in_len;
	out.dst = out_buf;
	out.pos = 0;
	out.size = flush ? ZSTD_IOBUF_SIZE : unbounded_room(out_buf, (size_t)-1 >> 1);

	// The stream record is sized for the frame's window.
	ret = ZSTD_getFrameHeader(&header, in.src, in.size);
	if (ZSTD_isError(ret)) {
		err = handle_zstd_error(ret, error);
		goto out;
	}
	if (ret != 0) {
		report(error, "ZSTD-compressed data has an incomplete frame header");
		goto out;
	}
	if (header.windowSize > ZSTD_WINDOWSIZE_MAX) {
		report(error, "ZSTD-compressed data has too large a window size");
		goto out;
	}

	wksp_size = ZSTD_estimateDStreamSize(header.windowSize);
	wksp = large_alloc(wksp_size);
	dstream = wksp ? ZSTD_initStaticDStream(wksp, wksp_size) : nullptr;
	if (!dstream) {
		report(error, "Out of memory while allocating ZSTD_DStream");
		goto out;
	}
	ret = ZSTD_DCtx_setParameter(dstream, ZSTD_d_windowLogMax, 31);
	if (ZSTD_isError(ret)) {
		err = handle_zstd_error(ret, error);
		goto out;
	}

	for (;;) {
		// A step that filled the output buffer may have more to give
		// without new input.
		if (in.pos == in.size && !out_was_full) {
			if (in_pos)
				*in_pos += in.pos;
			// End of input inside the frame is as truncated as a failed read.
			in_len = fill ? fill(in_buf, ZSTD_IOBUF_SIZE) : -1;
			if (in_len <= 0) {
				report(error, "ZSTD-compressed data is truncated");
				goto out;
			}
			in.pos = 0;
			in.size = in_len;
		}
		ret = ZSTD_decompressStream(dstream, &out, &in);
		if (ZSTD_isError(ret)) {
			err = handle_zstd_error(ret, error);
			goto out;
		}
		out_was_full = out.pos == out.size;
		if (flush && out.pos) {
			if (flush(out.dst, out.pos) != (long)out.pos) {
				report(error, "Failed to flush()");
				goto out;
			}
			out.pos = 0;
		}
		if (ret == 0)
			break;
	}

	if (in_pos)
		*in_pos += in.pos;
	err = 0;
out:
	large_free(in_allocated);
	large_free(out_allocated);
	large_free(wksp);
	return err;
}
