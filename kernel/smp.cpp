// Processor numbering shared by everything that sizes per-processor data.
#include <korvu/cpumask.h>

extern "C" {

/* One more than the highest possible processor number. Only the boot
 * processor is known until the processors are enumerated at start-up. */
unsigned int nr_cpu_ids = 1;

} // extern "C"
