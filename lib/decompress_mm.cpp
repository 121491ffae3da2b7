// The decompressors' memory and the C library calls of the compression
// libraries, for the image.
//
// The decoders are always handed allocators of their own; these are the
// libraries' fallbacks, which their code still names. Kernel memory stands
// behind them: kvmalloc takes the slab for small sizes and vmalloc for the
// large windows and tables, and kvfree tells them apart.
#include <korvu/bug.h>
#include <korvu/panic.h>
#include <korvu/slab.h>
#include <korvu/vmalloc.h>
#include "decompress_internal.h"
#include "decompress_libc.h"

namespace decompress {

void *large_alloc(size_t size) { return vmalloc(size); }
void large_free(const void *p) { vfree(p); }
void *lib_alloc(size_t n, size_t size) { return kvmalloc_array(n, size, GFP_KERNEL); }
void lib_free(const void *p) { kvfree(p); }

} // namespace decompress

extern "C" {

void *malloc(size_t size)
{
	return kvmalloc(size, GFP_KERNEL);
}

void *calloc(size_t nmemb, size_t size)
{
	return kvcalloc(nmemb, size, GFP_KERNEL);
}

void free(void *ptr)
{
	kvfree(ptr);
}

/* libbz2 reports a broken internal invariant here. */
void bz_internal_error(int errcode)
{
	panic("bzip2 library: internal error %d\n", errcode);
}

/*
 * libbz2 keeps its compressor and decompressor entry points in one file;
 * only the decoder is built, so this part of the compressor is never
 * reached.
 */
void BZ2_compressBlock(void *s, unsigned char is_last_block)
{
	BUG();
}

}
