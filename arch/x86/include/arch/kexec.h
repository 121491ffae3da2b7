/* The kexec relocation routine, which the kernel copies into the control
 * page and enters there. */
#pragma once

/* Page-aligned, and no longer than KEXEC_CONTROL_CODE_MAX_SIZE. */
extern "C" {
[[noreturn]] void relocate_kernel(unsigned long indirection_page, unsigned long page_list, unsigned long start_address,
				  unsigned int host_mem_enc_active);
extern const char relocate_kernel_end[];
}
