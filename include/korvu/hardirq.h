/* Entering and leaving interrupt and NMI context: the context counter of
 * <korvu/preempt.h> counts them. */
#pragma once

#include <korvu/preempt.h>

#define __preempt_count_add(v) (__preempt_count += (int)(v))
#define __preempt_count_sub(v) (__preempt_count -= (int)(v))
