/* Function probes: one ftrace_ops per probe calls the entry handler at
 * each probed function; with an exit handler, a return hook node taken
 * at entry carries the call to its return, where the exit handler runs
 * with the same per-call data. */
#include <korvu/errno.h>
#include <korvu/err.h>
#include <korvu/fprobe.h>
#include <korvu/kprobes.h>
#include <korvu/slab.h>
#include <korvu/sort.h>
#include <korvu/string.h>

extern "C" {

// A zero cs means that no full register frame was saved; handlers then get null for the registers.
static notrace struct pt_regs *fprobe_regs(struct ftrace_regs *fregs)
{
	return fregs && fregs->regs.cs ? &fregs->regs : nullptr;
}

// A return hook node is taken before the entry handler runs, because its data area is what that
// handler fills for the exit handler. If no node is to be had, the hit is counted as missed and
// the entry handler is not called either.
static notrace void __fprobe_handler(unsigned long ip, unsigned long parent_ip, struct fprobe *fp,
				     struct ftrace_regs *fregs)
{
	struct fprobe_rethook_node *fpr = nullptr;
	struct pt_regs *regs = fprobe_regs(fregs);
	void *entry_data = nullptr;
	int ret = 0;

	if (fp->exit_handler) {
		struct rethook_node *rh = rethook_try_get(fp->rethook);

		if (!rh) {
			fp->nmissed++;
			return;
		}
		fpr = container_of(rh, struct fprobe_rethook_node, node);
		fpr->entry_ip = ip;
		fpr->entry_parent_ip = parent_ip;
		if (fp->entry_data_size)
			entry_data = fpr->data;
	}
	if (fp->entry_handler)
		ret = fp->entry_handler(fp, ip, parent_ip, regs, entry_data);
	if (fpr) {
		// A nonzero result from the entry handler cancels the exit handler for this call: the node
		// goes back unused.
		if (ret)
			rethook_recycle(&fpr->node);
		else
			rethook_hook(&fpr->node, regs, true);
	}
}

/* The recursion guard both entry handlers take: its bit, or -1 when the
 * hit is missed (counted) or the probe is off (not counted). */
static notrace int fprobe_enter(struct fprobe *fp)
{
	int bit;

	if (fprobe_disabled(fp))
		return -1;
	bit = trace_recursion_trylock<TRACE_FUNC_RECURSION_START, TRACE_FUNC_RECURSION_TRANSITION>();
	if (bit < 0)
		fp->nmissed++;
	return bit;
}

notrace void fprobe_handler(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *ops,
			    struct ftrace_regs *fregs)
{
	struct fprobe *fp = container_of(ops, struct fprobe, ops);
	int bit = fprobe_enter(fp);

	if (bit < 0)
		return;
	preempt_disable_notrace();
	__fprobe_handler(ip, parent_ip, fp, fregs);
	preempt_enable_notrace();
	trace_recursion_unlock(bit);
}

// The variant for probes shared with kprobes: the handlers run between kprobe_busy_begin and
// kprobe_busy_end, so a kprobe hit inside them is treated as nested.
notrace void fprobe_kprobe_handler(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *ops,
				   struct ftrace_regs *fregs)
{
	struct fprobe *fp = container_of(ops, struct fprobe, ops);
	int bit = fprobe_enter(fp);

	if (bit < 0)
		return;
	preempt_disable_notrace();
	/* A kprobe running here: this hit would recurse into it. */
	if (kprobe_running()) {
		fp->nmissed++;
	} else {
		kprobe_busy_begin();
		__fprobe_handler(ip, parent_ip, fp, fregs);
		kprobe_busy_end();
	}
	preempt_enable_notrace();
	trace_recursion_unlock(bit);
}

notrace void fprobe_exit_handler(struct rethook_node *rh, void *data, unsigned long ret_ip, struct pt_regs *regs)
{
	struct fprobe *fp = (struct fprobe *)data;
	struct fprobe_rethook_node *fpr;
	int bit;

	if (!fp || fprobe_disabled(fp))
		return;
	fpr = container_of(rh, struct fprobe_rethook_node, node);
	bit = trace_recursion_trylock<TRACE_FUNC_RECURSION_START, TRACE_FUNC_RECURSION_TRANSITION>();
	// An exit that the guard refuses counts as missed, although the entry handler for that call
	// has already run.
	if (bit < 0) {
		fp->nmissed++;
		return;
	}
	fp->exit_handler(fp, fpr->entry_ip, ret_ip, regs, fp->entry_data_size ? fpr->data : nullptr);
	trace_recursion_unlock(bit);
}

int fprobe_init_rethook(struct fprobe *fp, int num)
{
	int size;

	if (!fp->exit_handler) {
		fp->rethook = nullptr;
		return 0;
	}
	// Without nr_maxactive the pool allows two pending calls per function and possible processor:
	// 3 functions on 4 processors give 3 * 4 * 2 = 24 nodes. A size that is 0 or turns negative as
	// an int is refused.
	size = fp->nr_maxactive ? fp->nr_maxactive : (int)((unsigned int)num * num_possible_cpus() * 2);
	if (size <= 0)
		return -EINVAL;
	fp->rethook = rethook_alloc(fp, fprobe_exit_handler,
				    (int)(sizeof(struct fprobe_rethook_node) + fp->entry_data_size), size);
	if (IS_ERR(fp->rethook)) {
		int err = (int)PTR_ERR(fp->rethook);

		fp->rethook = nullptr;
		return err;
	}
	return 0;
}

static void fprobe_fail_cleanup(struct fprobe *fp)
{
	if (fp->rethook) {
		rethook_free(fp->rethook);
		fp->rethook = nullptr;
	}
	ftrace_free_filter(&fp->ops);
}

static void fprobe_init(struct fprobe *fp)
{
	fp->nmissed = 0;
	fp->ops.func = fprobe_shared_with_kprobes(fp) ? fprobe_kprobe_handler : fprobe_handler;
	fp->ops.flags |= FTRACE_OPS_FL_SAVE_REGS;
}

/* The pool, then the ops; on failure nothing is left attached. */
static int fprobe_finish_register(struct fprobe *fp, int num)
{
	int ret = fprobe_init_rethook(fp, num);

	if (!ret)
		ret = register_ftrace_function(&fp->ops);
	if (ret)
		fprobe_fail_cleanup(fp);
	return ret;
}

int register_fprobe(struct fprobe *fp, const char *filter, const char *notfilter)
{
	struct ftrace_hash *hash;
	unsigned char *str;
	int ret, len;

	if (!fp || !filter)
		return -EINVAL;
	fprobe_init(fp);
	len = (int)strlen(filter);
	// ftrace_set_filter takes a writable buffer, so it gets a copy of the caller's const pattern.
	str = (unsigned char *)kstrdup(filter, GFP_KERNEL);
	if (!str)
		return -ENOMEM;
	ret = ftrace_set_filter(&fp->ops, str, len, 0);
	kfree(str);
	if (ret)
		return ret;
	if (notfilter) {
		len = (int)strlen(notfilter);
		str = (unsigned char *)kstrdup(notfilter, GFP_KERNEL);
		if (!str) {
			ret = -ENOMEM;
			goto out;
		}
		ret = ftrace_set_notrace(&fp->ops, str, len, 0);
		kfree(str);
		if (ret)
			goto out;
	}
	hash = rcu_dereference_raw(fp->ops.local_hash.filter_hash);
	if (WARN_ON_ONCE(!hash)) {
		ret = -EINVAL;
		goto out;
	}
	// The hash holds one entry per matched function, so its count sizes the pool of return hook
	// nodes; this is why the filter is set first. Functions excluded by notfilter are still in
	// that count.
	return fprobe_finish_register(fp, (int)hash->count);
out:
	fprobe_fail_cleanup(fp);
	return ret;
}

int register_fprobe_ips(struct fprobe *fp, unsigned long *addrs, int num)
{
	int ret;

	if (!fp || !addrs || num <= 0)
		return -EINVAL;
	fprobe_init(fp);
	ret = ftrace_set_filter_ips(&fp->ops, addrs, (unsigned int)num, 0, 0);
	if (ret)
		return ret;
	return fprobe_finish_register(fp, num);
}

static int symbols_cmp(const void *a, const void *b)
{
	const char **str_a = (const char **)a;
	const char **str_b = (const char **)b;

	return strcmp(*str_a, *str_b);
}

int register_fprobe_syms(struct fprobe *fp, const char **syms, int num)
{
	unsigned long *addrs;
	int ret;

	if (!fp || !syms || num <= 0)
		return -EINVAL;
	addrs = (unsigned long *)kcalloc((size_t)num, sizeof(*addrs), GFP_KERNEL);
	if (!addrs)
		return -ENOMEM;
	// Sorting is needed because ftrace_lookup_symbols finds names by binary search. It reorders
	// the caller's own array, and addrs then follows the new order.
	sort(syms, (size_t)num, sizeof(*syms), symbols_cmp, nullptr);
	ret = ftrace_lookup_symbols(syms, (size_t)num, addrs);
	if (!ret)
		ret = register_fprobe_ips(fp, addrs, num);
	else
		ret = -ENOENT;
	kfree(addrs);
	return ret;
}

// Registration leaves the handler in saved_func and unregister_fprobe clears it, so this field
// tells a registered probe from one that is not.
bool fprobe_is_registered(struct fprobe *fp)
{
	if (!fp || (fp->ops.saved_func != fprobe_handler && fp->ops.saved_func != fprobe_kprobe_handler))
		return false;
	return true;
}

int unregister_fprobe(struct fprobe *fp)
{
	int ret;

	if (!fprobe_is_registered(fp))
		return -EINVAL;
	// The pool is stopped first, so that no new exits are hooked, then the functions are released,
	// and only after that is the pool freed.
	if (fp->rethook)
		rethook_stop(fp->rethook);
	ret = unregister_ftrace_function(&fp->ops);
	if (ret < 0)
		return ret;
	if (fp->rethook)
		rethook_free(fp->rethook);
	fp->rethook = nullptr;
	ftrace_free_filter(&fp->ops);
	/* Registered again only through a registration call. */
	fp->ops.saved_func = nullptr;
	return ret;
}

} // extern "C"
