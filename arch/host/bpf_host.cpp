// The bpf system call, its objects, the program symbols and the program
// runs of the trampoline layer exist only in the image. Host programs see the unprivileged-use
// setting at its boot value 2 (disabled) and run statistics switched off,
// never hold a map or program object, so putting one does nothing, and
// never run inside a program. Socket-filter, classifier, XDP and cgroup
// socket-buffer programs ask the verifier hooks that host tests fill in
// for the helpers and context they offer; the last three differ in what
// they may do to packet data directly.
#include <korvu/bpf.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/jump_label.h>

extern "C" {

int sysctl_unprivileged_bpf_disabled = 2;
DEFINE_STATIC_KEY_FALSE(bpf_stats_enabled_key);

void bpf_map_put(struct bpf_map *map) {}

void bpf_prog_put(struct bpf_prog *prog) {}

struct bpf_prog *bpf_prog_get(u32 ufd) { return (struct bpf_prog *)ERR_PTR(-EBADF); }

struct bpf_prog *bpf_prog_get_type_dev(u32 ufd, enum bpf_prog_type type, bool attach_drv)
{
	return (struct bpf_prog *)ERR_PTR(-EBADF);
}

struct bpf_prog *bpf_prog_by_id(u32 id) { return (struct bpf_prog *)ERR_PTR(-ENOENT); }

bool has_current_bpf_ctx(void) { return false; }

/* Host programs register no program symbols. */
int bpf_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *sym) { return -ERANGE; }

void bpf_prog_kallsyms_add(struct bpf_prog *fp) {}

const struct bpf_func_proto *(*bpf_host_func_proto)(enum bpf_func_id func_id, const struct bpf_prog *prog);
bool (*bpf_host_is_valid_access)(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
				 struct bpf_insn_access_aux *info);

} // extern "C"

static const struct bpf_func_proto *host_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	return bpf_host_func_proto ? bpf_host_func_proto(func_id, prog) : nullptr;
}

static bool host_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
				 struct bpf_insn_access_aux *info)
{
	return bpf_host_is_valid_access && bpf_host_is_valid_access(off, size, type, prog, info);
}

static const struct bpf_verifier_ops host_verifier_ops = {
	.get_func_proto = host_func_proto,
	.is_valid_access = host_is_valid_access,
};

extern "C" {

const struct bpf_verifier_ops *const bpf_verifier_ops_table[__MAX_BPF_PROG_TYPE] = {
	nullptr,
	&host_verifier_ops, /* BPF_PROG_TYPE_SOCKET_FILTER */
	nullptr,
	&host_verifier_ops, /* BPF_PROG_TYPE_SCHED_CLS */
	nullptr,
	nullptr,
	&host_verifier_ops, /* BPF_PROG_TYPE_XDP */
	nullptr,
	&host_verifier_ops, /* BPF_PROG_TYPE_CGROUP_SKB */
};

} // extern "C"
