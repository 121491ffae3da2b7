// Keys: the serial tree, the per-user quota records, the registry of key
// types, and the life of a key from allocation through instantiation,
// update, revocation and expiry to its last reference.
//
// key_serial_lock guards the serial tree; key_user_lock the tree of quota
// records, and each record's lock its two quota counters. The change of a
// key's state away from "uninstantiated" happens under
// key_construction_mutex, taken after any keyring lock. key_types_sem is
// held for reading while a type is in use, so it cannot be unregistered
// under its user.
#include <korvu/bug.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/init.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/user_namespace.h>
#include <korvu/wait_bit.h>

#include "internal.h"

extern "C" {

// Creates keys, charges them to their owner's quota record and carries them from instantiation to
// the last put. A creation call pins the key type, preparses the payload, locks the keyring, and
// then either updates the matching key or allocates, instantiates and links a new one. State
// changes, expiry, revocation and invalidation hand the follow-up work to the garbage collector,
// either by a scheduled time or by a request to reap links. The last put frees nothing itself: it
// marks the key and queues the collector, which takes the key out of the serial tree and returns
// its memory through key_jar_free.
struct rb_root key_serial_tree;
DEFINE_SPINLOCK(key_serial_lock);

struct rb_root key_user_tree;
DEFINE_SPINLOCK(key_user_lock);

// Limits per user id; the root pair applies to GLOBAL_ROOT_UID alone. A charge that lands exactly
// on a limit passes: with 199 keys a 200th is accepted, and the next one gets -EDQUOT.
int key_quota_maxkeys = 200;
int key_quota_maxbytes = 20000;
int key_quota_root_maxkeys = 1000000;
int key_quota_root_maxbytes = 25000000;

static LIST_HEAD(key_types_list);
static DECLARE_RWSEM(key_types_sem);

// Makes the test for "uninstantiated" and the change of state one step, so that of two racing
// instantiations or rejections one wins and the other gets -EBUSY.
DEFINE_MUTEX(key_construction_mutex);

static struct kmem_cache *key_jar;

struct key_tag default_domain_tag = {.usage = REFCOUNT_INIT(1)};

/* The root user owns the root user's keyrings from start-up on. */
struct key_user root_key_user = {
	.cons_lock = __MUTEX_INITIALIZER(root_key_user.cons_lock),
	.lock = __SPIN_LOCK_UNLOCKED(root_key_user.lock),
	.usage = REFCOUNT_INIT(3),
	.nkeys = ATOMIC_INIT(2),
	.nikeys = ATOMIC_INIT(2),
	.uid = GLOBAL_ROOT_UID,
};

/* The type of keys whose own type went away: it has no operations. */
struct key_type key_type_dead = {
	.name = ".dead",
};

// Returns the record for uid with a reference the caller must drop through key_user_put, creating
// the record if there is none. It may sleep, and returns null when memory runs out.
struct key_user *key_user_lookup(kuid_t uid)
{
	struct key_user *candidate = nullptr, *user;
	struct rb_node *parent, **p;

try_again:
	// Each try starts again from the root, because parent and p from an earlier walk may be stale
	// once the lock has been dropped.
	parent = nullptr;
	p = &key_user_tree.rb_node;
	spin_lock(&key_user_lock);
	while (*p) {
		parent = *p;
		user = rb_entry(parent, struct key_user, node);
		if ((u32)uid.val < (u32)user->uid.val) {
			p = &(*p)->rb_left;
		} else if ((u32)uid.val > (u32)user->uid.val) {
			p = &(*p)->rb_right;
		} else {
			refcount_inc(&user->usage);
			spin_unlock(&key_user_lock);
			// Someone else may have inserted the record while this call was allocating; the spare
			// is then discarded. On a first-pass hit candidate is null, which kfree accepts.
			kfree(candidate);
			return user;
		}
	}
	if (!candidate) {
		/* Allocation may sleep: drop the lock and look again after. */
		spin_unlock(&key_user_lock);
		candidate = (struct key_user *)kzalloc(sizeof(*candidate), GFP_KERNEL);
		if (!candidate)
			return nullptr;
		goto try_again;
	}
	// Reached with the lock still held from the walk that found no record, so parent and p still
	// name the free place and no second record for uid can appear.
	refcount_set(&candidate->usage, 1);
	atomic_set(&candidate->nkeys, 0);
	atomic_set(&candidate->nikeys, 0);
	candidate->uid = uid;
	candidate->qnkeys = 0;
	candidate->qnbytes = 0;
	spin_lock_init(&candidate->lock);
	mutex_init(&candidate->cons_lock);
	rb_link_node(&candidate->node, parent, p);
	rb_insert_color(&candidate->node, &key_user_tree);
	spin_unlock(&key_user_lock);
	return candidate;
}

void key_user_put(struct key_user *user)
{
	// Takes the tree lock only when the count drops to zero, and does both as one step. Otherwise
	// key_user_lookup could find the record and raise its count between the last put and the
	// erase.
	if (refcount_dec_and_lock(&user->usage, &key_user_lock)) {
		rb_erase(&user->node, &key_user_tree);
		spin_unlock(&key_user_lock);
		kfree(user);
	}
}

/* The root user of the initial namespace has limits of its own. */
static bool key_user_is_root(kuid_t uid) { return uid_eq(uid, GLOBAL_ROOT_UID); }

int key_quota_limit_keys(kuid_t uid)
{
	return key_user_is_root(uid) ? READ_ONCE(key_quota_root_maxkeys) : READ_ONCE(key_quota_maxkeys);
}

int key_quota_limit_bytes(kuid_t uid)
{
	return key_user_is_root(uid) ? READ_ONCE(key_quota_root_maxbytes) : READ_ONCE(key_quota_maxbytes);
}

/* Serial numbers are random, never below 3 and never negative: those
 * name the caller's special keyrings. */
static inline void key_alloc_serial(struct key *key)
{
	struct rb_node *parent, **p;
	struct key *xkey;

	// The shift is arithmetic, so a draw with the top bit set stays negative and is drawn again. A
	// draw of 7 gives 3 and is accepted; a draw of 5 gives 2 and is not. Accepted numbers run from
	// 3 to 0x3fffffff.
	do {
		key->serial = (s32)get_random_u32();
		key->serial >>= 1;
	} while (key->serial < 3);

	spin_lock(&key_serial_lock);
attempt_insertion:
	parent = nullptr;
	p = &key_serial_tree.rb_node;
	while (*p) {
		parent = *p;
		xkey = rb_entry(parent, struct key, serial_node);
		if (key->serial < xkey->serial)
			p = &(*p)->rb_left;
		else if (key->serial > xkey->serial)
			p = &(*p)->rb_right;
		else
			goto serial_exists;
	}
	// From here key_lookup can find the key, so the caller must have filled in its fields before.
	rb_link_node(&key->serial_node, parent, p);
	rb_insert_color(&key->serial_node, &key_serial_tree);
	spin_unlock(&key_serial_lock);
	return;

serial_exists:
	/* Taken: walk up from the colliding key to the next hole. */
	for (;;) {
		// The addition is done unsigned because signed overflow is undefined; a wrapped result is
		// negative and restarts the search at 3.
		key->serial = (s32)((u32)key->serial + 1);
		if (key->serial < 3) {
			key->serial = 3;
			goto attempt_insertion;
		}
		// Example: 10 and 11 are taken and the next key is 15. Serial 11 meets key 11 and is
		// taken, then 12 is below 15 and so free. The insertion walk runs again to find the leaf
		// for it; the lock is held throughout, so the hole cannot be filled meanwhile.
		parent = rb_next(parent);
		if (!parent)
			goto attempt_insertion;
		xkey = rb_entry(parent, struct key, serial_node);
		if (key->serial < xkey->serial)
			goto attempt_insertion;
	}
}

/* Charges one key and quotalen bytes to user; caller has picked the
 * limits. */
static int key_quota_charge(struct key_user *user, kuid_t uid, unsigned quotalen, unsigned long flags)
{
	int maxkeys = key_quota_limit_keys(uid);
	int maxbytes = key_quota_limit_bytes(uid);
	Guard<spinlock_t, IrqSave> g(&user->lock);

	if (!(flags & KEY_ALLOC_QUOTA_OVERRUN)) {
		// The last test catches unsigned wrap-around, where a huge quotalen would give a small sum
		// and pass the limit. With the default limit and 19980 bytes in use, 20 more are accepted
		// and 21 refused.
		if (user->qnkeys + 1 > maxkeys || user->qnbytes + quotalen > (unsigned)maxbytes ||
		    user->qnbytes + quotalen < (unsigned)user->qnbytes)
			return -EDQUOT;
	}
	user->qnkeys++;
	user->qnbytes += quotalen;
	return 0;
}

// Must be given the same amount that was charged. For a live key that is key->quotalen, which
// key_payload_reserve keeps in step with the user's count.
static void key_quota_uncharge(struct key_user *user, unsigned quotalen)
{
	Guard<spinlock_t, IrqSave> g(&user->lock);

	user->qnkeys--;
	user->qnbytes -= quotalen;
}

// Returns an uninstantiated key with one reference, owned by the caller, or an error pointer. The
// quota is charged before anything is allocated, so each later failure has to give it back.
struct key *key_alloc(struct key_type *type, const char *desc, kuid_t uid, kgid_t gid, const struct cred *cred,
		      key_perm_t perm, unsigned long flags, struct key_restriction *restrict_link)
{
	struct key_user *user;
	struct key *key;
	size_t desclen, quotalen;
	int ret;

	if (!desc || !*desc)
		return (struct key *)ERR_PTR(-EINVAL);
	if (type->vet_description) {
		ret = type->vet_description(desc);
		if (ret < 0)
			return (struct key *)ERR_PTR(ret);
	}

	desclen = strlen(desc);
	// The description with its terminator plus the type's default payload size: a 3-byte
	// description and def_datalen 16 charge 20 bytes. Instantiation later corrects the payload
	// part by the difference.
	quotalen = desclen + 1 + type->def_datalen;

	user = key_user_lookup(uid);
	if (!user)
		return (struct key *)ERR_PTR(-ENOMEM);

	if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
		ret = key_quota_charge(user, uid, quotalen, flags);
		if (ret < 0) {
			key_user_put(user);
			return (struct key *)ERR_PTR(ret);
		}
	}

	key = (struct key *)kmem_cache_zalloc(key_jar, GFP_KERNEL);
	if (!key)
		goto no_memory;
	key->index_key.desc_len = desclen;
	key->index_key.description = (char *)kmemdup(desc, desclen + 1, GFP_KERNEL);
	if (!key->index_key.description)
		goto no_memory;
	key->index_key.type = type;
	// Runs after description, desc_len and type are set, since it works on the finished index key.
	key_set_index_key(&key->index_key);

	refcount_set(&key->usage, 1);
	init_rwsem(&key->sem);
	key->user = user;
	key->quotalen = quotalen;
	key->datalen = type->def_datalen;
	key->uid = uid;
	key->gid = gid;
	key->perm = perm;
	key->expiry = KEY_TIME_NEVER;
	key->restrict_link = restrict_link;
	key->last_used_at = ktime_get_real_seconds();

	if (!(flags & KEY_ALLOC_NOT_IN_QUOTA))
		key->flags |= 1UL << KEY_FLAG_IN_QUOTA;
	if (flags & KEY_ALLOC_BUILT_IN)
		key->flags |= 1UL << KEY_FLAG_BUILTIN;
	if (flags & KEY_ALLOC_UID_KEYRING)
		key->flags |= 1UL << KEY_FLAG_UID_KEYRING;
	if (flags & KEY_ALLOC_SET_KEEP)
		key->flags |= 1UL << KEY_FLAG_KEEP;

	// The security hook may still refuse the key here, while no one else can reach it, so the
	// error path can free it directly without the collector.
	ret = security_key_alloc(key, cred, flags);
	if (ret < 0)
		goto security_error;

	// The key holds its own reference on the domain tag; the collector drops it through
	// key_put_tag and also lowers nkeys when it frees the key.
	refcount_inc(&key->domain_tag->usage);
	atomic_inc(&user->nkeys);
	key_alloc_serial(key);
	return key;

security_error:
	kfree(key->description);
	kmem_cache_free(key_jar, key);
	if (!(flags & KEY_ALLOC_NOT_IN_QUOTA))
		key_quota_uncharge(user, quotalen);
	key_user_put(user);
	return (struct key *)ERR_PTR(ret);

no_memory:
	if (key)
		kmem_cache_free(key_jar, key);
	if (!(flags & KEY_ALLOC_NOT_IN_QUOTA))
		key_quota_uncharge(user, quotalen);
	key_user_put(user);
	return (struct key *)ERR_PTR(-ENOMEM);
}

// Moves the quota charge from the key's present payload size to datalen. Going from 16 to 100
// bytes charges 84 more; shrinking gives bytes back and cannot fail. On -EDQUOT neither the counts
// nor the key have changed.
int key_payload_reserve(struct key *key, size_t datalen)
{
	int delta = (int)datalen - key->datalen;

	if (delta != 0 && test_bit(KEY_FLAG_IN_QUOTA, &key->flags)) {
		unsigned maxbytes = key_quota_limit_bytes(key->user->uid);
		Guard<spinlock_t, IrqSave> g(&key->user->lock);

		if (delta > 0 && ((unsigned)key->user->qnbytes + delta > maxbytes ||
				  (unsigned)key->user->qnbytes + delta < (unsigned)key->user->qnbytes))
			return -EDQUOT;
		key->user->qnbytes += delta;
		key->quotalen += delta;
	}
	// The length is recorded even for a key outside the quota, where no charge is made.
	key->datalen = datalen;
	return 0;
}

/* Marks key instantiated with state; caller holds key_construction_mutex.
 * Returns whether a constructor was waited on. */
static bool mark_key_instantiated(struct key *key, int reject_error)
{
	// Counts negative keys too; the collector lowers nikeys for any state other than
	// uninstantiated. Hence this must run once per key.
	atomic_inc(&key->user->nikeys);
	/* Readers that see the state see the payload. */
	smp_store_release(&key->state, (short)(reject_error ? reject_error : KEY_IS_POSITIVE));
	return test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags);
}

// With a keyring, the caller must hold its link lock and have a prepared edit. If the type's
// instantiate fails, the key stays uninstantiated and nothing is linked.
int __key_instantiate_and_link(struct key *key, struct key_preparsed_payload *prep, struct key *keyring,
			       struct key *authkey, struct keyring_edit *edit)
{
	bool awaken = false;
	int ret;

	mutex_lock(&key_construction_mutex);
	if (key->state != KEY_IS_UNINSTANTIATED) {
		mutex_unlock(&key_construction_mutex);
		return -EBUSY;
	}
	ret = key->type->instantiate(key, prep);
	if (ret == 0) {
		awaken = mark_key_instantiated(key, 0);
		if (keyring) {
			if (test_bit(KEY_FLAG_KEEP, &keyring->flags))
				set_bit(KEY_FLAG_KEEP, &key->flags);
			// This step returns no error: whatever can fail was done by __key_link_begin, so an
			// instantiated key does not end up without its link.
			__key_link(keyring, key, edit);
		}
		if (authkey)
			key_invalidate(authkey);
		if (prep->expiry != KEY_TIME_NEVER)
			key_set_expiry(key, prep->expiry);
	}
	mutex_unlock(&key_construction_mutex);
	// Waiters are woken after the mutex is dropped, so they do not run straight into it.
	if (awaken)
		wake_up_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT);
	return ret;
}

/* A fresh preparse record for data of datalen bytes. */
static void key_prep_init(struct key_preparsed_payload *prep, const struct key_type *type, const char *desc,
			  const void *data, size_t datalen)
{
	memset(prep, 0, sizeof(*prep));
	prep->orig_description = desc;
	prep->data = data;
	prep->datalen = datalen;
	prep->quotalen = type->def_datalen;
	prep->expiry = KEY_TIME_NEVER;
}

/* The restriction's say on linking a key of type with prep's payload. */
static int key_check_restriction(struct key *keyring, struct key_type *type, const union key_payload *payload)
{
	struct key_restriction *r = keyring ? keyring->restrict_link : nullptr;

	if (!r || !r->check)
		return 0;
	return r->check(keyring, type, payload, r->key);
}

// Preparses before taking the keyring lock, then prepares the link and asks the restriction while
// the key can still be left untouched. Only then is the key instantiated, so a refusal leaves it
// open for another attempt.
int key_instantiate_and_link(struct key *key, const void *data, size_t datalen, struct key *keyring,
			     struct key *authkey)
{
	struct key_preparsed_payload prep;
	struct keyring_edit edit = {};
	int ret;

	key_prep_init(&prep, key->type, key->description, data, datalen);
	if (key->type->preparse) {
		ret = key->type->preparse(&prep);
		if (ret < 0)
			goto error;
	}
	if (keyring) {
		ret = __key_link_lock(keyring, &key->index_key);
		if (ret < 0)
			goto error;
		ret = __key_link_begin(keyring, &key->index_key, &edit);
		if (ret < 0)
			goto error_link_end;
		ret = key_check_restriction(keyring, key->type, &prep.payload);
		if (ret < 0)
			goto error_link_end;
	}
	ret = __key_instantiate_and_link(key, &prep, keyring, authkey, &edit);

error_link_end:
	if (keyring)
		__key_link_end(keyring, &key->index_key, &edit);
error:
	// The preparse record is released on success as well as on failure, including when preparse
	// itself failed.
	if (key->type->preparse)
		key->type->free_preparse(&prep);
	return ret;
}

// Makes the key negative: error 5 is stored as state -5, and the key expires timeout seconds from
// now. A failed link does not stop the rejection, since waiters must still be released; the link
// error is returned afterwards.
int key_reject_and_link(struct key *key, unsigned timeout, unsigned error, struct key *keyring, struct key *authkey)
{
	struct keyring_edit edit = {};
	bool awaken = false, linked = false;
	int ret = 0, link_ret = 0;

	if (keyring) {
		// A rejected key has no payload for a restriction to judge, so restricted keyrings are
		// refused before the key is touched.
		if (keyring->restrict_link)
			return -EPERM;
		link_ret = __key_link_lock(keyring, &key->index_key);
		if (link_ret == 0) {
			link_ret = __key_link_begin(keyring, &key->index_key, &edit);
			if (link_ret < 0)
				__key_link_end(keyring, &key->index_key, &edit);
			else
				linked = true;
		}
	}

	mutex_lock(&key_construction_mutex);
	if (key->state == KEY_IS_UNINSTANTIATED) {
		awaken = mark_key_instantiated(key, -(int)error < 0 ? -(int)error : 0);
		key_set_expiry(key, ktime_get_real_seconds() + timeout);
		if (linked)
			__key_link(keyring, key, &edit);
		if (authkey)
			key_invalidate(authkey);
	} else {
		ret = -EBUSY;
	}
	mutex_unlock(&key_construction_mutex);

	if (linked)
		__key_link_end(keyring, &key->index_key, &edit);
	// Waiters are woken only after the keyring lock is released as well.
	if (awaken)
		wake_up_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT);
	return ret == 0 ? link_ret : ret;
}

/* Replaces the payload of key through its type's update, under its write
 * lock; a negative key becomes positive. */
static int __key_update(struct key *key, struct key_preparsed_payload *prep)
{
	int ret;

	// nikeys is left alone here: a negative key was counted when it was rejected, and a second
	// count would never be taken back.
	down_write(&key->sem);
	ret = key->type->update(key, prep);
	if (ret == 0)
		/* Updating a negative key instantiates it. */
		smp_store_release(&key->state, (short)KEY_IS_POSITIVE);
	up_write(&key->sem);
	return ret;
}

int key_update(key_ref_t key_ref, const void *payload, size_t plen)
{
	struct key_preparsed_payload prep;
	struct key *key = key_ref_to_ptr(key_ref);
	int ret;

	ret = key_task_permission(key_ref, current_cred(), KEY_NEED_WRITE);
	if (ret < 0)
		return ret;
	if (!key->type->update)
		return -EOPNOTSUPP;

	key_prep_init(&prep, key->type, nullptr, payload, plen);
	if (key->type->preparse) {
		ret = key->type->preparse(&prep);
		if (ret < 0)
			goto out;
	}
	ret = __key_update(key, &prep);
out:
	if (key->type->preparse)
		key->type->free_preparse(&prep);
	return ret;
}

/* The permissions a creation call gives when the caller left them open. */
static key_perm_t key_default_perm(const struct key_type *type)
{
	key_perm_t perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;

	if (type->read)
		perm |= KEY_POS_READ;
	if (type == &key_type_keyring || type->update)
		perm |= KEY_POS_WRITE;
	return perm;
}

static key_ref_t __key_create_or_update(key_ref_t keyring_ref, const char *type, const char *description,
					const void *payload, size_t plen, key_perm_t perm, unsigned long flags,
					bool allow_update)
{
	struct keyring_index_key index_key = {};
	struct key_preparsed_payload prep;
	struct keyring_edit edit = {};
	struct key_restriction *restrict_link = nullptr;
	const struct cred *cred = current_cred();
	struct key *keyring, *key = nullptr;
	key_ref_t key_ref;
	int ret;

	// On success key_types_sem stays held for reading until key_type_put, so the type cannot be
	// unregistered while its operations are called.
	index_key.type = key_type_lookup(type);
	if (IS_ERR(index_key.type))
		return make_key_ref((struct key *)ERR_PTR(-ENODEV), false);

	key_ref = make_key_ref((struct key *)ERR_PTR(-EINVAL), false);
	// Without a description the type must be able to supply one, which only preparse can do.
	if (!index_key.type->instantiate || (!description && !index_key.type->preparse))
		goto error_put_type;

	keyring = key_ref_to_ptr(keyring_ref);
	if (!(flags & KEY_ALLOC_BYPASS_RESTRICTION))
		restrict_link = keyring->restrict_link;

	key_ref = make_key_ref((struct key *)ERR_PTR(-ENOTDIR), false);
	if (keyring->type != &key_type_keyring)
		goto error_put_type;

	key_prep_init(&prep, index_key.type, description, payload, plen);
	if (index_key.type->preparse) {
		ret = index_key.type->preparse(&prep);
		if (ret < 0) {
			key_ref = make_key_ref((struct key *)ERR_PTR(ret), false);
			goto error_free_prep;
		}
		if (!description)
			description = prep.description;
		key_ref = make_key_ref((struct key *)ERR_PTR(-EINVAL), false);
		if (!description)
			goto error_free_prep;
	}
	index_key.description = description;
	index_key.desc_len = strlen(description);
	key_set_index_key(&index_key);

	// Held from the search for a matching key until the new one is linked, so two callers with the
	// same type and description cannot both find nothing and both add a key.
	ret = __key_link_lock(keyring, &index_key);
	if (ret < 0) {
		key_ref = make_key_ref((struct key *)ERR_PTR(ret), false);
		goto error_free_prep;
	}
	ret = __key_link_begin(keyring, &index_key, &edit);
	if (ret < 0) {
		key_ref = make_key_ref((struct key *)ERR_PTR(ret), false);
		goto error_link_end;
	}

	if (restrict_link && restrict_link->check) {
		ret = restrict_link->check(keyring, index_key.type, &prep.payload, restrict_link->key);
		if (ret < 0) {
			key_ref = make_key_ref((struct key *)ERR_PTR(ret), false);
			goto error_link_end;
		}
	}

	ret = key_task_permission(keyring_ref, cred, KEY_NEED_WRITE);
	if (ret < 0) {
		key_ref = make_key_ref((struct key *)ERR_PTR(ret), false);
		goto error_link_end;
	}

	// With updates allowed, a type without an update operation is not searched for; the new key
	// goes in through the prepared edit, which can replace an old link. With updates forbidden the
	// search is always made, as any match means -EEXIST.
	if (!allow_update || index_key.type->update) {
		key_ref = find_key_to_update(keyring_ref, &index_key);
		if (key_ref) {
			if (!allow_update) {
				key_ref_put(key_ref);
				key_ref = make_key_ref((struct key *)ERR_PTR(-EEXIST), false);
				goto error_link_end;
			}
			goto found_matching_key;
		}
	}

	if (perm == KEY_PERM_UNDEF)
		perm = key_default_perm(index_key.type);

	key = key_alloc(index_key.type, description, cred->fsuid, cred->fsgid, cred, perm, flags, nullptr);
	if (IS_ERR(key)) {
		key_ref = make_key_ref(key, false);
		goto error_link_end;
	}
	ret = __key_instantiate_and_link(key, &prep, keyring, nullptr, &edit);
	if (ret < 0) {
		key_put(key);
		key_ref = make_key_ref((struct key *)ERR_PTR(ret), false);
		goto error_link_end;
	}
	security_key_post_create_or_update(keyring, key, payload, plen, flags, true);
	// The caller receives the reference from key_alloc, and the key counts as possessed if the
	// keyring was.
	key_ref = make_key_ref(key, is_key_possessed(keyring_ref));

error_link_end:
	__key_link_end(keyring, &index_key, &edit);
error_free_prep:
	if (index_key.type->preparse)
		index_key.type->free_preparse(&prep);
error_put_type:
	key_type_put(index_key.type);
	return key_ref;

found_matching_key:
	/* An existing key: update it instead, outside the keyring's lock. */
	__key_link_end(keyring, &index_key, &edit);
	// The link lock had to go first: whoever is constructing this key may need it to link the
	// result, and waiting with it held could block both.
	key = key_ref_to_ptr(key_ref);
	if (test_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags)) {
		ret = wait_for_key_construction(key, true);
		if (ret < 0) {
			key_ref_put(key_ref);
			key_ref = make_key_ref((struct key *)ERR_PTR(ret), false);
			goto error_free_prep;
		}
	}
	// Write permission was checked on the keyring above; changing an existing key needs it on the
	// key too.
	ret = key_task_permission(key_ref, cred, KEY_NEED_WRITE);
	if (ret == 0 && !key->type->update)
		ret = -EEXIST;
	if (ret == 0)
		ret = __key_update(key, &prep);
	if (ret < 0) {
		key_ref_put(key_ref);
		key_ref = make_key_ref((struct key *)ERR_PTR(ret), false);
		goto error_free_prep;
	}
	security_key_post_create_or_update(keyring, key, payload, plen, flags, false);
	goto error_free_prep;
}

key_ref_t key_create_or_update(key_ref_t keyring_ref, const char *type, const char *description, const void *payload,
			       size_t plen, key_perm_t perm, unsigned long flags)
{
	return __key_create_or_update(keyring_ref, type, description, payload, plen, perm, flags, true);
}

key_ref_t key_create(key_ref_t keyring_ref, const char *type, const char *description, const void *payload, size_t plen,
		     key_perm_t perm, unsigned long flags)
{
	return __key_create_or_update(keyring_ref, type, description, payload, plen, perm, flags, false);
}

// The flag is set under the write lock, so the type's revoke operation runs at most once per key.
// Links are reaped after the grace delay: revoked at second 1000 with key_gc_delay 300, collection
// is asked for at 1300.
void key_revoke(struct key *key)
{
	time64_t time;

	Guard<struct rw_semaphore, Write> g(&key->sem);
	if (test_and_set_bit(KEY_FLAG_REVOKED, &key->flags))
		return;
	if (key->type->revoke)
		key->type->revoke(key);
	time = ktime_get_real_seconds();
	/* A second revocation never moves the collection later. */
	if (key->revoked_at == 0 || key->revoked_at > time) {
		key->revoked_at = time;
		key_schedule_gc(key->revoked_at + key_gc_delay);
	}
}

// Unlike revocation, this asks for links to be reaped at once. The first test merely avoids the
// lock; the test-and-set under it decides which caller schedules the work.
void key_invalidate(struct key *key)
{
	if (test_bit(KEY_FLAG_INVALIDATED, &key->flags))
		return;
	Guard<struct rw_semaphore, Write> g(&key->sem);
	if (!test_and_set_bit(KEY_FLAG_INVALIDATED, &key->flags))
		key_schedule_gc_links();
}

// A timeout of 0 removes the expiry. With 60, the key expires 60 seconds from now, and its
// collection waits key_gc_delay longer unless the type is reaped instantly.
void key_set_timeout(struct key *key, unsigned timeout)
{
	time64_t expiry = timeout ? ktime_get_real_seconds() + timeout : KEY_TIME_NEVER;

	Guard<struct rw_semaphore, Write> g(&key->sem);
	key_set_expiry(key, expiry);
}

int generic_key_instantiate(struct key *key, struct key_preparsed_payload *prep)
{
	int ret = key_payload_reserve(key, prep->quotalen);

	if (ret == 0) {
		// The first pointer is published for RCU readers. All four then move to the key and are
		// cleared in prep, so the free_preparse that follows does not release a payload the key
		// now owns.
		rcu_assign_keypointer(key, prep->payload.data[0]);
		key->payload.data[1] = prep->payload.data[1];
		key->payload.data[2] = prep->payload.data[2];
		key->payload.data[3] = prep->payload.data[3];
		prep->payload.data[0] = nullptr;
		prep->payload.data[1] = nullptr;
		prep->payload.data[2] = nullptr;
		prep->payload.data[3] = nullptr;
	}
	return ret;
}

void key_put(struct key *key)
{
	if (!key)
		return;
	// The quota is returned first, while key->user is certain to exist. Once the final-put bit is
	// set the collector may free the key at any moment, so nothing may touch it after that.
	if (refcount_dec_and_test(&key->usage)) {
		if (test_bit(KEY_FLAG_IN_QUOTA, &key->flags))
			key_quota_uncharge(key->user, key->quotalen);
		/* The collector frees only keys it sees marked after this. */
		smp_mb();
		set_bit(KEY_FLAG_FINAL_PUT, &key->flags);
		schedule_work(&key_gc_work);
	}
}

// Returns a referenced key or -ENOKEY. A key whose last reference is gone stays in the tree until
// the collector erases it, so the count is raised only if it is not zero; such a key is reported
// as absent.
struct key *key_lookup(key_serial_t id)
{
	struct rb_node *n;
	struct key *key;

	Guard<spinlock_t> g(&key_serial_lock);
	n = key_serial_tree.rb_node;
	while (n) {
		key = rb_entry(n, struct key, serial_node);
		if (id < key->serial)
			n = n->rb_left;
		else if (id > key->serial)
			n = n->rb_right;
		else if (refcount_inc_not_zero(&key->usage))
			return key;
		else
			break;
	}
	return (struct key *)ERR_PTR(-ENOKEY);
}

// Returns with key_types_sem held for reading when the type is found, and the caller must pair it
// with key_type_put. On failure the lock is already released.
struct key_type *key_type_lookup(const char *type)
{
	struct key_type *ktype;

	down_read(&key_types_sem);
	list_for_each_entry(ktype, &key_types_list, link) {
		if (strcmp(ktype->name, type) == 0)
			return ktype;
	}
	up_read(&key_types_sem);
	return (struct key_type *)ERR_PTR(-ENOKEY);
}

void key_type_put(struct key_type *ktype) { up_read(&key_types_sem); }

int register_key_type(struct key_type *ktype)
{
	struct key_type *p;

	Guard<struct rw_semaphore, Write> g(&key_types_sem);
	list_for_each_entry(p, &key_types_list, link) {
		if (strcmp(p->name, ktype->name) == 0)
			return -EEXIST;
	}
	list_add(&ktype->link, &key_types_list);
	pr_notice("Key type %s registered\n", ktype->name);
	return 0;
}

// Once off the list the type cannot be looked up. The downgrade lets lookups of other types go on
// while the collector works through the keys, yet keeps out a second unregistration, which would
// overwrite the single key_gc_dead_keytype. It sleeps until the collector is done with the type.
void unregister_key_type(struct key_type *ktype)
{
	down_write(&key_types_sem);
	list_del_init(&ktype->link);
	downgrade_write(&key_types_sem);
	key_gc_keytype(ktype);
	pr_notice("Key type %s unregistered\n", ktype->name);
	up_read(&key_types_sem);
}

void key_put_tag(struct key_tag *tag)
{
	// The tag is freed after a grace period, as RCU readers may still be looking at it.
	if (refcount_dec_and_test(&tag->usage))
		kfree_rcu(tag, rcu);
}

void key_remove_domain(struct key_tag *domain_tag)
{
	// Set before the reference is dropped, since the put may be the last one, and before the
	// collector is asked to reap links.
	domain_tag->removed = true;
	key_put_tag(domain_tag);
	key_schedule_gc_links();
}

void __init key_init(void)
{
	// SLAB_PANIC stops the system if the cache cannot be created, so there is no result to check.
	key_jar = kmem_cache_create("key_jar", sizeof(struct key), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);

	list_add_tail(&key_type_keyring.link, &key_types_list);
	list_add_tail(&key_type_dead.link, &key_types_list);
	list_add_tail(&key_type_user.link, &key_types_list);
	list_add_tail(&key_type_logon.link, &key_types_list);

	// Links the static record as the tree's root, which relies on the tree being empty. It must
	// precede the first lookup of the root user, or that lookup would create a second record.
	rb_link_node(&root_key_user.node, nullptr, &key_user_tree.rb_node);
	rb_insert_color(&root_key_user.node, &key_user_tree);
}

void key_jar_free(struct key *key)
{
	kmem_cache_free(key_jar, key);
}

} // extern "C"
