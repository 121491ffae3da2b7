// The vDSO and its data pages in every process.
//
// Each 64-bit program gets two neighbouring special mappings: "[vvar]",
// four read-only data pages (the time records, the para-virtual and
// Hyper-V clock pages, the time-namespace slot), and right above it
// "[vdso]", the image built with the kernel. Their pages are supplied by
// the fault handlers below, so a mapping costs nothing until it is read.
// The address space records the image's base in mm->context.vdso.
//
// The 32-bit image holds the system-call entry and the signal-return
// paths of 32-bit code, with the landing pad the fast entries return to;
// it is mapped on request (the architecture prctl) and by 32-bit exec.
//
// Locking: map_vdso takes mmap_lock for writing; the fault handlers and
// vdso_join_timens run under it for reading.
#include <arch/mmu.h>
#include <arch/page.h>
#include <arch/pvclock.h>
#include <arch/ptrace.h>
#include <arch/traps.h>
#include <arch/vdso.h>
#include <korvu/binfmts.h>
#include <korvu/compat.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/mmap_lock.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/vdso_datapage.h>
#include <uapi/korvu/mman.h>

#include "vdso_internal.h"

extern "C" {

unsigned int vdso64_enabled = 1;

/* "vdso=": any non-zero number gives 64-bit programs the vDSO. */
static int __init vdso_setup(char *s)
{
	vdso64_enabled = (unsigned int)simple_strtoul(s, nullptr, 0);
	return 1;
}
__setup("vdso=", vdso_setup);

int __init init_vdso_image(const struct vdso_image *image)
{
	BUG_ON(image->size % PAGE_SIZE != 0);
	apply_alternatives((struct alt_instr *)((u8 *)image->data + image->alt),
			   (struct alt_instr *)((u8 *)image->data + image->alt + image->alt_len));
	return 0;
}

static int __init init_vdso_image_64(void) { return init_vdso_image(&vdso_image_64); }
subsys_initcall(init_vdso_image_64);

unsigned int vdso32_enabled = 1;

/* "vdso32=": 0 or 1; any other value switches the 32-bit image off. */
static int __init vdso32_setup(char *s)
{
	vdso32_enabled = (unsigned int)simple_strtoul(s, nullptr, 0);
	if (vdso32_enabled > 1) {
		pr_warn("vdso32 values other than 0 and 1 are no longer allowed; vdso disabled\n");
		vdso32_enabled = 0;
	}
	return 1;
}
__setup("vdso32=", vdso32_setup);

static int __init init_vdso_image_32(void) { return init_vdso_image(&vdso_image_32); }
subsys_initcall(init_vdso_image_32);

/* "abi.vsyscall32": whether 32-bit programs get the 32-bit image. */
static const struct ctl_table abi_table2[] = {
	{.procname = "vsyscall32", .data = &vdso32_enabled, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
};

int __init ia32_binfmt_init(void)
{
	register_sysctl("abi", abi_table2);
	return 0;
}
device_initcall(ia32_binfmt_init);

static vm_fault_t vdso_fault(const struct vm_special_mapping *sm, struct vm_area_struct *vma,
			     struct vm_fault *vmf)
{
	const struct vdso_image *image = vma->vm_mm->context.vdso_image;

	if (!image || (vmf->pgoff << PAGE_SHIFT) >= image->size)
		return VM_FAULT_SIGBUS;
	vmf->page = virt_to_page((u8 *)image->data + (vmf->pgoff << PAGE_SHIFT));
	get_page(vmf->page);
	return 0;
}

/* Whether the current task is in a 32-bit call of the 32-bit image and
 * its saved instruction pointer is the image's base plus off. */
static bool at_vdso32_offset(struct pt_regs *regs, long off)
{
	const struct mm_struct *mm = current->mm;

	return in_compat_syscall() && mm->context.vdso_image == &vdso_image_32 &&
	       regs->ip == (unsigned long)mm->context.vdso + (unsigned long)off;
}

/* A moved image: its base moves along, and a 32-bit task stopped at the
 * landing pad returns to the pad's new place. */
static int vdso_mremap(const struct vm_special_mapping *sm, struct vm_area_struct *new_vma)
{
	struct pt_regs *regs = task_pt_regs(current);

	if (at_vdso32_offset(regs, vdso_image_32.sym_int80_landing_pad))
		regs->ip = new_vma->vm_start + (unsigned long)vdso_image_32.sym_int80_landing_pad;
	current->mm->context.vdso = (void __user *)new_vma->vm_start;
	return 0;
}

static unsigned long vvar_pfn(void) { return PHYS_PFN(__pa_symbol(__vvar_page)); }

static vm_fault_t vvar_fault(const struct vm_special_mapping *sm, struct vm_area_struct *vma,
			     struct vm_fault *vmf)
{
	const struct vdso_image *image = vma->vm_mm->context.vdso_image;
	long sym_offset;

	if (!image)
		return VM_FAULT_SIGBUS;
	sym_offset = (long)(vmf->pgoff << PAGE_SHIFT) + image->sym_vvar_start;

	if (sym_offset == image->sym_vvar_page) {
		struct page *timens_page = find_timens_vvar_page(vma);

		/* A time namespace's offsets go where the data belongs, and
		 * the real data into the namespace slot, which needs it. */
		if (timens_page) {
			unsigned long addr = vmf->address + (unsigned long)(image->sym_timens_page - sym_offset);
			vm_fault_t err = vmf_insert_pfn(vma, addr, vvar_pfn());

			if (err & VM_FAULT_ERROR)
				return err;
			return vmf_insert_pfn(vma, vmf->address, page_to_pfn(timens_page));
		}
		return vmf_insert_pfn(vma, vmf->address, vvar_pfn());
	}
	if (sym_offset == image->sym_pvclock_page) {
		struct pvclock_vsyscall_time_info *pvti = pvclock_get_pvti_cpu0_va();

		if (pvti && vclock_was_used(VDSO_CLOCKMODE_PVCLOCK))
			/* No memory encryption: the mapping's own protection. */
			return vmf_insert_pfn(vma, vmf->address, PHYS_PFN(__pa(pvti)));
		return VM_FAULT_SIGBUS;
	}
	if (sym_offset == image->sym_hvclock_page) {
		unsigned long pfn = hv_get_tsc_pfn();

		if (pfn && vclock_was_used(VDSO_CLOCKMODE_HVCLOCK))
			return vmf_insert_pfn(vma, vmf->address, pfn);
		return VM_FAULT_SIGBUS;
	}
	if (sym_offset == image->sym_timens_page) {
		/* Only a task in a time namespace has data here. */
		if (!find_timens_vvar_page(vma))
			return VM_FAULT_SIGBUS;
		return vmf_insert_pfn(vma, vmf->address, vvar_pfn());
	}
	return VM_FAULT_SIGBUS;
}

static const struct vm_special_mapping vdso_mapping = {
	.name = "[vdso]",
	.fault = vdso_fault,
	.mremap = vdso_mremap,
};

static const struct vm_special_mapping vvar_mapping = {
	.name = "[vvar]",
	.fault = vvar_fault,
};

int map_vdso(const struct vdso_image *image, unsigned long addr)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	unsigned long text_start;
	int ret = 0;

	if (mmap_write_lock_killable(mm))
		return -EINTR;

	addr = get_unmapped_area(nullptr, addr, image->size - (unsigned long)image->sym_vvar_start, 0, 0);
	if (IS_ERR_VALUE(addr)) {
		ret = (int)(long)addr;
		goto up_fail;
	}
	text_start = addr - (unsigned long)image->sym_vvar_start;

	vma = _install_special_mapping(mm, text_start, image->size,
				       VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC, &vdso_mapping);
	if (IS_ERR(vma)) {
		ret = (int)PTR_ERR(vma);
		goto up_fail;
	}

	vma = _install_special_mapping(mm, addr, (unsigned long)-image->sym_vvar_start,
				       VM_READ | VM_MAYREAD | VM_IO | VM_DONTDUMP | VM_PFNMAP, &vvar_mapping);
	if (IS_ERR(vma)) {
		ret = (int)PTR_ERR(vma);
		do_munmap(mm, text_start, image->size, nullptr);
		goto up_fail;
	}

	mm->context.vdso = (void __user *)text_start;
	mm->context.vdso_image = image;

up_fail:
	mmap_write_unlock(mm);
	return ret;
}

/* Whether mm already holds either mapping. Caller holds mmap_lock. */
static bool mm_has_vdso(struct mm_struct *mm)
{
	struct vm_area_struct *vma;
	VMA_ITERATOR(vmi, mm, 0);

	for_each_vma(vmi, vma) {
		if (vma_is_special_mapping(vma, &vdso_mapping) || vma_is_special_mapping(vma, &vvar_mapping))
			return true;
	}
	return false;
}

int map_vdso_once(const struct vdso_image *image, unsigned long addr)
{
	struct mm_struct *mm = current->mm;
	bool has;

	mmap_write_lock(mm);
	has = mm_has_vdso(mm);
	mmap_write_unlock(mm);
	if (has)
		return -EEXIST;
	return map_vdso(image, addr);
}

int arch_setup_additional_pages(struct korvu_binprm *bprm, int uses_interp)
{
	current->mm->context.flags |= MM_CONTEXT_HAS_VSYSCALL;
	if (!vdso64_enabled)
		return 0;
	return map_vdso(&vdso_image_64, 0);
}

int compat_arch_setup_additional_pages(struct korvu_binprm *bprm, int uses_interp)
{
	if (vdso32_enabled != 1)
		return 0;
	return map_vdso(&vdso_image_32, 0);
}

int vdso_join_timens(struct task_struct *task, struct time_namespace *ns)
{
	struct mm_struct *mm = task->mm;
	struct vm_area_struct *vma;
	VMA_ITERATOR(vmi, mm, 0);

	mmap_read_lock(mm);
	for_each_vma(vmi, vma) {
		if (vma_is_special_mapping(vma, &vvar_mapping))
			zap_page_range_single(vma, vma->vm_start, vma->vm_end - vma->vm_start, nullptr);
	}
	mmap_read_unlock(mm);
	return 0;
}

bool arch_syscall_is_vdso_sigreturn(struct pt_regs *regs)
{
	return at_vdso32_offset(regs, vdso_image_32.sym_vdso32_sigreturn_landing_pad) ||
	       at_vdso32_offset(regs, vdso_image_32.sym_vdso32_rt_sigreturn_landing_pad);
}

bool fixup_vdso_exception(struct pt_regs *regs, int trapnr, unsigned long error_code, unsigned long fault_addr)
{
	const struct vdso_image *image = current->mm ? current->mm->context.vdso_image : nullptr;
	unsigned long base;

	/* Debug exceptions are the debugger's, never the vDSO's. */
	if (trapnr == X86_TRAP_DB || trapnr == X86_TRAP_BP)
		return false;
	if (!image || !current->mm->context.vdso)
		return false;
	base = (unsigned long)current->mm->context.vdso + image->extable_base;
	return vdso_search_extable(image, base, regs, trapnr, error_code, fault_addr);
}

} // extern "C"
