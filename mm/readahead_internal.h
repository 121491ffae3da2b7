/* Services readahead and buffered reads call before their own
 * subsystems exist; see readahead_provisional.cpp. */
#pragma once

extern "C" {
/* Scoped allocation constraints of the current task: while a scope is
 * open, allocations do not recurse into file systems (nofs) or start I/O
 * (noio). Each save returns the state its restore puts back. */
unsigned int memalloc_nofs_save(void);
void memalloc_nofs_restore(unsigned int flags);
unsigned int memalloc_noio_save(void);
void memalloc_noio_restore(unsigned int flags);

/* Whether the current task's I/O control group is congested. */
bool blk_cgroup_congested(void);
}
