/* The owners' headers of the services readahead and buffered reads call
 * in other subsystems. */
#pragma once
#include <korvu/blk-cgroup.h>
#include <korvu/sched/mm.h>
#include <korvu/swap.h>
