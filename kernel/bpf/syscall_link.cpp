/* Links: the object that holds one attachment of a program to a hook.
 * Every link type embeds bpf_link and goes through the two-phase creation
 * here: prime (a descriptor number, an id and a file reserved, nothing
 * visible), then settle (the id published and the descriptor installed)
 * or clean up (the link made inert and freed through its file).
 *
 * link_idr_lock (bottom halves off) guards link_idr and the moment a
 * link's id becomes non-zero. The count is atomic; the last put from hook
 * code frees in a work item, the last put of a file or command frees in
 * its own context. */
#include <korvu/anon_inodes.h>
#include <korvu/bpf.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/guard.h>
#include <korvu/idr.h>
#include <korvu/rcupdate.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/uaccess.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/fcntl.h>

#include "syscall_internal.h"

extern "C" {

DEFINE_IDR(link_idr);
DEFINE_SPINLOCK(link_idr_lock);

void bpf_link_init(struct bpf_link *link, enum bpf_link_type type, const struct bpf_link_ops *ops,
		   struct bpf_prog *prog)
{
	WARN_ON(ops->dealloc && ops->dealloc_deferred);
	atomic64_set(&link->refcnt, 1);
	link->type = type;
	link->id = 0;
	link->ops = ops;
	link->prog = prog;
}

static void bpf_link_free_id(int id)
{
	if (!id)
		return;
	Guard<spinlock_t, Bh> g(&link_idr_lock);
	idr_remove(&link_idr, (unsigned long)id);
}

static void bpf_link_dealloc(struct bpf_link *link)
{
	if (link->prog)
		bpf_prog_put(link->prog);
	if (link->ops->dealloc_deferred)
		link->ops->dealloc_deferred(link);
	else
		link->ops->dealloc(link);
}

static void bpf_link_defer_dealloc_rcu_gp(struct rcu_head *rcu)
{
	bpf_link_dealloc(container_of(rcu, struct bpf_link, rcu));
}

/* A tasks-trace grace period covers a normal one in this system. */
static void bpf_link_defer_dealloc_mult_rcu_gp(struct rcu_head *rcu) { bpf_link_defer_dealloc_rcu_gp(rcu); }

static void bpf_link_free(struct bpf_link *link)
{
	bpf_link_free_id((int)link->id);
	if (link->prog)
		link->ops->release(link);
	if (link->ops->dealloc_deferred) {
		if (link->prog && link->prog->sleepable)
			call_rcu_tasks_trace(&link->rcu, bpf_link_defer_dealloc_mult_rcu_gp);
		else
			call_rcu(&link->rcu, bpf_link_defer_dealloc_rcu_gp);
	} else if (link->ops->dealloc) {
		bpf_link_dealloc(link);
	}
}

static void bpf_link_put_deferred(struct work_struct *work)
{
	bpf_link_free(container_of(work, struct bpf_link, work));
}

void bpf_link_inc(struct bpf_link *link) { atomic64_inc(&link->refcnt); }

struct bpf_link *bpf_link_inc_not_zero(struct bpf_link *link)
{
	return atomic64_inc_not_zero(&link->refcnt) ? link : (struct bpf_link *)ERR_PTR(-ENOENT);
}

void bpf_link_put(struct bpf_link *link)
{
	if (!atomic64_dec_and_test(&link->refcnt))
		return;
	INIT_WORK(&link->work, bpf_link_put_deferred);
	queue_work(system_percpu_wq, &link->work);
}

} // extern "C"

/* The put of the command paths and of file release: freed at once. */
static void bpf_link_put_direct(struct bpf_link *link)
{
	if (!atomic64_dec_and_test(&link->refcnt))
		return;
	bpf_link_free(link);
}

static int bpf_link_release(struct inode *inode, struct file *filp)
{
	bpf_link_put_direct((struct bpf_link *)filp->private_data);
	return 0;
}

static const char *const bpf_link_type_strs[__MAX_BPF_LINK_TYPE] = {
	"<invalid>", "raw_tracepoint", "tracing", "cgroup", "iter",	"netns", "xdp", "perf",
	"kprobe_multi", "struct_ops", "netfilter", "tcx",	"uprobe_multi", "netkit", "sockmap",
};

static void bpf_link_show_fdinfo(struct seq_file *m, struct file *filp)
{
	const struct bpf_link *link = (const struct bpf_link *)filp->private_data;
	enum bpf_link_type type = link->type;

	if ((u32)type < __MAX_BPF_LINK_TYPE && bpf_link_type_strs[type]) {
		seq_printf(m, "link_type:\t%s\n", bpf_link_type_strs[type]);
	} else {
		WARN_ONCE(1, "missing BPF_LINK_TYPE(...) for link type %u\n", type);
		seq_printf(m, "link_type:\t<%u>\n", type);
	}
	seq_printf(m, "link_id:\t%u\n", link->id);
	if (link->prog) {
		char prog_tag[2 * BPF_TAG_SIZE + 1];

		rcu_read_lock();
		for (int i = 0; i < BPF_TAG_SIZE; i++)
			snprintf(prog_tag + 2 * i, 3, "%02x", link->prog->tag[i]);
		seq_printf(m, "prog_tag:\t%s\nprog_id:\t%u\n", prog_tag, link->prog->aux->id);
		rcu_read_unlock();
	}
	if (link->ops->show_fdinfo)
		link->ops->show_fdinfo(link, m);
}

static unsigned int bpf_link_poll(struct file *file, struct poll_table_struct *pts)
{
	struct bpf_link *link = (struct bpf_link *)file->private_data;

	return link->ops->poll(file, pts);
}

static ssize_t bpf_link_dummy_read(struct file *filp, char *buf, size_t siz, loff_t *ppos) { return -EINVAL; }

static ssize_t bpf_link_dummy_write(struct file *filp, const char *buf, size_t siz, loff_t *ppos) { return -EINVAL; }

extern "C" {

const struct file_operations bpf_link_fops = {
	.read = bpf_link_dummy_read,
	.write = bpf_link_dummy_write,
	.release = bpf_link_release,
	.show_fdinfo = bpf_link_show_fdinfo,
};

const struct file_operations bpf_link_fops_poll = {
	.read = bpf_link_dummy_read,
	.write = bpf_link_dummy_write,
	.poll = bpf_link_poll,
	.release = bpf_link_release,
	.show_fdinfo = bpf_link_show_fdinfo,
};

static const struct file_operations *link_fops(const struct bpf_link *link)
{
	return link->ops->poll ? &bpf_link_fops_poll : &bpf_link_fops;
}

int bpf_link_prime(struct bpf_link *link, struct bpf_link_primer *primer)
{
	struct file *file;
	int fd, id;

	fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0)
		return fd;

	idr_preload(GFP_KERNEL);
	spin_lock_bh(&link_idr_lock);
	id = idr_alloc_cyclic(&link_idr, link, 1, BPF_ID_MAX, GFP_ATOMIC);
	spin_unlock_bh(&link_idr_lock);
	idr_preload_end();
	if (id < 0) {
		put_unused_fd((unsigned int)fd);
		return id;
	}

	file = anon_inode_getfile("bpf_link", link_fops(link), link, O_CLOEXEC);
	if (IS_ERR(file)) {
		bpf_link_free_id(id);
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(file);
	}
	primer->link = link;
	primer->file = file;
	primer->fd = fd;
	primer->id = (u32)id;
	return 0;
}

int bpf_link_settle(struct bpf_link_primer *primer)
{
	spin_lock_bh(&link_idr_lock);
	primer->link->id = primer->id;
	spin_unlock_bh(&link_idr_lock);
	fd_install((unsigned int)primer->fd, primer->file);
	return primer->fd;
}

void bpf_link_cleanup(struct bpf_link_primer *primer)
{
	/* The caller keeps its program reference: the link let go of it,
	 * and the file's release frees the link without releasing a hook. */
	primer->link->prog = nullptr;
	bpf_link_free_id((int)primer->id);
	fput(primer->file);
	put_unused_fd((unsigned int)primer->fd);
}

int bpf_link_new_fd(struct bpf_link *link)
{
	return anon_inode_getfd("bpf-link", link_fops(link), link, O_CLOEXEC);
}

struct bpf_link *bpf_link_get_from_fd(u32 ufd)
{
	struct file *file = fget(ufd);
	struct bpf_link *link;

	if (!file)
		return (struct bpf_link *)ERR_PTR(-EBADF);
	if (file->f_op != &bpf_link_fops && file->f_op != &bpf_link_fops_poll) {
		fput(file);
		return (struct bpf_link *)ERR_PTR(-EINVAL);
	}
	link = (struct bpf_link *)file->private_data;
	bpf_link_inc(link);
	fput(file);
	return link;
}

struct bpf_link *bpf_link_by_id(u32 id)
{
	struct bpf_link *link;

	if (!id)
		return (struct bpf_link *)ERR_PTR(-ENOENT);
	Guard<spinlock_t, Bh> g(&link_idr_lock);
	link = (struct bpf_link *)idr_find(&link_idr, id);
	if (!link)
		return (struct bpf_link *)ERR_PTR(-ENOENT);
	/* Primed but not settled yet. */
	if (!link->id)
		return (struct bpf_link *)ERR_PTR(-EAGAIN);
	return bpf_link_inc_not_zero(link);
}

struct bpf_link *bpf_link_get_curr_or_next(u32 *id)
{
	Guard<spinlock_t, Bh> g(&link_idr_lock);
	for (;;) {
		int next = (int)*id;
		struct bpf_link *link = (struct bpf_link *)idr_get_next(&link_idr, &next);

		if (!link)
			return nullptr;
		*id = (u32)next;
		if (link->id && !IS_ERR(bpf_link_inc_not_zero(link)))
			return link;
		(*id)++;
	}
}

int bpf_copy_to_user(char __user *ubuf, const char *buf, u32 ulen, u32 len)
{
	if (ulen >= len + 1) {
		if (copy_to_user(ubuf, buf, len + 1))
			return -EFAULT;
		return 0;
	}
	/* The truncated name is still delivered. */
	if (copy_to_user(ubuf, buf, ulen - 1))
		return -EFAULT;
	if (put_user('\0', ubuf + ulen - 1))
		return -EFAULT;
	return -ENOSPC;
}

int bpf_link_get_fd_by_id(const union bpf_attr *attr)
{
	struct bpf_link *link;
	int fd;

	if (bpf_attr_tail_nonzero(attr, 4))
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	link = bpf_link_by_id(attr->link_id);
	if (IS_ERR(link))
		return (int)PTR_ERR(link);
	fd = bpf_link_new_fd(link);
	if (fd < 0)
		bpf_link_put_direct(link);
	return fd;
}

/* Raw tracepoint links. A tracing, extension or security-module program
 * would attach through a trampoline, and a raw-tracepoint program to a
 * tracepoint by name; no program of those types can be loaded yet, so
 * every program that reaches here is of another type. */
int bpf_raw_tp_link_attach(struct bpf_prog *prog, const char __user *user_tp_name, u64 cookie)
{
	switch (prog->type) {
	case BPF_PROG_TYPE_TRACING:
	case BPF_PROG_TYPE_EXT:
	case BPF_PROG_TYPE_HVK:
	case BPF_PROG_TYPE_RAW_TRACEPOINT:
	case BPF_PROG_TYPE_RAW_TRACEPOINT_WRITABLE:
		return -EOPNOTSUPP;
	default:
		return -EINVAL;
	}
}

} // extern "C"
