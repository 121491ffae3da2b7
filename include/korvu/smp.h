/* Processor numbers.
 *
 * Only the boot processor runs until the other processors are brought up
 * and per-CPU areas exist; until then every caller is processor 0. */
#pragma once

static inline int raw_smp_processor_id(void) { return 0; }
static inline int smp_processor_id(void) { return 0; }
