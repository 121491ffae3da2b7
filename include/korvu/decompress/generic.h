/*
 * The common calling convention of the start-up decompressors.
 *
 * A decoder reads its input from `inbuf` (len bytes), or, when inbuf is
 * NULL, pulls it through `fill`. It hands its output to `flush`, or, when
 * flush is NULL, writes it to `outbuf`, which must hold the whole output.
 * `pos` (may be NULL) receives the input bytes consumed, so that a caller
 * can go on after the stream; `error` receives one message per failure.
 * Every decoder returns 0 on success and a negative value on failure.
 */
#pragma once

extern "C" {

typedef int (*decompress_fn)(unsigned char *inbuf, long len,
			     long (*fill)(void *, unsigned long),
			     long (*flush)(void *, unsigned long),
			     unsigned char *outbuf, long *pos,
			     void (*error)(char *x));

struct compress_format {
	unsigned char magic[2];
	const char *name;
	decompress_fn decompressor;
};

/*
 * The decoder for the format whose magic starts `inbuf`, or NULL. *name
 * (when name is not NULL) receives the format's name, or NULL.
 */
decompress_fn decompress_method(const unsigned char *inbuf, long len,
				const char **name);

}
