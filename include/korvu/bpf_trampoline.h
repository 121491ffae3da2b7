/* Trampolines: generated functions that a traced function's patch site
 * (or an operation table) calls, which save the traced function's
 * arguments, run the attached programs at entry, around the call and at
 * exit, and return. The function model says how the traced function takes
 * its arguments; the links say which programs run. */
#pragma once

#include <korvu/bpf.h>
#include <korvu/mutex.h>
#include <korvu/percpu-refcount.h>
#include <korvu/refcount.h>

struct btf;
struct module;
struct btf_type;
struct bpf_verifier_log;
struct ftrace_ops;

/* At most this many arguments, each 1 to 16 bytes. */
#define MAX_BPF_FUNC_ARGS 12
/* The argument registers of the calling convention. */
#define MAX_BPF_FUNC_REG_ARGS 6

/* Argument and return flags of a function model. */
#define BTF_FMODEL_STRUCT_ARG (1 << 0)
#define BTF_FMODEL_SIGNED_ARG (1 << 1)

struct btf_func_model {
	u8 ret_size;
	u8 ret_flags;
	u8 nr_args;
	u8 arg_size[MAX_BPF_FUNC_ARGS];
	u8 arg_flags[MAX_BPF_FUNC_ARGS];
};

/* What a trampoline does besides running its programs. */
#define TRAMPOLINE_RESTORE_ARGS 0x1
#define TRAMPOLINE_CALL_TARGET 0x2
#define TRAMPOLINE_SKIP_CALLER 0x4
#define TRAMPOLINE_STORE_IP 0x8
#define TRAMPOLINE_RETURN_PROG_VALUE 0x10
#define TRAMPOLINE_TARGET_VIA_STACK 0x20
#define TRAMPOLINE_SHARED_IP_CHANGE 0x40
#define TRAMPOLINE_KEEP_TAIL_CALL_COUNT 0x80
#define TRAMPOLINE_INDIRECT 0x100

enum bpf_tramp_prog_type {
	BPF_TRAMP_FENTRY,
	BPF_TRAMP_FEXIT,
	BPF_TRAMP_MODIFY_RETURN,
	BPF_TRAMP_MAX,
	BPF_TRAMP_REPLACE, /* extension programs: no trampoline code */
};

#define BPF_MAX_TRAMP_LINKS 38

struct bpf_tramp_link {
	struct bpf_link link;
	struct hlist_node tramp_hlist;
	u64 cookie;
};

/* The link of a group's shared security-hook shim; it holds a reference
 * on the trampoline it is linked into. */
struct bpf_shim_tramp_link {
	struct bpf_tramp_link link;
	struct bpf_trampoline *trampoline;
};

struct bpf_tramp_links {
	struct bpf_tramp_link *links[BPF_MAX_TRAMP_LINKS];
	int nr_links;
};

/* One generated image. The generator records where the nop after the
 * call of the traced function lies and where the exit sequence starts;
 * pcref is held while a processor is inside a trampoline that calls the
 * traced function. */
struct bpf_tramp_image {
	void *image;
	int size;
	struct bpf_ksym ksym;
	struct percpu_ref pcref;
	void *ip_after_call;
	void *ip_epilogue;
	union {
		struct rcu_head rcu;
		struct work_struct work;
	};
};

/* What the attach path knows of a target on first use. */
struct bpf_attach_target_info {
	struct btf_func_model fmodel;
	long tgt_addr;
	struct module *tgt_mod; /* with a reference; NULL for the image */
	const char *tgt_name;
	const struct btf_type *tgt_type; /* NULL when its BTF is unreliable */
};

/* Whether prog may attach at btf_id (of tgt_prog, or of its attach BTF),
 * and what is there. */
extern "C" int bpf_check_attach_target(struct bpf_verifier_log *log, const struct bpf_prog *prog,
				       const struct bpf_prog *tgt_prog, u32 btf_id,
				       struct bpf_attach_target_info *tgt_info);
/* An extension program's main function matches function t2 of btf2. */
extern "C" int btf_check_type_match(struct bpf_verifier_log *log, const struct bpf_prog *prog, struct btf *btf2,
				    const struct btf_type *t2);

/* One per attach target, found by key: (BTF object id << 32) | 0x80000000
 * | function id for a kernel function, (program id << 32) | function id
 * inside a program. The mutex serialises everything from flags on; the
 * table's mutex guards membership and the last reference. */
struct bpf_trampoline {
	struct hlist_node hlist;
	struct ftrace_ops *fops;
	struct mutex mutex;
	refcount_t refcnt;
	u32 flags;
	u64 key;
	struct {
		struct btf_func_model model;
		void *addr;
		bool ftrace_managed;
	} func;
	struct bpf_prog *extension_prog;
	struct hlist_head progs_hlist[BPF_TRAMP_MAX];
	int progs_cnt[BPF_TRAMP_MAX];
	struct bpf_tramp_image *cur_image;
};

/* The functions a trampoline calls around each program: enter answers 0
 * when the program must be skipped, else the start time for the run
 * statistics, which exit is given back. */
typedef u64 (*bpf_trampoline_enter_t)(struct bpf_prog *prog, struct bpf_tramp_run_ctx *run_ctx);
typedef void (*bpf_trampoline_exit_t)(struct bpf_prog *prog, u64 start, struct bpf_tramp_run_ctx *run_ctx);

extern "C" {
/* The trampoline of a key with a reference (created on first use, the
 * target's model and address taken from tgt_info), or NULL. */
struct bpf_trampoline *bpf_trampoline_get(u64 key, struct bpf_attach_target_info *tgt_info);
void bpf_trampoline_put(struct bpf_trampoline *tr);
int bpf_trampoline_link_prog(struct bpf_tramp_link *link, struct bpf_trampoline *tr, struct bpf_prog *tgt_prog);
int bpf_trampoline_unlink_prog(struct bpf_tramp_link *link, struct bpf_trampoline *tr, struct bpf_prog *tgt_prog);
bool bpf_prog_has_trampoline(const struct bpf_prog *prog);

/* The shim that runs a group's programs of prog's security hook: made on
 * first use (claiming the slot cgroup_atype), shared after. Caller holds
 * cgroup_mutex. */
int bpf_trampoline_link_cgroup_shim(struct bpf_prog *prog, int cgroup_atype);
void bpf_trampoline_unlink_cgroup_shim(struct bpf_prog *prog);

/* The argument model of a function prototype (NULL: five 8-byte
 * arguments); 0 or -EINVAL with the reason logged. */
int btf_distill_func_proto(struct bpf_verifier_log *log, struct btf *btf, const struct btf_type *func_proto,
			   const char *tname, struct btf_func_model *m);

bpf_trampoline_enter_t bpf_trampoline_enter(const struct bpf_prog *prog);
bpf_trampoline_exit_t bpf_trampoline_exit(const struct bpf_prog *prog);

u64 __bpf_prog_enter_recur(struct bpf_prog *prog, struct bpf_tramp_run_ctx *run_ctx);
void __bpf_prog_exit_recur(struct bpf_prog *prog, u64 start, struct bpf_tramp_run_ctx *run_ctx);
u64 __bpf_prog_enter(struct bpf_prog *prog, struct bpf_tramp_run_ctx *run_ctx);
void __bpf_prog_exit(struct bpf_prog *prog, u64 start, struct bpf_tramp_run_ctx *run_ctx);
u64 __bpf_prog_enter_sleepable(struct bpf_prog *prog, struct bpf_tramp_run_ctx *run_ctx);
void __bpf_prog_exit_sleepable(struct bpf_prog *prog, u64 start, struct bpf_tramp_run_ctx *run_ctx);
u64 __bpf_prog_enter_hvk_cgroup(struct bpf_prog *prog, struct bpf_tramp_run_ctx *run_ctx);
void __bpf_prog_exit_hvk_cgroup(struct bpf_prog *prog, u64 start, struct bpf_tramp_run_ctx *run_ctx);

/* The symbol of a generated image (a trampoline or the dispatcher)
 * covers data..data + size. */
void bpf_image_ksym_init(void *data, unsigned int size, struct bpf_ksym *ksym);
/* Lists or unlists an image's symbol among the programs'. */
void bpf_image_ksym_add(struct bpf_ksym *ksym);
void bpf_image_ksym_del(struct bpf_ksym *ksym);

/* Held around the call of the traced function. */
void __bpf_tramp_enter(struct bpf_tramp_image *tr);
void __bpf_tramp_exit(struct bpf_tramp_image *tr);

/* The architecture's generator. The size is what a trampoline for this
 * model and these links needs (or a negative error); prepare generates
 * it into image..image_end and answers its size or a negative error. */
int arch_bpf_trampoline_size(const struct btf_func_model *m, u32 flags, struct bpf_tramp_links *tlinks,
			     void *func_addr);
int arch_prepare_bpf_trampoline(struct bpf_tramp_image *im, void *image, void *image_end,
				const struct btf_func_model *m, u32 flags, struct bpf_tramp_links *tlinks,
				void *func_addr);
void *arch_alloc_bpf_trampoline(unsigned int size);
void arch_free_bpf_trampoline(void *image, unsigned int size);
int arch_protect_bpf_trampoline(void *image, unsigned int size);
}
