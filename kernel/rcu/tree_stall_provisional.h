/* Provisional: the tracing and para-virtual services that stall reports
 * call, declared under their own names and reduced to what the reports
 * use. tree_stall_provisional.cpp has weak stand-ins; the tracer and the
 * KVM guest support replace both. */
#pragma once

#include <korvu/types.h>

/* ftrace_dump modes. */
#define DUMP_NONE 0
#define DUMP_ALL 1
#define DUMP_ORIG 2

extern "C" {
void tracing_off(void);
void ftrace_dump(int oops_dump_mode);
bool kvm_check_and_clear_guest_paused(void);
}
