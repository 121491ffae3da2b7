// The switches of the chipset boot-interrupt quirks.
//
// Until the interrupt quirks: nothing reads these; the boot and "pci="
// options only record them.
#include <arch/io_apic.h>

extern "C" {
int noioapicquirk;
int noioapicreroute;
}
