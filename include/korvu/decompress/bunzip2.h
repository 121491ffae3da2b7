/* The bzip2 decoder of the start-up decompressors. */
#pragma once

extern "C" {

int bunzip2(unsigned char *inbuf, long len,
	   long (*fill)(void *, unsigned long),
	   long (*flush)(void *, unsigned long),
	   unsigned char *outbuf, long *pos,
	   void (*error)(char *x));

}
