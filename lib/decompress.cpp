// Recognising the format of a compressed start-up image by its magic.
#include <korvu/decompress/generic.h>
#include <korvu/decompress/bunzip2.h>
#include <korvu/decompress/gunzip.h>
#include <korvu/decompress/unlz4.h>
#include <korvu/decompress/unlzma.h>
#include <korvu/decompress/unlzo.h>
#include <korvu/decompress/unxz.h>
#include <korvu/decompress/unzstd.h>
#include <korvu/printk.h>

extern "C" {

/* Searched in order; the record with a NULL name ends the table. */
static const struct compress_format compressed_formats[] = {
	{ { 0x1f, 0x8b }, "gzip", gunzip },
	{ { 0x1f, 0x9e }, "gzip", gunzip },
	{ { 0x42, 0x5a }, "bzip2", bunzip2 },
	{ { 0x5d, 0x00 }, "lzma", unlzma },
	{ { 0xfd, 0x37 }, "xz", unxz },
	{ { 0x89, 0x4c }, "lzo", unlzo },
	{ { 0x02, 0x21 }, "lz4", unlz4 },
	{ { 0x28, 0xb5 }, "zstd", unzstd },
	{ { 0, 0 }, nullptr, nullptr },
};

decompress_fn decompress_method(const unsigned char *inbuf, long len, const char **name)
{
	if (len < 2) {
		if (name)
			*name = nullptr;
		return nullptr;
	}

	pr_debug("Compressed data magic: %#.2x %#.2x\n", inbuf[0], inbuf[1]);

	const struct compress_format *cf = compressed_formats;
	for (; cf->name; cf++)
		if (cf->magic[0] == inbuf[0] && cf->magic[1] == inbuf[1])
			break;
	if (name)
		*name = cf->name;
	return cf->decompressor;
}

} // extern "C"
