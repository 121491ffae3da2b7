/* Memory-type range registers and the page attribute table, as the cache
 * control needs them. */
#pragma once

#define CACHE_MTRR 0x01
#define CACHE_PAT 0x02

extern "C" {
/* Which of the two are in use. */
extern unsigned int memory_caching_control;

void mtrr_bp_init(void);
void mtrr_disable(void);
void mtrr_enable(void);
void mtrr_generic_set_state(void);
void pat_bp_init(void);
void pat_cpu_init(void);
void mtrr_save_state(void);
}
