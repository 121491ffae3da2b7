// lzop files through LZO's safe LZO1X decoder.
//
// The lzop container: a header (magic, versions, method, flags, mode, time,
// name, header checksum), then blocks of uncompressed length, compressed
// length, checksum and data, ended by a zero uncompressed length. Block
// checksums are not verified.
// The library's header first: it tests the C limits in #if lines.
#include <lzo/lzo1x.h>
#include <korvu/decompress/unlzo.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>
#include "decompress_internal.h"

using namespace decompress;

static const unsigned char lzop_magic[] = { 0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a };

static constexpr long LZO_BLOCK_SIZE = 256 * 1024;
static constexpr u32 HEADER_HAS_FILTER = 0x00000800;
static constexpr long HEADER_SIZE_MIN = 9 + 7 + 4 + 8 + 1 + 4;
static constexpr long HEADER_SIZE_MAX = 9 + 7 + 1 + 8 + 8 + 4 + 1 + 255 + 4;
// Room for the worst case of a compressed block and a header's leftover.
static constexpr long LZO_INBUF_SIZE = 278597;

static bool parse_header(const u8 *input, long *skip, long in_len)
{
	const u8 *parse = input;
	const u8 *end = input + in_len;
	u32 version;
	u8 l;

	if (in_len < HEADER_SIZE_MIN)
		return false;
	for (unsigned int i = 0; i < sizeof(lzop_magic); i++)
		if (*parse++ != lzop_magic[i])
			return false;
	// Version, library version, version needed, method; the level too
	// from 0.94 on.
	version = load_be16(parse);
	parse += 7;
	if (version >= 0x0940)
		parse++;
	if (load_be32(parse) & HEADER_HAS_FILTER)
		parse += 8;
	else
		parse += 4;

	// Mode and time (one more word from 0.94 on), name length, name and
	// header checksum.
	if (end - parse < 8 + 1 + 4)
		return false;
	parse += 8;
	if (version >= 0x0940)
		parse += 4;
	l = *parse++;
	if (end - parse < l + 4)
		return false;
	parse += l + 4;

	*skip = parse - input;
	return true;
}

extern "C" int unlzo(unsigned char *input, long in_len,
		     long (*fill)(void *, unsigned long),
		     long (*flush)(void *, unsigned long),
		     unsigned char *output, long *posp,
		     void (*error)(char *x))
{
	long skip = 0;
	u32 src_len, dst_len;
	lzo_uint tmp;
	u8 *in_buf, *in_buf_save = nullptr, *out_buf;

	block_buffers bufs;
	if (!bufs.set_up(input, fill, flush, output, LZO_INBUF_SIZE, LZO_BLOCK_SIZE,
			 "Both input pointer and fill function provided, don't know what to do", error))
		return -1;
	in_buf = bufs.in;
	out_buf = bufs.out;
	in_buf_save = in_buf;

	if (posp)
		*posp = 0;

	if (fill) {
		// Read the header past its own size, so that what follows it
		// can be copied to the start of the buffer without overlap.
		in_buf += HEADER_SIZE_MAX;
		in_len = fill(in_buf, HEADER_SIZE_MAX);
	}

	if (!parse_header(in_buf, &skip, in_len)) {
		report(error, "invalid header");
		return -1;
	}
	in_buf += skip;
	in_len -= skip;

	if (fill) {
		memcpy(in_buf_save, in_buf, in_len);
		in_buf = in_buf_save;
	}

	if (posp)
		*posp = skip;

	// With fill, tops the buffered input up to `need` bytes if it can.
	auto top_up = [&](long need) {
		if (fill && in_len < need) {
			long got = fill(in_buf + in_len, need - in_len);
			if (got > 0)
				in_len += got;
		}
		return in_len >= need;
	};

	for (;;) {
		if (!top_up(4)) {
			report(error, "file corrupted");
			return -1;
		}
		dst_len = load_be32(in_buf);
		in_buf += 4;
		in_len -= 4;

		if (dst_len == 0) {
			if (posp)
				*posp += 4;
			break;
		}
		if (dst_len > LZO_BLOCK_SIZE) {
			report(error, "dest len longer than block size");
			return -1;
		}

		// Compressed length and the unchecked block checksum.
		if (!top_up(8)) {
			report(error, "file corrupted");
			return -1;
		}
		src_len = load_be32(in_buf);
		in_buf += 8;
		in_len -= 8;

		if (src_len == 0 || src_len > dst_len) {
			report(error, "file corrupted");
			return -1;
		}
		if (!top_up(src_len)) {
			report(error, "file corrupted");
			return -1;
		}

		tmp = dst_len;
		if (dst_len == src_len) {
			// Stored: the block did not compress.
			memcpy(out_buf, in_buf, src_len);
		} else {
			int r = lzo1x_decompress_safe(in_buf, src_len, out_buf, &tmp, nullptr);
			if (r != LZO_E_OK || dst_len != tmp) {
				report(error, "Compressed data violation");
				return -1;
			}
		}

		if (flush && flush(out_buf, dst_len) != (long)dst_len)
			return -1;
		if (output)
			out_buf += dst_len;
		if (posp)
			*posp += src_len + 12;

		in_buf += src_len;
		in_len -= src_len;
		if (fill) {
			// The next block's start moves to the buffer's start.
			if (in_len > 0)
				memmove(in_buf_save, in_buf, in_len);
			in_buf = in_buf_save;
		}
	}

	return 0;
}
