// Resetting an x86 machine.
//
// The smallest form of the emergency restart: pulse the reset line through
// the keyboard controller and, should the machine still run, force a
// triple fault. The other methods (ACPI reset register, EFI, the PCI reset
// port, the BIOS) and their order come with the rest of the reboot code.
#include <arch/desc.h>
#include <arch/io.h>
#include <arch/processor.h>
#include <korvu/reboot.h>

extern "C" {

static void kb_wait(void)
{
	for (int i = 0; i < 0x10000; i++) {
		if ((inb(0x64) & 0x02) == 0)
			break;
		cpu_relax();
	}
}

void machine_emergency_restart(void)
{
	static const struct desc_ptr no_idt = {0, 0};

	native_irq_disable();
	for (int i = 0; i < 10; i++) {
		kb_wait();
		outb(0xfe, 0x64); /* pulse the reset line */
	}

	/* No interrupt table: the next exception cannot be delivered. */
	native_load_idt(&no_idt);
	asm volatile("int3");
	cpu_halt_forever();
}

} // extern "C"
