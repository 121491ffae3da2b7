// What saving, masking and restoring the interrupt flag costs through the
// para-virtual call sites, which boot patching makes PUSHF; POP, CLI and
// STI padded with a no-op, against the bare instructions written in place
// (the form the sites replaced). One round: save and mask, then restore.
#include <arch/irqflags.h>
#include <arch/special_insns.h>
#include <korvu/kbench.h>

static noinline void irqflags_kbench_sites(void)
{
	unsigned long flags = arch_local_irq_save();

	arch_local_irq_restore(flags);
}

static noinline void irqflags_kbench_bare(void)
{
	unsigned long flags = native_save_fl();

	native_irq_disable();
	if (flags & 0x200)
		native_irq_enable();
}

KBENCH(irqflags_save_restore_sites, 20000)
{
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++)
		irqflags_kbench_sites();
	kbench_stop(b);
}

KBENCH(irqflags_save_restore_bare, 20000)
{
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++)
		irqflags_kbench_bare();
	kbench_stop(b);
}
