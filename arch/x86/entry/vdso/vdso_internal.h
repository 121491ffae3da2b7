/* What the vDSO's kernel side needs of its neighbours, and its exception
 * table search, which the host tests run. */
#pragma once

#include <arch/alternative.h>
#include <arch/vdso.h>
#include <korvu/vdso_datapage.h>
#include <korvu/hyperv_timer.h>
#include <korvu/time_namespace.h>

struct page;
struct vm_area_struct;

extern "C" {

/* Looks up regs->ip among the fix-ups of image, whose table starts at
 * user address base; on a match sends the task to the fix-up with the
 * trap number, error code and fault address in RDI, RSI and RDX. */
bool vdso_search_extable(const struct vdso_image *image, unsigned long base, struct pt_regs *regs,
			 int trapnr, unsigned long error_code, unsigned long fault_addr);
}
