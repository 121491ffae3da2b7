// The x86 side of the interrupt core's start-up.
//
// Provisional: the vector domain (the root of every interrupt hierarchy,
// with the vector matrix), the sizing of nr_irqs from the firmware's
// interrupt count and the 8259's probe arrive with the APIC code. Until
// then the sixteen legacy lines of the 8259 pair are preallocated, nr_irqs
// keeps the build's limit and there is no root domain.
#include <arch/irq.h>
#include <korvu/irq.h>
#include <korvu/spinlock.h>

/* Guards every CPU's vector_irq table. Provisional: the vector domain
 * that allocates vectors under it arrives with the APIC code. */
static DEFINE_RAW_SPINLOCK(vector_lock);

extern "C" {

void lock_vector_lock(void) { raw_spin_lock(&vector_lock); }
void unlock_vector_lock(void) { raw_spin_unlock(&vector_lock); }

int arch_probe_nr_irqs(void) { return NR_IRQS_LEGACY; }

int arch_early_irq_init(void) { return 0; }

} // extern "C"
