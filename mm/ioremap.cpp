// Mappings of I/O memory.
//
// Provisional: nothing maps I/O memory through the ioremap family yet (the
// early fixed mappings have their own release), so there is no mapping to
// remove; the page-table code replaces this with the real tear-down.
#include <korvu/io.h>

extern "C" void iounmap(volatile void __iomem *addr) {}
