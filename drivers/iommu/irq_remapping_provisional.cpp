/* Until interrupt remapping: a chipset known to remap interrupts wrongly
 * is recorded, and nothing reads the record, there being no remapping
 * driver to refuse it. */
#include <arch/irq_remapping.h>

extern "C" {

int irq_remap_broken;

void set_irq_remapping_broken(void) { irq_remap_broken = 1; }

} // extern "C"
