/* The kernel random generator. */
#pragma once

#include <korvu/types.h>

struct notifier_block;

extern "C" {
void get_random_bytes(void *buf, size_t len);
u32 get_random_u32(void);
/* Whether the generator has been seeded. */
bool rng_is_initialized(void);
/* Runs nb's callback now when the generator is seeded, otherwise once it
 * becomes so. */
int execute_with_initialized_rng(struct notifier_block *nb);
/* Mixes the timing of an interrupt on this CPU into the pool; cheap,
 * callable in hard-interrupt context. */
void add_interrupt_randomness(int irq);
}
