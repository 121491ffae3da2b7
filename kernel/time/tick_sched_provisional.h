/* Provisional: what the dynamic tick asks of code that is not in this tree
 * yet (the scheduler's idle load balancer). The name is declared here under
 * its own name with a weak stand-in in tick_sched_provisional.cpp, so the
 * real definition wins once linked; its header replaces this one. */
#pragma once

extern "C" {
/* Hands this CPU's balancing to the idle load balancer while it sleeps. */
void nohz_balance_enter_idle(int cpu);
}
