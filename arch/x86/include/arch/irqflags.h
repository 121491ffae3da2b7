/* The processor's interrupt flag, through the para-virtual table: each
 * operation is a call site through its slot, which boot patching makes
 * the native instruction on bare hardware and a direct call in a guest
 * that takes the slot over. Before patching the site calls through the
 * table, whose native entries touch no register but RAX. Code that runs
 * before the image is at its linked addresses, where the table's pointers
 * lead nowhere, uses the native_ forms of special_insns.h instead. */
#pragma once

#include <arch/paravirt_types.h>

static __always_inline unsigned long arch_local_save_flags(void)
{
	return PVOP_CALLEE0(PARAVIRT_CALL_SITE("%c[slot]", "pushfq; popq %%rax", X86_FEATURE_XENPV), pv_ops.irq.save_fl);
}

static __always_inline void arch_local_irq_disable(void)
{
	(void)PVOP_CALLEE0(PARAVIRT_CALL_SITE("%c[slot]", "cli", X86_FEATURE_XENPV), pv_ops.irq.irq_disable);
}

static __always_inline void arch_local_irq_enable(void)
{
	(void)PVOP_CALLEE0(PARAVIRT_CALL_SITE("%c[slot]", "sti", X86_FEATURE_XENPV), pv_ops.irq.irq_enable);
}

static __always_inline unsigned long arch_local_irq_save(void)
{
	unsigned long flags = arch_local_save_flags();
	arch_local_irq_disable();
	return flags;
}

static __always_inline void arch_local_irq_restore(unsigned long flags)
{
	if (flags & 0x200)
		arch_local_irq_enable();
}

static __always_inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & 0x200); }
