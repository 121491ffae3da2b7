// The legacy 8259 interrupt controllers.
//
// Provisional: until the interrupt subsystem programs them, both
// controllers keep every line masked.
#include <arch/io.h>

#define PIC_MASTER_IMR 0x21
#define PIC_SLAVE_IMR 0xa1

extern "C" void mask_8259A(void)
{
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
}
