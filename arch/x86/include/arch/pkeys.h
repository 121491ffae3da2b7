/* Protection keys of an address space: the allocation map of its 16 keys
 * (1 without the processor's feature), the execute-only key, and the rights
 * new threads start with. The map and the execute-only key change only
 * under mmap_lock held for writing. */
#pragma once

#include <arch/cpufeature.h>
#include <korvu/mm_types.h>

extern "C" {
/* The rights register value new threads start with. */
extern u32 init_pkru_value;
int __execute_only_pkey(struct mm_struct *mm);
int __arch_override_mprotect_pkey(struct vm_area_struct *vma, int prot, int pkey);
}

static inline u32 pkru_get_init_value(void) { return READ_ONCE(init_pkru_value); }

static inline int arch_max_pkey(void) { return boot_cpu_has(X86_FEATURE_OSPKE) ? 16 : 1; }

static inline u16 mm_pkey_full_map(void) { return arch_max_pkey() == 16 ? 0xffff : 0x1; }

static inline bool mm_pkey_is_allocated(struct mm_struct *mm, int pkey)
{
	if (pkey < 0 || pkey >= arch_max_pkey())
		return false;
	/* The execute-only key is the kernel's, never the program's. */
	if (pkey == mm->context.execute_only_pkey)
		return false;
	return mm->context.pkey_allocation_map & (1U << pkey);
}

/* The lowest free key, marked allocated, or -1 when none is left. */
static inline int mm_pkey_alloc(struct mm_struct *mm)
{
	const u16 map = mm->context.pkey_allocation_map;

	if (map == mm_pkey_full_map())
		return -1;
	const int pkey = __builtin_ctz(~(unsigned int)map);

	mm->context.pkey_allocation_map = (u16)(map | (1U << pkey));
	return pkey;
}

static inline int mm_pkey_free(struct mm_struct *mm, int pkey)
{
	if (!mm_pkey_is_allocated(mm, pkey))
		return -EINVAL;
	mm->context.pkey_allocation_map = (u16)(mm->context.pkey_allocation_map & ~(1U << pkey));
	return 0;
}

static inline int execute_only_pkey(struct mm_struct *mm)
{
	if (!boot_cpu_has(X86_FEATURE_OSPKE))
		return 0;
	return __execute_only_pkey(mm);
}

static inline int arch_override_mprotect_pkey(struct vm_area_struct *vma, int prot, int pkey)
{
	if (!boot_cpu_has(X86_FEATURE_OSPKE))
		return 0;
	return __arch_override_mprotect_pkey(vma, prot, pkey);
}
