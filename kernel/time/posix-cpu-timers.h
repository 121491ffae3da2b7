/* The CPU-timer expiry steps that need no task, shared with their tests. */
#pragma once

#include <korvu/list.h>
#include <korvu/posix-timers.h>
#include <korvu/types.h>

extern "C" {
/* Moves an expired periodic timer to its first expiry after now by whole
 * periods, counting the skipped ones as overruns; returns the expiry. */
u64 bump_cpu_timer(struct k_itimer *timer, u64 now);
/* Moves the timers expired at samples (prof, virt, sched) onto firing, at
 * most 19 per base, and recomputes each base's cache. */
void collect_posix_cputimers(struct posix_cputimers *pct, u64 *samples, struct list_head *firing);
}
