/* Until BPF: the unprivileged-BPF setting keeps its initial value 2
 * (disabled). */
#include <korvu/bpf.h>
#include <korvu/compiler.h>

extern "C" {

__weak int sysctl_unprivileged_bpf_disabled = 2;

} // extern "C"
