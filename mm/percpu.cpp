// Per-CPU allocation.
//
// Provisional: one processor runs, so a per-CPU allocation is one zeroed
// object from the object allocator. The per-CPU allocator replaces this
// with chunks that hold one unit per possible processor.
#include <korvu/percpu.h>
#include <korvu/slab.h>

extern "C" {

void __percpu *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
	if (!size || align > 4096)
		return nullptr;
	return kzalloc(size, gfp);
}

void free_percpu(void __percpu *ptr) { kfree(ptr); }

} // extern "C"
