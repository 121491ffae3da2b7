// Lookups in the EFI memory map.
//
// Until EFI start-up: the kernel boots without EFI (through the PVH entry),
// so there is no EFI memory map and no address lies in a descriptor.
#include <korvu/efi.h>
#include <korvu/errno.h>

extern "C" int efi_mem_desc_lookup(u64 phys_addr, efi_memory_desc_t *out_md) { return -ENOENT; }
