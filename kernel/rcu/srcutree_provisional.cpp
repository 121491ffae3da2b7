// Provisional weak stand-in for the module loader's notifier chain, which
// sleepable RCU subscribes to so that modules' static domains get their
// per-CPU records. No module loader exists yet: no module ever comes or
// goes, so there is nothing to call a subscriber for. The loader's own
// definition replaces this one.
#include <korvu/compiler.h>
#include <korvu/module.h>

extern "C" {

__weak int register_module_notifier(struct notifier_block *nb) { return 0; }

} // extern "C"
