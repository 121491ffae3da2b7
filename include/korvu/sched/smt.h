/* Whether some core runs two threads: the scheduler sets the switch as
 * processors come and go; the mitigation code reads it. */
#pragma once

#include <korvu/jump_label.h>

extern "C" {
extern struct static_key_false sched_smt_present;
}

/* SMT is active while some core has two threads online. */
static inline bool sched_smt_active(void) { return static_branch_likely(&sched_smt_present); }
