/* Until the I/O delay choice ("io_delay="): the delay is always a write to
 * the unused diagnostic port 0x80. */
#include <arch/paravirt.h>
#include <korvu/compiler.h>

extern "C" {

__weak void native_io_delay(void) { asm volatile("outb %%al, $0x80" : : : "memory"); }

} // extern "C"
