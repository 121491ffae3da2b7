/* Until module loader: no module is ever loaded, so a module notifier is
 * never called. */
#include <korvu/compiler.h>
#include <korvu/module.h>

extern "C" {

__weak int register_module_notifier(struct notifier_block *nb) { return 0; }

} // extern "C"
