/* Until file rmap: no page-cache folio is mapped into user space, so none
 * has a mapping to unmap or write-protect. */
#include <korvu/compiler.h>
#include <korvu/rmap.h>

extern "C" {

__weak void try_to_unmap(struct folio *folio, unsigned int flags) {}

__weak int folio_mkclean(struct folio *folio) { return 0; }

} // extern "C"
