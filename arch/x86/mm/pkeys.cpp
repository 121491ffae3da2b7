// Protection keys: the pkey_alloc and pkey_free calls, the execute-only
// key that makes PROT_EXEC-only mappings unreadable, the key a protection
// change gives a region, and the rights new threads start with.
//
// PKRU is per thread: changing a key's rights here affects the calling
// thread only; the others set their own.
#include <arch/fpu/api.h>
#include <arch/pkeys.h>
#include <arch/pkru.h>
#include <arch/ptrace.h>
#include <arch/special_insns.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/sched.h>
#include <korvu/syscalls.h>
#include <uapi/korvu/errno.h>
#include <uapi/korvu/mman.h>

extern "C" {

u32 init_pkru_value = INIT_PKRU_VALUE;

int __execute_only_pkey(struct mm_struct *mm)
{
	int execute_only_pkey = mm->context.execute_only_pkey;
	const bool need_to_set_mm_pkey = execute_only_pkey == -1;

	if (need_to_set_mm_pkey) {
		execute_only_pkey = mm_pkey_alloc(mm);
		if (execute_only_pkey < 0)
			return -1;
	} else if (rdpkru() & (PKEY_DENY_ACCESS << (2 * execute_only_pkey))) {
		/* This thread denies access already. */
		return execute_only_pkey;
	}
	/* Instruction fetch ignores PKRU: the pages stay executable. */
	if (arch_set_user_pkey_access(current, execute_only_pkey, PKEY_DENY_ACCESS)) {
		mm->context.pkey_allocation_map = (u16)(mm->context.pkey_allocation_map & ~(1U << execute_only_pkey));
		return -1;
	}
	if (need_to_set_mm_pkey)
		mm->context.execute_only_pkey = (s16)execute_only_pkey;
	return execute_only_pkey;
}

/* An execute-only region: access flags exactly VM_EXEC, and the key. */
static bool vma_is_pkey_exec_only(struct vm_area_struct *vma)
{
	if ((vma->vm_flags & VM_ACCESS_FLAGS) != VM_EXEC)
		return false;
	return vma_pkey(vma) == vma->vm_mm->context.execute_only_pkey;
}

int __arch_override_mprotect_pkey(struct vm_area_struct *vma, int prot, int pkey)
{
	if (pkey != -1)
		return pkey;
	if (prot == PROT_EXEC) {
		pkey = execute_only_pkey(vma->vm_mm);
		if (pkey > 0)
			return pkey;
	} else if (vma_is_pkey_exec_only(vma)) {
		/* Readable again: the execute-only key no longer fits. */
		return 0;
	}
	return vma_pkey(vma);
}

long __x64_sys_pkey_alloc(const struct pt_regs *regs)
{
	const unsigned long flags = regs->di, init_val = regs->si;
	struct mm_struct *mm = current->mm;
	int pkey, ret;

	if (flags || (init_val & ~(unsigned long)PKEY_ACCESS_MASK))
		return -EINVAL;
	mmap_write_lock(mm);
	pkey = mm_pkey_alloc(mm);
	ret = -ENOSPC;
	if (pkey == -1)
		goto out;
	ret = arch_set_user_pkey_access(current, pkey, init_val);
	if (ret) {
		mm_pkey_free(mm, pkey);
		goto out;
	}
	ret = pkey;
out:
	mmap_write_unlock(mm);
	return ret;
}

long __x64_sys_pkey_free(const struct pt_regs *regs)
{
	struct mm_struct *mm = current->mm;
	int ret;

	mmap_write_lock(mm);
	ret = mm_pkey_free(mm, (int)regs->di);
	mmap_write_unlock(mm);
	return ret;
}

} // extern "C"

/* "init_pkru=VALUE": the rights new threads start with, taken as given. */
static int __init setup_init_pkru(char *str)
{
	u32 new_init_pkru;

	if (kstrtouint(str, 0, &new_init_pkru))
		return 1;
	WRITE_ONCE(init_pkru_value, new_init_pkru);
	return 1;
}
__setup("init_pkru=", setup_init_pkru);

/* 32-bit callers pass the same integers and pointers. */
SYSCALL_IA32_AS_X64(pkey_alloc)
SYSCALL_IA32_AS_X64(pkey_free)
