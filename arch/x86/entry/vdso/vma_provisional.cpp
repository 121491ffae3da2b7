// Stand-ins for what the vDSO's data-page faults ask of subsystems not
// built yet. Time namespaces bring the real find_timens_vvar_page; Hyper-V
// guest support brings hv_get_tsc_pfn. Both are weak: the real ones win.
#include <korvu/compiler.h>

#include "vdso_internal.h"

extern "C" {

/* Every task is in the initial time namespace, which has no page. */
__weak struct page *find_timens_vvar_page(struct vm_area_struct *vma) { return nullptr; }

/* No Hyper-V reference TSC page. */
__weak unsigned long hv_get_tsc_pfn(void) { return 0; }

} // extern "C"
