// LZ4 legacy frames through LZ4's safe block decoder.
//
// The legacy frame: a little-endian magic, then chunks of a 32-bit
// compressed size and an LZ4 block of at most 8 MiB of output. The magic may
// come again (concatenated frames); the input's end ends the stream.
// The library's header first: it tests the C limits in #if lines.
#include <lz4.h>
#include <korvu/decompress/unlz4.h>
#include <korvu/vmalloc.h>
#include "decompress_internal.h"

using namespace decompress;

static constexpr long LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE = 8 << 20;
static constexpr long LZ4_INBUF_SIZE = LZ4_COMPRESSBOUND(LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE);
static constexpr u32 ARCHIVE_MAGICNUMBER = 0x184C2102;

static_assert(LZ4_INBUF_SIZE == 8421520);

extern "C" int unlz4(unsigned char *input, long in_len,
		     long (*fill)(void *, unsigned long),
		     long (*flush)(void *, unsigned long),
		     unsigned char *output, long *posp,
		     void (*error)(char *x))
{
	u32 chunksize;
	u8 *inp, *outp;
	long size = in_len;
	int dest_len;

	block_buffers bufs;
	if (!bufs.set_up(input, fill, flush, output, LZ4_INBUF_SIZE,
			 LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE,
			 "Both input pointer and fill function provided,", error))
		return -1;
	inp = bufs.in;
	outp = bufs.out;

	if (posp)
		*posp = 0;

	if (fill)
		size = fill(inp, 4);
	if (size < 4) {
		report(error, "data corrupted");
		return -1;
	}
	if (load_le32(inp) != ARCHIVE_MAGICNUMBER) {
		report(error, "invalid header");
		return -1;
	}
	if (!fill) {
		inp += 4;
		size -= 4;
	}
	if (posp)
		*posp += 4;

	for (;;) {
		if (fill) {
			size = fill(inp, 4);
			if (size == 0)
				break;
			if (size < 4) {
				report(error, "data corrupted");
				return -1;
			}
		} else if (size < 4) {
			break;
		}

		chunksize = load_le32(inp);
		if (chunksize == ARCHIVE_MAGICNUMBER) {
			// The next of concatenated frames.
			if (!fill) {
				inp += 4;
				size -= 4;
			}
			if (posp)
				*posp += 4;
			continue;
		}
		if (!fill && chunksize == 0)
			break;

		if (posp)
			*posp += 4;

		if (!fill) {
			inp += 4;
			size -= 4;
			if ((long)chunksize > size || chunksize > INT_MAX) {
				report(error, "data corrupted");
				return -1;
			}
		} else {
			if (chunksize > LZ4_INBUF_SIZE) {
				report(error, "chunk length is longer than allocated");
				return -1;
			}
			size = fill(inp, chunksize);
			if (size < (long)chunksize) {
				report(error, "data corrupted");
				return -1;
			}
		}

		dest_len = LZ4_decompress_safe((const char *)inp, (char *)outp, (int)chunksize,
					       LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE);
		if (dest_len < 0) {
			report(error, "Decoding failed");
			return dest_len;
		}

		if (flush && flush(outp, dest_len) != dest_len)
			return -1;
		if (output)
			outp += dest_len;
		if (posp)
			*posp += chunksize;

		if (!fill) {
			size -= chunksize;
			if (size == 0)
				break;
			inp += chunksize;
		}
	}

	return 0;
}
