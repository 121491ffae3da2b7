/* The C library calls the compression libraries make, as the image
 * provides them (decompress_mm.cpp); the host build has the C library's. */
#pragma once

#include <korvu/types.h>

extern "C" {
void *malloc(size_t size);
void *calloc(size_t nmemb, size_t size);
void free(void *ptr);
void bz_internal_error(int errcode);
void BZ2_compressBlock(void *s, unsigned char is_last_block);
}
