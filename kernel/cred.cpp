// Credential sets: preparation, commit, override and release.
//
// A set is private to its creator from prepare_creds until commit_creds or
// abort_creds, and immutable once committed. Only the owning task writes
// its two pointers (fork and release aside, when nobody else runs it), so
// no lock guards them: readers of another task's set go through RCU, and
// the last release of a published set waits for a grace period.
#include <korvu/bug.h>
#include <korvu/cn_proc.h>
#include <korvu/binfmts.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/key.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/user.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>

static struct kmem_cache *cred_jar;

extern "C" {

struct group_info init_groups = {.usage = REFCOUNT_INIT(2), .ngroups = 0};

struct cred init_cred = {
	.usage = ATOMIC_LONG_INIT(4),
	.uid = GLOBAL_ROOT_UID,
	.gid = GLOBAL_ROOT_GID,
	.suid = GLOBAL_ROOT_UID,
	.sgid = GLOBAL_ROOT_GID,
	.euid = GLOBAL_ROOT_UID,
	.egid = GLOBAL_ROOT_GID,
	.fsuid = GLOBAL_ROOT_UID,
	.fsgid = GLOBAL_ROOT_GID,
	.securebits = 0,
	.cap_inheritable = CAP_EMPTY_SET,
	.cap_permitted = CAP_FULL_SET,
	.cap_effective = CAP_FULL_SET,
	.cap_bset = CAP_FULL_SET,
	.cap_ambient = CAP_EMPTY_SET,
	.jit_keyring = 0,
	.session_keyring = nullptr,
	.process_keyring = nullptr,
	.thread_keyring = nullptr,
	.request_key_auth = nullptr,
	.security = nullptr,
	.user = &root_user,
	.user_ns = &init_user_ns,
	.ucounts = &init_ucounts,
	.group_info = &init_groups,
	.non_rcu = 0,
};

void put_cred_rcu(struct rcu_head *rcu)
{
	struct cred *cred = container_of(rcu, struct cred, rcu);

	if (atomic_long_read(&cred->usage) != 0)
		panic("CRED: put_cred_rcu() sees %p with usage %ld\n", cred, atomic_long_read(&cred->usage));

	security_cred_free(cred);
	key_put(cred->session_keyring);
	key_put(cred->process_keyring);
	key_put(cred->thread_keyring);
	key_put(cred->request_key_auth);
	if (cred->group_info)
		put_group_info(cred->group_info);
	free_uid(cred->user);
	if (cred->ucounts)
		put_ucounts(cred->ucounts);
	put_user_ns(cred->user_ns);
	kmem_cache_free(cred_jar, cred);
}

void __put_cred(struct cred *cred)
{
	BUG_ON(atomic_long_read(&cred->usage) != 0);
	BUG_ON(cred == current->cred);
	BUG_ON(cred == current->real_cred);

	if (cred->non_rcu)
		put_cred_rcu(&cred->rcu);
	else
		call_rcu(&cred->rcu, put_cred_rcu);
}

void exit_creds(struct task_struct *tsk)
{
	const struct cred *real_cred = tsk->real_cred;
	const struct cred *cred = tsk->cred;

	tsk->real_cred = nullptr;
	tsk->cred = nullptr;
	if (real_cred == cred) {
		put_cred_many(cred, 2);
	} else {
		put_cred(real_cred);
		put_cred(cred);
	}
}

const struct cred *get_task_cred(struct task_struct *task)
{
	const struct cred *cred;

	rcu_read_lock();
	do {
		cred = __task_cred(task);
		BUG_ON(!cred);
		/* A zero count means the set is being freed and has just been
		 * replaced: read the pointer again. */
	} while (!atomic_long_inc_not_zero(&((struct cred *)cred)->usage));
	((struct cred *)cred)->non_rcu = 0;
	rcu_read_unlock();
	return cred;
}

struct cred *cred_alloc_blank(void)
{
	struct cred *new_cred = (struct cred *)kmem_cache_zalloc(cred_jar, GFP_KERNEL);

	if (!new_cred)
		return nullptr;
	atomic_long_set(&new_cred->usage, 1);
	if (security_cred_alloc_blank(new_cred, GFP_KERNEL) < 0) {
		abort_creds(new_cred);
		return nullptr;
	}
	return new_cred;
}

/* The references a copied set holds on what it shares with its source;
 * the keys are taken by the callers, which differ over them. */
static void cred_get_shared(struct cred *new_cred)
{
	get_group_info(new_cred->group_info);
	get_uid(new_cred->user);
	get_user_ns(new_cred->user_ns);
}

/* The last steps of every preparation: the new set's own reference on
 * the count record, then the security blob. On failure the partial set goes
 * through the normal release. */
static struct cred *cred_finish_prepare(struct cred *new_cred, const struct cred *old)
{
	new_cred->security = nullptr;
	new_cred->ucounts = get_ucounts(new_cred->ucounts);
	if (!new_cred->ucounts)
		goto error;
	if (security_prepare_creds(new_cred, old, GFP_KERNEL_ACCOUNT) < 0)
		goto error;
	return new_cred;

error:
	abort_creds(new_cred);
	return nullptr;
}

struct cred *prepare_creds(void)
{
	const struct cred *old = current_cred();
	struct cred *new_cred = (struct cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL);

	if (!new_cred)
		return nullptr;
	memcpy(new_cred, old, sizeof(struct cred));
	new_cred->non_rcu = 0;
	atomic_long_set(&new_cred->usage, 1);
	cred_get_shared(new_cred);
	key_get(new_cred->session_keyring);
	key_get(new_cred->process_keyring);
	key_get(new_cred->thread_keyring);
	key_get(new_cred->request_key_auth);
	return cred_finish_prepare(new_cred, old);
}

struct cred *prepare_exec_creds(void)
{
	struct cred *new_cred = prepare_creds();

	if (!new_cred)
		return nullptr;
	key_put(new_cred->thread_keyring);
	new_cred->thread_keyring = nullptr;
	key_put(new_cred->process_keyring);
	new_cred->process_keyring = nullptr;
	new_cred->suid = new_cred->fsuid = new_cred->euid;
	new_cred->sgid = new_cred->fsgid = new_cred->egid;
	return new_cred;
}

struct cred *prepare_kernel_cred(struct task_struct *daemon)
{
	const struct cred *old;
	struct cred *new_cred;

	if (WARN_ON_ONCE(!daemon))
		return nullptr;
	new_cred = (struct cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL);
	if (!new_cred)
		return nullptr;
	old = get_task_cred(daemon);
	memcpy(new_cred, old, sizeof(struct cred));
	atomic_long_set(&new_cred->usage, 1);
	new_cred->non_rcu = 0;
	cred_get_shared(new_cred);
	new_cred->session_keyring = nullptr;
	new_cred->process_keyring = nullptr;
	new_cred->thread_keyring = nullptr;
	new_cred->request_key_auth = nullptr;
	/* Implicit key requests go to the thread keyring. */
	new_cred->jit_keyring = 1;
	new_cred = cred_finish_prepare(new_cred, old);
	put_cred(old);
	return new_cred;
}

/* Whether set is a subset of the capabilities of old: the same permitted
 * bits or fewer in the same namespace, or a namespace that old's owner
 * created below old's (whose full set is then no gain). */
static bool cred_cap_issubset(const struct cred *set, const struct cred *subset)
{
	const struct user_namespace *ns;

	if (set->user_ns == subset->user_ns)
		return cap_issubset(subset->cap_permitted, set->cap_permitted);

	for (ns = subset->user_ns; ns != &init_user_ns; ns = ns->parent) {
		if (ns->parent == set->user_ns && uid_eq(ns->owner, set->euid))
			return true;
	}
	return false;
}

int commit_creds(struct cred *new_cred)
{
	struct task_struct *task = current;
	const struct cred *old = task->real_cred;

	BUG_ON(task->cred != old);
	BUG_ON(atomic_long_read(&new_cred->usage) < 1);

	get_cred(new_cred);

	/* Lose dumpability before the reduced set becomes visible, so that a
	 * tracing check (or a /proc access check) never sees the new set with
	 * the old dumpability. */
	if (!uid_eq(old->euid, new_cred->euid) || !gid_eq(old->egid, new_cred->egid) ||
	    !uid_eq(old->fsuid, new_cred->fsuid) || !gid_eq(old->fsgid, new_cred->fsgid) ||
	    !cred_cap_issubset(old, new_cred)) {
		if (task->mm)
			set_dumpable(task->mm, suid_dumpable);
		task->pdeath_signal = 0;
		smp_wmb();
	}

	if (!uid_eq(new_cred->fsuid, old->fsuid))
		key_fsuid_changed(new_cred);
	if (!gid_eq(new_cred->fsgid, old->fsgid))
		key_fsgid_changed(new_cred);

	bool moves_user = new_cred->user != old->user || new_cred->user_ns != old->user_ns;

	if (moves_user)
		inc_rlimit_ucounts(new_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	rcu_assign_pointer(task->real_cred, new_cred);
	rcu_assign_pointer(task->cred, new_cred);
	if (moves_user)
		dec_rlimit_ucounts(old->ucounts, UCOUNT_RLIMIT_NPROC, 1);

	if (!uid_eq(new_cred->uid, old->uid) || !uid_eq(new_cred->euid, old->euid) ||
	    !uid_eq(new_cred->suid, old->suid) || !uid_eq(new_cred->fsuid, old->fsuid))
		proc_id_connector(task, PROC_EVENT_UID);
	if (!gid_eq(new_cred->gid, old->gid) || !gid_eq(new_cred->egid, old->egid) ||
	    !gid_eq(new_cred->sgid, old->sgid) || !gid_eq(new_cred->fsgid, old->fsgid))
		proc_id_connector(task, PROC_EVENT_GID);

	put_cred_many(old, 2);
	return 0;
}

void abort_creds(struct cred *new_cred)
{
	BUG_ON(atomic_long_read(&new_cred->usage) < 1);
	put_cred(new_cred);
}

const struct cred *override_creds(const struct cred *new_cred)
{
	const struct cred *old = current->cred;

	get_new_cred((struct cred *)new_cred);
	rcu_assign_pointer(current->cred, new_cred);
	return old;
}

void revert_creds(const struct cred *old)
{
	const struct cred *override = current->cred;

	rcu_assign_pointer(current->cred, old);
	put_cred(override);
}

int copy_creds(struct task_struct *p, u64 clone_flags)
{
	struct cred *new_cred;
	int ret;

	if (!p->cred->thread_keyring && (clone_flags & CL_THREAD)) {
		p->real_cred = get_cred_many(p->cred, 2);
		rcu_read_lock();
		inc_rlimit_ucounts(__task_cred(p)->ucounts, UCOUNT_RLIMIT_NPROC, 1);
		rcu_read_unlock();
		return 0;
	}

	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;

	if (clone_flags & CL_NEW_USER_NS) {
		ret = create_user_ns(new_cred);
		if (ret < 0)
			goto error_put;
		ret = set_cred_ucounts(new_cred);
		if (ret < 0)
			goto error_put;
	}

	if (new_cred->thread_keyring) {
		key_put(new_cred->thread_keyring);
		new_cred->thread_keyring = nullptr;
		if (clone_flags & CL_THREAD) {
			ret = install_thread_keyring_to_cred(new_cred);
			if (ret < 0)
				goto error_put;
		}
	}
	/* Only the threads of one process share its keyring. */
	if (!(clone_flags & CL_THREAD)) {
		key_put(new_cred->process_keyring);
		new_cred->process_keyring = nullptr;
	}

	p->cred = p->real_cred = get_cred(new_cred);
	inc_rlimit_ucounts(new_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	return 0;

error_put:
	put_cred(new_cred);
	return ret;
}

int set_security_override(struct cred *new_cred, u32 secid) { return security_kernel_act_as(new_cred, secid); }

int set_security_override_from_ctx(struct cred *new_cred, const char *secctx)
{
	u32 secid = 0;
	int ret = security_secctx_to_secid(secctx, strlen(secctx), &secid);

	if (ret < 0)
		return ret;
	return set_security_override(new_cred, secid);
}

} // extern "C"

template <typename T> static int cmp_unsigned(T a, T b) { return a < b ? -1 : a > b ? 1 : 0; }

extern "C" {

int cred_fscmp(const struct cred *a, const struct cred *b)
{
	const struct group_info *ga, *gb;
	int c;

	if (a == b)
		return 0;
	if ((c = cmp_unsigned(__kuid_val(a->fsuid), __kuid_val(b->fsuid))))
		return c;
	if ((c = cmp_unsigned(__kgid_val(a->fsgid), __kgid_val(b->fsgid))))
		return c;

	ga = a->group_info;
	gb = b->group_info;
	if (ga == gb)
		return 0;
	if (!ga)
		return -1;
	if (!gb)
		return 1;
	if ((c = cmp_unsigned(ga->ngroups, gb->ngroups)))
		return c;
	for (int i = 0; i < ga->ngroups; i++) {
		if ((c = cmp_unsigned(__kgid_val(ga->gid[i]), __kgid_val(gb->gid[i]))))
			return c;
	}
	return 0;
}

int set_cred_ucounts(struct cred *new_cred)
{
	struct ucounts *new_ucounts, *old_ucounts = new_cred->ucounts;

	if (old_ucounts->ns == new_cred->user_ns && uid_eq(old_ucounts->uid, new_cred->uid))
		return 0;
	new_ucounts = alloc_ucounts(new_cred->user_ns, new_cred->uid);
	if (!new_ucounts)
		return -EAGAIN;
	new_cred->ucounts = new_ucounts;
	put_ucounts(old_ucounts);
	return 0;
}

void cred_init(void)
{
	/* Host programs may start the credential code more than once. */
	if (cred_jar)
		return;
	cred_jar = kmem_cache_create("cred", sizeof(struct cred), 8, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
				     nullptr);
}

} // extern "C"
