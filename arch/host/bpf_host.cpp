// The bpf system call, its objects, the program symbols and the program
// runs of the trampoline layer exist only in the image. Host programs see the unprivileged-use
// setting at its boot value 2 (disabled) and run statistics switched off,
// take maps and type objects from the tests (through hooks that stand for
// descriptors, a map's reference only counted), hold no program object, and never run
// inside a program. Socket-filter, classifier, XDP and cgroup
// socket-buffer programs ask the verifier hooks that host tests fill in
// for the helpers and context they offer; the last three differ in what
// they may do to packet data directly, as do lightweight-tunnel input
// programs (read only) and action programs (which have no prologue).
#include <korvu/bpf.h>
#include <korvu/fs.h>
#include <korvu/bpf_trampoline.h>
#include <korvu/bpf_mem_alloc.h>
#include <korvu/percpu.h>
#include <korvu/btf.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/slab.h>
#include <korvu/atomic.h>
#include <korvu/jump_label.h>
#include <korvu/tcx.h>

extern "C" {

int sysctl_unprivileged_bpf_disabled = 2;
DEFINE_STATIC_KEY_FALSE(bpf_stats_enabled_key);

/* Host tests make their maps themselves and name them by descriptor
 * through this hook; a reference is only counted. */
struct bpf_map *(*bpf_host_map_by_fd)(int fd);

/* No host file is a map or program descriptor: these tables only give
 * the checks that look for one something to compare against. */
const struct file_operations bpf_map_fops = {};
const struct file_operations bpf_prog_fops = {};

struct bpf_map *bpf_map_get(u32 ufd)
{
	struct bpf_map *map = bpf_host_map_by_fd ? bpf_host_map_by_fd((int)ufd) : nullptr;

	if (!map)
		return (struct bpf_map *)ERR_PTR(-EBADF);
	if (IS_ERR(map))
		return map;
	bpf_map_inc(map);
	return map;
}

void bpf_map_inc(struct bpf_map *map) { atomic64_inc(&map->refcnt); }

void bpf_map_put(struct bpf_map *map) { atomic64_dec(&map->refcnt); }

bool bpf_map_write_active(const struct bpf_map *map) { return atomic64_read(&map->writecnt) != 0; }

/* Programs and links by id come from the tests; references are only
 * counted. */
struct bpf_prog *(*bpf_host_prog_by_id)(u32 id);
struct bpf_link *(*bpf_host_link_by_id)(u32 id);

void bpf_prog_inc(struct bpf_prog *prog) { atomic64_inc(&prog->aux->refcnt); }

void bpf_prog_put(struct bpf_prog *prog) { atomic64_dec(&prog->aux->refcnt); }

struct bpf_prog *bpf_prog_inc_not_zero(struct bpf_prog *prog)
{
	if (!atomic64_inc_not_zero(&prog->aux->refcnt))
		return (struct bpf_prog *)ERR_PTR(-ENOENT);
	return prog;
}

struct bpf_link *bpf_link_by_id(u32 id)
{
	struct bpf_link *link = bpf_host_link_by_id ? bpf_host_link_by_id(id) : nullptr;

	if (!link)
		return (struct bpf_link *)ERR_PTR(-ENOENT);
	atomic64_inc(&link->refcnt);
	return link;
}

struct bpf_link *bpf_link_get_from_fd(u32 ufd) { return (struct bpf_link *)ERR_PTR(-EBADF); }

void bpf_link_put(struct bpf_link *link) { atomic64_dec(&link->refcnt); }

void bpf_link_init(struct bpf_link *link, enum bpf_link_type type, const struct bpf_link_ops *ops,
		   struct bpf_prog *prog)
{
	atomic64_set(&link->refcnt, 1);
	link->type = type;
	link->ops = ops;
	link->prog = prog;
}

/* A map's area on the host is plain zeroed memory, charged nowhere. */
void *bpf_map_area_alloc(u64 size, int numa_node)
{
	if (size >= SIZE_MAX)
		return nullptr;
	return kvzalloc((size_t)size, GFP_KERNEL);
}

/* Host maps are never mapped into a process: no map is made mmap-able. */
void *bpf_map_area_mmapable_alloc(u64 size, int numa_node) { return nullptr; }

void bpf_map_area_free(void *area) { kvfree(area); }

void *bpf_map_kmalloc_node(const struct bpf_map *map, size_t size, gfp_t flags, int node)
{
	return kmalloc_node(size, flags, node);
}

void __percpu *bpf_map_alloc_percpu(const struct bpf_map *map, size_t size, size_t align, gfp_t flags)
{
	return __alloc_percpu_gfp(size, align, flags);
}

/* Host maps have no user-space side: batches come only through the
 * system call. */
int generic_map_lookup_batch(struct bpf_map *map, const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	return -EOPNOTSUPP;
}

int generic_map_update_batch(struct bpf_map *map, struct file *map_file, const union bpf_attr *attr,
			     union bpf_attr __user *uattr)
{
	return -EOPNOTSUPP;
}

int generic_map_delete_batch(struct bpf_map *map, const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	return -EOPNOTSUPP;
}

/* Host programs have no descriptors: no link is ever primed. */
int bpf_link_prime(struct bpf_link *link, struct bpf_link_primer *primer) { return -EOPNOTSUPP; }
int bpf_link_settle(struct bpf_link_primer *primer) { return -EOPNOTSUPP; }
void bpf_link_cleanup(struct bpf_link_primer *primer) {}

struct bpf_prog *bpf_prog_get(u32 ufd) { return (struct bpf_prog *)ERR_PTR(-EBADF); }

struct bpf_prog *bpf_prog_get_type_dev(u32 ufd, enum bpf_prog_type type, bool attach_drv)
{
	return (struct bpf_prog *)ERR_PTR(-EBADF);
}

struct bpf_prog *bpf_prog_by_id(u32 id)
{
	struct bpf_prog *prog = bpf_host_prog_by_id ? bpf_host_prog_by_id(id) : nullptr;

	if (!prog)
		return (struct bpf_prog *)ERR_PTR(-ENOENT);
	bpf_prog_inc(prog);
	return prog;
}

/* A tracing program's load takes its trampoline; host programs attach
 * nowhere, so theirs is a record of its key and target alone, one per
 * load. */
struct bpf_trampoline *bpf_trampoline_get(u64 key, struct bpf_attach_target_info *tgt_info)
{
	struct bpf_trampoline *tr = (struct bpf_trampoline *)kzalloc(sizeof(*tr), GFP_KERNEL);

	if (!tr)
		return nullptr;
	tr->key = key;
	tr->func.addr = (void *)tgt_info->tgt_addr;
	tr->func.model = tgt_info->fmodel;
	mutex_init(&tr->mutex);
	refcount_set(&tr->refcnt, 1);
	return tr;
}

void bpf_trampoline_put(struct bpf_trampoline *tr)
{
	if (tr && refcount_dec_and_test(&tr->refcnt))
		kfree(tr);
}

/* No group security program is ever loaded on the host: there is no
 * hook to make a shim for. */
int bpf_trampoline_link_cgroup_shim(struct bpf_prog *prog, int cgroup_atype) { return -EOPNOTSUPP; }
void bpf_trampoline_unlink_cgroup_shim(struct bpf_prog *prog) {}

/* Host programs set up no BPF memory allocator (it lives on interrupt
 * work and tasks-trace grace periods): the global one stays unset. */
int bpf_mem_alloc_init(struct bpf_mem_alloc *ma, int size, bool percpu) { return -ENOMEM; }
void bpf_mem_alloc_destroy(struct bpf_mem_alloc *ma) {}
/* So no object ever comes from one: */
void *bpf_mem_cache_alloc_flags(struct bpf_mem_alloc *ma, gfp_t flags) { return nullptr; }
void bpf_mem_cache_free(struct bpf_mem_alloc *ma, void *ptr) {}
void bpf_mem_cache_raw_free(void *ptr) {}

/* Host programs are not an image: they carry no type information of
 * their own, unless a test stands one in for the kernel's. */
struct btf *bpf_host_btf_vmkorvu;

struct btf *bpf_get_btf_vmkorvu(void) { return bpf_host_btf_vmkorvu; }

/* Type objects by descriptor come from the tests, like maps. */
struct btf *(*bpf_host_btf_by_fd)(int fd);

struct btf *btf_get_by_fd(int fd)
{
	struct btf *btf = bpf_host_btf_by_fd ? bpf_host_btf_by_fd(fd) : nullptr;

	if (!btf)
		return (struct btf *)ERR_PTR(-EBADF);
	btf_get(btf);
	return btf;
}

/* Host programs take no program from a descriptor, so no device has an
 * express traffic-control entry to take away. */
void tcx_uninstall(struct net_device *dev, bool ingress) {}

/* Host programs register no program symbols. */
int bpf_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *sym) { return -ERANGE; }

void bpf_prog_kallsyms_add(struct bpf_prog *fp) {}

const struct bpf_func_proto *(*bpf_host_func_proto)(enum bpf_func_id func_id, const struct bpf_prog *prog);
bool (*bpf_host_is_valid_access)(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
				 struct bpf_insn_access_aux *info);
int (*bpf_host_gen_prologue)(struct bpf_insn *insn, bool direct_write, const struct bpf_prog *prog);
int (*bpf_host_gen_epilogue)(struct bpf_insn *insn, const struct bpf_prog *prog, s16 ctx_stack_off);
u32 (*bpf_host_convert_ctx_access)(enum bpf_access_type type, const struct bpf_insn *src, struct bpf_insn *dst,
				   struct bpf_prog *prog, u32 *target_size);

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

/* The context rewriting of host programs: the tests' converter, or the
 * access as it stands; a prologue and an epilogue when a test gives one. */
static int host_gen_prologue(struct bpf_insn *insn, bool direct_write, const struct bpf_prog *prog)
{
	return bpf_host_gen_prologue ? bpf_host_gen_prologue(insn, direct_write, prog) : 0;
}

static int host_gen_epilogue(struct bpf_insn *insn, const struct bpf_prog *prog, s16 ctx_stack_off)
{
	return bpf_host_gen_epilogue ? bpf_host_gen_epilogue(insn, prog, ctx_stack_off) : 0;
}

static u32 host_convert_ctx_access(enum bpf_access_type type, const struct bpf_insn *src, struct bpf_insn *dst,
				   struct bpf_prog *prog, u32 *target_size)
{
	static const u32 bytes[] = {4, 2, 1, 8};

	if (bpf_host_convert_ctx_access)
		return bpf_host_convert_ctx_access(type, src, dst, prog, target_size);
	*dst = *src;
	*target_size = bytes[BPF_SIZE(src->code) >> 3];
	return 1;
}

static const struct bpf_verifier_ops host_verifier_ops = {
	.get_func_proto = host_func_proto,
	.is_valid_access = host_is_valid_access,
	.gen_prologue = host_gen_prologue,
	.gen_epilogue = host_gen_epilogue,
	.convert_ctx_access = host_convert_ctx_access,
};

/* A type that may write packets yet has no prologue: a misconfiguration
 * the rewriting must refuse. */
static const struct bpf_verifier_ops host_no_prologue_ops = {
	.get_func_proto = host_func_proto,
	.is_valid_access = host_is_valid_access,
};

extern "C" {

const struct bpf_verifier_ops *const bpf_verifier_ops_table[__MAX_BPF_PROG_TYPE] = {
	nullptr,
	&host_verifier_ops, /* BPF_PROG_TYPE_SOCKET_FILTER */
	nullptr,
	&host_verifier_ops, /* BPF_PROG_TYPE_SCHED_CLS */
	&host_no_prologue_ops, /* BPF_PROG_TYPE_SCHED_ACT */
	nullptr,
	&host_verifier_ops, /* BPF_PROG_TYPE_XDP */
	nullptr,
	&host_verifier_ops, /* BPF_PROG_TYPE_CGROUP_SKB */
	nullptr,
	&host_verifier_ops, /* BPF_PROG_TYPE_LWT_IN */
};

} // extern "C"
