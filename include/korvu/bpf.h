/* BPF programs: what the rest of the kernel calls of them. */
#pragma once

#include <korvu/types.h>
#include <uapi/korvu/filter.h>

struct exception_table_entry;
struct pt_regs;
struct sock_fprog_kern;

enum bpf_prog_type {
	BPF_PROG_TYPE_UNSPEC,
	BPF_PROG_TYPE_SOCKET_FILTER,
};

/* A program record. Until the BPF core: the instructions are the checked
 * classic ones, which bpf_func interprets. */
struct bpf_prog {
	u32 pages; /* the record's size in pages, as allocated */
	u32 len;   /* instructions */
	enum bpf_prog_type type;
	u32 jited : 1;
	struct sock_fprog_kern *orig_prog; /* as supplied, or NULL */
	unsigned int (*bpf_func)(const void *ctx, const struct sock_filter *insn);
	struct sock_filter insns[];
};

/* The record for len instructions. */
static inline unsigned int bpf_prog_size(unsigned int len)
{
	return sizeof(struct bpf_prog) + len * sizeof(struct sock_filter);
}

extern "C" {
/* Repairs a faulting load of a JIT-compiled program: its destination
 * register reads 0 and the program goes on after it. */
bool ex_handler_bpf(const struct exception_table_entry *x, struct pt_regs *regs);

struct bpf_prog *bpf_prog_alloc(unsigned int size, unsigned int gfp_extra_flags);
void bpf_prog_free(struct bpf_prog *fp);
/* Makes a checked program runnable; an error pointer releases it. */
struct bpf_prog *bpf_prog_select_runtime(struct bpf_prog *fp, int *err);
/* Whether an XDP program accepts buffers with fragments. */
bool bpf_prog_has_xdp_frags(const struct bpf_prog *prog);
/* Whether the current task is running a BPF program. */
bool has_current_bpf_ctx(void);
extern int sysctl_unprivileged_bpf_disabled;
}

/* Runs prog on ctx and returns its result. */
static inline u32 bpf_prog_run(const struct bpf_prog *prog, const void *ctx) { return prog->bpf_func(ctx, prog->insns); }
