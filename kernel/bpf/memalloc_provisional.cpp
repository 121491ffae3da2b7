/* Until the BPF memory allocator: no allocator can be set up, so the
 * global one stays unset and nothing takes memory from it. */
#include <korvu/bpf_mem_alloc.h>
#include <korvu/compiler.h>
#include <korvu/errno.h>

extern "C" {

__weak int bpf_mem_alloc_init(struct bpf_mem_alloc *ma, int size, bool percpu) { return -ENOMEM; }

__weak void bpf_mem_alloc_destroy(struct bpf_mem_alloc *ma) {}

} // extern "C"
