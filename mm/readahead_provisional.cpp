/* Stand-ins for services readahead and buffered reads call before
 * their subsystems exist. Each is a weak definition the real one replaces:
 *
 * - I/O control groups (the block layer's cgroup controller): no group is
 *   ever congested. */
#include <korvu/compiler.h>

#include "readahead_internal.h"

extern "C" {

__weak bool blk_cgroup_congested(void) { return false; }

} // extern "C"
