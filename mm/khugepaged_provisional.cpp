/* Until khugepaged: no collapse thread runs, so a synchronous collapse is
 * refused (-EINVAL). */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/huge_mm.h>
#include <korvu/mm.h>

extern "C" {

__weak int madvise_collapse(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
			    unsigned long end)
{
	*prev = vma;
	return -EINVAL;
}

} // extern "C"
