/* Bottom halves (soft interrupts) disabled on this CPU: each disable adds
 * SOFTIRQ_DISABLE_OFFSET to the context counter, so that a section with
 * bottom halves disabled and one serving soft interrupts (SOFTIRQ_OFFSET)
 * can be told apart. Disabling them also disables pre-emption. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/preempt.h>


extern "C" {
/* Takes cnt off the counter and, on leaving the last bottom-half-disabled
 * level outside interrupt context, runs the pending soft interrupts. */
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
/* Re-enables without running anything or checking for a reschedule. */
void _local_bh_enable(void);
}

static __always_inline void __local_bh_disable_ip(unsigned long ip, unsigned int cnt)
{
	preempt_count_add(cnt);
	barrier();
}

static inline void local_bh_disable(void) { __local_bh_disable_ip(_THIS_IP_, SOFTIRQ_DISABLE_OFFSET); }
static inline void local_bh_enable_ip(unsigned long ip) { __local_bh_enable_ip(ip, SOFTIRQ_DISABLE_OFFSET); }
static inline void local_bh_enable(void) { __local_bh_enable_ip(_THIS_IP_, SOFTIRQ_DISABLE_OFFSET); }
