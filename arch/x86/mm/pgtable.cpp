// The roots of all address spaces: new kernel root entries are copied into
// each of them (sync_global_pgds). Address spaces join the list when they
// exist; until then only the kernel's root is in use.
#include <korvu/list.h>
#include <korvu/spinlock.h>

extern "C" {

LIST_HEAD(pgd_list);
/* Guards pgd_list; comes before any address space's page-table lock. */
DEFINE_SPINLOCK(pgd_lock);

} // extern "C"
