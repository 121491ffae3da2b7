// The bpf system call, its objects and the program runs of the trampoline
// layer exist only in the image. Host programs see the unprivileged-use
// setting at its boot value 2 (disabled) and run statistics switched off,
// never hold a map or program object, so putting one does nothing, and
// never run inside a program.
#include <korvu/bpf.h>
#include <korvu/jump_label.h>

extern "C" {

int sysctl_unprivileged_bpf_disabled = 2;
DEFINE_STATIC_KEY_FALSE(bpf_stats_enabled_key);

void bpf_map_put(struct bpf_map *map) {}

void bpf_prog_put(struct bpf_prog *prog) {}

bool has_current_bpf_ctx(void) { return false; }

} // extern "C"
