// The module list in reports.
//
// Provisional: the module loader does not exist yet, so no module is ever
// loaded and the list is empty. The loader replaces this file.
#include <korvu/module.h>
#include <korvu/printk.h>

extern "C" {

void print_modules(void) { printk(KERN_DEFAULT "Modules linked in:\n"); }

} // extern "C"
