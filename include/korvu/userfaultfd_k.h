/* userfaultfd: the events the memory code reports to a region's context. */
#pragma once

#include <korvu/types.h>

struct vm_area_struct;

extern "C" {
/* The remove event of a range: false when the lock was dropped to
 * deliver it. */
bool userfaultfd_remove(struct vm_area_struct *vma, unsigned long start, unsigned long end);
}
