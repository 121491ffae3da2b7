/* Services readahead and buffered reads call before their own
 * subsystems exist; see readahead_provisional.cpp. */
#pragma once

#include <korvu/sched/mm.h>

extern "C" {
/* Whether the current task's I/O control group is congested. */
bool blk_cgroup_congested(void);
}
