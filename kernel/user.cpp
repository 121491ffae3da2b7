// Per-user records, one for each global user ID in use, found through a
// small hash. uidhash_lock guards the hash and the decision to free a
// record; it is taken with interrupts off because the last reference may
// go from a context that runs with them off (credential release after a
// grace period).
#include <korvu/bug.h>
#include <korvu/init.h>
#include <korvu/sched/user.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>

#define UIDHASH_BITS 7
#define UIDHASH_SZ (1 << UIDHASH_BITS)
#define UIDHASH_MASK (UIDHASH_SZ - 1)

static struct kmem_cache *uid_cachep;
static struct hlist_head uidhash_table[UIDHASH_SZ];
static DEFINE_SPINLOCK(uidhash_lock);

extern "C" {

struct user_struct root_user = {
	.__count = REFCOUNT_INIT(1),
	.epoll_watches = ATOMIC_LONG_INIT(0),
	.unix_inflight = 0,
	.pipe_bufs = ATOMIC_LONG_INIT(0),
	.uidhash_node = {},
	.uid = GLOBAL_ROOT_UID,
	.locked_vm = ATOMIC_LONG_INIT(0),
	/* Interval 0: root's messages are never limited. */
	.ratelimit = RATELIMIT_STATE_INIT(root_user.ratelimit, 0, 0),
};

}

static struct hlist_head *uidhashentry(kuid_t uid)
{
	uid_t v = __kuid_val(uid);

	return &uidhash_table[((v >> UIDHASH_BITS) + v) & UIDHASH_MASK];
}

/* Caller holds uidhash_lock. */
static struct user_struct *uid_hash_find(kuid_t uid, struct hlist_head *hashent)
{
	struct user_struct *user;

	hlist_for_each_entry(user, hashent, uidhash_node) {
		if (uid_eq(user->uid, uid)) {
			refcount_inc(&user->__count);
			return user;
		}
	}
	return nullptr;
}

extern "C" {

struct user_struct *find_user(kuid_t uid)
{
	Guard<spinlock_t, IrqSave> guard(&uidhash_lock);

	return uid_hash_find(uid, uidhashentry(uid));
}

void free_uid(struct user_struct *up)
{
	unsigned long flags;

	if (!up)
		return;
	if (!refcount_dec_and_lock_irqsave(&up->__count, &uidhash_lock, &flags))
		return;
	hlist_del_init(&up->uidhash_node);
	spin_unlock_irqrestore(&uidhash_lock, flags);
	kmem_cache_free(uid_cachep, up);
}

struct user_struct *alloc_uid(kuid_t uid)
{
	struct hlist_head *hashent = uidhashentry(uid);
	struct user_struct *up, *new_user;

	spin_lock_irq(&uidhash_lock);
	up = uid_hash_find(uid, hashent);
	spin_unlock_irq(&uidhash_lock);
	if (up)
		return up;

	new_user = (struct user_struct *)kmem_cache_zalloc(uid_cachep, GFP_KERNEL);
	if (!new_user)
		return nullptr;
	new_user->uid = uid;
	refcount_set(&new_user->__count, 1);
	atomic_long_set(&new_user->epoll_watches, 0);
	raw_spin_lock_init(&new_user->ratelimit.lock);
	new_user->ratelimit.interval = 250;
	new_user->ratelimit.burst = 100;
	/* The count of suppressed messages is not reported when a new
	 * interval starts. */
	new_user->ratelimit.flags = RATELIMIT_FLAG_REPORT_ON_RELEASE;

	/* The allocation ran unlocked: another task may have won the race. */
	spin_lock_irq(&uidhash_lock);
	up = uid_hash_find(uid, hashent);
	if (up) {
		spin_unlock_irq(&uidhash_lock);
		kmem_cache_free(uid_cachep, new_user);
		return up;
	}
	hlist_add_head(&new_user->uidhash_node, hashent);
	spin_unlock_irq(&uidhash_lock);
	return new_user;
}

int uid_cache_init(void)
{
	if (uid_cachep)
		return 0;
	uid_cachep = kmem_cache_create("uid_cache", sizeof(struct user_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				       nullptr);
	for (int n = 0; n < UIDHASH_SZ; ++n)
		INIT_HLIST_HEAD(uidhash_table + n);
	spin_lock_irq(&uidhash_lock);
	hlist_add_head(&root_user.uidhash_node, uidhashentry(GLOBAL_ROOT_UID));
	spin_unlock_irq(&uidhash_lock);
	return 0;
}
subsys_initcall(uid_cache_init);

} // extern "C"
