/* Until userfaultfd: no context asks for remove events, so the lock is
 * never dropped. */
#include <korvu/compiler.h>
#include <korvu/userfaultfd_k.h>

extern "C" {

__weak bool userfaultfd_remove(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	return true;
}

} // extern "C"
