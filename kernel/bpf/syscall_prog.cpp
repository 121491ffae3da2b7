/* Program objects: the load command with its privilege and attach-target
 * checks, verification and runtime selection, ids and descriptors,
 * lookups by descriptor with type checks, the two-stage release (the id
 * at once, the memory after the readers' grace period), run statistics
 * and the descriptor's fdinfo text.
 *
 * prog_idr_lock (bottom halves off; interrupts saved for removal) guards
 * prog_idr. refcnt lives in the auxiliary record; the last put may come
 * from any context, and with interrupts off the release goes on in a
 * work item. */
#include <korvu/anon_inodes.h>
#include <korvu/bpf-cgroup.h>
#include <korvu/bpf.h>
#include <korvu/btf.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/guard.h>
#include <korvu/idr.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/nospec.h>
#include <korvu/percpu.h>
#include <korvu/perf_event.h>
#include <korvu/preempt.h>
#include <korvu/rcupdate.h>
#include <korvu/sched/user.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/timekeeping.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/fcntl.h>

#include "syscall_internal.h"

extern "C" {

// Maps ids to programs. An entry holds no reference, so a program found here may already have a
// count of zero and must be taken with bpf_prog_inc_not_zero. Ids start at 1, which leaves 0 in
// aux->id to mean that no id is assigned.
DEFINE_IDR(prog_idr);
DEFINE_SPINLOCK(prog_idr_lock);

/* The program types built so far: what the test-run command runs, and
 * what the verifier asks about helpers and the context. Every other type
 * number is refused at load. */
const struct bpf_prog_ops *const bpf_prog_types[__MAX_BPF_PROG_TYPE] = {
	nullptr,
	&sk_filter_prog_ops, /* BPF_PROG_TYPE_SOCKET_FILTER */
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	&cg_skb_prog_ops, /* BPF_PROG_TYPE_CGROUP_SKB */
	&cg_sock_prog_ops, /* BPF_PROG_TYPE_CGROUP_SOCK */
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	&cg_dev_prog_ops, /* BPF_PROG_TYPE_CGROUP_DEVICE */
	nullptr,
	nullptr,
	&cg_sock_addr_prog_ops, /* BPF_PROG_TYPE_CGROUP_SOCK_ADDR */
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	&cg_sysctl_prog_ops, /* BPF_PROG_TYPE_CGROUP_SYSCTL */
	nullptr,
	&cg_sockopt_prog_ops, /* BPF_PROG_TYPE_CGROUP_SOCKOPT */
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	&bpf_syscall_prog_ops, /* BPF_PROG_TYPE_SYSCALL */
	nullptr,
};

// Fill the same slots here as in bpf_prog_types. bpf_prog_load tests only that table for a null
// entry, so a type present there but absent here would pass the load check without verifier
// operations.
const struct bpf_verifier_ops *const bpf_verifier_ops_table[__MAX_BPF_PROG_TYPE] = {
	nullptr,
	&sk_filter_verifier_ops, /* BPF_PROG_TYPE_SOCKET_FILTER */
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	&cg_skb_verifier_ops, /* BPF_PROG_TYPE_CGROUP_SKB */
	&cg_sock_verifier_ops, /* BPF_PROG_TYPE_CGROUP_SOCK */
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	&cg_dev_verifier_ops, /* BPF_PROG_TYPE_CGROUP_DEVICE */
	nullptr,
	nullptr,
	&cg_sock_addr_verifier_ops, /* BPF_PROG_TYPE_CGROUP_SOCK_ADDR */
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	&cg_sysctl_verifier_ops, /* BPF_PROG_TYPE_CGROUP_SYSCTL */
	nullptr,
	&cg_sockopt_verifier_ops, /* BPF_PROG_TYPE_CGROUP_SOCKOPT */
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	&bpf_syscall_verifier_ops, /* BPF_PROG_TYPE_SYSCALL */
	nullptr,
};

} // extern "C"

// Both tables are filled by position, so an entry is right only while its enum value equals its
// index. For example, cg_dev sits in slot 15 because BPF_PROG_TYPE_CGROUP_DEVICE is 15; a
// renumbered enum stops the build here instead of pairing a type with another type's operations.
static_assert(BPF_PROG_TYPE_CGROUP_SKB == 8 && BPF_PROG_TYPE_CGROUP_SOCK == 9 && BPF_PROG_TYPE_CGROUP_DEVICE == 15 &&
	      BPF_PROG_TYPE_CGROUP_SOCK_ADDR == 18 && BPF_PROG_TYPE_CGROUP_SYSCTL == 23 &&
	      BPF_PROG_TYPE_CGROUP_SOCKOPT == 25 && BPF_PROG_TYPE_SYSCALL == 31 &&
	      __MAX_BPF_PROG_TYPE == 33);

/* ---- references and release ---- */

static void __bpf_prog_put_rcu(struct rcu_head *rcu)
{
	// The callback gets only the rcu_head embedded in the auxiliary record, and the program is
	// reached through aux->prog.
	struct bpf_prog_aux *aux = container_of(rcu, struct bpf_prog_aux, rcu);

	kvfree(aux->func_info);
	kfree(aux->func_info_aux);
	free_uid(aux->user);
	security_bpf_prog_free(aux->prog);
	// Must come last: the lines above still read aux, which goes away together with the program.
	bpf_prog_free(aux->prog);
}

// Tears down a program that has no references left or was never published. Symbols, BTF, the
// module reference and line info go at once; function info, the user reference and the program
// itself are left to __bpf_prog_put_rcu. bpf_prog_load also calls this when verification, runtime
// selection or id allocation fails, so it must not rely on an id being set.
static void __bpf_prog_put_noref(struct bpf_prog *prog, bool deferred)
{
	bpf_prog_kallsyms_del_all(prog);
	btf_put(prog->aux->btf);
	module_put(prog->aux->mod);
	kvfree(prog->aux->jited_linfo);
	kvfree(prog->aux->linfo);
	kfree(prog->aux->kfunc_tab);
	btf_put(prog->aux->attach_btf);

	if (deferred) {
		/* Running programs may still hold it until their readers'
		 * grace period is over. */
		if (prog->sleepable)
			call_rcu_tasks_trace(&prog->aux->rcu, __bpf_prog_put_rcu);
		else
			call_rcu(&prog->aux->rcu, __bpf_prog_put_rcu);
	} else {
		// No grace period is needed on this path because the program never became visible to a
		// reader, so the callback body is run as a plain call.
		__bpf_prog_put_rcu(&prog->aux->rcu);
	}
}

static void bpf_prog_put_deferred(struct work_struct *work)
{
	struct bpf_prog_aux *aux = container_of(work, struct bpf_prog_aux, work);
	struct bpf_prog *prog = aux->prog;

	// Sent before bpf_prog_free_id clears aux->id, while the program can still be identified by
	// it.
	perf_event_bpf_event(prog, 2, 0);
	// The id must be gone before the memory is released. Lookups follow the prog_idr pointer under
	// the lock, and removing the entry under that same lock keeps them from reaching freed memory.
	bpf_prog_free_id(prog);
	__bpf_prog_put_noref(prog, true);
}

static void __bpf_prog_put(struct bpf_prog *prog)
{
	struct bpf_prog_aux *aux = prog->aux;

	// Only the caller that brings the count to zero goes on, so the release runs once. From then
	// on bpf_prog_inc_not_zero fails, even though the id can still be found for a short while.
	if (!atomic64_dec_and_test(&aux->refcnt))
		return;
	if (in_hardirq() || irqs_disabled()) {
		INIT_WORK(&aux->work, bpf_prog_put_deferred);
		schedule_work(&aux->work);
	} else {
		// Nothing is queued here. The work member only serves as a handle from which
		// bpf_prog_put_deferred finds aux, so it needs no INIT_WORK on this path.
		bpf_prog_put_deferred(&aux->work);
	}
}

extern "C" {

void bpf_prog_put(struct bpf_prog *prog) { __bpf_prog_put(prog); }

// Takes i references in one step. Like bpf_prog_inc, it does not test for zero, so the caller must
// already hold a reference.
void bpf_prog_add(struct bpf_prog *prog, int i) { atomic64_add(i, &prog->aux->refcnt); }

void bpf_prog_sub(struct bpf_prog *prog, int i)
{
	/* Only to undo an add: the caller still holds a reference. */
	WARN_ON(atomic64_sub_return(i, &prog->aux->refcnt) == 0);
}

void bpf_prog_inc(struct bpf_prog *prog) { atomic64_inc(&prog->aux->refcnt); }

// For callers that found the pointer without owning a reference, as the id lookups do. Failure is
// ERR_PTR(-ENOENT) and not null, so test the result with IS_ERR.
struct bpf_prog *bpf_prog_inc_not_zero(struct bpf_prog *prog)
{
	if (!atomic64_inc_not_zero(&prog->aux->refcnt))
		return (struct bpf_prog *)ERR_PTR(-ENOENT);
	return prog;
}

void bpf_prog_free_id(struct bpf_prog *prog)
{
	unsigned long flags;

	// A program without an id has no entry to remove. Since the id is zeroed below, a second call
	// ends here and cannot remove an entry that has since been given to another program.
	if (!prog->aux->id)
		return;
	spin_lock_irqsave(&prog_idr_lock, flags);
	idr_remove(&prog_idr, prog->aux->id);
	prog->aux->id = 0;
	spin_unlock_irqrestore(&prog_idr_lock, flags);
}

// Sums the per-CPU counters. Each CPU's three values are consistent with one another, but the CPUs
// are read one after another, so the totals are no snapshot of a single moment while the program
// is running.
void bpf_prog_get_stats(const struct bpf_prog *prog, struct bpf_prog_kstats *stats)
{
	struct bpf_prog_stats __percpu *pstats = prog->stats;
	u64 nsecs = 0, cnt = 0, misses = 0;
	unsigned int cpu;

	// Possible CPUs, not just online ones, so that runs counted on a CPU now offline stay in the
	// totals.
	for_each_possible_cpu(cpu) {
		const struct bpf_prog_stats *st = per_cpu_ptr(pstats, cpu);
		u64 tnsecs, tcnt, tmisses;
		unsigned int start;

		// Reads again if a writer changed the counters meanwhile. The values go into temporaries
		// and are added only after a clean pass, so a retry cannot count a CPU twice. With counts
		// of 3 and 4 on two CPUs, cnt ends as 7.
		do {
			start = read_seqcount_begin(&st->syncp);
			tnsecs = st->nsecs;
			tcnt = st->cnt;
			tmisses = st->misses;
		} while (read_seqcount_retry(&st->syncp, start));
		nsecs += tnsecs;
		cnt += tcnt;
		misses += tmisses;
	}
	stats->nsecs = nsecs;
	stats->cnt = cnt;
	stats->misses = misses;
}

} // extern "C"

/* ---- the descriptor ---- */

static ssize_t bpf_prog_dummy_read(struct file *filp, char *buf, size_t siz, loff_t *ppos) { return -EINVAL; }

// A program file has no byte stream: read and write both fail with -EINVAL, although the
// descriptor is opened O_RDWR.
static ssize_t bpf_prog_dummy_write(struct file *filp, const char *buf, size_t siz, loff_t *ppos) { return -EINVAL; }

static int bpf_prog_release(struct inode *inode, struct file *filp)
{
	// Drops the reference that bpf_prog_new_fd handed to the file.
	bpf_prog_put((struct bpf_prog *)filp->private_data);
	return 0;
}

static void bpf_prog_show_fdinfo(struct seq_file *m, struct file *filp)
{
	const struct bpf_prog *prog = (const struct bpf_prog *)filp->private_data;
	char prog_tag[2 * BPF_TAG_SIZE + 1];
	struct bpf_prog_kstats stats;

	bpf_prog_get_stats(prog, &stats);
	// Each byte becomes two hex digits, so byte 0x0a at index 1 puts "0a" at offsets 2 and 3. The
	// size of 3 leaves room for the terminator, which the next round overwrites; the last one
	// lands in the extra byte of prog_tag.
	for (int i = 0; i < BPF_TAG_SIZE; i++)
		snprintf(prog_tag + 2 * i, 3, "%02x", prog->tag[i]);
	seq_printf(m,
		   "prog_type:\t%u\nprog_jited:\t%u\nprog_tag:\t%s\nmemlock:\t%llu\nprog_id:\t%u\n"
		   "run_time_ns:\t%llu\nrun_cnt:\t%llu\nrecursion_misses:\t%llu\nverified_insns:\t%u\n",
		   prog->type, prog->jited, prog_tag, (unsigned long long)prog->pages * PAGE_SIZE, prog->aux->id,
		   (unsigned long long)stats.nsecs, (unsigned long long)stats.cnt, (unsigned long long)stats.misses,
		   prog->aux->verified_insns);
}

extern "C" {

const struct file_operations bpf_prog_fops = {
	.read = bpf_prog_dummy_read,
	.write = bpf_prog_dummy_write,
	.release = bpf_prog_release,
	.show_fdinfo = bpf_prog_show_fdinfo,
};

// On success the new file takes over the caller's reference, and bpf_prog_release drops it later.
// On failure the caller still owns the reference and must put it.
int bpf_prog_new_fd(struct bpf_prog *prog)
{
	int ret = security_bpf_prog(prog);

	if (ret < 0)
		return ret;
	return anon_inode_getfd("bpf-prog", &bpf_prog_fops, prog, O_RDWR | O_CLOEXEC);
}

// A null attach_type means that any program type will do; the test for device-bound programs
// applies in either case.
bool bpf_prog_get_ok(struct bpf_prog *prog, enum bpf_prog_type *attach_type, bool attach_drv)
{
	/* Only the loader's own code knows what a device-bound program
	 * expects. */
	if (!attach_drv && prog->aux->offload_requested)
		return false;
	if (attach_type && prog->type != *attach_type)
		return false;
	return true;
}

struct bpf_prog *__bpf_prog_get(u32 ufd, enum bpf_prog_type *attach_type, bool attach_drv)
{
	struct file *file = fget(ufd);
	struct bpf_prog *prog;

	if (!file)
		return (struct bpf_prog *)ERR_PTR(-EBADF);
	// Only a file with these operations has a bpf_prog in private_data, so this test must come
	// before the cast.
	if (file->f_op != &bpf_prog_fops) {
		fput(file);
		return (struct bpf_prog *)ERR_PTR(-EINVAL);
	}
	prog = (struct bpf_prog *)file->private_data;
	if (!bpf_prog_get_ok(prog, attach_type, attach_drv)) {
		fput(file);
		return (struct bpf_prog *)ERR_PTR(-EINVAL);
	}
	// The order matters: the open file keeps the count above zero, so a plain increment is enough
	// here. After fput, a concurrent close could already have dropped the last reference.
	bpf_prog_inc(prog);
	fput(file);
	return prog;
}

struct bpf_prog *bpf_prog_get(u32 ufd) { return __bpf_prog_get(ufd, nullptr, false); }

struct bpf_prog *bpf_prog_get_type_dev(u32 ufd, enum bpf_prog_type type, bool attach_drv)
{
	return __bpf_prog_get(ufd, &type, attach_drv);
}

struct bpf_prog *bpf_prog_by_id(u32 id)
{
	struct bpf_prog *prog;

	if (!id)
		return (struct bpf_prog *)ERR_PTR(-ENOENT);
	// The guard is held until the function returns, so it also covers the increment. While it is
	// held, a dying program cannot get past bpf_prog_free_id, and its memory stays valid for the
	// count test.
	Guard<spinlock_t, Bh> g(&prog_idr_lock);
	prog = (struct bpf_prog *)idr_find(&prog_idr, id);
	if (!prog)
		return (struct bpf_prog *)ERR_PTR(-ENOENT);
	return bpf_prog_inc_not_zero(prog);
}

// Finds the first live program with an id of at least *id, stores its id in *id and returns it
// with a reference the caller must put. Programs whose count is already zero are skipped. With *id
// at 5, a dying program 7 and a live program 9, the loop tries 7, moves on to 8, then returns 9
// and leaves *id at 9. To continue a walk, the caller must raise *id first.
struct bpf_prog *bpf_prog_get_curr_or_next(u32 *id)
{
	Guard<spinlock_t, Bh> g(&prog_idr_lock);
	for (;;) {
		int next = (int)*id;
		struct bpf_prog *prog = (struct bpf_prog *)idr_get_next(&prog_idr, &next);

		if (!prog)
			return nullptr;
		*id = (u32)next;
		if (!IS_ERR(bpf_prog_inc_not_zero(prog)))
			return prog;
		(*id)++;
	}
}

} // extern "C"

/* ---- attach types ---- */

/* The attach type to program type table: 0 for none. */
extern "C" enum bpf_prog_type attach_type_to_prog_type(enum bpf_attach_type attach_type)
{
	switch (attach_type) {
	case BPF_CGROUP_INET_INGRESS:
	case BPF_CGROUP_INET_EGRESS:
		return BPF_PROG_TYPE_CGROUP_SKB;
	case BPF_CGROUP_INET_SOCK_CREATE:
	case BPF_CGROUP_INET4_POST_BIND:
	case BPF_CGROUP_INET6_POST_BIND:
	case BPF_CGROUP_INET_SOCK_RELEASE:
		return BPF_PROG_TYPE_CGROUP_SOCK;
	case BPF_CGROUP_SOCK_OPS:
		return BPF_PROG_TYPE_SOCK_OPS;
	case BPF_SK_SKB_STREAM_PARSER:
	case BPF_SK_SKB_STREAM_VERDICT:
	case BPF_SK_SKB_VERDICT:
		return BPF_PROG_TYPE_SK_SKB;
	case BPF_CGROUP_DEVICE:
		return BPF_PROG_TYPE_CGROUP_DEVICE;
	case BPF_SK_MSG_VERDICT:
		return BPF_PROG_TYPE_SK_MSG;
	case BPF_CGROUP_INET4_BIND:
	case BPF_CGROUP_INET6_BIND:
	case BPF_CGROUP_INET4_CONNECT:
	case BPF_CGROUP_INET6_CONNECT:
	case BPF_CGROUP_UDP4_SENDMSG:
	case BPF_CGROUP_UDP6_SENDMSG:
	case BPF_CGROUP_UDP4_RECVMSG:
	case BPF_CGROUP_UDP6_RECVMSG:
	case BPF_CGROUP_INET4_GETPEERNAME:
	case BPF_CGROUP_INET6_GETPEERNAME:
	case BPF_CGROUP_INET4_GETSOCKNAME:
	case BPF_CGROUP_INET6_GETSOCKNAME:
	case BPF_CGROUP_UNIX_CONNECT:
	case BPF_CGROUP_UNIX_SENDMSG:
	case BPF_CGROUP_UNIX_RECVMSG:
	case BPF_CGROUP_UNIX_GETPEERNAME:
	case BPF_CGROUP_UNIX_GETSOCKNAME:
		return BPF_PROG_TYPE_CGROUP_SOCK_ADDR;
	case BPF_LIRC_MODE2:
		return BPF_PROG_TYPE_LIRC_MODE2;
	case BPF_FLOW_DISSECTOR:
		return BPF_PROG_TYPE_FLOW_DISSECTOR;
	case BPF_CGROUP_SYSCTL:
		return BPF_PROG_TYPE_CGROUP_SYSCTL;
	case BPF_CGROUP_GETSOCKOPT:
	case BPF_CGROUP_SETSOCKOPT:
		return BPF_PROG_TYPE_CGROUP_SOCKOPT;
	case BPF_TRACE_RAW_TP:
	case BPF_TRACE_FENTRY:
	case BPF_TRACE_FEXIT:
	case BPF_MODIFY_RETURN:
	case BPF_TRACE_ITER:
		return BPF_PROG_TYPE_TRACING;
	case BPF_HVK_MAC:
	case BPF_HVK_CGROUP:
		return BPF_PROG_TYPE_HVK;
	case BPF_SK_LOOKUP:
		return BPF_PROG_TYPE_SK_LOOKUP;
	case BPF_XDP:
		return BPF_PROG_TYPE_XDP;
	case BPF_TCX_INGRESS:
	case BPF_TCX_EGRESS:
	case BPF_NETKIT_PRIMARY:
	case BPF_NETKIT_PEER:
		return BPF_PROG_TYPE_SCHED_CLS;
	// Attach types without a row, such as BPF_PERF_EVENT and BPF_NETFILTER, end up here;
	// bpf_prog_attach_check_attach_type handles those two in cases of their own.
	default:
		return BPF_PROG_TYPE_UNSPEC;
	}
}

// Decides at attach time whether a loaded program fits attach_type. It returns 0, -EINVAL for a
// mismatch, or -EPERM in the one case that checks a capability.
extern "C" int bpf_prog_attach_check_attach_type(const struct bpf_prog *prog, enum bpf_attach_type attach_type)
{
	switch (prog->type) {
	case BPF_PROG_TYPE_CGROUP_SKB:
		// This type can be loaded without CAP_BPF or CAP_NET_ADMIN, so the network privilege is
		// asked for when it is attached.
		if (!bpf_token_capable(prog->aux->token, CAP_NET_ADMIN))
			return -EPERM;
		if (attach_type_to_prog_type(attach_type) != BPF_PROG_TYPE_CGROUP_SKB)
			return -EINVAL;
		// Without the enforce flag, a program loaded for ingress may also be attached to egress,
		// since both map to this program type. With the flag set, only the type named at load is
		// accepted.
		if (prog->enforce_expected_attach_type && prog->expected_attach_type != attach_type)
			return -EINVAL;
		return 0;
	case BPF_PROG_TYPE_CGROUP_SOCK:
	case BPF_PROG_TYPE_CGROUP_SOCK_ADDR:
	case BPF_PROG_TYPE_CGROUP_SOCKOPT:
	case BPF_PROG_TYPE_SK_LOOKUP:
		// A shared program type is not enough here: a program loaded for BPF_CGROUP_INET4_BIND is
		// refused at BPF_CGROUP_INET6_BIND, though both map to CGROUP_SOCK_ADDR.
		return attach_type == prog->expected_attach_type ? 0 : -EINVAL;
	case BPF_PROG_TYPE_EXT:
		return 0;
	case BPF_PROG_TYPE_NETFILTER:
		return attach_type == BPF_NETFILTER ? 0 : -EINVAL;
	case BPF_PROG_TYPE_SCHED_CLS:
		return (attach_type == BPF_TCX_INGRESS || attach_type == BPF_TCX_EGRESS ||
			attach_type == BPF_NETKIT_PRIMARY || attach_type == BPF_NETKIT_PEER) ?
			       0 :
			       -EINVAL;
	case BPF_PROG_TYPE_KPROBE:
		// A program loaded for one of the multi or session types is tied to exactly that type.
		// Other kprobe programs may use any of the four types below.
		if (prog->expected_attach_type == BPF_TRACE_KPROBE_MULTI ||
		    prog->expected_attach_type == BPF_TRACE_KPROBE_SESSION ||
		    prog->expected_attach_type == BPF_TRACE_UPROBE_MULTI)
			return attach_type == prog->expected_attach_type ? 0 : -EINVAL;
		return (attach_type == BPF_PERF_EVENT || attach_type == BPF_TRACE_KPROBE_MULTI ||
			attach_type == BPF_TRACE_UPROBE_MULTI || attach_type == BPF_TRACE_KPROBE_SESSION) ?
			       0 :
			       -EINVAL;
	case BPF_PROG_TYPE_TRACEPOINT:
	case BPF_PROG_TYPE_PERF_EVENT:
		return attach_type == BPF_PERF_EVENT ? 0 : -EINVAL;
	default:
		// The cast turns a negative value into a large one, so a single comparison refuses both
		// ends of the range.
		if ((u32)attach_type >= __MAX_BPF_ATTACH_TYPE)
			return -EINVAL;
		return attach_type_to_prog_type(attach_type) == prog->type ? 0 : -EINVAL;
	}
}

/* The expected attach types a program type may be loaded with. */
static int bpf_prog_load_check_attach(enum bpf_prog_type prog_type, enum bpf_attach_type expected_attach_type,
				      bool has_btf, u32 btf_id, bool has_dst_prog)
{
	// A BTF id means something only within a BTF object or a target program, so one of them must
	// be present, and only the four types below may carry an id.
	if (btf_id) {
		if (btf_id > 0xFFFFF || (!has_btf && !has_dst_prog))
			return -EINVAL;
		switch (prog_type) {
		case BPF_PROG_TYPE_TRACING:
		case BPF_PROG_TYPE_STRUCT_OPS:
		case BPF_PROG_TYPE_EXT:
		case BPF_PROG_TYPE_HVK:
			break;
		default:
			return -EINVAL;
		}
	}
	// The converse: a BTF object without an id names no target, and a BTF object together with a
	// target program would name two.
	if (has_btf && (!btf_id || has_dst_prog))
		return -EINVAL;
	if (has_dst_prog && prog_type != BPF_PROG_TYPE_TRACING && prog_type != BPF_PROG_TYPE_EXT)
		return -EINVAL;

	switch (prog_type) {
	case BPF_PROG_TYPE_CGROUP_SOCK:
		switch (expected_attach_type) {
		case BPF_CGROUP_INET_SOCK_CREATE:
		case BPF_CGROUP_INET_SOCK_RELEASE:
		case BPF_CGROUP_INET4_POST_BIND:
		case BPF_CGROUP_INET6_POST_BIND:
			return 0;
		default:
			return -EINVAL;
		}
	case BPF_PROG_TYPE_CGROUP_SOCK_ADDR:
		return attach_type_to_prog_type(expected_attach_type) == BPF_PROG_TYPE_CGROUP_SOCK_ADDR ? 0 : -EINVAL;
	case BPF_PROG_TYPE_CGROUP_SKB:
		return (expected_attach_type == BPF_CGROUP_INET_INGRESS ||
			expected_attach_type == BPF_CGROUP_INET_EGRESS) ?
			       0 :
			       -EINVAL;
	case BPF_PROG_TYPE_CGROUP_SOCKOPT:
		return (expected_attach_type == BPF_CGROUP_GETSOCKOPT ||
			expected_attach_type == BPF_CGROUP_SETSOCKOPT) ?
			       0 :
			       -EINVAL;
	case BPF_PROG_TYPE_SK_LOOKUP:
		return expected_attach_type == BPF_SK_LOOKUP ? 0 : -EINVAL;
	case BPF_PROG_TYPE_SK_REUSEPORT:
		return (expected_attach_type == BPF_SK_REUSEPORT_SELECT ||
			expected_attach_type == BPF_SK_REUSEPORT_SELECT_OR_MIGRATE) ?
			       0 :
			       -EINVAL;
	case BPF_PROG_TYPE_NETFILTER:
		return expected_attach_type == BPF_NETFILTER ? 0 : -EINVAL;
	case BPF_PROG_TYPE_SYSCALL:
	case BPF_PROG_TYPE_EXT:
		return expected_attach_type ? -EINVAL : 0;
	// Types not listed pass with any expected attach type. A CGROUP_DEVICE program, for instance,
	// is not checked here; at attach, its type is compared with the attach type requested then.
	default:
		return 0;
	}
}

// Types that need CAP_NET_ADMIN at load. CGROUP_SKB is left out because it is checked at attach
// time instead.
static bool is_net_admin_prog_type(enum bpf_prog_type type)
{
	switch (type) {
	case BPF_PROG_TYPE_SCHED_CLS:
	case BPF_PROG_TYPE_SCHED_ACT:
	case BPF_PROG_TYPE_XDP:
	case BPF_PROG_TYPE_CGROUP_SOCK:
	case BPF_PROG_TYPE_LWT_IN:
	case BPF_PROG_TYPE_LWT_OUT:
	case BPF_PROG_TYPE_LWT_XMIT:
	case BPF_PROG_TYPE_SOCK_OPS:
	case BPF_PROG_TYPE_SK_SKB:
	case BPF_PROG_TYPE_CGROUP_DEVICE:
	case BPF_PROG_TYPE_SK_MSG:
	case BPF_PROG_TYPE_CGROUP_SOCK_ADDR:
	case BPF_PROG_TYPE_LWT_SEG6LOCAL:
	case BPF_PROG_TYPE_FLOW_DISSECTOR:
	case BPF_PROG_TYPE_CGROUP_SYSCTL:
	case BPF_PROG_TYPE_CGROUP_SOCKOPT:
	case BPF_PROG_TYPE_EXT:
	case BPF_PROG_TYPE_NETFILTER:
		return true;
	default:
		return false;
	}
}

// Types that need CAP_PERFMON at load. EXT is in this list and in the one above, so it needs both
// capabilities.
static bool is_perfmon_prog_type(enum bpf_prog_type type)
{
	switch (type) {
	case BPF_PROG_TYPE_KPROBE:
	case BPF_PROG_TYPE_TRACEPOINT:
	case BPF_PROG_TYPE_PERF_EVENT:
	case BPF_PROG_TYPE_RAW_TRACEPOINT:
	case BPF_PROG_TYPE_RAW_TRACEPOINT_WRITABLE:
	case BPF_PROG_TYPE_TRACING:
	case BPF_PROG_TYPE_STRUCT_OPS:
	case BPF_PROG_TYPE_EXT:
	case BPF_PROG_TYPE_HVK:
		return true;
	default:
		return false;
	}
}

/* ---- loading ---- */

static constexpr u32 prog_load_flags = BPF_F_STRICT_ALIGNMENT | BPF_F_ANY_ALIGNMENT | BPF_F_TEST_RND_HI32 |
				       BPF_F_TEST_STATE_FREQ | BPF_F_SLEEPABLE | BPF_F_XDP_HAS_FRAGS |
				       BPF_F_XDP_DEV_BOUND_ONLY | BPF_F_TEST_REG_INVARIANTS | BPF_F_TOKEN_FD;

// Returns a new descriptor or a negative errno. What must be undone on failure changes as the load
// proceeds: first the token and any target reference, then a bare program, then one the verifier
// has worked on, and once it has an id, just a reference. A new failure exit must use the label
// for its stage.
extern "C" int bpf_prog_load(union bpf_attr *attr, bpfptr_t uattr, u32 uattr_size)
{
	enum bpf_prog_type type = (enum bpf_prog_type)attr->prog_type;
	struct bpf_prog *prog, *dst_prog = nullptr;
	struct btf *attach_btf = nullptr;
	struct bpf_token *token = nullptr;
	char license[128];
	bool bpf_cap;
	int err;

	if (bpf_attr_tail_nonzero(attr, 148))
		return -EINVAL;
	if (attr->prog_flags & ~prog_load_flags)
		return -EINVAL;

	// A zero attach type is replaced in attr itself, before the token and attach checks, so all
	// later readers see the same final value.
	if (type == BPF_PROG_TYPE_CGROUP_SOCK && !attr->expected_attach_type)
		attr->expected_attach_type = BPF_CGROUP_INET_SOCK_CREATE;
	if (type == BPF_PROG_TYPE_SK_REUSEPORT && !attr->expected_attach_type)
		attr->expected_attach_type = BPF_SK_REUSEPORT_SELECT;

	if (attr->prog_flags & BPF_F_TOKEN_FD) {
		token = bpf_token_get_from_fd((u32)attr->prog_token_fd);
		if (IS_ERR(token))
			return (int)PTR_ERR(token);
		// A token that does not cover this command or program type is dropped, not treated as an
		// error. The load goes on as if none had been given, and the capability checks below
		// decide.
		if (!bpf_token_allow_cmd(token, BPF_PROG_LOAD) ||
		    !bpf_token_allow_prog_type(token, type, (enum bpf_attach_type)attr->expected_attach_type)) {
			bpf_token_put(token);
			token = nullptr;
		}
	}

	bpf_cap = bpf_token_capable(token, CAP_BPF);
	// The default error for the permission checks that follow; a branch with another cause sets
	// its own before jumping.
	err = -EPERM;
	if (sysctl_unprivileged_bpf_disabled && !bpf_cap)
		goto put_token;
	// The upper limit depends on privilege: callers with CAP_BPF get the larger one. An empty
	// program is also refused with -E2BIG.
	if (attr->insn_cnt == 0 || attr->insn_cnt > (bpf_cap ? BPF_COMPLEXITY_LIMIT_INSNS : BPF_MAXINSNS)) {
		err = -E2BIG;
		goto put_token;
	}
	if (type != BPF_PROG_TYPE_SOCKET_FILTER && type != BPF_PROG_TYPE_CGROUP_SKB && !bpf_cap)
		goto put_token;
	if (is_net_admin_prog_type(type) && !bpf_token_capable(token, CAP_NET_ADMIN))
		goto put_token;
	if (is_perfmon_prog_type(type) && !bpf_token_capable(token, CAP_PERFMON))
		goto put_token;

	// The descriptor is first tried as a program. If that fails, the attach_btf_obj_fd field is
	// tried as a BTF object, which must be kernel BTF.
	if (attr->attach_prog_fd) {
		dst_prog = bpf_prog_get(attr->attach_prog_fd);
		if (IS_ERR(dst_prog)) {
			// Cleared so that the cleanup below, which tests dst_prog for null, does not put an
			// error pointer.
			dst_prog = nullptr;
			attach_btf = btf_get_by_fd((int)attr->attach_btf_obj_fd);
			if (IS_ERR(attach_btf)) {
				err = -EINVAL;
				goto put_token;
			}
			if (!btf_is_kernel(attach_btf)) {
				btf_put(attach_btf);
				err = -ENOTSUPP;
				goto put_token;
			}
		}
	} else if (attr->attach_btf_id) {
		attach_btf = bpf_get_btf_vmkorvu();
		if (IS_ERR(attach_btf)) {
			err = (int)PTR_ERR(attach_btf);
			goto put_token;
		}
		if (!attach_btf) {
			err = -EINVAL;
			goto put_token;
		}
		// Takes a reference of its own, so that attach_btf can be put the same way whichever
		// branch supplied it.
		btf_get(attach_btf);
	}

	// A nonzero result is a refusal. No program owns the target references yet, so they are
	// dropped by hand here and in the allocation failure below.
	if (bpf_prog_load_check_attach(type, (enum bpf_attach_type)attr->expected_attach_type, attach_btf != nullptr,
				       attr->attach_btf_id, dst_prog != nullptr)) {
		if (dst_prog)
			bpf_prog_put(dst_prog);
		btf_put(attach_btf);
		err = -EINVAL;
		goto put_token;
	}

	prog = bpf_prog_alloc(bpf_prog_size(attr->insn_cnt), GFP_USER);
	if (!prog) {
		if (dst_prog)
			bpf_prog_put(dst_prog);
		btf_put(attach_btf);
		err = -EINVAL;
		goto put_token;
	}

	prog->expected_attach_type = (enum bpf_attach_type)attr->expected_attach_type;
	prog->sleepable = !!(attr->prog_flags & BPF_F_SLEEPABLE);
	prog->aux->attach_btf = attach_btf;
	prog->aux->attach_btf_id = attr->attach_btf_id;
	prog->aux->dst_prog = dst_prog;
	prog->aux->dev_bound = !!attr->prog_ifindex;
	prog->aux->xdp_has_frags = !!(attr->prog_flags & BPF_F_XDP_HAS_FRAGS);
	prog->aux->token = token;
	// The program now owns the token, along with attach_btf and dst_prog. Later failures must
	// leave through the program labels, not put_token.
	token = nullptr;
	prog->aux->user = get_uid(current_user());
	prog->len = attr->insn_cnt;

	err = -EFAULT;
	if (copy_from_bpfptr(prog->insns, make_bpfptr(attr->insns, uattr.is_kernel), bpf_prog_size(prog->len) - sizeof(*prog)))
		goto free_prog;
	if (attr->license &&
	    strncpy_from_bpfptr(license, make_bpfptr(attr->license, uattr.is_kernel), sizeof(license) - 1) < 0)
		goto free_prog;
	license[sizeof(license) - 1] = 0;

	prog->orig_prog = nullptr;
	prog->jited = 0;
	// This first reference is the one that goes to the descriptor at the end.
	atomic64_set(&prog->aux->refcnt, 1);

	if (prog->aux->dev_bound) {
		/* No device driver takes programs. */
		err = -EOPNOTSUPP;
		goto free_prog;
	}
	if (type == BPF_PROG_TYPE_TRACING && dst_prog && dst_prog->type == BPF_PROG_TYPE_TRACING)
		prog->aux->attach_tracing_prog = true;

	err = -EINVAL;
	if ((u32)type >= __MAX_BPF_PROG_TYPE)
		goto free_prog;
	{
		// The range test above can be bypassed speculatively by the CPU; this clamps the index so
		// that no out-of-range slot is read even then.
		u32 t = (u32)array_index_nospec((u32)type, (u32)__MAX_BPF_PROG_TYPE);

		if (!bpf_prog_types[t])
			goto free_prog;
		prog->aux->ops = bpf_prog_types[t];
		prog->type = (enum bpf_prog_type)t;
	}

	prog->aux->load_time = ktime_get_boottime_ns();
	err = bpf_obj_name_cpy(prog->aux->name, attr->prog_name, sizeof(attr->prog_name));
	if (err < 0)
		goto free_prog;

	err = security_bpf_prog_load(prog, attr, nullptr);
	if (err)
		goto free_prog_sec;

	// The verifier gets the address of prog because it may replace the program. It may also have
	// attached BTF, line info and function info, so failures from here on need the fuller teardown
	// at free_used_maps.
	err = bpf_check(&prog, attr, uattr, uattr_size);
	if (err < 0)
		goto free_used_maps;
	prog = bpf_prog_select_runtime(prog, &err);
	if (err < 0)
		goto free_used_maps;

	// Memory is set aside while sleeping is still allowed, because the allocation under the
	// spinlock must be GFP_ATOMIC.
	idr_preload(GFP_KERNEL);
	spin_lock_bh(&prog_idr_lock);
	// The lower bound of 1 keeps 0 free as the no-id mark. Cyclic allocation moves forward through
	// the range, so a released id is not handed out again at once.
	err = idr_alloc_cyclic(&prog_idr, prog, 1, BPF_ID_MAX, GFP_ATOMIC);
	if (err > 0)
		prog->aux->id = (u32)err;
	spin_unlock_bh(&prog_idr_lock);
	idr_preload_end();
	if (err < 0)
		goto free_used_maps;
	WARN_ON_ONCE(!prog->aux->id);

	/* Public from here on: only the reference count may free it. */
	bpf_prog_kallsyms_add(prog);
	perf_event_bpf_event(prog, 1, 0);

	// A lookup by id may already have taken its own reference, so a failure here drops only the
	// load's reference instead of freeing the program directly.
	err = bpf_prog_new_fd(prog);
	if (err < 0)
		bpf_prog_put(prog);
	return err;

free_used_maps:
	/* The verifier may have left subprograms that must wait for their
	 * readers; a program without them is released at once. */
	__bpf_prog_put_noref(prog, prog->aux->real_func_cnt != 0);
	return err;
// Differs from free_prog in that the security load hook has already run, so its free counterpart
// is called as well.
free_prog_sec:
	free_uid(prog->aux->user);
	security_bpf_prog_free(prog);
	btf_put(prog->aux->attach_btf);
	prog->aux->attach_btf = nullptr;
	bpf_prog_free(prog);
	return err;
// For failures before the security hook and the verifier: no id, symbols or line info exist yet,
// so the user and BTF references are dropped and the program is freed directly.
free_prog:
	free_uid(prog->aux->user);
	btf_put(prog->aux->attach_btf);
	prog->aux->attach_btf = nullptr;
	bpf_prog_free(prog);
	return err;
// Reached only before the program takes over the token; by then each branch has already dropped
// its target references.
put_token:
	bpf_token_put(token);
	return err;
}
