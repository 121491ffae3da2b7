/* Delay accounting: the time a task waits, by cause. */
#pragma once

#include <korvu/types.h>

extern "C" {
void delayacct_thrashing_start(bool *in_thrashing);
void delayacct_thrashing_end(bool *in_thrashing);
}
