/* The owners' headers of the services readahead and buffered reads call
 * in other subsystems. */
#pragma once
#include <korvu/blk-cgroup.h>
#include <korvu/swap.h>

extern "C" {
/* Scoped allocation constraints of the current task: while a scope is
 * open, allocations do not recurse into file systems (nofs) or start I/O
 * (noio). Each save returns the state its restore puts back. */

}
