/* Provisional: the scheduler's choice of a CPU for a timer that need not
 * stay on this one. Declared here under its own name with a weak stand-in
 * in provisional.cpp, so that the scheduler's function wins once it is
 * linked; the scheduler's header replaces this one. */
#pragma once

extern "C" {
int get_nohz_timer_target(void);
}
