/* Classic filter programs: checking a program a user hands in, keeping
 * the submitted instructions, and building a runnable program from them.
 * System-call filtering is the user so far. */
#pragma once

#include <korvu/bpf.h>
#include <korvu/types.h>
#include <uapi/korvu/filter.h>

/* The program as supplied, kept beside the runnable one so that it can be
 * read back. */
struct sock_fprog_kern {
	u16 len;
	struct sock_filter *filter;
};

/* A caller's own check after the generic one: may refuse (non-zero) or
 * rewrite instructions in place. */
typedef int (*bpf_aux_classic_check_t)(struct sock_filter *filter, unsigned int flen);

/* The seccomp-data load a caller's check rewrites absolute loads into. */
#define BPF_LDX_CTX_W (BPF_LD | BPF_W | BPF_ABS | 0x01)
static_assert(BPF_LDX_CTX_W == 0x21);

extern "C" {
/* 0, or -EINVAL when the program is unsafe to run. */
int bpf_check_classic(const struct sock_filter *filter, unsigned int flen);
int bpf_prog_create(struct bpf_prog **pfp, struct sock_fprog_kern *fprog);
int bpf_prog_create_from_user(struct bpf_prog **pfp, struct sock_fprog *fprog, bpf_aux_classic_check_t trans,
			      bool save_orig);
void bpf_prog_destroy(struct bpf_prog *fp);
int bpf_prog_store_orig_filter(struct bpf_prog *fp, const struct sock_fprog *fprog);
}
