// The decompressors' memory in host programs, which map no vmalloc
// addresses: the C library's heap.
#include <stdlib.h>

#include "../../lib/decompress_internal.h"

namespace decompress {

void *large_alloc(size_t size) { return ::malloc(size); }
void large_free(const void *p) { ::free(const_cast<void *>(p)); }
void *lib_alloc(size_t n, size_t size) { return ::calloc(n ? n : 1, size ? size : 1); }
void lib_free(const void *p) { ::free(const_cast<void *>(p)); }

} // namespace decompress
