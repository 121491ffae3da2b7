// The para-virtual operations table on the host, where the image's table
// (arch/x86/kernel/paravirt_ops.cpp) is not built: the shared para-virtual
// lock code calls its wait and kick operations, which the host tests set.
#include <arch/paravirt_types.h>

extern "C" {
struct paravirt_patch_template pv_ops;
}
