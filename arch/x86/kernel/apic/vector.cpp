// The x86 side of the interrupt core's start-up.
//
// Provisional: the vector domain (the root of every interrupt hierarchy,
// with the vector matrix), the sizing of nr_irqs from the firmware's
// interrupt count and the 8259's probe arrive with the APIC code. Until
// then the sixteen legacy lines of the 8259 pair are preallocated, nr_irqs
// keeps the build's limit and there is no root domain.
#include <korvu/irq.h>

extern "C" {

int arch_probe_nr_irqs(void) { return NR_IRQS_LEGACY; }

int arch_early_irq_init(void) { return 0; }

} // extern "C"
