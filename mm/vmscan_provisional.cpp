/* Until reclaim: no folio is ever put on an unevictable list (there are
 * no LRU lists to scan), so a folio that is evictable again has nowhere
 * to move back from: the batch is left as it is. */
#include <korvu/pagevec.h>
#include <korvu/swap.h>

extern "C" {

void check_move_unevictable_folios(struct folio_batch *fbatch) {}

} // extern "C"
