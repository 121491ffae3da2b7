/* Entering and leaving interrupt and NMI context: the context counter of
 * <korvu/preempt.h> counts them. */
#pragma once

#include <korvu/preempt.h>
