/* The LZ4 legacy decoder of the start-up decompressors. */
#pragma once

extern "C" {

int unlz4(unsigned char *inbuf, long len,
	   long (*fill)(void *, unsigned long),
	   long (*flush)(void *, unsigned long),
	   unsigned char *outbuf, long *pos,
	   void (*error)(char *x));

}
