/* The lzop decoder of the start-up decompressors. */
#pragma once

extern "C" {

int unlzo(unsigned char *inbuf, long len,
	   long (*fill)(void *, unsigned long),
	   long (*flush)(void *, unsigned long),
	   unsigned char *outbuf, long *pos,
	   void (*error)(char *x));

}
