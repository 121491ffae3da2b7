/* Memory-region randomisation and the checks of kernel addresses. */
#pragma once

#include <korvu/types.h>

/* Bit of the boot header's load flags: the kernel's place was randomised. */
#define KASLR_FLAG (1 << 1)

bool kaslr_memory_enabled(void);

extern "C" {
/* The highest physical address the direct mapping can cover. */
extern unsigned long physmem_end;

void kernel_randomize_memory(void);
void init_trampoline_kaslr(void);

/* A direct-mapping or kernel-image address backed by a valid page frame. */
bool __virt_addr_valid(unsigned long x);
/* Whether a non-faulting kernel read may be tried at this address. */
bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t size);
}
