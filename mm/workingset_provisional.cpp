/* Until working-set detection: no shadow entry is ever left, so shadow
 * nodes need no tracking and a refault is never seen. */
#include <korvu/compiler.h>
#include <korvu/list_lru.h>
#include <korvu/swap.h>

extern "C" {

__weak void workingset_update_node(struct xa_node *node) {}

__weak struct list_lru shadow_nodes;

__weak void workingset_refault(struct folio *folio, void *shadow) {}

} // extern "C"
