/* Provisional: what the dynamic tick asks of code that is not in this tree
 * yet (RCU's hold on a CPU, the scheduler's idle load balancer). Each name
 * is declared here under its own name with a weak stand-in in
 * tick_sched_provisional.cpp, so the real definitions win once linked;
 * their headers replace this one. */
#pragma once

extern "C" {
/* Whether RCU needs this CPU's tick (callbacks or a grace period to
 * push). */
bool rcu_needs_cpu(void);
/* Hands this CPU's balancing to the idle load balancer while it sleeps. */
void nohz_balance_enter_idle(int cpu);
}
