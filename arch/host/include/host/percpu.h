/* Host test controls of the per-CPU chunks' memory (arch/host/percpu_host.cpp). */
#pragma once

#include <korvu/types.h>

extern "C" {
/* Failures to inject, flushes seen, and boot memory
 * that a test's own allocator state lives in. */
extern int pcpu_host_fail_populate;
extern int pcpu_host_fail_create;
extern int pcpu_host_tlb_flushes;
void pcpu_host_setup_first_chunk(void);
size_t pcpu_host_boot_mark(void);
void pcpu_host_boot_release(size_t mark);
}
