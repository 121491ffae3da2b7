/* Host programs keep their static per-CPU variables in one section whose
 * bounds the linker names (__start_korvu_percpu), so that a per-CPU
 * address can be told from one of the per-CPU allocator's. */
#pragma once

#define PER_CPU_SECTION(sec) "korvu_percpu"
