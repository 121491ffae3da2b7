/* Pre-emption control. There is no pre-emptive scheduler yet, so a section
 * with pre-emption disabled only needs to stop the compiler from moving
 * memory accesses across its ends. */
#pragma once

#include <korvu/compiler.h>

#define preempt_disable() barrier()
#define preempt_enable() barrier()
#define preempt_enable_no_resched() barrier()
