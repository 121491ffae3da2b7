// The feature-control MSR and VMX capabilities.
//
// Provisional: virtualization support does not exist yet, so nothing is
// enabled or read here; the feature-control code replaces this file.
#include <arch/processor.h>

extern "C" void init_ia32_feat_ctl(struct cpuinfo_x86 *c) {}
