/* Until para-virtual spinlocks: every lock is the native queued lock; there
 * is nothing to choose. */
#include <arch/paravirt.h>
#include <korvu/compiler.h>

extern "C" {

__weak void native_pv_lock_init(void) {}

/* Until para-virtual spinlocks: the lock operations are the native ones,
 * so no bit says otherwise. */
__weak void paravirt_set_cap(void) {}

} // extern "C"
