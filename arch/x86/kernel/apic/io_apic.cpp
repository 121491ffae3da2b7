// I/O APIC routing.
//
// Provisional: the I/O APICs arrive with the APIC code. Until then no
// interrupt numbers are set aside for their pins, and dynamic allocation
// may start where the caller asks.
#include <korvu/irq.h>

extern "C" {

unsigned int arch_dynirq_lower_bound(unsigned int from) { return from; }

} // extern "C"
