// The feature-control MSR and VMX capabilities.
//
// Until virtualization support: nothing is enabled or read here.
#include <arch/processor.h>

extern "C" void init_ia32_feat_ctl(struct cpuinfo_x86 *c) {}
