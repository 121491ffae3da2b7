// Keyrings: the "keyring" key type, its index of links, linking,
// unlinking, moving and clearing, link restrictions, cycle detection, the
// nested search and the registry of named keyrings.
//
// A keyring's links are an immutable array (struct keyring_links) that
// every change replaces whole while holding the keyring's semaphore for
// writing; the old array is freed after a grace period. Searches therefore
// hold only the RCU read lock. Keyrings sort before other keys, so that a
// nested search walks only the keyrings of a keyring, and within each part
// links sort by index key, so that a direct lookup is a bisection.
//
// keyring_name_lock guards every namespace's list of named keyrings;
// keyring_serialise_link_lock is held while a keyring is linked into a
// keyring, so two such links cannot form a cycle between their checks.
#include <korvu/bug.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/rwlock.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/user_namespace.h>

#include "internal.h"

extern "C" {

static DEFINE_RWLOCK(keyring_name_lock);
static DEFINE_MUTEX(keyring_serialise_link_lock);
static DECLARE_RWSEM(keyring_serialise_restrict_sem);

static inline bool key_is_keyring(const struct key *key) { return key->type == &key_type_keyring; }

static struct keyring_links *keyring_links_of(const struct key *keyring)
{
	return rcu_dereference_check(keyring->keys, true);
}

unsigned long keyring_nr_links(const struct key *keyring)
{
	struct keyring_links *links = keyring_links_of(keyring);

	return links ? links->nr : 0;
}

/* One step of the index hash. */
static u64 mult_64x32_and_fold(u64 x, u32 y)
{
	u64 hi = (u64)(u32)(x >> 32) * y;
	u64 lo = (u64)(u32)(x)*y;

	lo += hi << 32;
	lo += hi >> 32;
	return lo;
}

static void hash_key_type_and_desc(struct keyring_index_key *index_key)
{
	const unsigned level_shift = 4;
	const unsigned long fan_mask = 0xf;
	const char *description = index_key->description;
	unsigned long hash, type;
	u32 piece;
	u64 acc;
	size_t n, desc_len = index_key->desc_len;

	type = (unsigned long)index_key->type;
	acc = mult_64x32_and_fold(type, desc_len + 13);
	acc = mult_64x32_and_fold(acc, 9207);
	piece = (unsigned long)index_key->domain_tag;
	acc = mult_64x32_and_fold(acc, piece);
	acc = mult_64x32_and_fold(acc, 9207);

	for (;;) {
		n = desc_len;
		if (n <= 0)
			break;
		if (n > 4)
			n = 4;
		piece = 0;
		memcpy(&piece, description, n);
		description += n;
		desc_len -= n;
		acc = mult_64x32_and_fold(acc, piece);
		acc = mult_64x32_and_fold(acc, 9207);
	}

	hash = acc;
	/* Keyrings hash to the first slot of the root and other keys to the
	 * others, which the nested search relies on. */
	if (index_key->type != &key_type_keyring && (hash & fan_mask) == 0)
		hash |= (hash >> (64 - level_shift)) | 1;
	else if (index_key->type == &key_type_keyring && (hash & fan_mask) != 0)
		hash = (hash + (hash << level_shift)) & ~fan_mask;
	index_key->hash = hash;
}

void key_set_index_key(struct keyring_index_key *index_key)
{
	size_t n = index_key->desc_len < sizeof(index_key->desc) ? index_key->desc_len : sizeof(index_key->desc);

	memcpy(index_key->desc, index_key->description, n);
	if (!index_key->domain_tag)
		/* No type of this system keys its domain by network namespace. */
		index_key->domain_tag = &default_domain_tag;
	hash_key_type_and_desc(index_key);
}

/* Orders two index keys as the links are sorted: keyrings first, then by
 * hash, the description's length and head, type, domain and the rest of
 * the description. */
static int index_key_cmp(const struct keyring_index_key *a, const struct keyring_index_key *b)
{
	bool ak = a->type == &key_type_keyring, bk = b->type == &key_type_keyring;

	if (ak != bk)
		return ak ? -1 : 1;
	if (a->hash != b->hash)
		return a->hash < b->hash ? -1 : 1;
	if (a->x != b->x)
		return a->x < b->x ? -1 : 1;
	if (a->type != b->type)
		return (unsigned long)a->type < (unsigned long)b->type ? -1 : 1;
	if (a->domain_tag != b->domain_tag)
		return (unsigned long)a->domain_tag < (unsigned long)b->domain_tag ? -1 : 1;
	return memcmp(a->description, b->description, a->desc_len);
}

/* The slot of index_key in links, or where it would go (*found false). */
static unsigned int links_find(const struct keyring_links *links, const struct keyring_index_key *index_key,
			       bool *found)
{
	unsigned int lo = 0, hi = links ? links->nr : 0;

	*found = false;
	while (lo < hi) {
		unsigned int mid = lo + (hi - lo) / 2;
		int c = index_key_cmp(index_key, &links->slot[mid]->index_key);

		if (c == 0) {
			*found = true;
			return mid;
		}
		if (c < 0)
			hi = mid;
		else
			lo = mid + 1;
	}
	return lo;
}

static struct keyring_links *links_alloc(unsigned int nr)
{
	struct keyring_links *links =
		(struct keyring_links *)kmalloc(sizeof(*links) + nr * sizeof(struct key *), GFP_KERNEL);

	if (links) {
		links->nr = nr;
		links->nr_keyrings = 0;
	}
	return links;
}

static unsigned int count_keyrings(const struct keyring_links *links)
{
	unsigned int n = 0;

	while (n < links->nr && key_is_keyring(links->slot[n]))
		n++;
	return n;
}

/* Publishes a new link set in place of the old one, which goes after a
 * grace period. Caller holds the keyring's semaphore for writing. */
static void keyring_publish(struct key *keyring, struct keyring_links *links)
{
	struct keyring_links *old = keyring->keys;

	if (links && links->nr == 0) {
		kfree(links);
		links = nullptr;
	}
	if (links)
		links->nr_keyrings = count_keyrings(links);
	rcu_assign_pointer(keyring->keys, links);
	if (old)
		kfree_rcu(old, rcu);
}

/* A copy of the keyring's links without slot index. */
static struct keyring_links *links_without(const struct keyring_links *links, unsigned int index)
{
	struct keyring_links *n = links_alloc(links->nr - 1);

	if (!n)
		return nullptr;
	memcpy(n->slot, links->slot, index * sizeof(struct key *));
	memcpy(n->slot + index, links->slot + index + 1, (links->nr - index - 1) * sizeof(struct key *));
	return n;
}

/* Drops every link of keyring; caller holds its semaphore for writing. */
static void keyring_drop_links(struct key *keyring)
{
	struct keyring_links *old = keyring->keys;
	unsigned int i;

	if (!old)
		return;
	rcu_assign_pointer(keyring->keys, (struct keyring_links *)nullptr);
	for (i = 0; i < old->nr; i++)
		key_put(old->slot[i]);
	kfree_rcu(old, rcu);
}

/*
 * The "keyring" type.
 */
static int keyring_preparse(struct key_preparsed_payload *prep) { return prep->datalen != 0 ? -EINVAL : 0; }

static void keyring_free_preparse(struct key_preparsed_payload *prep) {}

static int keyring_instantiate(struct key *keyring, struct key_preparsed_payload *prep)
{
	keyring->keys = nullptr;
	INIT_LIST_HEAD(&keyring->name_link);
	/* Named keyrings can be joined by name, unless the name is reserved. */
	if (keyring->description && keyring->description[0] && keyring->description[0] != '.') {
		struct user_namespace *ns = current_user_ns();

		Guard<rwlock_t, Write> g(&keyring_name_lock);
		list_add_tail(&keyring->name_link, &ns->keyring_name_list);
	}
	return 0;
}

static void keyring_revoke(struct key *keyring)
{
	keyring_drop_links(keyring);
	key_payload_reserve(keyring, 0);
}

static void keyring_destroy(struct key *keyring)
{
	if (!list_empty(&keyring->name_link)) {
		Guard<rwlock_t, Write> g(&keyring_name_lock);
		list_del_init(&keyring->name_link);
	}
	if (keyring->restrict_link) {
		key_put(keyring->restrict_link->key);
		kfree(keyring->restrict_link);
		keyring->restrict_link = nullptr;
	}
	keyring_drop_links(keyring);
}

static void keyring_describe(const struct key *keyring, struct seq_file *m)
{
	if (keyring->description)
		seq_puts(m, keyring->description);
	else
		seq_puts(m, "[anon]");
	if (key_is_positive(keyring)) {
		unsigned long nr = keyring_nr_links(keyring);

		if (nr)
			seq_printf(m, ": %lu", nr);
		else
			seq_puts(m, ": empty");
	}
}

static long keyring_read(const struct key *keyring, char *buffer, size_t buflen)
{
	struct keyring_links *links;
	size_t i, n;

	if (buflen & 3)
		return -EINVAL;
	links = keyring_links_of(keyring);
	n = links ? links->nr : 0;
	if (buffer && buflen) {
		key_serial_t *serials = (key_serial_t *)buffer;

		for (i = 0; i < n && (i + 1) * 4 <= buflen; i++)
			serials[i] = links->slot[i]->serial;
	}
	return n * 4;
}

struct key_type key_type_keyring = {
	.name = "keyring",
	.def_datalen = 0,
	.preparse = keyring_preparse,
	.free_preparse = keyring_free_preparse,
	.instantiate = keyring_instantiate,
	.revoke = keyring_revoke,
	.destroy = keyring_destroy,
	.describe = keyring_describe,
	.read = keyring_read,
};

struct key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid, const struct cred *cred, key_perm_t perm,
			  unsigned long flags, struct key_restriction *restrict_link, struct key *dest)
{
	struct key *keyring;
	int ret;

	keyring = key_alloc(&key_type_keyring, description, uid, gid, cred, perm, flags, restrict_link);
	if (!IS_ERR(keyring)) {
		ret = key_instantiate_and_link(keyring, nullptr, 0, dest, nullptr);
		if (ret < 0) {
			key_put(keyring);
			keyring = (struct key *)ERR_PTR(ret);
		}
	}
	return keyring;
}

int restrict_link_reject(struct key *keyring, const struct key_type *type, const union key_payload *payload,
			 struct key *restriction_key)
{
	return -EPERM;
}

bool key_default_cmp(const struct key *key, const struct key_match_data *match_data)
{
	return strcmp(key->description, (const char *)match_data->raw_data) == 0;
}

/*
 * Searching.
 */

/* Applies the search's tests to one candidate: 1 for a match, 0 for no
 * match, skipped_ret for a match the search passes over. */
static int keyring_search_iterator(const void *object, void *iterator_data)
{
	struct keyring_search_context *ctx = (struct keyring_search_context *)iterator_data;
	const struct key *key = (const struct key *)object;
	unsigned long kflags = READ_ONCE(key->flags);
	short state = READ_ONCE(key->state);

	if (key->type != ctx->index_key.type)
		return 0;

	if (ctx->flags & KEYRING_SEARCH_DO_STATE_CHECK) {
		time64_t expiry = READ_ONCE(key->expiry);

		if (kflags & ((1UL << KEY_FLAG_INVALIDATED) | (1UL << KEY_FLAG_REVOKED))) {
			ctx->result = make_key_ref((struct key *)ERR_PTR(-EKEYREVOKED), false);
			return ctx->skipped_ret;
		}
		if (expiry != KEY_TIME_NEVER && ctx->now >= expiry) {
			if (!(ctx->flags & KEYRING_SEARCH_SKIP_EXPIRED))
				ctx->result = make_key_ref((struct key *)ERR_PTR(-EKEYEXPIRED), false);
			return ctx->skipped_ret;
		}
	}

	if (!ctx->match_data.cmp(key, &ctx->match_data))
		return 0;

	if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM) &&
	    key_task_permission(make_key_ref(key, ctx->possessed), ctx->cred, KEY_NEED_SEARCH) < 0) {
		ctx->result = make_key_ref((struct key *)ERR_PTR(-EACCES), false);
		return ctx->skipped_ret;
	}

	if ((ctx->flags & KEYRING_SEARCH_DO_STATE_CHECK) && state < 0) {
		ctx->result = make_key_ref((struct key *)ERR_PTR(state), false);
		return ctx->skipped_ret;
	}

	ctx->result = make_key_ref(key, ctx->possessed);
	return 1;
}

/* Searches the links of one keyring, without descending. */
static int search_keyring(struct key *keyring, struct keyring_search_context *ctx)
{
	struct keyring_links *links = rcu_dereference(keyring->keys);
	unsigned int i;
	bool found;
	int ret;

	if (!links)
		return 0;
	if (ctx->match_data.lookup_type == KEYRING_SEARCH_LOOKUP_DIRECT) {
		i = links_find(links, &ctx->index_key, &found);
		return found ? ctx->iterator(links->slot[i], ctx) : 0;
	}
	for (i = 0; i < links->nr; i++) {
		ret = ctx->iterator(links->slot[i], ctx);
		if (ret)
			return ret;
	}
	return 0;
}

static bool search_nested_keyrings(struct key *keyring, struct keyring_search_context *ctx)
{
	struct {
		struct key *keyring;
		struct keyring_links *links;
		unsigned int slot;
	} stack[KEYRING_SEARCH_MAX_DEPTH];
	struct keyring_links *links;
	struct key *key;
	unsigned int slot, sp = 0;
	int ret;

	if (ctx->index_key.description)
		key_set_index_key(&ctx->index_key);

	/* The start keyring itself may be what is looked for. */
	if (ctx->match_data.lookup_type == KEYRING_SEARCH_LOOKUP_ITERATE ||
	    index_key_cmp(&keyring->index_key, &ctx->index_key) == 0) {
		ctx->skipped_ret = 2;
		switch (ctx->iterator(keyring, ctx)) {
		case 1:
			goto found;
		case 2:
			return false;
		default:
			break;
		}
	}

	ctx->skipped_ret = 0;

descend_to_keyring:
	if (READ_ONCE(keyring->flags) & ((1UL << KEY_FLAG_INVALIDATED) | (1UL << KEY_FLAG_REVOKED)))
		goto not_this_keyring;

	ret = search_keyring(keyring, ctx);
	if (ret)
		goto found;

	if (!(ctx->flags & KEYRING_SEARCH_RECURSE))
		goto not_this_keyring;

	links = rcu_dereference(keyring->keys);
	slot = 0;
ascend_to_node:
	for (; links && slot < links->nr_keyrings; slot++) {
		key = links->slot[slot];
		if (sp >= KEYRING_SEARCH_MAX_DEPTH) {
			if (ctx->flags & KEYRING_SEARCH_DETECT_TOO_DEEP) {
				ctx->result = make_key_ref((struct key *)ERR_PTR(-ELOOP), false);
				return false;
			}
			/* Too deep: give up the rest of this keyring. */
			goto not_this_keyring;
		}
		if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM) &&
		    key_task_permission(make_key_ref(key, ctx->possessed), ctx->cred, KEY_NEED_SEARCH) < 0)
			continue;
		stack[sp].keyring = keyring;
		stack[sp].links = links;
		stack[sp].slot = slot;
		sp++;
		keyring = key;
		goto descend_to_keyring;
	}

not_this_keyring:
	if (sp > 0) {
		sp--;
		keyring = stack[sp].keyring;
		links = stack[sp].links;
		slot = stack[sp].slot + 1;
		goto ascend_to_node;
	}
	return false;

found:
	if (!(ctx->flags & KEYRING_SEARCH_NO_UPDATE_TIME)) {
		key = key_ref_to_ptr(ctx->result);
		key->last_used_at = ctx->now;
		keyring->last_used_at = ctx->now;
		while (sp > 0)
			stack[--sp].keyring->last_used_at = ctx->now;
	}
	return true;
}

key_ref_t keyring_search_rcu(key_ref_t keyring_ref, struct keyring_search_context *ctx)
{
	struct key *keyring = key_ref_to_ptr(keyring_ref);
	long err;

	ctx->iterator = keyring_search_iterator;
	ctx->possessed = is_key_possessed(keyring_ref);
	ctx->result = make_key_ref((struct key *)ERR_PTR(-EAGAIN), false);

	if (keyring->type != &key_type_keyring)
		return make_key_ref((struct key *)ERR_PTR(-ENOTDIR), false);
	if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM)) {
		err = key_task_permission(keyring_ref, ctx->cred, KEY_NEED_SEARCH);
		if (err < 0)
			return make_key_ref((struct key *)ERR_PTR(err), false);
	}

	ctx->now = ktime_get_real_seconds();
	if (search_nested_keyrings(keyring, ctx))
		__key_get(key_ref_to_ptr(ctx->result));
	return ctx->result;
}

key_ref_t keyring_search(key_ref_t keyring, struct key_type *type, const char *description, bool recurse)
{
	struct keyring_search_context ctx = {};
	key_ref_t key;
	int ret;

	ctx.index_key.type = type;
	ctx.index_key.description = description;
	ctx.index_key.desc_len = strlen(description);
	ctx.cred = current_cred();
	ctx.match_data.cmp = key_default_cmp;
	ctx.match_data.raw_data = description;
	ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
	ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK;
	if (recurse)
		ctx.flags |= KEYRING_SEARCH_RECURSE;
	if (type->match_preparse) {
		ret = type->match_preparse(&ctx.match_data);
		if (ret < 0)
			return make_key_ref((struct key *)ERR_PTR(ret), false);
	}
	rcu_read_lock();
	key = keyring_search_rcu(keyring, &ctx);
	rcu_read_unlock();
	if (type->match_free)
		type->match_free(&ctx.match_data);
	return key;
}

key_ref_t find_key_to_update(key_ref_t keyring_ref, const struct keyring_index_key *index_key)
{
	struct key *keyring = key_ref_to_ptr(keyring_ref), *key;
	struct keyring_links *links;
	key_ref_t ret = nullptr;
	unsigned int i;
	bool found;

	rcu_read_lock();
	links = rcu_dereference(keyring->keys);
	i = links_find(links, index_key, &found);
	if (found) {
		key = links->slot[i];
		if (!(READ_ONCE(key->flags) & ((1UL << KEY_FLAG_INVALIDATED) | (1UL << KEY_FLAG_REVOKED))))
			ret = make_key_ref(__key_get(key), is_key_possessed(keyring_ref));
	}
	rcu_read_unlock();
	return ret;
}

struct key *find_keyring_by_name(const char *name, bool uid_keyring)
{
	struct user_namespace *ns = current_user_ns();
	struct key *keyring;

	if (!name)
		return (struct key *)ERR_PTR(-EINVAL);

	Guard<rwlock_t, Read> g(&keyring_name_lock);
	list_for_each_entry(keyring, &ns->keyring_name_list, name_link) {
		if (!kuid_has_mapping(ns, keyring->user->uid))
			continue;
		if (test_bit(KEY_FLAG_REVOKED, &keyring->flags))
			continue;
		if (strcmp(keyring->description, name) != 0)
			continue;
		if (uid_keyring) {
			if (!test_bit(KEY_FLAG_UID_KEYRING, &keyring->flags))
				continue;
		} else {
			if (key_task_permission(make_key_ref(keyring, false), current_cred(), KEY_NEED_SEARCH) < 0)
				continue;
		}
		/* A keyring on its way to the collector is not found. */
		if (!refcount_inc_not_zero(&keyring->usage))
			continue;
		keyring->last_used_at = ktime_get_real_seconds();
		return keyring;
	}
	return (struct key *)ERR_PTR(-ENOKEY);
}

static bool keyring_detect_cycle_cmp(const struct key *key, const struct key_match_data *match_data)
{
	return key == match_data->raw_data;
}

/* Whether linking B into A would close a cycle: is A reachable from B? */
static int keyring_detect_cycle(struct key *A, struct key *B)
{
	struct keyring_search_context ctx = {};

	ctx.index_key = A->index_key;
	ctx.match_data.raw_data = A;
	ctx.match_data.cmp = keyring_detect_cycle_cmp;
	ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
	ctx.iterator = keyring_search_iterator;
	ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_NO_UPDATE_TIME | KEYRING_SEARCH_NO_CHECK_PERM |
		    KEYRING_SEARCH_DETECT_TOO_DEEP | KEYRING_SEARCH_RECURSE;
	ctx.result = make_key_ref((struct key *)ERR_PTR(-EAGAIN), false);
	ctx.cred = current_cred();

	rcu_read_lock();
	ctx.now = ktime_get_real_seconds();
	search_nested_keyrings(B, &ctx);
	rcu_read_unlock();

	if (ctx.result == make_key_ref((struct key *)ERR_PTR(-EAGAIN), false))
		return 0;
	return IS_ERR(ctx.result) ? PTR_ERR(ctx.result) : -EDEADLK;
}

/*
 * The link protocol.
 */
int __key_link_lock(struct key *keyring, const struct keyring_index_key *index_key)
{
	if (keyring->type != &key_type_keyring)
		return -ENOTDIR;
	down_write(&keyring->sem);
	if (index_key->type == &key_type_keyring)
		mutex_lock(&keyring_serialise_link_lock);
	return 0;
}

int __key_move_lock(struct key *l_keyring, struct key *u_keyring, const struct keyring_index_key *index_key)
{
	if (l_keyring->type != &key_type_keyring || u_keyring->type != &key_type_keyring)
		return -ENOTDIR;
	if ((unsigned long)l_keyring > (unsigned long)u_keyring) {
		struct key *tmp = l_keyring;

		l_keyring = u_keyring;
		u_keyring = tmp;
	}
	down_write(&l_keyring->sem);
	down_write_nested(&u_keyring->sem, 1);
	if (index_key->type == &key_type_keyring)
		mutex_lock(&keyring_serialise_link_lock);
	return 0;
}

int __key_link_begin(struct key *keyring, const struct keyring_index_key *index_key, struct keyring_edit *edit)
{
	struct keyring_links *old = keyring->keys, *links;
	unsigned int index, nr = old ? old->nr : 0;
	bool found;
	int ret;

	edit->links = nullptr;
	edit->replaced = nullptr;
	edit->reserved = false;
	if (test_bit(KEY_FLAG_REVOKED, &keyring->flags))
		return -EKEYREVOKED;

	index = links_find(old, index_key, &found);
	links = links_alloc(found ? nr : nr + 1);
	if (!links)
		return -ENOMEM;
	if (found) {
		memcpy(links->slot, old->slot, nr * sizeof(struct key *));
		edit->replaced = old->slot[index];
	} else {
		if (old)
			memcpy(links->slot, old->slot, index * sizeof(struct key *));
		if (old)
			memcpy(links->slot + index + 1, old->slot + index, (nr - index) * sizeof(struct key *));
		/* A new link costs the keyring's owner four bytes. */
		ret = key_payload_reserve(keyring, keyring->datalen + 4);
		if (ret < 0) {
			kfree(links);
			return ret;
		}
		edit->reserved = true;
	}
	links->slot[index] = nullptr;
	edit->links = links;
	edit->index = index;
	return 0;
}

int __key_link_check_live_key(struct key *keyring, struct key *key)
{
	if (key->type == &key_type_keyring)
		return keyring_detect_cycle(keyring, key);
	return 0;
}

void __key_link(struct key *keyring, struct key *key, struct keyring_edit *edit)
{
	struct key *replaced = edit->replaced;

	edit->links->slot[edit->index] = __key_get(key);
	keyring_publish(keyring, edit->links);
	edit->links = nullptr;
	edit->reserved = false;
	key_put(replaced);
}

void __key_link_end(struct key *keyring, const struct keyring_index_key *index_key, struct keyring_edit *edit)
{
	if (edit->links) {
		if (edit->reserved)
			key_payload_reserve(keyring, keyring->datalen - 4);
		kfree(edit->links);
		edit->links = nullptr;
	}
	if (index_key->type == &key_type_keyring)
		mutex_unlock(&keyring_serialise_link_lock);
	up_write(&keyring->sem);
}

/* The restriction's say on linking an existing key. */
static int key_check_restriction_link(struct key *keyring, struct key *key)
{
	struct key_restriction *r = keyring->restrict_link;

	if (!r || !r->check)
		return 0;
	return r->check(keyring, key->type, &key->payload, r->key);
}

int key_link(struct key *keyring, struct key *key)
{
	struct keyring_edit edit = {};
	int ret;

	ret = __key_link_lock(keyring, &key->index_key);
	if (ret < 0)
		return ret;
	ret = __key_link_begin(keyring, &key->index_key, &edit);
	if (ret == 0) {
		ret = key_check_restriction_link(keyring, key);
		if (ret == 0)
			ret = __key_link_check_live_key(keyring, key);
		if (ret == 0)
			__key_link(keyring, key, &edit);
	}
	__key_link_end(keyring, &key->index_key, &edit);
	return ret;
}

/* Prepares the removal of key's link; caller holds the keyring's write
 * lock. -ENOENT when key is not linked. */
static int keyring_prepare_unlink(struct key *keyring, struct key *key, struct keyring_links **out)
{
	struct keyring_links *old = keyring->keys;
	unsigned int index;
	bool found;

	index = links_find(old, &key->index_key, &found);
	if (!found || old->slot[index] != key)
		return -ENOENT;
	*out = links_without(old, index);
	return *out ? 0 : -ENOMEM;
}

/* Applies a prepared removal: the link's reference goes. */
static void keyring_apply_unlink(struct key *keyring, struct key *key, struct keyring_links *links)
{
	keyring_publish(keyring, links);
	key_payload_reserve(keyring, keyring->datalen - 4);
	key_put(key);
}

int key_unlink(struct key *keyring, struct key *key)
{
	struct keyring_links *links;
	int ret;

	if (keyring->type != &key_type_keyring)
		return -ENOTDIR;
	Guard<struct rw_semaphore, Write> g(&keyring->sem);
	ret = keyring_prepare_unlink(keyring, key, &links);
	if (ret == 0)
		keyring_apply_unlink(keyring, key, links);
	return ret;
}

int key_move(struct key *key, struct key *from_keyring, struct key *to_keyring, unsigned int flags)
{
	struct keyring_edit edit = {};
	struct keyring_links *from_links = nullptr;
	int ret;

	if (from_keyring == to_keyring)
		return 0;
	ret = __key_move_lock(from_keyring, to_keyring, &key->index_key);
	if (ret < 0)
		return ret;
	ret = keyring_prepare_unlink(from_keyring, key, &from_links);
	if (ret < 0)
		goto out;
	ret = __key_link_begin(to_keyring, &key->index_key, &edit);
	if (ret < 0)
		goto out;
	ret = -EEXIST;
	if (edit.replaced && (flags & KEYCTL_MOVE_EXCL))
		goto out;
	ret = key_check_restriction_link(to_keyring, key);
	if (ret < 0)
		goto out;
	ret = __key_link_check_live_key(to_keyring, key);
	if (ret < 0)
		goto out;
	/* The destination's link holds a reference of its own, so the
	 * source's may go first. */
	__key_get(key);
	keyring_apply_unlink(from_keyring, key, from_links);
	from_links = nullptr;
	__key_link(to_keyring, key, &edit);
	key_put(key);
out:
	kfree(from_links);
	__key_link_end(to_keyring, &key->index_key, &edit);
	up_write(&from_keyring->sem);
	return ret;
}

int keyring_clear(struct key *keyring)
{
	if (keyring->type != &key_type_keyring)
		return -ENOTDIR;
	Guard<struct rw_semaphore, Write> g(&keyring->sem);
	keyring_drop_links(keyring);
	keyring->datalen = 0;
	key_payload_reserve(keyring, 0);
	return 0;
}

/* Whether restriction's chain of keys leads back to keyring. */
static bool keyring_restriction_cycle(struct key *keyring, struct key_restriction *restriction)
{
	struct key *key;

	if (!restriction->key || restriction->key->type != &key_type_keyring)
		return false;
	for (key = restriction->key; key; key = key->restrict_link ? key->restrict_link->key : nullptr) {
		if (key == keyring)
			return true;
		if (key->type != &key_type_keyring)
			return false;
	}
	return false;
}

int keyring_restrict(key_ref_t keyring_ref, const char *type, const char *restriction)
{
	struct key *keyring = key_ref_to_ptr(keyring_ref);
	struct key_type *restrict_type = nullptr;
	struct key_restriction *restrict_link;
	int ret = 0;

	if (keyring->type != &key_type_keyring)
		return -ENOTDIR;

	if (!type) {
		restrict_link = (struct key_restriction *)kzalloc(sizeof(*restrict_link), GFP_KERNEL);
		if (!restrict_link)
			return -ENOMEM;
		restrict_link->check = restrict_link_reject;
	} else {
		restrict_type = key_type_lookup(type);
		if (IS_ERR(restrict_type))
			return PTR_ERR(restrict_type);
		if (!restrict_type->lookup_restriction) {
			ret = -ENOENT;
			goto error;
		}
		restrict_link = restrict_type->lookup_restriction(restriction);
		if (IS_ERR(restrict_link)) {
			ret = PTR_ERR(restrict_link);
			goto error;
		}
	}

	down_write(&keyring->sem);
	down_write(&keyring_serialise_restrict_sem);
	if (keyring->restrict_link) {
		ret = -EEXIST;
	} else if (keyring_restriction_cycle(keyring, restrict_link)) {
		ret = -EDEADLK;
	} else {
		keyring->restrict_link = restrict_link;
	}
	up_write(&keyring_serialise_restrict_sem);
	up_write(&keyring->sem);

	if (ret < 0) {
		key_put(restrict_link->key);
		kfree(restrict_link);
	}
error:
	if (restrict_type)
		key_type_put(restrict_type);
	return ret;
}

/*
 * The collector's side.
 */
bool key_is_dead(const struct key *key, time64_t limit)
{
	time64_t expiry = key->expiry;

	if (expiry != KEY_TIME_NEVER) {
		if (!(key->type->flags & KEY_TYPE_INSTANT_REAP))
			expiry += key_gc_delay;
		if (expiry <= limit)
			return true;
	}
	return key->flags & ((1UL << KEY_FLAG_DEAD) | (1UL << KEY_FLAG_INVALIDATED)) || key->domain_tag->removed;
}

void keyring_gc(struct key *keyring, time64_t limit)
{
	struct keyring_links *links, *kept, *dropped;
	unsigned int i, dead = 0;

	if (keyring->flags & ((1UL << KEY_FLAG_INVALIDATED) | (1UL << KEY_FLAG_REVOKED)))
		return;

	rcu_read_lock();
	links = rcu_dereference(keyring->keys);
	for (i = 0; links && i < links->nr; i++)
		if (key_is_dead(links->slot[i], limit))
			dead++;
	rcu_read_unlock();
	if (!dead)
		return;

	Guard<struct rw_semaphore, Write> g(&keyring->sem);
	links = keyring->keys;
	if (!links)
		return;
	kept = links_alloc(links->nr);
	dropped = links_alloc(links->nr);
	if (!kept || !dropped) {
		kfree(kept);
		kfree(dropped);
		return;
	}
	kept->nr = dropped->nr = 0;
	for (i = 0; i < links->nr; i++) {
		if (key_is_dead(links->slot[i], limit))
			dropped->slot[dropped->nr++] = links->slot[i];
		else
			kept->slot[kept->nr++] = links->slot[i];
	}
	keyring_publish(keyring, kept);
	key_payload_reserve(keyring, keyring->datalen - 4 * dropped->nr);
	for (i = 0; i < dropped->nr; i++)
		key_put(dropped->slot[i]);
	kfree(dropped);
}

void keyring_restriction_gc(struct key *keyring, struct key_type *dead_type)
{
	struct key_restriction *keyres = keyring->restrict_link;

	if (!dead_type || !keyres || keyres->keytype != dead_type)
		return;
	Guard<struct rw_semaphore, Write> g(&keyring->sem);
	keyres = keyring->restrict_link;
	keyres->check = restrict_link_reject;
	key_put(keyres->key);
	keyres->key = nullptr;
	keyres->keytype = nullptr;
}

void key_free_user_ns(struct user_namespace *ns)
{
	{
		Guard<rwlock_t, Write> g(&keyring_name_lock);
		list_del_init(&ns->keyring_name_list);
	}
	key_put(ns->user_keyring_register);
	key_put(ns->persistent_keyring_register);
}

} // extern "C"
