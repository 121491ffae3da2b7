/* Stand-in for a service access advice and memory-file sealing call
 * before its subsystem exists; a weak definition the real one replaces:
 *
 * - Draining every processor's pending LRU batches (reclaim's LRU code
 *   replaces): folios go on no LRU batch yet, so none is pinned by one
 *   and there is nothing to drain. */
#include <korvu/compiler.h>
#include <korvu/mm.h>

extern "C" __weak void lru_add_drain_all(void) {}
