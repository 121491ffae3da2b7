/* The I/O throttler: per group and direction, a byte and an I/O budget
 * per second, measured in slices of a tenth of a second. A bio over its
 * group's budget waits in the group and is released by a timer into the
 * parent group, whose limits it must pass as well; bios that leave the
 * top level are issued from "kthrotld". Also the io.max file and the
 * legacy blkio.throttle.* files. */
#include <korvu/blk-cgroup.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/bitops.h>
#include <korvu/ctype.h>
#include <korvu/kstrtox.h>
#include <korvu/delay.h>
#include <korvu/gcd.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/percpu.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "blk-cgroup-internal.h"
#include "blk-throttle.h"
#include "blk.h"

// With HZ at 1000 a slice is 100 jiffies; the worked numbers further down assume that value.
#define DFL_THROTL_SLICE (HZ / 10)
/* Bios a group sends on per turn, and of those at most this many reads... */
#define THROTL_GRP_QUANTUM 8
// The quantum of one throtl_select_dispatch call. It is tested after a group's whole turn, so a
// call can end above it: 31 bios plus a turn of 8 makes 39.
#define THROTL_QUANTUM 32
/* ...so reads get three quarters of a turn. */
#define THROTL_READ_QUANTUM (THROTL_GRP_QUANTUM * 3 / 4)

namespace {

// These index the two-element arrays kept per direction. The bool from op_is_write serves as the
// same index, so READ has to stay 0 and WRITE 1.
constexpr int READ = 0, WRITE = 1;

struct workqueue_struct *kthrotld_workqueue;

// A multiple of y stays as it is and 0 stays 0, so callers that need a non-empty slice have to see
// to it themselves.
unsigned long roundup(unsigned long x, unsigned long y) { return DIV_ROUND_UP(x, y) * y; }
unsigned long rounddown(unsigned long x, unsigned long y) { return x - x % y; }

/* The control file an open file or a seq_file shows. */
struct cftype *file_cft(struct kernfs_open_file *of) { return static_cast<struct cftype *>(of->kn->priv); }
struct cftype *seq_cft(struct seq_file *sf) { return file_cft(static_cast<struct kernfs_open_file *>(sf->private_)); }

/* The service queue's group, or none for the top level. */
struct throtl_grp *sq_to_tg(struct throtl_service_queue *sq)
{
	// A null parent_sq is what marks the top level. throtl_pd_init gives every group's queue a
	// parent, so before it has run a group's queue would be taken for the one inside throtl_data.
	if (sq && sq->parent_sq)
		return container_of(sq, struct throtl_grp, service_queue);
	return nullptr;
}

struct throtl_data *sq_to_td(struct throtl_service_queue *sq)
{
	struct throtl_grp *tg = sq_to_tg(sq);

	if (tg)
		return tg->td;
	return container_of(sq, struct throtl_data, service_queue);
}

struct throtl_grp *rb_entry_tg(struct rb_node *n) { return container_of(n, struct throtl_grp, rb_node); }

u64 tg_bps_limit(struct throtl_grp *tg, int rw)
{
	struct blkcg_gq *blkg = tg_to_blkg(tg);

	/* On the unified hierarchy the root group is never limited. */
	if (io_cgrp_subsys.root == &cgrp_dfl_root && !blkg->parent)
		return U64_MAX;
	// On a legacy hierarchy the root group's own setting does count, so the test above looks at
	// the hierarchy as well as at the missing parent.
	return tg->bps[rw];
}

u32 tg_iops_limit(struct throtl_grp *tg, int rw)
{
	struct blkcg_gq *blkg = tg_to_blkg(tg);

	if (io_cgrp_subsys.root == &cgrp_dfl_root && !blkg->parent)
		return UINT_MAX;
	return tg->iops[rw];
}

unsigned int throtl_bio_data_size(struct bio *bio)
{
	/* A discard moves no data worth budgeting by its length. */
	if (unlikely(bio_op(bio) == REQ_OP_DISCARD))
		return 512;
	return bio->bi_iter.bi_size;
}

void throtl_qnode_init(struct throtl_qnode *qn, struct throtl_grp *tg)
{
	INIT_LIST_HEAD(&qn->node);
	bio_list_init(&qn->bios);
	qn->tg = tg;
}

// The qnode is linked into the queue while it holds bios, and that link stands for one reference
// on the source group, however many bios follow. throtl_pop_queued hands the reference back when
// the qnode runs empty.
void throtl_qnode_add_bio(struct bio *bio, struct throtl_qnode *qn, struct list_head *queued)
{
	bio_list_add(&qn->bios, bio);
	if (list_empty(&qn->node)) {
		list_add_tail(&qn->node, queued);
		blkg_get(tg_to_blkg(qn->tg));
	}
}

// Looks without rotating the sources, so the bio seen here is the one the next throtl_pop_queued
// returns. The dispatch loops rely on that: they test the peeked bio and then pop it.
struct bio *throtl_peek_queued(struct list_head *queued)
{
	struct throtl_qnode *qn;

	if (list_empty(queued))
		return nullptr;
	qn = list_first_entry(queued, struct throtl_qnode, node);
	return qn->bios.head;
}

/* Takes the first bio of the first source; sources then alternate. The
 * source's group reference goes to *tg_to_put, or is dropped. */
struct bio *throtl_pop_queued(struct list_head *queued, struct throtl_grp **tg_to_put)
{
	struct throtl_qnode *qn;
	struct bio *bio;

	if (list_empty(queued))
		return nullptr;
	qn = list_first_entry(queued, struct throtl_qnode, node);
	bio = bio_list_pop(&qn->bios);
	if (bio_list_empty(&qn->bios)) {
		// The node must be reinitialised, not merely unlinked: throtl_qnode_add_bio uses
		// list_empty on it to decide whether to link it and take a reference.
		list_del_init(&qn->node);
		if (tg_to_put)
			*tg_to_put = qn->tg;
		else
			blkg_put(tg_to_blkg(qn->tg));
	} else {
		// Moving the source to the tail is what shares the queue out. With a1 and a2 from one
		// source and b1 from another, the order is a1, b1, a2.
		list_move_tail(&qn->node, queued);
	}
	return bio;
}

void throtl_pending_timer_fn(struct timer_list *t);

// Leaves parent_sq alone. Both callers pass zeroed memory, so it is null until throtl_pd_init sets
// it, and stays null for the top level.
void throtl_service_queue_init(struct throtl_service_queue *sq)
{
	INIT_LIST_HEAD(&sq->queued[READ]);
	INIT_LIST_HEAD(&sq->queued[WRITE]);
	sq->pending_tree = RB_ROOT_CACHED;
	timer_setup(&sq->pending_timer, throtl_pending_timer_fn, 0);
}

// Links the group into its parent's tree, sorted by disptime with the earliest leftmost. disptime
// is the key, so it must not change while the group is linked; tg_update_disptime takes the group
// out first.
void tg_service_queue_add(struct throtl_grp *tg)
{
	struct throtl_service_queue *parent_sq = tg->service_queue.parent_sq;
	struct rb_node **node = &parent_sq->pending_tree.rb_root.rb_node;
	struct rb_node *parent = nullptr;
	bool leftmost = true;

	/* Equal times go right: they keep their order of arrival. */
	while (*node) {
		parent = *node;
		if (time_before(tg->disptime, rb_entry_tg(parent)->disptime)) {
			node = &parent->rb_left;
		} else {
			node = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&tg->rb_node, parent, node);
	rb_insert_color_cached(&tg->rb_node, &parent_sq->pending_tree, leftmost);
}

// The PENDING flag mirrors membership of the parent's tree, and nr_pending counts the members. A
// group already linked keeps its place, which makes repeated calls harmless.
void throtl_enqueue_tg(struct throtl_grp *tg)
{
	if (!(tg->flags & THROTL_TG_PENDING)) {
		tg_service_queue_add(tg);
		tg->flags |= THROTL_TG_PENDING;
		tg->service_queue.parent_sq->nr_pending++;
	}
}

void throtl_dequeue_tg(struct throtl_grp *tg)
{
	if (tg->flags & THROTL_TG_PENDING) {
		struct throtl_service_queue *parent_sq = tg->service_queue.parent_sq;

		rb_erase_cached(&tg->rb_node, &parent_sq->pending_tree);
		RB_CLEAR_NODE(&tg->rb_node);
		--parent_sq->nr_pending;
		tg->flags &= ~THROTL_TG_PENDING;
	}
}

void throtl_schedule_pending_timer(struct throtl_service_queue *sq, unsigned long expires)
{
	// With 100-jiffy slices the cap is 800 jiffies. Firing before the group is due costs little:
	// throtl_select_dispatch finds nothing to send and throtl_schedule_next_dispatch arms the
	// timer again.
	unsigned long max_expire = jiffies + 8 * sq_to_td(sq)->throtl_slice;

	/* A waiting group is looked at again at least every 8 slices. */
	if (time_after(expires, max_expire))
		expires = max_expire;
	mod_timer(&sq->pending_timer, expires);
}

/* Arms sq's timer for its first pending group, and says true, unless that
 * group may dispatch now (false: go on dispatching). */
bool throtl_schedule_next_dispatch(struct throtl_service_queue *sq, bool force)
{
	struct rb_node *n = rb_first_cached(&sq->pending_tree);

	// With nothing pending there is no timer to arm, and true ends the caller's dispatch loop.
	if (!sq->nr_pending || !n)
		return true;
	sq->first_pending_disptime = rb_entry_tg(n)->disptime;
	// Callers that will not dispatch themselves pass force, so that a group already due still gets
	// a timer. Without it false would come back and nobody would serve the group.
	if (force || time_after(sq->first_pending_disptime, jiffies)) {
		throtl_schedule_pending_timer(sq, sq->first_pending_disptime);
		return true;
	}
	return false;
}

// Renews a parent's expired slice when a child's bio arrives. The start is moved forward at most,
// never back, and all counts begin again from zero.
void throtl_start_new_slice_with_credit(struct throtl_grp *tg, bool rw, unsigned long start)
{
	tg->bytes_disp[rw] = 0;
	tg->io_disp[rw] = 0;
	tg->carryover_bytes[rw] = 0;
	tg->carryover_ios[rw] = 0;
	/* The child's slice start: what it already waited counts here too. */
	if (time_after(start, tg->slice_start[rw]))
		tg->slice_start[rw] = start;
	tg->slice_end[rw] = jiffies + tg->td->throtl_slice;
}

// With clear false the carry-over survives the restart. tg_conf_updated needs this, since
// tg_update_carryover has just saved the old limit's balance there.
void throtl_start_new_slice(struct throtl_grp *tg, bool rw, bool clear)
{
	tg->bytes_disp[rw] = 0;
	tg->io_disp[rw] = 0;
	tg->slice_start[rw] = jiffies;
	tg->slice_end[rw] = jiffies + tg->td->throtl_slice;
	if (clear) {
		tg->carryover_bytes[rw] = 0;
		tg->carryover_ios[rw] = 0;
	}
}

void throtl_set_slice_end(struct throtl_grp *tg, bool rw, unsigned long jiffy_end)
{
	// Rounds to a multiple of the slice length in absolute jiffies: an end of 1234 becomes 1300.
	tg->slice_end[rw] = roundup(jiffy_end, tg->td->throtl_slice);
}

bool throtl_slice_used(struct throtl_grp *tg, bool rw)
{
	// Both ends count as inside, so a slice whose end equals the current jiffy is still in use.
	return !time_in_range(jiffies, tg->slice_start[rw], tg->slice_end[rw]);
}

/* limit * elapsed / HZ, exact, for a product whose quotient fits 64 bits. */
u64 mul_div_hz(u64 a, u64 b)
{
	// The product needs 128 bits: a high rate times a long time passes 64 bits well before the
	// quotient does.
	unsigned __int128 p = (unsigned __int128)a * b;
	u64 hi = (u64)(p >> 64), lo = (u64)p;
	u64 r = hi % HZ, x, q1;

	/* Long division in 32-bit steps: every remainder is below HZ, and
	 * hi / HZ is 0 for a quotient that fits. */
	x = (r << 32) | (lo >> 32);
	// q1 is the upper half of the quotient, and its remainder is carried into the lower half. As
	// the remainder is below HZ, shifting it up by 32 bits cannot overflow.
	q1 = x / HZ;
	r = x % HZ;
	x = (r << 32) | (lo & 0xffffffffu);
	return (q1 << 32) + x / HZ;
}

// Returns 0 if one more I/O fits, else the jiffies to wait. At 50 per second a new slice allows
// 100 * 50 / 1000 = 5; the sixth I/O waits max(100, 21) = 100 jiffies. The limit is a divisor and
// must not be 0, which both ways of writing a limit see to.
unsigned long tg_within_iops_limit(struct throtl_grp *tg, struct bio *bio, u32 iops_limit)
{
	bool rw = op_is_write(bio->bi_opf);
	unsigned long jiffy_elapsed, jiffy_wait, jiffy_elapsed_rnd;
	int io_allowed;

	if (iops_limit == UINT_MAX)
		return 0;
	jiffy_elapsed = jiffies - tg->slice_start[rw];
	// The added 1 moves an exact slice boundary into the next slice: 100 elapsed jiffies round to
	// 200, not 100. The budget thus grows on the boundary, and the wait below is at least one
	// jiffy.
	jiffy_elapsed_rnd = roundup(jiffy_elapsed + 1, tg->td->throtl_slice);
	io_allowed = (int)calculate_io_allowed(iops_limit, jiffy_elapsed_rnd) + tg->carryover_ios[rw];
	if (io_allowed > 0 && tg->io_disp[rw] + 1 <= (unsigned int)io_allowed)
		return 0;
	jiffy_wait = jiffy_elapsed_rnd - jiffy_elapsed;
	// Low limits may earn nothing in a slice. At 5 per second the wait is 1000 / 5 + 1 = 201
	// jiffies; by then the time rounds to 300, which allows one I/O.
	return max(jiffy_wait, (unsigned long)(HZ / iops_limit + 1));
}

// Returns 0 if the bio fits, else the jiffies until it should. At 1048576 bytes per second a fresh
// slice allows 104857 bytes. A bio of 131072 is 26215 over, which takes 25 jiffies to earn, plus
// the 100 left of the slice: 125. At that point the time rounds to 200 and 209715 bytes are
// allowed.
unsigned long tg_within_bps_limit(struct throtl_grp *tg, struct bio *bio, u64 bps_limit)
{
	bool rw = op_is_write(bio->bi_opf);
	u64 bytes_allowed, extra_bytes;
	s64 allowed;
	unsigned long jiffy_elapsed, jiffy_wait, jiffy_elapsed_rnd;
	unsigned int bio_size = throtl_bio_data_size(bio);

	// A flagged bio has already left the top level once and paid its bytes, so on a later entry
	// only the I/O limit can hold it.
	if (bps_limit == U64_MAX || bio_flagged(bio, BIO_BPS_THROTTLED))
		return 0;
	jiffy_elapsed = jiffy_elapsed_rnd = jiffies - tg->slice_start[rw];
	/* A slice just started counts as a whole one. */
	if (!jiffy_elapsed)
		jiffy_elapsed_rnd = tg->td->throtl_slice;
	jiffy_elapsed_rnd = roundup(jiffy_elapsed_rnd, tg->td->throtl_slice);
	bytes_allowed = calculate_bytes_allowed(bps_limit, jiffy_elapsed_rnd);
	/* A saturated allowance stays saturated whatever the carry-over. */
	if (bytes_allowed == U64_MAX)
		return 0;
	allowed = (s64)bytes_allowed + tg->carryover_bytes[rw];
	if (allowed > 0 && tg->bytes_disp[rw] + bio_size <= (u64)allowed)
		return 0;
	// A negative allowance is a debt, and the unsigned subtraction adds it: with -1000 allowed and
	// nothing sent, a bio of 4096 bytes is 5096 over.
	extra_bytes = tg->bytes_disp[rw] + bio_size - (u64)allowed;
	jiffy_wait = (unsigned long)(extra_bytes * HZ / bps_limit);
	if (!jiffy_wait)
		jiffy_wait = 1;
	return jiffy_wait + (jiffy_elapsed_rnd - jiffy_elapsed);
}

// Queues a bio in tg. A null qn means the bio was issued by tg itself; otherwise qn is the child's
// qnode_on_parent. Having a qnode per source is what lets the sources alternate in
// throtl_pop_queued.
void throtl_add_bio_tg(struct bio *bio, struct throtl_qnode *qn, struct throtl_grp *tg)
{
	struct throtl_service_queue *sq = &tg->service_queue;
	bool rw = op_is_write(bio->bi_opf);

	if (!qn)
		qn = &tg->qnode_on_self[rw];
	/* The first bio of an empty direction needs a fresh dispatch time. */
	if (!sq->nr_queued[rw])
		tg->flags |= THROTL_TG_WAS_EMPTY;
	// The emptiness test above has to come before this count goes up. The flag then stays until
	// tg_update_disptime clears it, and callers read it to learn that the group's place in the
	// tree is out of date.
	throtl_qnode_add_bio(bio, qn, &sq->queued[rw]);
	sq->nr_queued[rw]++;
	throtl_enqueue_tg(tg);
}

// Sets the group's next dispatch time to the earlier of what its first read and first write need.
// An empty direction keeps ULONG_MAX and so loses the min; callers make sure that at least one bio
// waits. tg_may_dispatch also starts or extends the slices on the way.
void tg_update_disptime(struct throtl_grp *tg)
{
	struct throtl_service_queue *sq = &tg->service_queue;
	unsigned long read_wait = ULONG_MAX, write_wait = ULONG_MAX, min_wait, disptime;
	struct bio *bio;

	bio = throtl_peek_queued(&sq->queued[READ]);
	if (bio)
		tg_may_dispatch(tg, bio, &read_wait);
	bio = throtl_peek_queued(&sq->queued[WRITE]);
	if (bio)
		tg_may_dispatch(tg, bio, &write_wait);
	min_wait = min(read_wait, write_wait);
	disptime = jiffies + min_wait;

	// Out of the tree before the key changes, then in again at the new place. Changing disptime in
	// place would break the tree's order.
	throtl_dequeue_tg(tg);
	tg->disptime = disptime;
	throtl_enqueue_tg(tg);
	tg->flags &= ~THROTL_TG_WAS_EMPTY;
}

// Moves the first bio of a direction one level up, into the parent group's queue or, at the top,
// into the queue that blk_throtl_dispatch_work_fn empties. The caller has already asked
// tg_may_dispatch.
void tg_dispatch_one_bio(struct throtl_grp *tg, bool rw)
{
	struct throtl_service_queue *sq = &tg->service_queue;
	struct throtl_service_queue *parent_sq = sq->parent_sq;
	struct throtl_grp *parent_tg = sq_to_tg(parent_sq);
	struct throtl_grp *tg_to_put = nullptr;
	struct bio *bio;

	/* The source's reference is kept until the bio has moved. */
	bio = throtl_pop_queued(&sq->queued[rw], &tg_to_put);
	sq->nr_queued[rw]--;
	// The charge must come before the flag set below, or the bytes would go uncharged in the last
	// group on the way up.
	throtl_charge_bio(tg, bio);

	if (parent_tg) {
		throtl_add_bio_tg(bio, &tg->qnode_on_parent[rw], parent_tg);
		// tg_may_dispatch restarts an expired slice only while nothing is queued in that
		// direction, and the parent now has this bio queued. So the restart has to happen here.
		if (throtl_slice_used(parent_tg, rw))
			throtl_start_new_slice_with_credit(parent_tg, rw, tg->slice_start[rw]);
	} else {
		bio_set_flag(bio, BIO_BPS_THROTTLED);
		throtl_qnode_add_bio(bio, &tg->qnode_on_parent[rw], &parent_sq->queued[rw]);
		BUG_ON(tg->td->nr_queued[rw] <= 0);
		// td's count covers bios waiting in any group. __blk_throtl_bio raises it once, moves
		// between groups leave it alone, and it drops here as the bio leaves the last group.
		tg->td->nr_queued[rw]--;
	}
	throtl_trim_slice(tg, rw);
	if (tg_to_put)
		blkg_put(tg_to_blkg(tg_to_put));
}

int throtl_dispatch_tg(struct throtl_grp *tg)
{
	struct throtl_service_queue *sq = &tg->service_queue;
	unsigned int nr_reads = 0, nr_writes = 0;
	unsigned int max_nr_reads = THROTL_READ_QUANTUM;
	// 8 - 6 = 2 writes. Neither direction gets the share the other leaves unused in a turn.
	unsigned int max_nr_writes = THROTL_GRP_QUANTUM - max_nr_reads;
	struct bio *bio;

	while ((bio = throtl_peek_queued(&sq->queued[READ])) && tg_may_dispatch(tg, bio, nullptr)) {
		tg_dispatch_one_bio(tg, READ);
		if (++nr_reads >= max_nr_reads)
			break;
	}
	while ((bio = throtl_peek_queued(&sq->queued[WRITE])) && tg_may_dispatch(tg, bio, nullptr)) {
		tg_dispatch_one_bio(tg, WRITE);
		if (++nr_writes >= max_nr_writes)
			break;
	}
	return (int)(nr_reads + nr_writes);
}

// Serves the groups below parent_sq whose time has come, earliest first, and returns the number of
// bios moved. After its turn a group is either put back under a new time or taken out of the tree,
// so the leftmost entry can be read afresh in each round.
int throtl_select_dispatch(struct throtl_service_queue *parent_sq)
{
	unsigned int nr_disp = 0;

	while (true) {
		struct rb_node *n = rb_first_cached(&parent_sq->pending_tree);
		struct throtl_grp *tg;
		struct throtl_service_queue *sq;

		if (!parent_sq->nr_pending || !n)
			break;
		tg = rb_entry_tg(n);
		// The tree is sorted by time, so if the first group is not due, none is.
		if (time_before(jiffies, tg->disptime))
			break;
		nr_disp += (unsigned int)throtl_dispatch_tg(tg);
		sq = &tg->service_queue;
		if (sq->nr_queued[READ] || sq->nr_queued[WRITE])
			tg_update_disptime(tg);
		else
			throtl_dequeue_tg(tg);
		if (nr_disp >= THROTL_QUANTUM)
			break;
	}
	return (int)nr_disp;
}

// Runs for a group's queue as well as for the top level's. It moves due bios from the children
// into sq, and if sq's own group may go on at once it climbs to the parent in the same call
// instead of waiting for the parent's timer.
void throtl_pending_timer_fn(struct timer_list *t)
{
	struct throtl_service_queue *sq = from_timer(sq, t, pending_timer);
	struct throtl_grp *tg = sq_to_tg(sq);
	struct throtl_data *td = sq_to_td(sq);
	struct request_queue *q = td->queue;
	struct throtl_service_queue *parent_sq;
	bool dispatched;
	int ret;

	spin_lock_irq(&q->queue_lock);
	/* The disk is going away: its groups are no longer there to serve. */
	if (!q->root_blkg)
		goto out_unlock;
again:
	parent_sq = sq->parent_sq;
	dispatched = false;
	while (true) {
		ret = throtl_select_dispatch(sq);
		if (ret)
			dispatched = true;
		if (throtl_schedule_next_dispatch(sq, false))
			break;
		/* This dispatch round may go on: let others have the lock. */
		spin_unlock_irq(&q->queue_lock);
		cpu_relax();
		spin_lock_irq(&q->queue_lock);
	}
	if (!dispatched)
		goto out_unlock;
	if (parent_sq) {
		/* The group's bios reached its parent: maybe it may go now. */
		if (tg->flags & THROTL_TG_WAS_EMPTY) {
			tg_update_disptime(tg);
			if (!throtl_schedule_next_dispatch(parent_sq, false)) {
				sq = parent_sq;
				// tg becomes null once sq is the top level; it is read only where parent_sq is
				// set.
				tg = sq_to_tg(sq);
				goto again;
			}
		}
	} else {
		// The bios now sit on the top level's queue. Issuing them is left to the worker, as this
		// is timer context with the queue lock held.
		queue_work(kthrotld_workqueue, &td->dispatch_work);
	}
out_unlock:
	spin_unlock_irq(&q->queue_lock);
}

void blk_throtl_dispatch_work_fn(struct work_struct *work)
{
	struct throtl_data *td = container_of(work, struct throtl_data, dispatch_work);
	struct throtl_service_queue *td_sq = &td->service_queue;
	struct request_queue *q = td->queue;
	struct bio_list bio_list_on_stack;
	struct bio *bio;
	struct blk_plug plug;

	bio_list_init(&bio_list_on_stack);
	spin_lock_irq(&q->queue_lock);
	// Popping without tg_to_put drops the source's group reference at once; nothing here needs the
	// group again.
	for (int rw = READ; rw <= WRITE; rw++)
		while ((bio = throtl_pop_queued(&td_sq->queued[rw], nullptr)))
			bio_list_add(&bio_list_on_stack, bio);
	spin_unlock_irq(&q->queue_lock);

	// The bios are submitted after the lock is dropped, from a private list. The plug lets the
	// block layer batch them.
	if (!bio_list_empty(&bio_list_on_stack)) {
		blk_start_plug(&plug);
		while ((bio = bio_list_pop(&bio_list_on_stack)))
			submit_bio_noacct_nocheck(bio);
		blk_finish_plug(&plug);
	}
}

// Must run before the new limit is stored and before tg_conf_updated resets the counts. At 1000000
// bytes per second, 50 jiffies into the slice, 50000 bytes are earned: with 30000 sent the
// carry-over grows by 20000, with 80000 sent it shrinks by 30000.
void tg_update_carryover(struct throtl_grp *tg)
{
	for (int rw = READ; rw <= WRITE; rw++) {
		unsigned long jiffy_elapsed;
		u64 bps = tg->bps[rw];
		u32 iops = tg->iops[rw];

		// A direction with nothing waiting carries nothing over.
		if (!tg->service_queue.nr_queued[rw])
			continue;
		jiffy_elapsed = jiffies - tg->slice_start[rw];
		/* What was earned or overdrawn at the old limit survives it. */
		if (bps != U64_MAX)
			tg->carryover_bytes[rw] += (s64)calculate_bytes_allowed(bps, jiffy_elapsed) - (s64)tg->bytes_disp[rw];
		if (iops != UINT_MAX)
			tg->carryover_ios[rw] += (int)calculate_io_allowed(iops, jiffy_elapsed) - (int)tg->io_disp[rw];
	}
}

void tg_conf_updated(struct throtl_grp *tg)
{
	struct throtl_service_queue *sq = &tg->service_queue;
	struct cgroup_subsys_state *pos_css;
	struct blkcg_gq *blkg;

	rcu_read_lock();
	// Parents come before children in this walk. That order matters, because tg_update_has_rules
	// copies the parent's flags, which must be up to date by then.
	blkg_for_each_descendant_pre(blkg, pos_css, tg_to_blkg(tg)) {
		struct throtl_grp *this_tg = blkg_to_tg(blkg);

		if (this_tg)
			tg_update_has_rules(this_tg);
	}
	rcu_read_unlock();

	throtl_start_new_slice(tg, READ, false);
	throtl_start_new_slice(tg, WRITE, false);
	/* Waiting bios see the new limit at once. */
	if (tg->flags & THROTL_TG_PENDING) {
		tg_update_disptime(tg);
		// Forced, because nothing is dispatched here: even a group that may go now needs the timer
		// to serve it.
		throtl_schedule_next_dispatch(sq->parent_sq, true);
	}
}

/* The common part of every limit write: device, throttling, group. */
int tg_conf_begin(struct kernfs_open_file *of, char *buf, struct blkg_conf_ctx *ctx)
{
	int ret;

	// Comes before anything that can fail, since callers run blkg_conf_exit on ctx whatever this
	// function returns.
	blkg_conf_init(ctx, buf);
	ret = blkg_conf_open_bdev(ctx);
	if (ret)
		return ret;
	// Throttling is set up for a disk when a limit is first written for it, not when the disk
	// appears.
	if (!blk_throtl_activated(ctx->bdev->bd_queue)) {
		ret = blk_throtl_init(ctx->bdev->bd_disk);
		if (ret)
			return ret;
	}
	return blkg_conf_prep(css_to_blkcg(of_css(of)), &blkcg_policy_throtl, ctx);
}

// Writes one limit of a legacy file. The file's private_ is the field's offset within throtl_grp,
// and is_u64 must match that field's width: bps fields are 64 bits, iops fields an unsigned int.
ssize_t tg_set_conf(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off, bool is_u64)
{
	struct blkg_conf_ctx ctx;
	struct throtl_grp *tg;
	unsigned long long v;
	int ret;

	ret = tg_conf_begin(of, buf, &ctx);
	if (ret)
		goto out_finish;
	ret = -EINVAL;
	if (sscanf(ctx.body, "%llu", &v) != 1)
		goto out_finish;
	/* 0 lifts the limit. */
	if (!v)
		v = U64_MAX;
	tg = blkg_to_tg(ctx.blkg);
	// Takes stock under the old limit, so it has to precede the store.
	tg_update_carryover(tg);
	if (is_u64)
		*(u64 *)((char *)tg + file_cft(of)->private_) = v;
	else
		*(unsigned int *)((char *)tg + file_cft(of)->private_) = (unsigned int)min_t(u64, v, UINT_MAX);
	tg_conf_updated(tg);
	ret = 0;
out_finish:
	blkg_conf_exit(&ctx);
	return ret ?: (ssize_t)nbytes;
}

ssize_t tg_set_conf_u64(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return tg_set_conf(of, buf, nbytes, off, true);
}

ssize_t tg_set_conf_uint(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return tg_set_conf(of, buf, nbytes, off, false);
}

u64 tg_prfill_conf_u64(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	// The offset was taken from the start of throtl_grp but is applied to pd, so this relies on pd
	// being the group's first member.
	u64 v = *(u64 *)((char *)pd + off);

	// An unlimited group gets no line at all, the counterpart of writing 0 to lift a limit.
	if (v == U64_MAX)
		return 0;
	return __blkg_prfill_u64(sf, pd, v);
}

u64 tg_prfill_conf_uint(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	unsigned int v = *(unsigned int *)((char *)pd + off);

	if (v == UINT_MAX)
		return 0;
	return __blkg_prfill_u64(sf, pd, v);
}

int tg_print_conf_u64(struct seq_file *sf, void *v)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), tg_prfill_conf_u64, &blkcg_policy_throtl,
			  (int)seq_cft(sf)->private_, false);
	return 0;
}

int tg_print_conf_uint(struct seq_file *sf, void *v)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), tg_prfill_conf_uint, &blkcg_policy_throtl,
			  (int)seq_cft(sf)->private_, false);
	return 0;
}

int tg_print_rwstat(struct seq_file *sf, void *v)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), blkg_prfill_rwstat, &blkcg_policy_throtl,
			  (int)seq_cft(sf)->private_, true);
	return 0;
}

u64 tg_prfill_rwstat_recursive(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	struct blkg_rwstat_sample sum;

	blkg_rwstat_recursive_sum(pd_to_blkg(pd), &blkcg_policy_throtl, off, &sum);
	return __blkg_prfill_rwstat(sf, pd, &sum);
}

int tg_print_rwstat_recursive(struct seq_file *sf, void *v)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), tg_prfill_rwstat_recursive, &blkcg_policy_throtl,
			  (int)seq_cft(sf)->private_, true);
	return 0;
}

// Prints one line per limited device, all four values in a fixed order, such as "rbps=1048576
// wbps=max riops=max wiops=max" after the device name. A group with no limit at all prints
// nothing.
u64 tg_prfill_limit(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	struct throtl_grp *tg = pd_to_tg(pd);
	const char *dname = blkg_dev_name(pd->blkg);

	if (!dname)
		return 0;
	if (tg->bps[READ] == U64_MAX && tg->bps[WRITE] == U64_MAX && tg->iops[READ] == UINT_MAX &&
	    tg->iops[WRITE] == UINT_MAX)
		return 0;
	seq_printf(sf, "%s", dname);
	const char *const names[2] = {"r", "w"};
	for (int rw = READ; rw <= WRITE; rw++) {
		if (tg->bps[rw] == U64_MAX)
			seq_printf(sf, " %sbps=max", names[rw]);
		else
			seq_printf(sf, " %sbps=%llu", names[rw], (unsigned long long)tg->bps[rw]);
	}
	for (int rw = READ; rw <= WRITE; rw++) {
		if (tg->iops[rw] == UINT_MAX)
			seq_printf(sf, " %siops=max", names[rw]);
		else
			seq_printf(sf, " %siops=%u", names[rw], tg->iops[rw]);
	}
	seq_printf(sf, "\n");
	return 0;
}

int tg_print_limit(struct seq_file *sf, void *v)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), tg_prfill_limit, &blkcg_policy_throtl, 0, false);
	return 0;
}

} // namespace

extern "C" {

/* An io.max body: the four values it leaves, or the error; nothing is
 * stored on an error. */
int tg_parse_limit(char *body, u64 v[4])
{
	// Takes one key=value token per round. "rbps=1048576 wiops=max" sets v[0] and v[3] and leaves
	// the other two; a repeated key takes the last value. On an error v may already hold earlier
	// tokens, and it is tg_set_limit that then leaves the group untouched.
	while (true) {
		char tok[27];
		char *p;
		unsigned long long val;
		int len;

		// 26 characters hold the longest valid token: "wiops=" is 6 and the largest 64-bit number
		// has 20 digits. The buffer has one more for the terminator, and %n tells how far to move
		// on in body.
		if (sscanf(body, "%26s%n", tok, &len) != 1)
			break;
		if (tok[0] == '\0')
			break;
		body += len;
		p = tok;
		// Cuts tok at the "=", so tok becomes the key and p the value. p is null when the token
		// has no "=".
		strsep(&p, "=");
		if (!p)
			return -EINVAL;
		if (!strcmp(p, "max")) {
			val = U64_MAX;
		} else if (!isdigit(*p) || kstrtoull(p, 10, &val)) {
			return -EINVAL;
		}
		// 0 is an error here, whereas the legacy files take it as "no limit". It must not reach
		// the group, because the wait calculations divide by the limit.
		if (!val)
			return -ERANGE;
		if (val == 1)
			return -EINVAL;
		if (!strcmp(tok, "rbps"))
			v[0] = val;
		else if (!strcmp(tok, "wbps"))
			v[1] = val;
		else if (!strcmp(tok, "riops"))
			v[2] = min_t(u64, val, UINT_MAX);
		else if (!strcmp(tok, "wiops"))
			v[3] = min_t(u64, val, UINT_MAX);
		else
			return -EINVAL;
	}
	return 0;
}

} // extern "C"

namespace {

ssize_t tg_set_limit(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct blkg_conf_ctx ctx;
	struct throtl_grp *tg;
	u64 v[4];
	int ret;

	ret = tg_conf_begin(of, buf, &ctx);
	if (ret)
		goto out_finish;
	tg = blkg_to_tg(ctx.blkg);
	// Starts from the current limits, so a key missing from the written line keeps its value.
	v[0] = tg->bps[READ];
	v[1] = tg->bps[WRITE];
	v[2] = tg->iops[READ];
	v[3] = tg->iops[WRITE];
	ret = tg_parse_limit(ctx.body, v);
	if (ret)
		goto out_finish;
	// All four values have parsed by now. The balance is taken under the old limits, which the
	// next lines overwrite.
	tg_update_carryover(tg);
	tg->bps[READ] = v[0];
	tg->bps[WRITE] = v[1];
	tg->iops[READ] = (unsigned int)v[2];
	tg->iops[WRITE] = (unsigned int)v[3];
	tg_conf_updated(tg);
out_finish:
	blkg_conf_exit(&ctx);
	return ret ?: (ssize_t)nbytes;
}

// private_ tells the shared handlers which field of throtl_grp a file works on. The statistics
// files have no write handler, and each counter serves both a plain and a recursive file. The
// empty entry ends the table.
struct cftype throtl_legacy_files[] = {
	{
		.name = "throttle.read_bps_device",
		.private_ = offsetof(struct throtl_grp, bps[READ]),
		.seq_show = tg_print_conf_u64,
		.write = tg_set_conf_u64,
	},
	{
		.name = "throttle.write_bps_device",
		.private_ = offsetof(struct throtl_grp, bps[WRITE]),
		.seq_show = tg_print_conf_u64,
		.write = tg_set_conf_u64,
	},
	{
		.name = "throttle.read_iops_device",
		.private_ = offsetof(struct throtl_grp, iops[READ]),
		.seq_show = tg_print_conf_uint,
		.write = tg_set_conf_uint,
	},
	{
		.name = "throttle.write_iops_device",
		.private_ = offsetof(struct throtl_grp, iops[WRITE]),
		.seq_show = tg_print_conf_uint,
		.write = tg_set_conf_uint,
	},
	{
		.name = "throttle.io_service_bytes",
		.private_ = offsetof(struct throtl_grp, stat_bytes),
		.seq_show = tg_print_rwstat,
	},
	{
		.name = "throttle.io_service_bytes_recursive",
		.private_ = offsetof(struct throtl_grp, stat_bytes),
		.seq_show = tg_print_rwstat_recursive,
	},
	{
		.name = "throttle.io_serviced",
		.private_ = offsetof(struct throtl_grp, stat_ios),
		.seq_show = tg_print_rwstat,
	},
	{
		.name = "throttle.io_serviced_recursive",
		.private_ = offsetof(struct throtl_grp, stat_ios),
		.seq_show = tg_print_rwstat_recursive,
	},
	{},
};

// Left out on the root because tg_bps_limit and tg_iops_limit ignore the root group's values on
// the unified hierarchy. private_ is not set, as tg_prfill_limit does not use its offset.
struct cftype throtl_files[] = {
	{
		.name = "max",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = tg_print_limit,
		.write = tg_set_limit,
	},
	{},
};

// The memory comes zeroed, so flags, counts and carry-over start at 0. The limits need setting by
// hand, since "unlimited" is all ones.
struct blkg_policy_data *throtl_pd_alloc(struct gendisk *disk, struct blkcg *blkcg, gfp_t gfp)
{
	struct throtl_grp *tg = static_cast<struct throtl_grp *>(kzalloc_node(sizeof(*tg), gfp, disk->node_id));

	if (!tg)
		return nullptr;
	if (blkg_rwstat_init(&tg->stat_bytes, gfp))
		goto err_free_tg;
	if (blkg_rwstat_init(&tg->stat_ios, gfp))
		goto err_exit_stat_bytes;
	throtl_service_queue_init(&tg->service_queue);
	for (int rw = READ; rw <= WRITE; rw++) {
		// Both qnodes name tg as their source, so the reference a queued bio holds is on the group
		// it came from, even when it waits in the parent.
		throtl_qnode_init(&tg->qnode_on_self[rw], tg);
		throtl_qnode_init(&tg->qnode_on_parent[rw], tg);
	}
	RB_CLEAR_NODE(&tg->rb_node);
	tg->bps[READ] = U64_MAX;
	tg->bps[WRITE] = U64_MAX;
	tg->iops[READ] = UINT_MAX;
	tg->iops[WRITE] = UINT_MAX;
	return &tg->pd;

err_exit_stat_bytes:
	blkg_rwstat_exit(&tg->stat_bytes);
err_free_tg:
	kfree(tg);
	return nullptr;
}

void throtl_pd_init(struct blkg_policy_data *pd)
{
	struct throtl_grp *tg = pd_to_tg(pd);
	struct blkcg_gq *blkg = tg_to_blkg(tg);
	// blk_throtl_init has to store td in the queue before it activates the policy, because it is
	// read here.
	struct throtl_data *td = blkg->q->td;
	struct throtl_service_queue *sq = &tg->service_queue;

	/* On the unified hierarchy a limit holds for the whole subtree: bios
	 * climb through every ancestor. */
	sq->parent_sq = &td->service_queue;
	// The parent's throttling data must exist already, as its service queue becomes this group's
	// parent_sq. Legacy groups and the unified root sit directly below the top level.
	if (io_cgrp_subsys.root == &cgrp_dfl_root && blkg->parent)
		sq->parent_sq = &blkg_to_tg(blkg->parent)->service_queue;
	tg->td = td;
}

// Needs the parent_sq that throtl_pd_init sets, through which the parent's rules are inherited.
void throtl_pd_online(struct blkg_policy_data *pd) { tg_update_has_rules(pd_to_tg(pd)); }

void throtl_pd_free(struct blkg_policy_data *pd)
{
	struct throtl_grp *tg = pd_to_tg(pd);

	// Waits for a running timer function, which still uses the group, before the memory goes.
	timer_delete_sync(&tg->service_queue.pending_timer);
	blkg_rwstat_exit(&tg->stat_bytes);
	blkg_rwstat_exit(&tg->stat_ios);
	kfree(tg);
}

int throtl_init(void)
{
	// WQ_MEM_RECLAIM guarantees a worker even when memory is short. Throttled writes may be the
	// very ones that free memory, so their issue must not depend on creating a thread.
	kthrotld_workqueue = alloc_workqueue("kthrotld", WQ_MEM_RECLAIM, 0);
	if (!kthrotld_workqueue)
		panic("Failed to create kthrotld\n");
	return blkcg_policy_register(&blkcg_policy_throtl);
}
device_initcall(throtl_init);

} // namespace

extern "C" {

struct blkcg_policy blkcg_policy_throtl = {
	.dfl_cftypes = throtl_files,
	.legacy_cftypes = throtl_legacy_files,
	.pd_alloc_fn = throtl_pd_alloc,
	.pd_init_fn = throtl_pd_init,
	.pd_online_fn = throtl_pd_online,
	.pd_free_fn = throtl_pd_free,
};

u64 calculate_bytes_allowed(u64 bps_limit, unsigned long jiffy_elapsed)
{
	/* Past 62 bits the product's quotient no longer fits: all ones. */
	if (!bps_limit || !jiffy_elapsed)
		return 0;
	// Each ilog2 rounds down, so a sum of at most 62 keeps the quotient below 2^64. With HZ at
	// 1000, 2^62 bytes per second over 1024 jiffies gives 62 + 10 - 9 = 63 and saturates.
	if (ilog2(bps_limit) + ilog2(jiffy_elapsed) - ilog2(HZ) > 62)
		return U64_MAX;
	return mul_div_hz(bps_limit, jiffy_elapsed);
}

unsigned int calculate_io_allowed(u32 iops_limit, unsigned long jiffy_elapsed)
{
	// Fractions are dropped: 7 per second over 100 jiffies gives 0. This is why throtl_trim_slice
	// picks its step with care.
	u64 tmp = (u64)iops_limit * jiffy_elapsed / HZ;

	return tmp > UINT_MAX ? UINT_MAX : (unsigned int)tmp;
}

void throtl_charge_bio(struct throtl_grp *tg, struct bio *bio)
{
	bool rw = op_is_write(bio->bi_opf);
	unsigned int bio_size = throtl_bio_data_size(bio);

	/* Bytes once per bio, I/Os at every entry. */
	if (!bio_flagged(bio, BIO_BPS_THROTTLED))
		tg->bytes_disp[rw] += bio_size;
	tg->io_disp[rw]++;
}

// Forgets budget and use of time gone by without changing what may still be sent. At 50 I/Os per
// second, 250 jiffies in with 12 sent, 15 are allowed and 3 are left. The trim takes 200 jiffies
// and 10 I/Os: now 5 are allowed, 2 are sent, and again 3 are left.
void throtl_trim_slice(struct throtl_grp *tg, bool rw)
{
	unsigned long time_elapsed;
	long long bytes_trim;
	int io_trim;

	u64 bps_limit = tg_bps_limit(tg, rw), bytes_allowed;
	u32 iops_limit = tg_iops_limit(tg, rw);
	unsigned long step = tg->td->throtl_slice;

	BUG_ON(time_before(tg->slice_end[rw], tg->slice_start[rw]));
	if (throtl_slice_used(tg, rw))
		return;
	throtl_set_slice_end(tg, rw, jiffies + tg->td->throtl_slice);
	/* The slice start moves only by whole I/Os' worth of time: a trim
	 * that dropped a fraction of an I/O each slice would hold a low I/O
	 * limit well below itself (7 per second gave 5). */
	if (iops_limit != UINT_MAX) {
		unsigned long whole = HZ / gcd(iops_limit, HZ);

		// The least common multiple of slice and whole. For a limit of 7, whole is 1000 and so is
		// the step; for 50, whole is 20 and the step stays 100.
		step = step / gcd(step, whole) * whole;
	}
	time_elapsed = rounddown(jiffies - tg->slice_start[rw], step);
	if (!time_elapsed)
		return;
	/* An unlimited direction has no budget to trim. */
	bytes_allowed = bps_limit == U64_MAX ? 0 : calculate_bytes_allowed(bps_limit, time_elapsed);
	// The cap leaves room to add the carry-over without passing the signed range.
	bytes_trim = (long long)min_t(u64, bytes_allowed, LLONG_MAX / 2) + tg->carryover_bytes[rw];
	io_trim = (int)calculate_io_allowed(iops_limit, time_elapsed) + tg->carryover_ios[rw];
	// A debt larger than what the elapsed time earned stays in the carry-over. Start and counts
	// are left alone too, so that later time can work it off.
	if (bytes_trim <= 0 && io_trim <= 0)
		return;
	tg->carryover_bytes[rw] = 0;
	// A negative trim, left by a debt, raises the count here. If less was sent than was earned,
	// the count stops at 0, so budget unused in trimmed time is lost rather than saved up for a
	// burst.
	if ((long long)tg->bytes_disp[rw] >= bytes_trim)
		tg->bytes_disp[rw] -= bytes_trim;
	else
		tg->bytes_disp[rw] = 0;
	tg->carryover_ios[rw] = 0;
	if ((int)tg->io_disp[rw] >= io_trim)
		tg->io_disp[rw] -= io_trim;
	else
		tg->io_disp[rw] = 0;
	// Must move by exactly the time whose budget was taken off above, or the group would gain or
	// lose allowance.
	tg->slice_start[rw] += time_elapsed;
}

// Tells whether bio may leave tg now and, if wait is given, stores the jiffies until it should. It
// charges nothing; throtl_charge_bio does that. It does change state, though, by starting or
// stretching the slice.
bool tg_may_dispatch(struct throtl_grp *tg, struct bio *bio, unsigned long *wait)
{
	bool rw = op_is_write(bio->bi_opf);
	unsigned long bps_wait, iops_wait, max_wait;
	u64 bps_limit = tg_bps_limit(tg, rw);
	u32 iops_limit = tg_iops_limit(tg, rw);

	/* Only the first queued bio of a direction is ever asked about. */
	BUG_ON(tg->service_queue.nr_queued[rw] && bio != throtl_peek_queued(&tg->service_queue.queued[rw]));
	if ((bps_limit == U64_MAX && iops_limit == UINT_MAX) || (tg->flags & THROTL_TG_CANCELING)) {
		if (wait)
			*wait = 0;
		return true;
	}
	// A used-up slice is restarted only when no bio waits. For a waiting bio the time since
	// slice_start is what it has earned, so the slice is extended instead.
	if (throtl_slice_used(tg, rw) && !tg->service_queue.nr_queued[rw])
		throtl_start_new_slice(tg, rw, true);
	else if (time_before(tg->slice_end[rw], jiffies + tg->td->throtl_slice))
		throtl_set_slice_end(tg, rw, jiffies + tg->td->throtl_slice);

	bps_wait = tg_within_bps_limit(tg, bio, bps_limit);
	iops_wait = tg_within_iops_limit(tg, bio, iops_limit);
	if (bps_wait + iops_wait == 0) {
		if (wait)
			*wait = 0;
		return true;
	}
	// Both budgets refill at the same time, so the longer wait covers the shorter one.
	max_wait = max(bps_wait, iops_wait);
	if (wait)
		*wait = max_wait;
	// The slice has to last as long as the wait. If it ended earlier, a child's bio arriving in
	// this group could restart it and throw away the time already waited.
	if (time_before(tg->slice_end[rw], jiffies + max_wait))
		throtl_set_slice_end(tg, rw, jiffies + max_wait);
	return false;
}

// A group has rules if it or an ancestor is limited. The parent's flags are taken as they stand,
// so parents must be updated first.
void tg_update_has_rules(struct throtl_grp *tg)
{
	struct throtl_grp *parent_tg = sq_to_tg(tg->service_queue.parent_sq);

	for (int rw = READ; rw <= WRITE; rw++) {
		tg->has_rules_iops[rw] = (parent_tg && parent_tg->has_rules_iops[rw]) || tg_iops_limit(tg, rw) != UINT_MAX;
		tg->has_rules_bps[rw] = (parent_tg && parent_tg->has_rules_bps[rw]) || tg_bps_limit(tg, rw) != U64_MAX;
	}
}

// Walks the bio up from its group, charging each level it passes. Returns true if the bio was
// queued and now belongs to the throttler, false if it passed every level and the caller may issue
// it.
bool __blk_throtl_bio(struct bio *bio)
{
	struct request_queue *q = bdev_get_queue(bio->bi_bdev);
	struct blkcg_gq *blkg = bio->bi_blkg;
	struct throtl_qnode *qn = nullptr;
	struct throtl_grp *tg = blkg_to_tg(blkg);
	struct throtl_service_queue *sq;
	bool rw = op_is_write(bio->bi_opf);
	bool throttled = false;
	struct throtl_data *td = tg->td;

	rcu_read_lock();
	spin_lock_irq(&q->queue_lock);
	sq = &tg->service_queue;
	while (true) {
		// A bio may not overtake others waiting in its direction, even if its own size would fit
		// the budget.
		if (!sq->nr_queued[rw] && tg_may_dispatch(tg, bio, nullptr)) {
			throtl_charge_bio(tg, bio);
			// Needed although nothing is queued: tg_may_dispatch keeps extending the slice, and
			// without a trim slice_start would stay put and old unused budget would pile up.
			throtl_trim_slice(tg, rw);
		} else if (bio_issue_as_root(bio)) {
			/* Metadata and swap never wait, but they pay. */
			throtl_charge_bio(tg, bio);
		} else {
			break;
		}
		// Names the source for the next level up. If the bio stops in its own group, qn is still
		// null and throtl_add_bio_tg uses qnode_on_self.
		qn = &tg->qnode_on_parent[rw];
		sq = sq->parent_sq;
		tg = sq_to_tg(sq);
		if (!tg) {
			bio_set_flag(bio, BIO_BPS_THROTTLED);
			goto out_unlock;
		}
	}

	td->nr_queued[rw]++;
	throtl_add_bio_tg(bio, qn, tg);
	throttled = true;
	if (tg->flags & THROTL_TG_WAS_EMPTY) {
		tg_update_disptime(tg);
		// Forced, since this path does not dispatch: the timer has to take over even if the group
		// is due.
		throtl_schedule_next_dispatch(tg->service_queue.parent_sq, true);
	}
out_unlock:
	spin_unlock_irq(&q->queue_lock);
	rcu_read_unlock();
	return throttled;
}

int blk_throtl_init(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	struct throtl_data *td;
	int ret;

	td = static_cast<struct throtl_data *>(kzalloc_node(sizeof(*td), GFP_KERNEL, q->node));
	if (!td)
		return -ENOMEM;
	INIT_WORK(&td->dispatch_work, blk_throtl_dispatch_work_fn);
	// td's zeroed parent_sq stays null, which is how sq_to_tg and sq_to_td recognise the top
	// level.
	throtl_service_queue_init(&td->service_queue);

	// Holds request-based I/O off while the policy is switched on, so that no bio runs into
	// half-made throttling data.
	if (queue_is_mq(q)) {
		blk_mq_freeze_queue(q);
		blk_mq_quiesce_queue(q);
	}
	q->td = td;
	td->queue = q;
	/* Groups' data reach td through the queue as they are made. */
	td->throtl_slice = DFL_THROTL_SLICE;
	ret = blkcg_activate_policy(disk, &blkcg_policy_throtl);
	if (ret) {
		// Undone before the queue is released below, so the disk looks unthrottled again and a
		// later limit write can retry.
		q->td = nullptr;
		kfree(td);
		goto out;
	}
	if (queue_is_mq(q))
		blk_stat_enable_accounting(q);
out:
	if (queue_is_mq(q)) {
		blk_mq_unquiesce_queue(q);
		blk_mq_unfreeze_queue(q);
	}
	return ret;
}

void blk_throtl_exit(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;

	struct blkcg_gq *blkg;

	/* The disk's end clears the policy's bit before this, so the data is
	 * released whenever it exists. */
	if (!q->td)
		return;
	timer_delete_sync(&q->td->service_queue.pending_timer);
	/* Groups outlive the disk until their last bio goes: their timers,
	 * which reach the queue through td, stop now; with the root group
	 * gone none is armed again. */
	mutex_lock(&q->blkcg_mutex);
	// The list is held with the mutex and not the queue lock: the delete waits for a running timer
	// function, and that function takes the queue lock.
	list_for_each_entry(blkg, &q->blkg_list, q_node) {
		struct throtl_grp *tg = blkg_to_tg(blkg);

		if (tg)
			timer_delete_sync(&tg->service_queue.pending_timer);
	}
	mutex_unlock(&q->blkcg_mutex);
	// Only after the timers, since they are what queues this work.
	cancel_work_sync(&q->td->dispatch_work);
	// The groups hold pointers to td, so their data goes before td is freed.
	blkcg_deactivate_policy(disk, &blkcg_policy_throtl);
	kfree(q->td);
	q->td = nullptr;
}

void blk_throtl_cancel_bios(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	struct cgroup_subsys_state *pos_css;
	struct blkcg_gq *blkg;

	if (!blk_throtl_activated(q))
		return;
	spin_lock_irq(&q->queue_lock);
	rcu_read_lock();
	blkg_for_each_descendant_post(blkg, pos_css, q->root_blkg) {
		struct throtl_grp *tg = blkg_to_tg(blkg);
		struct throtl_service_queue *sq;

		if (!tg)
			continue;
		/* Every limit is off from here: what waits goes at once. */
		tg->flags |= THROTL_TG_CANCELING;
		// The flag was set even for groups with nothing waiting, because bios released further
		// down may still climb through them.
		if (!(tg->flags & THROTL_TG_PENDING))
			continue;
		sq = &tg->service_queue;
		// With the flag set tg_may_dispatch reports no wait, so the new dispatch time is the
		// current jiffy.
		tg_update_disptime(tg);
		throtl_schedule_pending_timer(sq, jiffies + 1);
	}
	rcu_read_unlock();
	spin_unlock_irq(&q->queue_lock);
}

} // extern "C"
