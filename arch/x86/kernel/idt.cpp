// The interrupt descriptor table.
#include <arch/desc.h>
#include <korvu/init.h>

extern "C" {

gate_desc idt_table[IDT_ENTRIES] __aligned(4096);

static const struct desc_ptr idt_descr = {
	.size = IDT_ENTRIES * 16 - 1,
	.address = (unsigned long)idt_table,
};

/* Points every exception vector at the early stubs, until the real
 * exception handlers are installed. */
void __init idt_setup_early_handler(void)
{
	for (int i = 0; i < NUM_EXCEPTION_VECTORS; i++)
		pack_gate(&idt_table[i], GATE_INTERRUPT, (unsigned long)early_idt_handler_array[i], 0, 0,
			  __KERNEL_CS);
	native_load_idt(&idt_descr);
}

} // extern "C"
