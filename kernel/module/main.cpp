// The module list in reports.
//
// Until the module loader: no module is ever loaded and the list is empty.
#include <korvu/module.h>
#include <korvu/printk.h>

extern "C" {

void print_modules(void) { printk(KERN_DEFAULT "Modules linked in:\n"); }

} // extern "C"
