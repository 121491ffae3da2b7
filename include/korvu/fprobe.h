/* Function probes: an entry handler and an optional exit handler on a set
 * of functions, through one ftrace_ops (the entry) and a return hook (the
 * exit), with per-call data carried from entry to exit. */
#pragma once

#include <korvu/ftrace.h>
#include <korvu/rethook.h>

/* Declares probes that run a handler on function entry and, optionally, another on return.
   Registration takes a name filter, a list of addresses or a list of symbols. Entry arrives
   through the embedded ftrace_ops, while exit arrives through a rethook node that carries what the
   entry side saved for that call. */
struct fprobe;
struct pt_regs;

typedef int (*fprobe_entry_cb)(struct fprobe *fp, unsigned long entry_ip, unsigned long ret_ip,
			       struct pt_regs *regs, void *entry_data);
typedef void (*fprobe_exit_cb)(struct fprobe *fp, unsigned long entry_ip, unsigned long ret_ip,
			       struct pt_regs *regs, void *entry_data);

struct fprobe {
	/* Embedded rather than pointed to, so that an entry handler given only the ops can get back to
	   its fprobe. */
	struct ftrace_ops ops;
	unsigned long nmissed;
	unsigned int flags;
	struct rethook *rethook;
	size_t entry_data_size;
	int nr_maxactive;
	fprobe_entry_cb entry_handler;
	fprobe_exit_cb exit_handler;
};

/* flags */
#define FPROBE_FL_DISABLED 1
#define FPROBE_FL_KPROBE_SHARED 2

/* One call's record between entry and exit. The exit hook receives just the node and the return
   address, so the entry addresses must be kept here. The handlers' private data follows in data[]:
   16 bytes of it make a record of 64 + 16 = 80 bytes. */
struct fprobe_rethook_node {
	struct rethook_node node;
	unsigned long entry_ip;
	unsigned long entry_parent_ip;
	char data[];
};
/* Stops the build if the fixed part, including the embedded rethook_node, changes size, since
   data[] would then move. */
static_assert(sizeof(struct fprobe_rethook_node) == 64);

/* A null probe counts as disabled here but as not shared in the next helper, so callers may test
   either without a null check. */
static inline bool fprobe_disabled(struct fprobe *fp) { return !fp || (fp->flags & FPROBE_FL_DISABLED); }
static inline bool fprobe_shared_with_kprobes(struct fprobe *fp) { return fp && (fp->flags & FPROBE_FL_KPROBE_SHARED); }
/* A plain read-modify-write of flags, so callers must serialise it with other changes to that
   word. */
static inline void disable_fprobe(struct fprobe *fp) { if (fp) fp->flags |= FPROBE_FL_DISABLED; }
static inline void enable_fprobe(struct fprobe *fp) { if (fp) fp->flags &= ~FPROBE_FL_DISABLED; }

extern "C" {
int register_fprobe(struct fprobe *fp, const char *filter, const char *notfilter);
int register_fprobe_ips(struct fprobe *fp, unsigned long *addrs, int num);
int register_fprobe_syms(struct fprobe *fp, const char **syms, int num);
int unregister_fprobe(struct fprobe *fp);
bool fprobe_is_registered(struct fprobe *fp);
int fprobe_init_rethook(struct fprobe *fp, int num);
void fprobe_handler(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *ops, struct ftrace_regs *fregs);
void fprobe_kprobe_handler(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *ops,
			   struct ftrace_regs *fregs);
void fprobe_exit_handler(struct rethook_node *rh, void *data, unsigned long ret_ip, struct pt_regs *regs);
}
