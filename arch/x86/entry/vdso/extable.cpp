// The vDSO's exception table: an instruction of the image that may fault
// on purpose (entering an enclave) names the place to continue at, and
// gets the fault's details in registers instead of a signal.
#include <arch/ptrace.h>
#include <arch/vdso.h>

#include "vdso_internal.h"

extern "C" {

bool vdso_search_extable(const struct vdso_image *image, unsigned long base, struct pt_regs *regs,
			 int trapnr, unsigned long error_code, unsigned long fault_addr)
{
	const struct vdso_exception_table_entry *e =
		(const struct vdso_exception_table_entry *)image->extable;
	unsigned long n = image->extable_len / sizeof(*e);

	for (unsigned long i = 0; i < n; i++) {
		/* Each offset counts from the table's start, as the image
		 * was linked. */
		if (regs->ip != base + (unsigned long)(long)e[i].insn)
			continue;
		regs->ip = base + (unsigned long)(long)e[i].fixup;
		regs->di = (unsigned long)trapnr;
		regs->si = error_code;
		regs->dx = fault_addr;
		return true;
	}
	return false;
}

} // extern "C"
