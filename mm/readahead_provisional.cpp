/* Stand-ins for services readahead and buffered reads call before
 * their subsystems exist. Each is a weak definition the real one replaces:
 *
 * - Scoped allocation constraints (the task's allocation-context flags):
 *   no scope is recorded, so allocations inside one may still reclaim
 *   through file systems and I/O. Nothing in the tree reclaims that way
 *   yet.
 * - I/O control groups (the block layer's cgroup controller): no group is
 *   ever congested. */
#include <korvu/compiler.h>

#include "readahead_internal.h"

extern "C" {

__weak unsigned int memalloc_nofs_save(void) { return 0; }
__weak void memalloc_nofs_restore(unsigned int flags) {}
__weak unsigned int memalloc_noio_save(void) { return 0; }
__weak void memalloc_noio_restore(unsigned int flags) {}
__weak bool blk_cgroup_congested(void) { return false; }

} // extern "C"
