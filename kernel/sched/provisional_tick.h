/* Provisional: what the scheduler asks of the tick code that is not in
 * this tree yet (full tickless mode). Each name is declared here under its
 * own name with a weak stand-in in provisional_tick.cpp, so the tick's own
 * definitions win once linked; the tick's header replaces this one. */
#pragma once

extern "C" {
/* Whether cpu runs in full tickless mode. */
bool tick_nohz_full_cpu(int cpu);
/* Makes a full-tickless CPU re-evaluate its tick. */
void tick_nohz_full_kick_cpu(int cpu);
}
