/* Until the bpf system call: the unprivileged-BPF setting keeps its
 * initial value 2 (disabled), and no map or program object can be held,
 * so nothing is ever put. */
#include <korvu/bpf.h>
#include <korvu/compiler.h>

extern "C" {

__weak int sysctl_unprivileged_bpf_disabled = 2;

__weak void bpf_map_put(struct bpf_map *map) {}

__weak void bpf_prog_put(struct bpf_prog *prog) {}

} // extern "C"
