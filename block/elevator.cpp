/* The I/O scheduler framework: the registry of scheduler types, the
 * queue's choice among them through its "scheduler" file, and the
 * merge helpers shared by schedulers (a hash of requests by end sector
 * for back merges). */
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/elevator.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/iocontext.h>
#include <korvu/kobject.h>
#include <korvu/rbtree.h>
#include <korvu/rcupdate.h>
#include <korvu/module.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "blk.h"

/* Registered scheduler types, in registration order. */
LIST_HEAD(elv_list);
// Guards elv_list and the links of the types on it. A type found under the lock may be used after
// unlock only with a reference on its module, which is why elevator_find_get takes that reference
// before letting go.
DEFINE_SPINLOCK(elv_list_lock);

namespace {

// The multiplication wraps at 64 bits and spreads nearby keys; the shift keeps the top
// ELV_HASH_BITS bits, so the result always fits the hash array. Distinct keys can share a bucket,
// so a lookup must compare the full key too.
unsigned int rqhash_bucket(sector_t key) { return (unsigned int)((u64)key * 0x61C8864680B583EBull >> (64 - ELV_HASH_BITS)); }

// The sector just past the request: one at sector 100 with 8 sectors has key 108, which is where a
// bio must start to be appended to it.
sector_t rq_hash_key(const struct request *rq) { return blk_rq_pos(rq) + blk_rq_sectors(rq); }

bool elv_support_iosched(struct request_queue *q)
{
	// The tag_set test must come before its flags are read. Queues that fail here have no choice
	// of scheduler and show "none".
	return queue_is_mq(q) && q->tag_set && !(q->tag_set->flags & BLK_MQ_F_NO_SCHED);
}

/* The written name: at most 15 characters, blanks around it dropped. */
char *elv_name_of(char *buf, const char *text, size_t count)
{
	// The extra byte is for the terminator: "bfq" and a newline has count 4, so size 5 copies all
	// four and strim then cuts the newline. Use the returned pointer, not buf, since leading
	// blanks are skipped by moving it forward.
	strscpy(buf, text, count + 1 < ELV_NAME_MAX ? count + 1 : ELV_NAME_MAX);
	return strim(buf);
}

bool elevator_match(const struct elevator_type *e, const char *name)
{
	return !strcmp(e->elevator_name, name) || (e->elevator_alias && !strcmp(e->elevator_alias, name));
}

/* A referenced type of that name, or null. */
struct elevator_type *elevator_find_get(const char *name)
{
	Guard<spinlock_t> g(&elv_list_lock);
	struct elevator_type *e = __elevator_find(name);
	// Fails when the owner module is on its way out; such a type is treated as not found. The
	// caller must drop the reference with module_put.
	if (e && !try_module_get(e->elevator_owner))
		e = nullptr;
	return e;
}

/* Takes the scheduler away: its directory, the I/O-context records of
 * the queue, its requests and its state; the record goes with the last
 * reference on its kobject. */
void elevator_teardown(struct request_queue *q)
{
	struct elevator_queue *e = q->elevator;
	// The directory goes first, so that no new attribute access starts while the state behind it
	// is taken apart.
	elv_unregister_queue(q);
	ioc_clear_queue(q);
	blk_mq_sched_free_rqs(q);
	{
		// Attribute handlers hold the same lock and test e->type under it, so none runs in the
		// middle of the scheduler's exit.
		Guard<struct mutex> g(&e->sysfs_lock);
		blk_mq_exit_sched(q, e);
	}
	kobject_put(&e->kobj);
}

struct elv_fs_entry *elv_entry_of(struct attribute *attr) { return container_of(attr, struct elv_fs_entry, attr); }

const struct sysfs_ops elv_sysfs_ops = {.show = elv_attr_show, .store = elv_attr_store};

const struct kobj_type elv_ktype = {.release = elevator_release, .sysfs_ops = &elv_sysfs_ops};

// Passes null through, so walking off either end of a tree gives a null request instead of a bogus
// pointer computed from null.
struct request *rb_request(struct rb_node *n) { return n ? rb_entry(n, struct request, rb_node) : nullptr; }

} // namespace

extern "C" {

// Caller holds elv_list_lock. Matches the name or the alias and returns a pointer without a
// reference, so it says nothing about the type once the lock is dropped.
struct elevator_type *__elevator_find(const char *name)
{
	struct elevator_type *e;
	lockdep_assert_held(&elv_list_lock);
	list_for_each_entry(e, &elv_list, list) {
		if (elevator_match(e, name))
			return e;
	}
	return nullptr;
}

int elv_register(struct elevator_type *e)
{
	// These three operations are required of a type; other hooks used in this file, such as
	// allow_merge or request_merge, are tested for null before each call.
	if (!e->ops.finish_request || !e->ops.insert_requests || !e->ops.dispatch_request) {
		pr_warn_once("elv: a scheduler type lacks finish, insert or dispatch\n");
		return -EINVAL;
	}
	if (e->icq_size) {
		// A scheduler's per-context record embeds struct io_cq, so its size can't be smaller than
		// that.
		if (WARN_ON(e->icq_size < sizeof(struct io_cq)) || WARN_ON(e->icq_align < 8))
			return -EINVAL;
		snprintf(e->icq_cache_name, sizeof(e->icq_cache_name), "%s_io_cq", e->elevator_name);
		// Created before the spinlock is taken because creating a cache may sleep. The price is
		// that a name clash found later has to undo it.
		e->icq_cache = kmem_cache_create(e->icq_cache_name, (unsigned int)e->icq_size,
						 (unsigned int)e->icq_align, 0, nullptr);
		if (!e->icq_cache)
			return -ENOMEM;
	}
	{
		Guard<spinlock_t> g(&elv_list_lock);
		// Both the new name and the new alias are checked against the names and aliases already
		// listed, so one written name can't select two types.
		if (__elevator_find(e->elevator_name) || (e->elevator_alias && __elevator_find(e->elevator_alias))) {
			// Unlock first: destroying a cache may sleep, which is not allowed under a spinlock.
			g.unlock();
			if (e->icq_cache) {
				kmem_cache_destroy(e->icq_cache);
				e->icq_cache = nullptr;
			}
			return -EBUSY;
		}
		list_add_tail(&e->list, &elv_list);
	}
	pr_info("io scheduler %s registered\n", e->elevator_name);
	return 0;
}

void elv_unregister(struct elevator_type *e)
{
	{
		Guard<spinlock_t> g(&elv_list_lock);
		list_del_init(&e->list);
	}
	/* Context records are freed after a grace period: let those
	 * pending finish before their cache goes. */
	if (e->icq_cache) {
		rcu_barrier();
		kmem_cache_destroy(e->icq_cache);
		e->icq_cache = nullptr;
	}
}

// Makes the per-queue record with one reference on its kobject; elevator_release frees it when the
// last one goes. Returns null when memory runs out, with no module reference taken.
struct elevator_queue *elevator_alloc(struct request_queue *q, struct elevator_type *e)
{
	auto *eq = static_cast<struct elevator_queue *>(kzalloc_node(sizeof(struct elevator_queue), GFP_KERNEL, q->node));
	if (!eq)
		return nullptr;
	// Unconditional, so the caller must already hold a reference on the module, as one from
	// elevator_find_get. This second one belongs to the record and lasts until elevator_release.
	__module_get(e->elevator_owner);
	eq->type = e;
	kobject_init(&eq->kobj, &elv_ktype);
	mutex_init(&eq->sysfs_lock);
	for (struct hlist_head &h : eq->hash)
		INIT_HLIST_HEAD(&h);
	return eq;
}

void elevator_release(struct kobject *kobj)
{
	auto *e = container_of(kobj, struct elevator_queue, kobj);
	// The module reference is dropped before the free because the type is reached through the
	// record.
	module_put(e->type->elevator_owner);
	kfree(e);
}

// Adds the "iosched" directory under the queue's. Failure to add the directory is returned;
// failure to create an attribute file just ends the loop, leaving the scheduler usable with fewer
// files.
int elv_register_queue(struct request_queue *q, bool uevent)
{
	struct elevator_queue *e = q->elevator;
	int error = kobject_add(&e->kobj, &q->disk->queue_kobj, "iosched");
	if (error)
		return error;
	if (e->type->elevator_attrs) {
		for (struct elv_fs_entry *attr = e->type->elevator_attrs; attr->attr.name; attr++)
			if (sysfs_create_file(&e->kobj, &attr->attr))
				break;
	}
	// Sent after the files are made, so that a listener reacting to the event finds them.
	if (uevent)
		kobject_uevent(&e->kobj, KOBJ_ADD);
	// Records that the directory exists; elv_unregister_queue acts only if this bit is set.
	set_bit(ELEVATOR_FLAG_REGISTERED, &e->flags);
	return 0;
}

void elv_unregister_queue(struct request_queue *q)
{
	struct elevator_queue *e = q->elevator;
	// Clearing the bit in the same step as testing it makes a repeated call do nothing. It also
	// lets elevator_teardown run on a scheduler whose directory was never added.
	if (e && test_and_clear_bit(ELEVATOR_FLAG_REGISTERED, &e->flags)) {
		kobject_uevent(&e->kobj, KOBJ_REMOVE);
		kobject_del(&e->kobj);
	}
}

ssize_t elv_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	struct elv_fs_entry *entry = elv_entry_of(attr);
	auto *e = container_of(kobj, struct elevator_queue, kobj);
	if (!entry->show)
		return -EIO;
	// Serialises handlers with each other and with elevator_teardown; the type is looked at only
	// once the lock is held.
	Guard<struct mutex> g(&e->sysfs_lock);
	return e->type ? entry->show(e, page) : -ENOENT;
}

ssize_t elv_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
	struct elv_fs_entry *entry = elv_entry_of(attr);
	auto *e = container_of(kobj, struct elevator_queue, kobj);
	if (!entry->store)
		return -EIO;
	Guard<struct mutex> g(&e->sysfs_lock);
	return e->type ? entry->store(e, page, length) : -ENOENT;
}

// Picks the default scheduler before the queue is registered. The outcome may be no scheduler at
// all, and that is not an error. No directory is added here; that takes elv_register_queue.
void elevator_init_mq(struct request_queue *q)
{
	WARN_ON_ONCE(blk_queue_registered(q));
	if (!elv_support_iosched(q) || q->elevator)
		return;
	if (q->tag_set->flags & BLK_MQ_F_NO_SCHED_BY_DEFAULT)
		return;
	// Several hardware queues with separate tags stay at "none"; a single queue, or queues sharing
	// their tags, go on to mq-deadline.
	if (q->nr_hw_queues != 1 && !blk_mq_is_shared_tags(q->tag_set->flags))
		return;
	struct elevator_type *e = elevator_find_get("mq-deadline");
	if (!e)
		return;
	// No request may be in flight while the scheduler is put in place, since it would have been
	// set up without the scheduler's data.
	blk_mq_freeze_queue(q);
	blk_mq_cancel_work_sync(q);
	int err = blk_mq_init_sched(q, e);
	blk_mq_unfreeze_queue(q);
	if (err)
		pr_warn("\"%s\" elevator initialization failed, falling back to \"none\"\n", e->elevator_name);
	// Ends the lookup's reference, after the warning has used the name. A scheduler in use keeps
	// the one elevator_alloc took.
	module_put(e->elevator_owner);
}

// Replaces the scheduler with requests drained and dispatch stopped. The old one is torn down
// before the new one is tried, so a failure leaves "none" and not the former scheduler. The caller
// keeps its reference on new_e throughout and drops it afterwards.
int elevator_switch(struct request_queue *q, struct elevator_type *new_e)
{
	blk_mq_freeze_queue(q);
	blk_mq_quiesce_queue(q);
	if (q->elevator)
		elevator_teardown(q);
	int ret = blk_mq_init_sched(q, new_e);
	if (!ret && q->elevator) {
		ret = elv_register_queue(q, true);
		if (ret)
			elevator_teardown(q);
	}
	// Undone in reverse order: dispatch may run again before new requests are let in.
	blk_mq_unquiesce_queue(q);
	blk_mq_unfreeze_queue(q);
	if (ret)
		pr_warn("elv: switch to \"%s\" failed, falling back to \"none\"\n", new_e->elevator_name);
	return ret;
}

void elevator_disable(struct request_queue *q)
{
	blk_mq_freeze_queue(q);
	blk_mq_quiesce_queue(q);
	if (q->elevator)
		elevator_teardown(q);
	blk_queue_flag_clear(QUEUE_FLAG_SQ_SCHED, q);
	q->elevator = nullptr;
	// Without a scheduler the request limit returns to the depth of the tag set.
	q->nr_requests = q->tag_set->queue_depth;
	blk_mq_unquiesce_queue(q);
	blk_mq_unfreeze_queue(q);
}

void elevator_exit(struct request_queue *q)
{
	if (q->elevator)
		elevator_teardown(q);
}

// Asks for the module of a scheduler that isn't registered, such as "bfq-iosched" for "bfq".
// Returns 0 even if nothing was loaded; an unknown name is reported by elv_iosched_store when its
// own lookup fails.
int elv_iosched_load_module(struct gendisk *disk, const char *buf, size_t count)
{
	char name[ELV_NAME_MAX];
	if (!elv_support_iosched(disk->queue))
		return -EOPNOTSUPP;
	char *n = elv_name_of(name, buf, count);
	bool found;
	{
		// Held for the lookup alone: loading a module sleeps, and the module's elv_register takes
		// this very lock.
		Guard<spinlock_t> g(&elv_list_lock);
		found = __elevator_find(n) != nullptr;
	}
	if (!found)
		request_module("%s-iosched", n);
	return 0;
}

ssize_t elv_iosched_store(struct gendisk *disk, const char *buf, size_t count)
{
	struct request_queue *q = disk->queue;
	char name[ELV_NAME_MAX];
	if (!elv_support_iosched(q))
		return (ssize_t)count;
	char *n = elv_name_of(name, buf, count);
	if (!blk_queue_registered(q))
		return -ENOENT;
	if (!strncmp(n, "none", 4)) {
		if (q->elevator)
			elevator_disable(q);
		return (ssize_t)count;
	}
	// Writing the current name, or its alias, succeeds without draining the queue.
	if (q->elevator && elevator_match(q->elevator->type, n))
		return (ssize_t)count;
	struct elevator_type *e = elevator_find_get(n);
	if (!e)
		return -EINVAL;
	int ret = elevator_switch(q, e);
	module_put(e->elevator_owner);
	// A successful write reports the full count, so the writer doesn't retry with a remainder.
	return ret ? ret : (ssize_t)count;
}

ssize_t elv_iosched_show(struct gendisk *disk, char *page)
{
	struct request_queue *q = disk->queue;
	if (!elv_support_iosched(q))
		return scnprintf(page, PAGE_SIZE, "none\n");
	struct elevator_type *cur = q->elevator ? q->elevator->type : nullptr;
	// The current choice is bracketed. With mq-deadline and kyber registered and kyber in use, the
	// line reads "none mq-deadline [kyber] ".
	int len = scnprintf(page, PAGE_SIZE, cur ? "none " : "[none] ");
	Guard<spinlock_t> g(&elv_list_lock);
	struct elevator_type *e;
	list_for_each_entry(e, &elv_list, list)
		len += scnprintf(page + len, PAGE_SIZE - len, e == cur ? "[%s] " : "%s ", e->elevator_name);
	len += scnprintf(page + len, PAGE_SIZE - len, "\n");
	return len;
}

void elv_rqhash_del(struct request_queue *q, struct request *rq)
{
	// The flag makes removal of an unhashed request harmless. The list node is enough to unlink
	// it, so the key may have changed since it was added.
	if (rq->rq_flags & RQF_HASHED) {
		hlist_del_init(&rq->hash);
		rq->rq_flags &= ~RQF_HASHED;
	}
}

void elv_rqhash_add(struct request_queue *q, struct request *rq)
{
	BUG_ON(rq->rq_flags & RQF_HASHED);
	// The bucket is fixed by the end sector at this moment; whoever changes that end must call
	// elv_rqhash_reposition or lookups will miss the request.
	hlist_add_head(&rq->hash, &q->elevator->hash[rqhash_bucket(rq_hash_key(rq))]);
	rq->rq_flags |= RQF_HASHED;
}

void elv_rqhash_reposition(struct request_queue *q, struct request *rq)
{
	elv_rqhash_del(q, rq);
	elv_rqhash_add(q, rq);
}

// Finds a mergeable request ending exactly at offset, or null. Requests that have become
// unmergeable are dropped from the hash on the way, hence the walk that tolerates removal.
struct request *elv_rqhash_find(struct request_queue *q, sector_t offset)
{
	struct request *rq;
	struct hlist_node *next;
	hlist_for_each_entry_safe(rq, next, &q->elevator->hash[rqhash_bucket(offset)], hash) {
		BUG_ON(!(rq->rq_flags & RQF_HASHED));
		if (!rq_mergeable(rq)) {
			elv_rqhash_del(q, rq);
			continue;
		}
		if (rq_hash_key(rq) == offset)
			return rq;
	}
	return nullptr;
}

bool elv_bio_merge_ok(struct request *rq, struct bio *bio)
{
	if (!blk_rq_merge_ok(rq, bio))
		return false;
	struct elevator_queue *e = rq->q->elevator;
	// The scheduler can veto a merge the generic checks allow; without the hook their verdict
	// stands.
	return !(e && e->type->ops.allow_merge) || e->type->ops.allow_merge(rq->q, rq, bio);
}

// Looks for a request the bio can join, cheapest candidate first: the last merged request, then
// one ending where the bio starts, then whatever the scheduler's own hook finds. *req is set here
// on a match from the first two; for the third it is left to the hook.
enum elv_merge elv_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
	struct elevator_queue *e = q->elevator;
	if (blk_queue_nomerges(q) || !blk_rq_merge_ok_flags(bio->bi_opf))
		return ELEVATOR_NO_MERGE;
	if (q->last_merge && elv_bio_merge_ok(q->last_merge, bio)) {
		enum elv_merge ret = blk_try_merge(q->last_merge, bio);
		if (ret != ELEVATOR_NO_MERGE) {
			*req = q->last_merge;
			return ret;
		}
	}
	// Such queues stop after the one-shot try above, and the hash exists only with a scheduler.
	if (blk_queue_noxmerges(q) || !e)
		return ELEVATOR_NO_MERGE;
	struct request *rq = elv_rqhash_find(q, bio->bi_iter.bi_sector);
	if (rq && elv_bio_merge_ok(rq, bio)) {
		*req = rq;
		if (req_op(rq) == REQ_OP_DISCARD && q->limits.max_discard_segments > 1)
			return ELEVATOR_DISCARD_MERGE;
		return ELEVATOR_BACK_MERGE;
	}
	if (e->type->ops.request_merge)
		return (enum elv_merge)e->type->ops.request_merge(q, req, bio);
	return ELEVATOR_NO_MERGE;
}

// Tries to append a new request to a queued one. True means rq was absorbed and now sits on the
// free list for the caller to release, so it must not be inserted.
bool elv_attempt_insert_merge(struct request_queue *q, struct request *rq, struct list_head *free)
{
	if (blk_queue_nomerges(q))
		return false;
	if (q->last_merge && blk_attempt_req_merge(q, q->last_merge, rq)) {
		list_add(&rq->queuelist, free);
		return true;
	}
	if (blk_queue_noxmerges(q) || !q->elevator)
		return false;
	bool ret = false;
	for (;;) {
		struct request *__rq = elv_rqhash_find(q, blk_rq_pos(rq));
		if (!__rq || !blk_attempt_req_merge(q, __rq, rq))
			break;
		list_add(&rq->queuelist, free);
		ret = true;
		// The grown request may now close a gap to its own predecessor. If rq at 108 joined a
		// request covering 100 to 107, the next round looks for one ending at 100.
		rq = __rq;
	}
	return ret;
}

void elv_merged_request(struct request_queue *q, struct request *rq, int type)
{
	struct elevator_queue *e = q->elevator;
	if (e && e->type->ops.request_merged)
		e->type->ops.request_merged(q, rq, type);
	// Only a back merge moves the end sector. Taking 8 sectors onto 100+8 at the back changes the
	// key from 108 to 116; at the front the request becomes 92+16, still 108.
	if (e && type == ELEVATOR_BACK_MERGE)
		elv_rqhash_reposition(q, rq);
	q->last_merge = rq;
}

void elv_merge_requests(struct request_queue *q, struct request *rq, struct request *next)
{
	struct elevator_queue *e = q->elevator;
	if (e && e->type->ops.requests_merged)
		e->type->ops.requests_merged(q, rq, next);
	// rq has taken over next's sectors and so ends where next did; its old bucket no longer fits.
	if (e)
		elv_rqhash_reposition(q, rq);
	q->last_merge = rq;
}

// Null when there is no scheduler, no hook or no neighbour; callers can't tell these apart.
struct request *elv_latter_request(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;
	return e && e->type->ops.next_request ? e->type->ops.next_request(q, rq) : nullptr;
}

struct request *elv_former_request(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;
	return e && e->type->ops.former_request ? e->type->ops.former_request(q, rq) : nullptr;
}

void elv_rb_add(struct rb_root *root, struct request *rq)
{
	struct rb_node **p = &root->rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		/* Equal keys go right, so they keep their order of insertion. */
		if (blk_rq_pos(rq) < blk_rq_pos(rb_request(parent)))
			p = &parent->rb_left;
		else
			p = &parent->rb_right;
	}
	rb_link_node(&rq->rb_node, parent, p);
	rb_insert_color(&rq->rb_node, root);
}

void elv_rb_del(struct rb_root *root, struct request *rq)
{
	// Catches a second removal, which works because the node is marked empty after each erase.
	BUG_ON(RB_EMPTY_NODE(&rq->rb_node));
	rb_erase(&rq->rb_node, root);
	RB_CLEAR_NODE(&rq->rb_node);
}

// Finds a request starting exactly at sector. Among several with the same start it returns the one
// nearest the root, not necessarily the oldest.
struct request *elv_rb_find(struct rb_root *root, sector_t sector)
{
	struct rb_node *n = root->rb_node;
	while (n) {
		struct request *rq = rb_request(n);
		if (sector < blk_rq_pos(rq))
			n = n->rb_left;
		else if (sector > blk_rq_pos(rq))
			n = n->rb_right;
		else
			return rq;
	}
	return nullptr;
}

struct request *elv_rb_former_request(struct request_queue *q, struct request *rq)
{
	return rb_request(rb_prev(&rq->rb_node));
}

struct request *elv_rb_latter_request(struct request_queue *q, struct request *rq)
{
	return rb_request(rb_next(&rq->rb_node));
}

int elevator_setup(char *str)
{
	pr_warn("Kernel parameter elevator= does not have any effect anymore.\n"
		"Please use sysfs to set IO scheduler for individual devices.\n");
	// Tells the parameter parser that the option was handled, so it isn't passed on as unknown.
	return 1;
}

} // extern "C"

__setup("elevator=", elevator_setup);
