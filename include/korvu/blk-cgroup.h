/* The block layer's I/O control groups, as the page cache asks of them. */
#pragma once

#include <korvu/types.h>

extern "C" {
/* Whether the current task's I/O control group is congested. */
bool blk_cgroup_congested(void);
}
