/* The trampoline manager: one trampoline per attach target, found by key
 * in a hash table, the tracing programs linked to it by kind, its code
 * generated anew whenever that set changes, installed at the target
 * through ftrace's direct calls (for an ftrace location) or by patching
 * the entry, and old images retired only once no processor can still run
 * them.
 *
 * Lock order: trampoline_mutex only around the table and the last put,
 * never held while a trampoline's mutex is taken; a trampoline's mutex,
 * then ftrace's direct-call mutex. The put path is never entered with the
 * trampoline's mutex held. */
#include <korvu/bpf-cgroup.h>
#include <korvu/bpf.h>
#include <korvu/bpf_trampoline.h>
#include <korvu/btf.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/ftrace.h>
#include <korvu/init.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/timer.h>
#include <korvu/workqueue.h>

// Callers get a counted trampoline by key, link or unlink programs on it, and put it back. Linking
// and unlinking change the per-kind lists under the trampoline's mutex, and each such change goes
// through one rebuild, which snapshots the lists, generates a fresh image, swaps it in at the
// target and hands the old one to a chain of grace periods. Extension programs bypass images: the
// target's entry jumps straight to them, so they exclude all other links. Group shims are built on
// the same link path and own a trampoline reference until their release.
#define TRAMPOLINE_HASH_BITS 10
#define TRAMPOLINE_TABLE_SIZE (1 << TRAMPOLINE_HASH_BITS)

static struct hlist_head trampoline_table[TRAMPOLINE_TABLE_SIZE];
/* Guards trampoline_table and the dropping of a trampoline's last
 * reference. */
static DEFINE_MUTEX(trampoline_mutex);

/* Multiplicative (Fibonacci) hashing of the key: its top bits. */
static u32 trampoline_hash(u64 key) { return (u32)((key * 0x9e3779b97f4a7c15ull) >> (64 - TRAMPOLINE_HASH_BITS)); }

// Declared early because the ftrace callback below rebuilds images, while the rebuild reaches that
// callback through the fops registered at the target.
static int bpf_trampoline_update(struct bpf_trampoline *tr, bool lock_direct_mutex);

// Iterators and raw tracepoints are tracing programs too, but give false here. A security program
// attached to a group also gives false: it is reached through a shim, whose own attach type is
// BPF_HVK_MAC.
extern "C" bool bpf_prog_has_trampoline(const struct bpf_prog *prog)
{
	enum bpf_attach_type eatype = prog->expected_attach_type;

	if (prog->type == BPF_PROG_TYPE_TRACING)
		return eatype == BPF_TRACE_FENTRY || eatype == BPF_TRACE_FEXIT || eatype == BPF_MODIFY_RETURN;
	return prog->type == BPF_PROG_TYPE_HVK && eatype == BPF_HVK_MAC;
}

/* ---- sharing the entry with ftrace users that change the ip ---- */

static int bpf_tramp_ftrace_ops_func(struct ftrace_ops *ops, enum ftrace_ops_cmd cmd)
{
	struct bpf_trampoline *tr = (struct bpf_trampoline *)ops->private_data;
	int ret = 0;

	// Reached from inside register_fentry during a rebuild. An image that calls the target by
	// address must be regenerated first, so the flag is recorded and -EAGAIN makes
	// bpf_trampoline_update loop. On the second round TRAMPOLINE_TARGET_VIA_STACK is set and this
	// returns 0, which ends the loop.
	if (cmd == FTRACE_OPS_CMD_ENABLE_SHARE_IPMODIFY_SELF) {
		/* The registration holds the trampoline's mutex already. */
		if ((tr->flags & TRAMPOLINE_CALL_TARGET) && !(tr->flags & TRAMPOLINE_TARGET_VIA_STACK)) {
			if (WARN_ON_ONCE(tr->flags & TRAMPOLINE_SHARED_IP_CHANGE))
				return -EBUSY;
			tr->flags |= TRAMPOLINE_SHARED_IP_CHANGE;
			return -EAGAIN;
		}
		return 0;
	}

	/* Called with ftrace's direct mutex held: the trampoline's mutex may
	 * only be tried. */
	if (!mutex_trylock(&tr->mutex)) {
		// Blocking on the mutex would invert the lock order and could deadlock against a rebuild
		// that waits for the direct mutex. The sleep gives the holder time to finish before the
		// caller sees -EAGAIN.
		msleep(1);
		return -EAGAIN;
	}
	switch (cmd) {
	case FTRACE_OPS_CMD_ENABLE_SHARE_IPMODIFY_PEER:
		tr->flags |= TRAMPOLINE_SHARED_IP_CHANGE;
		// Only an image that calls the target and does not yet take its address from the stack
		// needs replacing. The false argument selects the nolock ftrace call, since the direct
		// mutex is already held.
		if ((tr->flags & TRAMPOLINE_CALL_TARGET) && !(tr->flags & TRAMPOLINE_TARGET_VIA_STACK))
			ret = bpf_trampoline_update(tr, false);
		break;
	case FTRACE_OPS_CMD_DISABLE_SHARE_IPMODIFY_PEER:
		// Cleared before the rebuild: the update drops TRAMPOLINE_TARGET_VIA_STACK and sets it
		// again only while this flag is present.
		tr->flags &= ~TRAMPOLINE_SHARED_IP_CHANGE;
		if (tr->flags & TRAMPOLINE_TARGET_VIA_STACK)
			ret = bpf_trampoline_update(tr, false);
		break;
	default:
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&tr->mutex);
	return ret;
}

/* ---- the table ---- */

/* The trampoline of key with a reference; made on first use when
 * create is set. */
static struct bpf_trampoline *bpf_trampoline_lookup(u64 key, bool create = true)
{
	struct hlist_head *head = &trampoline_table[trampoline_hash(key)];
	struct bpf_trampoline *tr;

	mutex_lock(&trampoline_mutex);
	hlist_for_each_entry(tr, head, hlist) {
		if (tr->key == key) {
			// Taken under trampoline_mutex, the lock that also covers the last put, so a
			// trampoline found here cannot be freed before it is counted.
			refcount_inc(&tr->refcnt);
			goto out;
		}
	}
	tr = nullptr;
	if (!create)
		goto out;
	tr = (struct bpf_trampoline *)kzalloc(sizeof(*tr), GFP_KERNEL);
	if (!tr)
		goto out;
	tr->fops = (struct ftrace_ops *)kzalloc(sizeof(*tr->fops), GFP_KERNEL);
	if (!tr->fops) {
		kfree(tr);
		tr = nullptr;
		goto out;
	}
	tr->fops->private_data = tr;
	tr->fops->ops_func = bpf_tramp_ftrace_ops_func;
	tr->key = key;
	// Visible in the table before its mutex and lists are set up, which is harmless only because
	// trampoline_mutex stays held until they are.
	hlist_add_head(&tr->hlist, head);
	refcount_set(&tr->refcnt, 1);
	mutex_init(&tr->mutex);
	for (int i = 0; i < BPF_TRAMP_MAX; i++)
		INIT_HLIST_HEAD(&tr->progs_hlist[i]);
out:
	mutex_unlock(&trampoline_mutex);
	return tr;
}

// Returns the trampoline with a reference the caller must put, or null when allocation fails. The
// first caller fills in the target's address and function model; later callers of the same key
// find the address set and their tgt_info is ignored.
extern "C" struct bpf_trampoline *bpf_trampoline_get(u64 key, struct bpf_attach_target_info *tgt_info)
{
	struct bpf_trampoline *tr = bpf_trampoline_lookup(key);

	if (!tr)
		return nullptr;
	mutex_lock(&tr->mutex);
	if (!tr->func.addr) {
		memcpy(&tr->func.model, &tgt_info->fmodel, sizeof(tgt_info->fmodel));
		tr->func.addr = (void *)tgt_info->tgt_addr;
	}
	mutex_unlock(&tr->mutex);
	return tr;
}

// Accepts null. The table lock is held from the final decrement to the kfree, so no lookup can
// find a trampoline whose count has reached zero.
extern "C" void bpf_trampoline_put(struct bpf_trampoline *tr)
{
	if (!tr)
		return;
	mutex_lock(&trampoline_mutex);
	if (!refcount_dec_and_test(&tr->refcnt))
		goto out;
	WARN_ON_ONCE(mutex_is_locked(&tr->mutex));
	// Links still on a list point into this structure, so it is left allocated rather than freed
	// under them.
	for (int i = 0; i < BPF_TRAMP_MAX; i++)
		if (WARN_ON_ONCE(!hlist_empty(&tr->progs_hlist[i])))
			goto out;
	hlist_del(&tr->hlist);
	if (tr->fops) {
		ftrace_free_filter(tr->fops);
		kfree(tr->fops);
	}
	kfree(tr);
out:
	mutex_unlock(&trampoline_mutex);
}

/* ---- installing at the target ---- */

static int register_fentry(struct bpf_trampoline *tr, void *new_addr)
{
	unsigned long ip = (unsigned long)tr->func.addr;
	int ret;

	// A non-zero location means ftrace owns this entry. The result is remembered in
	// ftrace_managed, so later changes and the removal use the same mechanism as the installation.
	if (ftrace_location(ip)) {
		if (!tr->fops)
			return -ENOTSUPP;
		tr->func.ftrace_managed = true;
	}
	if (tr->func.ftrace_managed) {
		// Narrows the ops to this one address; the final 1 resets any earlier filter, so
		// registering again after a removal starts afresh.
		ret = ftrace_set_filter_ip(tr->fops, ip, 0, 1);
		if (ret)
			return ret;
		return register_ftrace_direct(tr->fops, (unsigned long)new_addr);
	}
	// A null old address stands for an entry with no call in it yet; unregister_fentry passes null
	// as the new one to return to that state.
	return bpf_arch_text_poke(tr->func.addr, BPF_MOD_CALL, nullptr, new_addr);
}

// lock_direct_mutex is false only when the ftrace callback started the rebuild. It has no effect
// on entries patched directly.
static int modify_fentry(struct bpf_trampoline *tr, void *old_addr, void *new_addr, bool lock_direct_mutex)
{
	if (tr->func.ftrace_managed)
		return lock_direct_mutex ? modify_ftrace_direct(tr->fops, (unsigned long)new_addr)
					 : modify_ftrace_direct_nolock(tr->fops, (unsigned long)new_addr);
	return bpf_arch_text_poke(tr->func.addr, BPF_MOD_CALL, old_addr, new_addr);
}

static int unregister_fentry(struct bpf_trampoline *tr, void *old_addr)
{
	// The false keeps the filter in place; bpf_trampoline_put frees it along with the ops.
	if (tr->func.ftrace_managed)
		return unregister_ftrace_direct(tr->fops, (unsigned long)old_addr, false);
	return bpf_arch_text_poke(tr->func.addr, BPF_MOD_CALL, old_addr, nullptr);
}

/* ---- images ---- */

static void bpf_tramp_image_free(struct bpf_tramp_image *im)
{
	// The symbol goes first, so address lookups stop finding the code before its memory is
	// released. The structure itself waits for RCU because it embeds that symbol. Images that were
	// never installed come here directly, with no grace periods, as no processor can have entered
	// them.
	bpf_image_ksym_del(&im->ksym);
	arch_free_bpf_trampoline(im->image, (unsigned int)im->size);
	bpf_jit_uncharge_modmem((u32)im->size);
	percpu_ref_exit(&im->pcref);
	kfree_rcu(im, rcu);
}

static void __bpf_tramp_image_put_deferred(struct work_struct *work)
{
	bpf_tramp_image_free(container_of(work, struct bpf_tramp_image, work));
}

/* Freeing may sleep: it runs from the system work queue. */
static void __bpf_tramp_image_put_rcu(struct rcu_head *rcu)
{
	struct bpf_tramp_image *im = container_of(rcu, struct bpf_tramp_image, rcu);

	INIT_WORK(&im->work, __bpf_tramp_image_put_deferred);
	schedule_work(&im->work);
}

/* The last processor left the call of the traced function: a few
 * instructions after __bpf_tramp_exit remain, covered by tasks RCU. */
static void __bpf_tramp_image_release(struct percpu_ref *pcref)
{
	struct bpf_tramp_image *im = container_of(pcref, struct bpf_tramp_image, pcref);

	call_rcu_tasks(&im->rcu, __bpf_tramp_image_put_rcu);
}

static void __bpf_tramp_image_put_rcu_tasks(struct rcu_head *rcu)
{
	struct bpf_tramp_image *im = container_of(rcu, struct bpf_tramp_image, rcu);

	// With a call of the traced function, tasks may sleep in it for any length of time, which no
	// grace period bounds. Killing the reference drops the initial count, and
	// __bpf_tramp_image_release runs once the last __bpf_tramp_exit has dropped its own. Without
	// such a call, one tasks RCU period is enough to empty the remaining code.
	if (im->ip_after_call)
		percpu_ref_kill(&im->pcref);
	else
		call_rcu_tasks(&im->rcu, __bpf_tramp_image_put_rcu);
}

static void bpf_tramp_image_put(struct bpf_tramp_image *im)
{
	if (im->ip_after_call) {
		/* Tasks still inside the traced function skip the exit
		 * programs on their way back. */
		int err = bpf_arch_text_poke(im->ip_after_call, BPF_MOD_JUMP, nullptr, im->ip_epilogue);

		WARN_ON(err);
		// This grace period lets tasks that are in the image but have not yet reached
		// __bpf_tramp_enter take their reference, before the next stage kills it.
		call_rcu_tasks(&im->rcu, __bpf_tramp_image_put_rcu_tasks);
		return;
	}
	/* Sleepable programs first, then the rest of the trampoline. */
	call_rcu_tasks_trace(&im->rcu, __bpf_tramp_image_put_rcu_tasks);
}

// Returns an image or an ERR_PTR, never null. The memory is charged before it is allocated, and
// the labels at the end undo the steps in reverse.
static struct bpf_tramp_image *bpf_tramp_image_alloc(u64 key, int size)
{
	struct bpf_tramp_image *im = (struct bpf_tramp_image *)kzalloc(sizeof(*im), GFP_KERNEL);
	int err;

	if (!im)
		return (struct bpf_tramp_image *)ERR_PTR(-ENOMEM);
	err = bpf_jit_charge_modmem((u32)size);
	if (err)
		goto out_free_im;
	im->size = size;
	im->image = arch_alloc_bpf_trampoline((unsigned int)size);
	if (!im->image) {
		err = -ENOMEM;
		goto out_uncharge;
	}
	err = percpu_ref_init(&im->pcref, __bpf_tramp_image_release, 0, GFP_KERNEL);
	if (err)
		goto out_free_image;
	INIT_LIST_HEAD(&im->ksym.lnode);
	// The name depends on the key alone, so during a replacement the old and new images carry the
	// same name until the old one is freed.
	snprintf(im->ksym.name, sizeof(im->ksym.name), "bpf_trampoline_%llu", (unsigned long long)key);
	bpf_image_ksym_init(im->image, (unsigned int)size, &im->ksym);
	bpf_image_ksym_add(&im->ksym);
	return im;

out_free_image:
	arch_free_bpf_trampoline(im->image, (unsigned int)size);
out_uncharge:
	bpf_jit_uncharge_modmem((u32)size);
out_free_im:
	kfree(im);
	return (struct bpf_tramp_image *)ERR_PTR(err);
}

/* ---- rebuilding ---- */

static struct bpf_tramp_links *bpf_trampoline_get_progs(const struct bpf_trampoline *tr, int *total, bool *ip_arg)
{
	// A snapshot of the links by kind, for the code generator; the caller frees it. Lists are
	// filled at the head, so the program linked last comes first in its array. The copy has no
	// bounds check: the BPF_MAX_TRAMP_LINKS test made when linking is what limits it.
	struct bpf_tramp_links *tlinks =
		(struct bpf_tramp_links *)kcalloc(BPF_TRAMP_MAX, sizeof(*tlinks), GFP_KERNEL);
	struct bpf_tramp_link *link;

	if (!tlinks)
		return (struct bpf_tramp_links *)ERR_PTR(-ENOMEM);
	*total = 0;
	for (int kind = 0; kind < BPF_TRAMP_MAX; kind++) {
		struct bpf_tramp_link **links = tlinks[kind].links;

		tlinks[kind].nr_links = tr->progs_cnt[kind];
		*total += tr->progs_cnt[kind];
		hlist_for_each_entry(link, &tr->progs_hlist[kind], tramp_hlist) {
			*ip_arg |= link->link.prog->call_get_func_ip;
			*links++ = link;
		}
	}
	return tlinks;
}

/* Caller holds tr->mutex. */
static int bpf_trampoline_update(struct bpf_trampoline *tr, bool lock_direct_mutex)
{
	struct bpf_tramp_image *im;
	struct bpf_tramp_links *tlinks;
	// Kept so that a failed rebuild leaves flags that describe the image still installed.
	u32 orig_flags = tr->flags;
	bool ip_arg = false;
	int err, total, size;

	tlinks = bpf_trampoline_get_progs(tr, &total, &ip_arg);
	if (IS_ERR(tlinks))
		return (int)PTR_ERR(tlinks);

	// The last program is gone, so the entry is restored. This relies on cur_image being set,
	// which holds because a list only keeps a link whose rebuild succeeded. Clearing it makes the
	// next link register anew instead of modifying.
	if (total == 0) {
		err = unregister_fentry(tr, tr->cur_image->image);
		bpf_tramp_image_put(tr->cur_image);
		tr->cur_image = nullptr;
		goto out;
	}

	tr->flags &= TRAMPOLINE_SHARED_IP_CHANGE | TRAMPOLINE_KEEP_TAIL_CALL_COUNT;
	// Programs that run after the target, or may replace its result, need the trampoline to call
	// the target itself and then return past it to its caller. With entry programs only, it
	// restores the arguments and returns into the target. One fentry link gives RESTORE_ARGS;
	// adding one fexit link rebuilds with CALL_TARGET and SKIP_CALLER instead.
	if (tlinks[BPF_TRAMP_FEXIT].nr_links || tlinks[BPF_TRAMP_MODIFY_RETURN].nr_links)
		tr->flags |= TRAMPOLINE_CALL_TARGET | TRAMPOLINE_SKIP_CALLER;
	else
		tr->flags |= TRAMPOLINE_RESTORE_ARGS;
	if (ip_arg)
		tr->flags |= TRAMPOLINE_STORE_IP;

again:
	if ((tr->flags & TRAMPOLINE_SHARED_IP_CHANGE) && (tr->flags & TRAMPOLINE_CALL_TARGET))
		tr->flags |= TRAMPOLINE_TARGET_VIA_STACK;
	// The size depends on the flags, so it is computed again on every pass through the loop.
	size = arch_bpf_trampoline_size(&tr->func.model, tr->flags, tlinks, tr->func.addr);
	if (size < 0) {
		err = size;
		goto out;
	}
	if (size > (int)PAGE_SIZE) {
		err = -E2BIG;
		goto out;
	}
	im = bpf_tramp_image_alloc(tr->key, size);
	if (IS_ERR(im)) {
		err = (int)PTR_ERR(im);
		goto out;
	}
	err = arch_prepare_bpf_trampoline(im, im->image, (u8 *)im->image + size, &tr->func.model, tr->flags, tlinks,
					  tr->func.addr);
	// Only a negative result is a failure. The protect call then overwrites err, so a positive
	// value cannot reach the tests below.
	if (err < 0)
		goto out_free;
	err = arch_protect_bpf_trampoline(im->image, (unsigned int)im->size);
	if (err)
		goto out_free;

	if (tr->cur_image)
		err = modify_fentry(tr, tr->cur_image->image, im->image, lock_direct_mutex);
	else
		err = register_fentry(tr, im->image);
	if (err == -EAGAIN) {
		/* ftrace asked to share the entry with an ip-modifying user:
		 * the flags were changed by the callback. */
		bpf_tramp_image_free(im);
		goto again;
	}
	if (err)
		goto out_free;

	// The old image is retired only after the entry points at the new one; otherwise new callers
	// could still enter code on its way to being freed.
	if (tr->cur_image)
		bpf_tramp_image_put(tr->cur_image);
	tr->cur_image = im;
out:
	if (err)
		tr->flags = orig_flags;
	kfree(tlinks);
	return err;

out_free:
	bpf_tramp_image_free(im);
	goto out;
}

/* ---- links ---- */

static enum bpf_tramp_prog_type bpf_attach_type_to_tramp(const struct bpf_prog *prog)
{
	switch (prog->expected_attach_type) {
	case BPF_TRACE_FENTRY:
		return BPF_TRAMP_FENTRY;
	case BPF_MODIFY_RETURN:
		return BPF_TRAMP_MODIFY_RETURN;
	case BPF_TRACE_FEXIT:
		return BPF_TRAMP_FEXIT;
	case BPF_HVK_MAC: {
		// The kind comes from the hook's prototype: in BTF a return type of 0 is void.
		const struct btf_type *proto = (const struct btf_type *)prog->aux->attach_func_proto;

		/* A hook that returns a value can refuse; a void one is only
		 * watched. */
		return proto && proto->type ? BPF_TRAMP_MODIFY_RETURN : BPF_TRAMP_FEXIT;
	}
	default:
		return BPF_TRAMP_REPLACE;
	}
}

/* Caller holds tr->mutex. */
static int __bpf_trampoline_link_prog(struct bpf_tramp_link *link, struct bpf_trampoline *tr,
				      struct bpf_prog *tgt_prog)
{
	enum bpf_tramp_prog_type kind = bpf_attach_type_to_tramp(link->link.prog);
	struct bpf_tramp_link *link_exiting;
	int err, cnt = 0;

	// An extension replaces the whole target, so it shares the trampoline with nothing: it blocks
	// every later link, and is itself refused below when any program is already linked.
	if (tr->extension_prog)
		return -EBUSY;
	for (int i = 0; i < BPF_TRAMP_MAX; i++)
		cnt += tr->progs_cnt[i];

	if (kind == BPF_TRAMP_REPLACE) {
		if (cnt)
			return -EBUSY;
		if (!tgt_prog)
			return -EINVAL;
		// The membership test and the is_extended mark happen under one hold of ext_mutex, so a
		// target cannot be seen as both free of program arrays and not extended while this link
		// proceeds.
		mutex_lock(&tgt_prog->aux->ext_mutex);
		if (tgt_prog->aux->prog_array_member_cnt) {
			mutex_unlock(&tgt_prog->aux->ext_mutex);
			return -EBUSY;
		}
		tgt_prog->aux->is_extended = true;
		mutex_unlock(&tgt_prog->aux->ext_mutex);
		tr->extension_prog = link->link.prog;
		return bpf_arch_text_poke(tr->func.addr, BPF_MOD_JUMP, nullptr, (void *)link->link.prog->bpf_func);
	}
	if (cnt >= BPF_MAX_TRAMP_LINKS)
		return -E2BIG;
	// A link sits on at most one list; adding it twice would corrupt both. The loop below also
	// refuses a second link for the same program and kind.
	if (!hlist_unhashed(&link->tramp_hlist))
		return -EBUSY;
	hlist_for_each_entry(link_exiting, &tr->progs_hlist[kind], tramp_hlist) {
		if (link_exiting->link.prog == link->link.prog)
			return -EBUSY;
	}

	// Linked before the rebuild because the rebuild reads the lists. On failure the link is
	// unhashed again, so a retry passes the test above.
	hlist_add_head(&link->tramp_hlist, &tr->progs_hlist[kind]);
	tr->progs_cnt[kind]++;
	err = bpf_trampoline_update(tr, true);
	if (err) {
		hlist_del_init(&link->tramp_hlist);
		tr->progs_cnt[kind]--;
	}
	return err;
}

extern "C" int bpf_trampoline_link_prog(struct bpf_tramp_link *link, struct bpf_trampoline *tr,
				      struct bpf_prog *tgt_prog)
{
	int err;

	mutex_lock(&tr->mutex);
	err = __bpf_trampoline_link_prog(link, tr, tgt_prog);
	mutex_unlock(&tr->mutex);
	return err;
}

// Must be given the same target program as the link call, so that its is_extended mark is cleared.
// For the other kinds the link leaves its list even if the rebuild fails, and the error is only
// reported.
extern "C" int bpf_trampoline_unlink_prog(struct bpf_tramp_link *link, struct bpf_trampoline *tr,
					struct bpf_prog *tgt_prog)
{
	enum bpf_tramp_prog_type kind = bpf_attach_type_to_tramp(link->link.prog);
	int err;

	mutex_lock(&tr->mutex);
	if (kind == BPF_TRAMP_REPLACE) {
		WARN_ON_ONCE(!tr->extension_prog);
		err = bpf_arch_text_poke(tr->func.addr, BPF_MOD_JUMP, (void *)tr->extension_prog->bpf_func, nullptr);
		tr->extension_prog = nullptr;
		if (tgt_prog) {
			mutex_lock(&tgt_prog->aux->ext_mutex);
			tgt_prog->aux->is_extended = false;
			mutex_unlock(&tgt_prog->aux->ext_mutex);
		}
	} else {
		hlist_del_init(&link->tramp_hlist);
		tr->progs_cnt[kind]--;
		err = bpf_trampoline_update(tr, true);
	}
	mutex_unlock(&tr->mutex);
	return err;
}

static int __init init_trampolines(void)
{
	for (int i = 0; i < TRAMPOLINE_TABLE_SIZE; i++)
		INIT_HLIST_HEAD(&trampoline_table[i]);
	return 0;
}
late_initcall(init_trampolines);

/* ---- cgroup shims ---- */

/* The shim a group's security-hook programs share: a program record
 * whose body is the group runner of the hook, linked into the hook's
 * trampoline like a system-wide security program. */
static void bpf_shim_tramp_link_release(struct bpf_link *link)
{
	struct bpf_shim_tramp_link *shim_link = container_of(link, struct bpf_shim_tramp_link, link.link);

	// Null when linking failed: the shim was never on a list, and bpf_trampoline_link_cgroup_shim
	// drops the trampoline reference itself.
	if (!shim_link->trampoline)
		return;
	WARN_ON_ONCE(bpf_trampoline_unlink_prog(&shim_link->link, shim_link->trampoline, nullptr));
	// Comes after the unlink, which still needs the trampoline and has released its mutex by the
	// time it returns.
	bpf_trampoline_put(shim_link->trampoline);
}

static void bpf_shim_tramp_link_dealloc(struct bpf_link *link)
{
	kfree(container_of(link, struct bpf_shim_tramp_link, link.link));
}

static const struct bpf_link_ops bpf_shim_tramp_link_lops = {
	.release = bpf_shim_tramp_link_release,
	.dealloc = bpf_shim_tramp_link_dealloc,
};

static struct bpf_shim_tramp_link *cgroup_shim_alloc(const struct bpf_prog *prog, bpf_func_t bpf_func,
						     int cgroup_atype)
{
	struct bpf_shim_tramp_link *shim_link;
	struct bpf_prog *p;

	shim_link = (struct bpf_shim_tramp_link *)kzalloc(sizeof(*shim_link), GFP_USER);
	if (!shim_link)
		return nullptr;
	p = bpf_prog_alloc(1, 0);
	if (!p) {
		kfree(shim_link);
		return nullptr;
	}
	p->jited = false;
	// The program has no instructions of its own: the trampoline calls the group runner directly.
	// cgroup_shim_find later recognises the shim by this pointer.
	p->bpf_func = bpf_func;
	// A slot number of 0 or more is what makes bpf_trampoline_enter and bpf_trampoline_exit pick
	// the group variants.
	p->aux->cgroup_atype = cgroup_atype;
	// Copied from the attached program because bpf_attach_type_to_tramp reads it to choose between
	// modify-return and fexit.
	p->aux->attach_func_proto = prog->aux->attach_func_proto;
	p->aux->attach_btf_id = prog->aux->attach_btf_id;
	p->aux->attach_btf = prog->aux->attach_btf;
	btf_get(p->aux->attach_btf);
	p->type = BPF_PROG_TYPE_HVK;
	p->expected_attach_type = BPF_HVK_MAC;
	bpf_prog_inc(p);
	bpf_link_init(&shim_link->link.link, BPF_LINK_TYPE_UNSPEC, &bpf_shim_tramp_link_lops, p);
	bpf_cgroup_atype_get(p->aux->attach_btf_id, cgroup_atype);
	return shim_link;
}

/* Caller holds tr->mutex. */
static struct bpf_shim_tramp_link *cgroup_shim_find(struct bpf_trampoline *tr, bpf_func_t bpf_func)
{
	struct bpf_tramp_link *link;

	for (int kind = 0; kind < BPF_TRAMP_MAX; kind++) {
		hlist_for_each_entry(link, &tr->progs_hlist[kind], tramp_hlist) {
			// The container_of holds only for shims; the runner's address is what tells them from
			// ordinary links on the same lists.
			if (link->link.prog->bpf_func == bpf_func)
				return container_of(link, struct bpf_shim_tramp_link, link);
		}
	}
	return nullptr;
}

// Linking and unlinking must build the same key to meet at one trampoline. BTF object 1 with type
// id 0x2a gives 0x18000002a: object in the high half, bit 31 set, type id below it.
static u64 cgroup_shim_key(const struct bpf_prog *prog)
{
	return ((u64)btf_obj_id(prog->aux->attach_btf) << 32) | 0x80000000 | prog->aux->attach_btf_id;
}

/* Caller holds cgroup_mutex, which serialises shims and their slots. */
extern "C" int bpf_trampoline_link_cgroup_shim(struct bpf_prog *prog, int cgroup_atype)
{
	struct bpf_shim_tramp_link *shim_link;
	struct bpf_attach_target_info tgt_info = {};
	struct bpf_trampoline *tr;
	bpf_func_t bpf_func;
	int err;

	err = bpf_check_attach_target(nullptr, prog, nullptr, prog->aux->attach_btf_id, &tgt_info);
	if (err)
		return err;
	bpf_hvk_find_cgroup_shim(prog, &bpf_func);
	tr = bpf_trampoline_get(cgroup_shim_key(prog), &tgt_info);
	if (!tr)
		return -ENOMEM;

	mutex_lock(&tr->mutex);
	shim_link = cgroup_shim_find(tr, bpf_func);
	// A shim whose count has already dropped to zero is on its way out and cannot be revived, so a
	// new one is made beside it.
	if (shim_link && !IS_ERR(bpf_link_inc_not_zero(&shim_link->link.link))) {
		/* Another group's program of this hook made it: shared. */
		mutex_unlock(&tr->mutex);
		// The shared shim already owns a trampoline reference, so the one taken above is surplus.
		bpf_trampoline_put(tr);
		return 0;
	}

	shim_link = cgroup_shim_alloc(prog, bpf_func, cgroup_atype);
	if (!shim_link) {
		err = -ENOMEM;
		goto err;
	}
	err = __bpf_trampoline_link_prog(&shim_link->link, tr, nullptr);
	if (err)
		goto err;
	/* The trampoline's reference now belongs to the shim. */
	shim_link->trampoline = tr;
	mutex_unlock(&tr->mutex);
	return 0;
err:
	// Unlocked before the puts, as the final trampoline put must not run with this mutex held. The
	// shim's trampoline field is still null here, so its release does nothing and the reference is
	// dropped once, below.
	mutex_unlock(&tr->mutex);
	if (shim_link)
		bpf_link_put(&shim_link->link.link);
	bpf_trampoline_put(tr);
	return err;
}

extern "C" void bpf_trampoline_unlink_cgroup_shim(struct bpf_prog *prog)
{
	struct bpf_shim_tramp_link *shim_link;
	struct bpf_trampoline *tr;
	bpf_func_t bpf_func;

	bpf_hvk_find_cgroup_shim(prog, &bpf_func);
	// Looks up without creating: a shim to unlink implies that its trampoline exists.
	tr = bpf_trampoline_lookup(cgroup_shim_key(prog), false);
	if (WARN_ON_ONCE(!tr))
		return;
	mutex_lock(&tr->mutex);
	shim_link = cgroup_shim_find(tr, bpf_func);
	// Dropping the last link reference runs the shim's release, which takes this mutex in
	// bpf_trampoline_unlink_prog, so it must be free by then. The lookup's reference keeps the
	// trampoline alive until the final put.
	mutex_unlock(&tr->mutex);
	if (shim_link)
		bpf_link_put(&shim_link->link.link);
	bpf_trampoline_put(tr);
}
