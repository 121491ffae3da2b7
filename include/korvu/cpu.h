/* Processors as the rest of the kernel sees them: bring-up state and
 * simultaneous multithreading. */
#pragma once

#include <korvu/types.h>

extern "C" {
extern unsigned int cpu_smt_num_threads;
extern unsigned int cpu_smt_max_threads;

void boot_cpu_init(void);
void cpu_smt_set_num_threads(unsigned int num_threads, unsigned int max_threads);
void setup_nr_cpu_ids(void);
}
