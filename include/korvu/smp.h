/* Processor numbers.
 *
 * Only the boot processor runs until the other processors are brought up
 * and per-CPU areas exist; until then every caller is processor 0. */
#pragma once

#define NR_CPUS 8192

static inline int raw_smp_processor_id(void) { return 0; }
static inline int smp_processor_id(void) { return 0; }
static inline unsigned int num_possible_cpus(void) { return 1; }
