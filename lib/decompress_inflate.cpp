// gzip members through zlib's raw inflater.
//
// Only what the start-up images need is read from the gzip header: the
// method must be deflate and a stored file name is skipped; the trailer is
// counted as consumed but not checked.
// The library's header first: it tests the C limits in #if lines.
#include <zlib.h>
#include <korvu/decompress/gunzip.h>
#include <korvu/slab.h>
#include "decompress_internal.h"

using namespace decompress;

static constexpr unsigned int GZIP_IOBUF_SIZE = 16 * 1024;
static constexpr unsigned int GZIP_OUTBUF_SIZE = 32 * 1024;
static constexpr unsigned int GZIP_HEADER_SIZE = 10;
static constexpr unsigned char GZIP_FLAG_NAME = 0x08;

static voidpf gunzip_zalloc(voidpf, uInt items, uInt size)
{
	return lib_alloc(items, size);
}

static void gunzip_zfree(voidpf, voidpf address)
{
	lib_free(address);
}

extern "C" int gunzip(unsigned char *buf, long len,
		      long (*fill)(void *, unsigned long),
		      long (*flush)(void *, unsigned long),
		      unsigned char *out_buf, long *pos,
		      void (*error)(char *x))
{
	unsigned char *zbuf;
	z_stream *strm;
	int rc = -1;

	if (flush) {
		out_buf = (unsigned char *)kmalloc(GZIP_OUTBUF_SIZE, GFP_KERNEL);
		if (!out_buf) {
			report(error, "Out of memory while allocating output buffer");
			goto gunzip_nomem1;
		}
	}

	if (buf) {
		zbuf = buf;
	} else {
		zbuf = (unsigned char *)kmalloc(GZIP_IOBUF_SIZE, GFP_KERNEL);
		len = 0;
	}
	if (!zbuf) {
		report(error, "Out of memory while allocating input buffer");
		goto gunzip_nomem2;
	}

	strm = (z_stream *)kzalloc(sizeof(*strm), GFP_KERNEL);
	if (!strm) {
		report(error, "Out of memory while allocating z_stream");
		goto gunzip_nomem3;
	}
	strm->zalloc = gunzip_zalloc;
	strm->zfree = gunzip_zfree;

	if (!fill)
		fill = nofill;

	if (len == 0)
		len = fill(zbuf, GZIP_IOBUF_SIZE);

	if (len < (long)GZIP_HEADER_SIZE || zbuf[0] != 0x1f || zbuf[1] != 0x8b || zbuf[2] != 0x08) {
		if (pos)
			*pos = 0;
		report(error, "Not a gzip file");
		goto gunzip_5;
	}

	strm->next_in = zbuf + GZIP_HEADER_SIZE;
	strm->avail_in = (uInt)(len - GZIP_HEADER_SIZE);

	if (zbuf[3] & GZIP_FLAG_NAME) {
		do {
			if (strm->avail_in == 0) {
				report(error, "header error");
				goto gunzip_5;
			}
			--strm->avail_in;
		} while (*strm->next_in++);
	}

	strm->next_out = out_buf;
	strm->avail_out = flush ? GZIP_OUTBUF_SIZE : (uInt)unbounded_room(out_buf, 0xffffffffu);

	// Raw deflate with the full 32 KiB window: the gzip framing is read here.
	rc = inflateInit2(strm, -MAX_WBITS);
	if (rc != Z_OK) {
		if (rc == Z_MEM_ERROR)
			report(error, "Out of memory while allocating workspace");
		else
			report(error, "uncompression error");
		goto gunzip_5;
	}

	while (rc == Z_OK) {
		if (strm->avail_in == 0) {
			len = fill(zbuf, GZIP_IOBUF_SIZE);
			if (len < 0) {
				rc = -1;
				report(error, "read error");
				break;
			}
			strm->next_in = zbuf;
			strm->avail_in = (uInt)len;
		}
		rc = inflate(strm, Z_NO_FLUSH);

		if (flush && strm->next_out > out_buf) {
			long l = strm->next_out - out_buf;
			if (l != flush(out_buf, l)) {
				rc = -1;
				report(error, "write error");
				break;
			}
			strm->next_out = out_buf;
			strm->avail_out = GZIP_OUTBUF_SIZE;
		}

		if (rc == Z_STREAM_END) {
			rc = Z_OK;
			break;
		} else if (rc != Z_OK) {
			report(error, "uncompression error");
			rc = -1;
		}
	}

	inflateEnd(strm);
	if (pos)
		// The trailer (CRC-32 and length) counts as consumed.
		*pos = strm->next_in - zbuf + 8;

gunzip_5:
	kfree(strm);
gunzip_nomem3:
	if (!buf)
		kfree(zbuf);
gunzip_nomem2:
	if (flush)
		kfree(out_buf);
gunzip_nomem1:
	return rc;
}
