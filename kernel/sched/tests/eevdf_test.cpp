// The fair run queue against a model: random wake-ups, sleeps, saves and
// restores, ticks, picks and weight changes on one queue, each checked
// against the definitions of the average virtual runtime (exact, in 128
// bits, over absolute virtual runtimes), eligibility, lag and its limit,
// placement, deadline renewal and the earliest-eligible-deadline pick; and
// after every step the timeline's order, subtree minima and sums.
//
// The model converts a run time to virtual time with calc_delta_fair
// itself, which is checked against exact division on its own.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include <korvu/errno.h>
#include <korvu/sysctl.h>

#include "../pelt.h"

namespace eevdf_test {

namespace {

// A virtual runtime times a sum of weights can pass 64 bits, so the model multiplies in 128 and
// needs no overflow handling of its own.
typedef __int128 i128;

// Written out again here instead of calling scale_load_down, so that the model does not inherit a
// mistake from the kernel's helper. 3072 gives 3, 1023 gives the floor of 2, and 0 stays 0.
unsigned long scaled(unsigned long w) { return w ? (w >> 10 > 2 ? w >> 10 : 2) : 0; }

// One run queue, locked, with tasks that only the fair queue sees, and a
// stand-in for the CPU's idle task while no fair entity runs.
struct queue {
	struct rq *rq;
	struct task_struct *idle;
	// Owned by the queue and deleted with it. The entities that add() returns live inside these
	// tasks, so they must not be used after the queue is gone.
	std::vector<struct task_struct *> tasks;

	/* A second queue held at once is locked as the inner of two. */
	explicit queue(unsigned int nesting = 0)
	{
		// The parentheses zero the whole structure; the fields not set below rely on that.
		rq = new struct rq();
		idle = new struct task_struct();
		raw_spin_lock_init(&rq->__lock);
		init_cfs_rq(&rq->cfs);
		rq->cfs.rq = rq;
		INIT_LIST_HEAD(&rq->cfs_tasks);
		rq->clock_update_flags = RQCF_UPDATED;
		// The three clocks start equal and tick() moves them by the same amount, so run time, wall
		// time and load-tracking time agree in these tests.
		rq->clock = rq->clock_task = rq->clock_pelt = 1000000000ULL;
		// resched_requested() dereferences rq->curr, so it must point at a task even while no fair
		// entity runs.
		rq->curr = idle;
		// Held for the queue's whole life and released in the destructor, so the tests can call
		// the functions that expect a locked run queue directly.
		raw_spin_lock_nested(&rq->__lock, nesting);
	}

	~queue()
	{
		raw_spin_unlock(&rq->__lock);
		for (auto *t : tasks)
			delete t;
		delete idle;
		delete rq;
	}

	// Creates a task without queueing it. A custom_slice of 0 means the default slice; another
	// value is kept and marked custom, which stops placement and deadline renewal from replacing
	// it with the base slice.
	struct sched_entity *add(unsigned long weight, u64 custom_slice = 0)
	{
		struct task_struct *t = new struct task_struct();

		t->policy = SCHED_NORMAL;
		t->se.load.weight = weight;
		t->se.cfs_rq = &rq->cfs;
		t->se.slice = custom_slice ? custom_slice : sysctl_sched_base_slice;
		t->se.custom_slice = custom_slice != 0;
		INIT_LIST_HEAD(&t->se.group_node);
		init_entity_runnable_average(&t->se);
		tasks.push_back(t);
		return &t->se;
	}

	struct cfs_rq *cfs() { return &rq->cfs; }

	// The clocks move first, because update_curr charges the running entity with the time that has
	// passed since it was last charged.
	void tick(u64 ns)
	{
		rq->clock += ns;
		rq->clock_task += ns;
		rq->clock_pelt += ns;
		update_curr(cfs());
	}

	// What the class pick does on one queue: a delayed pick leaves now.
	struct sched_entity *schedule()
	{
		struct sched_entity *se;

		// Taking out a delayed pick changes the average and the timeline, so the pick is repeated
		// until it yields a runnable entity or nothing.
		for (;;) {
			se = pick_eevdf(cfs());
			if (!se || !se->sched_delayed)
				break;
			dequeue_entity(cfs(), se, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
		}
		// The old entity is put back before the new one is taken out. This also happens when both
		// are the same, so that an entity picked again gets a fresh start of its protection.
		if (cfs()->curr)
			put_prev_entity(cfs(), cfs()->curr);
		if (se)
			set_next_entity(cfs(), se);
		// Keeps the run queue's current task in step with the fair queue's, since reschedule
		// requests are marked on that task.
		rq->curr = se ? task_of(se) : idle;
		return se;
	}

	// Reads and clears the request, so that each caller sees only what was asked for since the
	// last call.
	bool resched_requested()
	{
		bool set = test_tsk_need_resched(rq->curr);

		clear_tsk_need_resched(rq->curr);
		return set;
	}
};

// Restores the feature switches a test changed.
struct features {
	// Taken at construction, so the object has to exist before the first switch is changed. The
	// destructor also runs when a failed ASSERT leaves the test early.
	unsigned int saved = sysctl_sched_features;

	void set(unsigned int bit, bool on) { sched_feat_set(bit, on); }
	~features()
	{
		// Every switch goes back through sched_feat_set and not by writing the mask, because the
		// bit and the static branch have to change together.
		for (unsigned int i = 0; i < __SCHED_FEAT_NR; i++)
			sched_feat_set(i, saved & (1U << i));
	}
};

// --- The model ---

struct ment {
	struct sched_entity *se;
	i128 v = 0;	     // vruntime, relative to the queue's first reference
	i128 deadline = 0;   // the same, or relative to v while rel_deadline
	// Holds two things in turn: the clamped lag once the entity is off the queue, and the absolute
	// deadline it was picked with while it runs. protect() reads the second meaning.
	s64 vlag = 0;	     // as the kernel stores it
	unsigned long weight;
	u64 slice;
	bool custom;
	bool on_rq = false, delayed = false, rel_deadline = false;
	// Breaks ties between equal deadlines: the smaller number was inserted earlier and is picked
	// first. It is renewed at each insertion into the timeline.
	u64 seq = 0;	     // order of insertion into the timeline
};

struct model {
	queue &q;
	// The queue's zero_vruntime when the model was made. It stays fixed while the queue moves its
	// own reference, so the model's values need no shifting.
	u64 base;
	std::vector<ment> e;
	// Index into e, or -1 when no entity runs. It keeps pointing at a running entity that has been
	// dequeued until the next schedule(), so users test on_rq as well.
	int cur = -1;
	// The model's copy of zero_vruntime, relative to base; V() moves it.
	i128 z = 0;
	u64 seq = 0;
	// Counts queued entities, including the running one and those whose dequeue is delayed.
	unsigned int nr = 0;

	explicit model(queue &qq) : q(qq), base(qq.cfs()->zero_vruntime) {}

	int add(unsigned long weight, u64 custom_slice)
	{
		ment m;

		m.se = q.add(weight, custom_slice);
		// Nothing placed yet: the zero fields, as seen from the base.
		m.v = (s64)(m.se->vruntime - base);
		// The difference is taken unsigned and read as signed, so a reference that lies just below
		// zero still gives a small distance: against a base of -2^20, a field of 0 becomes
		// 1048576.
		m.deadline = (s64)(m.se->deadline - base);
		m.weight = weight;
		m.slice = m.se->slice;
		m.custom = custom_slice != 0;
		e.push_back(m);
		return (int)e.size() - 1;
	}

	// Uses the weight the kernel entity has at the moment of the call. reweight() therefore
	// finishes its own arithmetic before it changes the entity.
	u64 vdelta(int i, u64 ns) { return calc_delta_fair(ns, e[i].se); }

	// Sums over every queued entity, the running one included.
	void sums(i128 *s, i128 *w)
	{
		*s = 0;
		*w = 0;
		// Delayed entities keep on_rq set and so still count here. The queue's own sums leave the
		// running entity out; check_node() recomputes those separately.
		for (auto &m : e) {
			if (!m.on_rq)
				continue;
			*s += m.v * (i128)scaled(m.weight);
			*w += scaled(m.weight);
		}
	}

	// The running entity is kept outside the timeline, so it does not make the tree non-empty.
	bool tree_empty()
	{
		for (int i = 0; i < (int)e.size(); i++)
			if (e[i].on_rq && i != cur)
				return false;
		return true;
	}

	// C++ division rounds toward zero, which would put a negative average one too high: -1 / 5
	// must give -1, not 0. The divisor has to be positive.
	static i128 floor_div(i128 a, i128 b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

	// V, and the reference follows it; with nothing waiting the running
	// entity is the average, and with nothing at all V stays.
	i128 V()
	{
		i128 s, w;

		// Besides returning the average, this stores it in z. When the last entity leaves, the z
		// from the call made before its removal is what remains, and the next placement starts
		// from it.
		if (tree_empty()) {
			// A current entity that has just gone to sleep no longer counts; z then stays where it
			// was.
			if (cur >= 0 && e[cur].on_rq)
				z = e[cur].v;
			return z;
		}
		sums(&s, &w);
		z = floor_div(s, w);
		return z;
	}

	bool eligible(i128 v)
	{
		// Asks whether v <= S / W without dividing, so no rounding can shift the boundary. With an
		// exact average of 3000, 3000 is eligible and 3001 is not.
		i128 s, w;

		sums(&s, &w);
		return s >= v * w;
	}

	s64 limit(int i)
	{
		// Two slices, but at least 4 ms, converted to virtual time at the entity's weight. The
		// default slice of 0.7 ms gives 1.4 ms, so the 4 ms apply.
		u64 x = 2 * e[i].slice > 4000000 ? 2 * e[i].slice : 4000000;

		return (s64)vdelta(i, x);
	}

	s64 lag(int i, i128 avg)
	{
		// Positive when the entity is behind the average and is owed service, negative when it has
		// run ahead. Clamping both ways bounds what a sleeper can carry into its next placement.
		i128 l = avg - e[i].v;
		s64 lim = limit(i);

		return (s64)(l < -lim ? -lim : l > lim ? lim : l);
	}

	void place(int i, int flags)
	{
		ment &m = e[i];
		// Taken before the entity joins: callers pass it with on_rq clear, unless it is the
		// running one, so it does not influence the average it is placed against.
		i128 avg = V();
		i128 l = 0;

		if (!m.custom)
			m.slice = sysctl_sched_base_slice;
		u64 vslice = vdelta(i, m.slice);
		// Joining pulls the average toward the newcomer and would shrink its lag, so the lag is
		// enlarged first. With 1024 queued, a weight of 1024 and a lag of 300, it is placed 600
		// behind; the average then drops by 300 and the lag is 300 again. The test on nr also
		// keeps w from being zero.
		if (sched_feat(PLACE_LAG) && nr) {
			i128 s, w;

			sums(&s, &w);
			l = (i128)m.vlag * (w + scaled(m.weight));
			l = l / w; // toward zero
		}
		m.v = avg - l;
		// A restored entity carries its deadline as a distance from its virtual runtime. Adding
		// the new position and returning here keeps what was left of the slice instead of granting
		// a new one.
		if (sched_feat(PLACE_REL_DEADLINE) && m.rel_deadline) {
			m.deadline += m.v;
			m.rel_deadline = false;
			return;
		}
		// A new task gets half a slice to its first deadline: 350000 instead of 700000 at nice 0.
		if (sched_feat(PLACE_DEADLINE_INITIAL) && (flags & ENQUEUE_INITIAL))
			vslice /= 2;
		m.deadline = m.v + vslice;
	}

	// The entity was picked with its deadline copied into vlag. Once the deadline is renewed the
	// two differ, and the protection ends without a separate flag.
	bool protect(int i) { return e[i].vlag == (s64)(base + (u64)e[i].deadline); }

	// --- operations, each done on the queue and in the model ---

	void tick(u64 ns, bool *want_resched)
	{
		*want_resched = false;
		q.tick(ns);
		// Without a running entity, or with no time passed, nothing is charged and no reschedule
		// is expected.
		if (cur < 0 || ns == 0)
			return;
		ment &m = e[cur];
		bool renewed = false;

		m.v += vdelta(cur, ns);
		// Reaching the deadline exactly already renews it.
		if (m.v - m.deadline >= 0) {
			if (!m.custom)
				m.slice = sysctl_sched_base_slice;
			// Counted from where the entity stands, not from the old deadline, so an overrun of
			// several slices leads to one renewal.
			m.deadline = m.v + vdelta(cur, m.slice);
			V();
			renewed = true;
		}
		// With a single entity queued there is nobody to switch to, so even a renewal asks for
		// nothing. Otherwise a renewal asks, and so does an unprotected entity that has run past
		// the average.
		if (nr == 1)
			return;
		*want_resched = renewed || (sched_feat(PREEMPT_SHORT) && !protect(cur) && !eligible(m.v));
	}

	void enqueue(int i, int flags)
	{
		ment &m = e[i];

		// A delayed entity is still in the timeline, so waking it only clears the mark, unless it
		// has become owed service in the meantime.
		if (m.delayed) {
			requeue_delayed_entity(m.se);
			if (sched_feat(DELAY_ZERO)) {
				m.vlag = lag(i, V());
				if (m.vlag > 0) {
					// place() looks at nr to decide whether others are queued, so the entity must
					// not count itself there.
					nr--;
					// Out of the sums while placed, unless it runs.
					m.on_rq = i == cur;
					m.vlag = 0;
					place(i, 0);
					m.on_rq = true;
					// It was taken out of the timeline and put back, so it now goes behind
					// entities with the same deadline.
					if (i != cur)
						m.seq = ++seq;
					nr++;
				}
			}
			m.delayed = false;
			return;
		}
		enqueue_entity(q.cfs(), m.se, flags);
		place(i, flags);
		m.on_rq = true;
		// The running entity does not enter the timeline here; it gets its number when schedule()
		// puts it back.
		if (i != cur)
			m.seq = ++seq;
		nr++;
	}

	// Returns what dequeue_entity should return.
	bool dequeue(int i, int flags)
	{
		// Changes the model alone. The callers run dequeue_entity themselves, which lets
		// run_random() compare the two results.
		ment &m = e[i];
		bool sleep = flags & DEQUEUE_SLEEP;

		// Delayed only if all of this holds: a sleep, not a special one, not the final removal of
		// a delayed entity, the feature on, and the entity ahead of the average. It then stays in
		// the sums and works off its negative lag.
		if (!(flags & DEQUEUE_DELAYED) && sleep && !(flags & DEQUEUE_SPECIAL) && sched_feat(DELAY_DEQUEUE) &&
		    !eligible(m.v)) {
			m.delayed = true;
			return false;
		}
		// The lag is measured while the entity is still part of the average, so this comes before
		// on_rq is cleared.
		m.vlag = lag(i, V());
		// A save, unlike a sleep, keeps the rest of the slice: the deadline turns into a distance
		// that place() adds back.
		if (sched_feat(PLACE_REL_DEADLINE) && !sleep) {
			m.deadline -= m.v;
			m.rel_deadline = true;
		}
		m.on_rq = false;
		nr--;
		if (flags & DEQUEUE_DELAYED) {
			m.delayed = false;
			// Time spent waiting while delayed may cancel a debt but must not earn credit, so a
			// positive lag is dropped.
			if (sched_feat(DELAY_ZERO) && m.vlag > 0)
				m.vlag = 0;
		}
		return true;
	}

	int pick_once()
	{
		int first = -1, best = -1, c = cur;

		// A plain scan over all entities stands against the kernel's tree search. first ignores
		// eligibility and serves only the case of a single queued entity.
		for (int i = 0; i < (int)e.size(); i++) {
			if (!e[i].on_rq || i == cur)
				continue;
			if (first < 0 || e[i].deadline < e[first].deadline ||
			    (e[i].deadline == e[first].deadline && e[i].seq < e[first].seq))
				first = i;
			if (!eligible(e[i].v))
				continue;
			if (best < 0 || e[i].deadline < e[best].deadline ||
			    (e[i].deadline == e[best].deadline && e[i].seq < e[best].seq))
				best = i;
		}
		// One entity is taken without asking whether it is eligible.
		if (nr == 1)
			return cur >= 0 && e[cur].on_rq ? cur : first;
		// A running entity that has left the queue or run past the average no longer competes.
		if (c >= 0 && (!e[c].on_rq || !eligible(e[c].v)))
			c = -1;
		// Comes before the deadlines are compared: a protected entity keeps the CPU even against
		// an earlier deadline.
		if (sched_feat(RUN_TO_PARITY) && c >= 0 && protect(c))
			return c;
		// The comparison is strict, so on equal deadlines the waiting entity wins over the running
		// one.
		if (best < 0 || (c >= 0 && e[c].deadline < e[best].deadline))
			best = c;
		return best;
	}

	int index_of(struct sched_entity *se)
	{
		// A null pointer matches no entity and gives -1, the same value pick_once() returns for no
		// pick.
		for (int i = 0; i < (int)e.size(); i++)
			if (e[i].se == se)
				return i;
		return -1;
	}

	void schedule()
	{
		int p;

		for (;;) {
			p = pick_once();
			ASSERT_EQ(index_of(pick_eevdf(q.cfs())), p);
			if (p < 0 || !e[p].delayed)
				break;
			// A delayed pick leaves both sides before the next round. When q.schedule() repeats
			// the pick at the end, it finds an entity that can run or none.
			dequeue(p, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
			dequeue_entity(q.cfs(), e[p].se, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
		}
		// The old entity returns to the timeline behind equal deadlines. This has to happen before
		// cur changes.
		if (cur >= 0 && e[cur].on_rq)
			e[cur].seq = ++seq;
		cur = p;
		// Marks the start of protection, as protect() expects. The old lag may be overwritten,
		// since dequeue() computes it afresh.
		if (p >= 0)
			e[p].vlag = (s64)(base + (u64)e[p].deadline);
		ASSERT_EQ(q.schedule(), p >= 0 ? e[p].se : nullptr);
	}

	void reweight(int i, unsigned long weight)
	{
		ment &m = e[i];
		unsigned long old = m.weight;

		if (m.on_rq) {
			i128 avg = V();

			if (avg != m.v) {
				// Lag is service owed in real time, so its virtual size shrinks as the weight
				// grows: 400 at weight 1024 becomes 100 at 4096. The clamp uses the old weight,
				// which is why reweight_entity is called last.
				i128 l = lag(i, avg);

				l = l * (i128)old / (i128)weight;
				m.v = avg - l;
			}
			// The deadline is scaled as a distance from the average, not from the entity's own
			// position.
			m.deadline = avg + (m.deadline - avg) * (i128)old / (i128)weight;
			if (i != cur)
				m.seq = ++seq;
		} else {
			// Off the queue there is no position to correct. A deadline saved as a distance is
			// left unscaled.
			m.vlag = (s64)((i128)m.vlag * (i128)old / (i128)weight);
		}
		reweight_entity(q.cfs(), m.se, weight);
		m.weight = weight;
	}

	// --- the queue's state against the model's ---

	struct walk {
		size_t count = 0;
		i128 sum = 0;
		u64 load = 0;
		struct sched_entity *prev = nullptr;
		struct sched_entity *first = nullptr;
	};

	// Walks in order, so consecutive entities must have non-decreasing deadlines, while the sums
	// are rebuilt from the entities themselves.
	void check_node(struct cfs_rq *cfs_rq, struct rb_node *node, walk *wk)
	{
		if (!node)
			return;
		struct sched_entity *se = rb_entry(node, struct sched_entity, run_node);
		u64 min_v = se->vruntime, min_s = se->slice;

		check_node(cfs_rq, node->rb_left, wk);
		if (!wk->first)
			wk->first = se;
		if (wk->prev) {
			EXPECT_GE((s64)(se->deadline - wk->prev->deadline), 0) << "timeline out of order";
		}
		wk->prev = se;
		wk->count++;
		wk->sum += (i128)(s64)(se->vruntime - cfs_rq->zero_vruntime) * (i128)scaled(se->load.weight);
		wk->load += scaled(se->load.weight);
		check_node(cfs_rq, node->rb_right, wk);
		// Looking one level down is enough, because the recursion has already checked the
		// children's stored minima against their own subtrees.
		for (struct rb_node *c : { node->rb_left, node->rb_right }) {
			if (!c)
				continue;
			struct sched_entity *ce = rb_entry(c, struct sched_entity, run_node);
			if ((s64)(ce->min_vruntime - min_v) < 0)
				min_v = ce->min_vruntime;
			if (ce->min_slice < min_s)
				min_s = ce->min_slice;
		}
		EXPECT_EQ(se->min_vruntime, min_v) << "subtree min_vruntime";
		EXPECT_EQ(se->min_slice, min_s) << "subtree min_slice";
	}

	void check()
	{
		struct cfs_rq *cfs_rq = q.cfs();
		walk wk;
		unsigned long load = 0;

		// The walk and the comparison of the sums come before avg_vruntime() is called below,
		// since that call moves the reference and rewrites the sum.
		check_node(cfs_rq, cfs_rq->tasks_timeline.rb_root.rb_node, &wk);
		EXPECT_EQ(wk.first, __pick_first_entity(cfs_rq));
		EXPECT_EQ(wk.sum, (i128)cfs_rq->avg_vruntime);
		EXPECT_EQ(wk.load, cfs_rq->avg_load);
		EXPECT_EQ(cfs_rq->nr_running, nr);
		EXPECT_EQ(cfs_rq->curr, cur >= 0 ? e[cur].se : nullptr);
		for (int i = 0; i < (int)e.size(); i++) {
			ment &m = e[i];
			struct sched_entity *se = m.se;

			// The queue's load uses full weights, unlike avg_load, which uses the scaled-down
			// ones.
			if (m.on_rq)
				load += m.weight;
			EXPECT_EQ(se->on_rq, m.on_rq) << i;
			EXPECT_EQ(!!se->sched_delayed, m.delayed) << i;
			EXPECT_EQ(!!se->rel_deadline, m.rel_deadline) << i;
			EXPECT_EQ(se->load.weight, m.weight) << i;
			EXPECT_EQ(se->slice, m.slice) << i;
			EXPECT_EQ((s64)(se->vruntime - base), (s64)m.v) << i;
			// While the mark is set the deadline is a distance and not a point in virtual time, so
			// base must not be subtracted.
			if (m.rel_deadline) {
				EXPECT_EQ((s64)se->deadline, (s64)m.deadline) << i;
			} else {
				EXPECT_EQ((s64)(se->deadline - base), (s64)m.deadline) << i;
			}
			EXPECT_EQ(se->vlag, m.vlag) << i;
			if (m.on_rq) {
				EXPECT_EQ(entity_eligible(cfs_rq, se), eligible(m.v)) << i;
			}
		}
		EXPECT_EQ(cfs_rq->load.weight, load);
		// Both calls move their reference as they compute the average; the next line then compares
		// the two references.
		EXPECT_EQ((s64)(avg_vruntime(cfs_rq) - base), (s64)V());
		EXPECT_EQ((s64)(cfs_rq->zero_vruntime - base), (s64)z);
	}
};

unsigned long random_weight(std::mt19937_64 &rng)
{
	// The four groups are equally likely. A uniform choice over the whole range would seldom give
	// light weights, where scaling and rounding matter most, or weights close to each other.
	switch (rng() % 4) {
	case 0: return NICE_0_LOAD;
	case 1: return scale_load(15 + rng() % 100);	   // light
	case 2: return scale_load(800 + rng() % 800);	   // near nice 0
	default: return scale_load(1 + rng() % 88761);   // anything from nice -20 down
	}
}

struct feature_set {
	const char *name;
	// One bit for each feature to switch off, numbered as in sysctl_sched_features.
	unsigned int off_bits;
};

void run_random(unsigned seed, const feature_set &fs)
{
	features f;
	queue q;
	model m(q);
	std::mt19937_64 rng(seed);
	const int n = 10;
	// The first wake-up of an entity uses ENQUEUE_INITIAL, so that the shorter first slice is
	// covered too.
	bool started[n] = {};

	for (unsigned int i = 0; i < __SCHED_FEAT_NR; i++)
		if (fs.off_bits & (1U << i))
			f.set(i, false);
	// About a third of the entities get a custom slice between 0.1 and 5.1 ms; the others follow
	// the base slice.
	for (int i = 0; i < n; i++)
		m.add(random_weight(rng), rng() % 3 ? 0 : 100000 + rng() % 5000000);

	for (int step = 0; step < 1500; step++) {
		int i = (int)(rng() % n);
		unsigned op = rng() % 100;

		if (op < 35) {
			// One tick in ten may last up to 60 ms, many slices long, to reach overruns and the
			// lag limit.
			u64 ns = rng() % 10 ? rng() % 3000000 : rng() % 60000000;
			bool want;

			m.tick(ns, &want);
			EXPECT_EQ(q.resched_requested(), want) << "reschedule after a tick";
		} else if (op < 55) {
			// Wake a sleeper, or a delayed entity.
			if (!m.e[i].on_rq) {
				int flags = ENQUEUE_WAKEUP;

				if (!started[i])
					flags = ENQUEUE_INITIAL;
				started[i] = true;
				m.enqueue(i, flags);
			} else if (m.e[i].delayed) {
				m.enqueue(i, ENQUEUE_WAKEUP | ENQUEUE_DELAYED);
			}
		} else if (op < 75) {
			if (m.e[i].on_rq && !m.e[i].delayed) {
				// Eight in ten are plain sleeps, which may be delayed; the rest are split between
				// saves and special sleeps, which may not.
				unsigned kind = rng() % 10;
				int flags = kind < 8 ? DEQUEUE_SLEEP : kind < 9 ? DEQUEUE_SAVE : DEQUEUE_SLEEP | DEQUEUE_SPECIAL;
				bool want = m.dequeue(i, flags);

				EXPECT_EQ(dequeue_entity(q.cfs(), m.e[i].se, flags), want) << "dequeue result";
				// A save is undone under the same lock, around a change
				// of weight as a priority change does.
				if (flags == DEQUEUE_SAVE) {
					if (rng() % 2)
						m.reweight(i, random_weight(rng));
					m.enqueue(i, ENQUEUE_RESTORE);
				}
			}
		} else if (op < 95) {
			m.schedule();
		} else if (!m.e[i].delayed) {
			m.reweight(i, random_weight(rng));
		}
		m.check();
		// After a first mismatch the model and the queue drift apart and later steps would only
		// add noise. The seed and step are reported so that the run can be repeated.
		if (::testing::Test::HasFailure()) {
			ADD_FAILURE() << fs.name << ": seed " << seed << " step " << step << " op " << op << " entity " << i;
			return;
		}
	}
}

TEST(EevdfTest, RandomSequencesFollowTheModel)
{
	const feature_set sets[] = {
		{ "defaults", 0 },
		{ "no lag, no delay",
		  (1U << __SCHED_FEAT_PLACE_LAG) | (1U << __SCHED_FEAT_DELAY_DEQUEUE) },
		{ "no protection, no short pre-emption",
		  (1U << __SCHED_FEAT_RUN_TO_PARITY) | (1U << __SCHED_FEAT_PREEMPT_SHORT) },
		{ "no deadline keeping",
		  (1U << __SCHED_FEAT_PLACE_REL_DEADLINE) | (1U << __SCHED_FEAT_PLACE_DEADLINE_INITIAL) |
			  (1U << __SCHED_FEAT_DELAY_ZERO) },
	};

	// Four sets with 12 seeds of 1500 steps each make up to 72000 checked steps.
	for (auto &fs : sets)
		for (unsigned seed = 1; seed <= 12; seed++) {
			run_random(seed, fs);
			if (HasFailure())
				return;
		}
}

// --- The switch path's shortcuts against the plain steps ---

// Two queues given the same entities and the same random sequence: one
// takes the plain steps, the other the switch path's shortcuts.
struct twin_queues {
	// Both locks are held together, so the second is taken with a nesting level to tell lockdep
	// that this is intended.
	queue plain, fast{SINGLE_DEPTH_NESTING};
	// The same index names the same entity on both queues; comparisons go by index because the
	// pointers differ.
	std::vector<struct sched_entity *> p, f;

	void add(unsigned long weight, u64 custom_slice)
	{
		p.push_back(plain.add(weight, custom_slice));
		f.push_back(fast.add(weight, custom_slice));
	}

	void tick(u64 ns)
	{
		plain.tick(ns);
		fast.tick(ns);
		EXPECT_EQ(plain.resched_requested(), fast.resched_requested());
	}

	// The class pick on one queue; then put and set one after the other,
	// or in one step where the fair class takes it (two entities).
	static struct sched_entity *schedule(queue &q, bool one_step)
	{
		struct sched_entity *se, *prev;

		for (;;) {
			se = pick_eevdf(q.cfs());
			if (!se || !se->sched_delayed)
				break;
			dequeue_entity(q.cfs(), se, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
		}
		prev = q.cfs()->curr;
		// The one-step form needs an old and a new entity that differ. With either missing, or the
		// same one picked again, both queues take the plain steps.
		if (one_step && prev && se && prev != se) {
			put_prev_set_next_entity(q.cfs(), prev, se);
		} else {
			if (prev)
				put_prev_entity(q.cfs(), prev);
			if (se)
				set_next_entity(q.cfs(), se);
		}
		q.rq->curr = se ? task_of(se) : q.idle;
		return se;
	}

	int index(const std::vector<struct sched_entity *> &v, struct sched_entity *se)
	{
		for (size_t i = 0; i < v.size(); i++)
			if (v[i] == se)
				return (int)i;
		return -1;
	}

	// In-order walk; checks each node's subtree minima on the way (the
	// trees may differ in shape, so the minima are checked, not compared).
	void walk(struct rb_node *node, const std::vector<struct sched_entity *> &v, std::vector<int> *order,
		  u64 *min_v, u64 *min_s)
	{
		// These starting values are not used as minima. Read as signed, ~0 is -1 and could beat a
		// real virtual runtime, so has_l and has_r decide whether a side counts.
		u64 lv = ~0ULL, ls = ~0ULL, rv = ~0ULL, rs = ~0ULL;
		bool has_l = node->rb_left, has_r = node->rb_right;
		struct sched_entity *se = rb_entry(node, struct sched_entity, run_node);

		if (has_l)
			walk(node->rb_left, v, order, &lv, &ls);
		order->push_back(index(v, se));
		if (has_r)
			walk(node->rb_right, v, order, &rv, &rs);
		*min_v = se->vruntime;
		*min_s = se->slice;
		if (has_l && (s64)(lv - *min_v) < 0)
			*min_v = lv;
		if (has_r && (s64)(rv - *min_v) < 0)
			*min_v = rv;
		if (has_l && ls < *min_s)
			*min_s = ls;
		if (has_r && rs < *min_s)
			*min_s = rs;
		EXPECT_EQ(se->min_vruntime, *min_v);
		EXPECT_EQ(se->min_slice, *min_s);
	}

	std::vector<int> timeline(queue &q, const std::vector<struct sched_entity *> &v)
	{
		std::vector<int> order;
		struct rb_node *root = q.cfs()->tasks_timeline.rb_root.rb_node;
		u64 mv, ms;

		if (root)
			walk(root, v, &order, &mv, &ms);
		// The cached leftmost node must match the first entity of the walk, or be null when the
		// tree is empty.
		if (order.empty()) {
			EXPECT_EQ(rb_first_cached(&q.cfs()->tasks_timeline), nullptr);
		} else {
			EXPECT_EQ(rb_first_cached(&q.cfs()->tasks_timeline), &v[order[0]]->run_node);
		}
		return order;
	}

	static void same_avg(const struct sched_avg &a, const struct sched_avg &b, size_t i)
	{
		EXPECT_EQ(a.last_update_time, b.last_update_time) << i;
		EXPECT_EQ(a.load_sum, b.load_sum) << i;
		EXPECT_EQ(a.runnable_sum, b.runnable_sum) << i;
		EXPECT_EQ(a.util_sum, b.util_sum) << i;
		EXPECT_EQ(a.period_contrib, b.period_contrib) << i;
		EXPECT_EQ(a.load_avg, b.load_avg) << i;
		EXPECT_EQ(a.runnable_avg, b.runnable_avg) << i;
		EXPECT_EQ(a.util_avg, b.util_avg) << i;
		EXPECT_EQ(a.util_est, b.util_est) << i;
	}

	void compare()
	{
		struct cfs_rq *a = plain.cfs(), *b = fast.cfs();

		// Equal order is required as well as equal content, since the order among equal deadlines
		// decides later picks.
		EXPECT_EQ(timeline(plain, p), timeline(fast, f));
		EXPECT_EQ(a->avg_vruntime, b->avg_vruntime);
		EXPECT_EQ(a->avg_load, b->avg_load);
		EXPECT_EQ(a->zero_vruntime, b->zero_vruntime);
		EXPECT_EQ(a->nr_running, b->nr_running);
		EXPECT_EQ(a->h_nr_runnable, b->h_nr_runnable);
		EXPECT_EQ(a->h_nr_delayed, b->h_nr_delayed);
		EXPECT_EQ(a->load.weight, b->load.weight);
		EXPECT_EQ(index(p, a->curr), index(f, b->curr));
		EXPECT_EQ(index(p, a->next), index(f, b->next));
		// The index ~0 marks the queue's own averages in a failure message, apart from those of an
		// entity.
		same_avg(a->avg, b->avg, ~0UL);
		for (size_t i = 0; i < p.size(); i++) {
			EXPECT_EQ(p[i]->on_rq, f[i]->on_rq) << i;
			EXPECT_EQ(p[i]->sched_delayed, f[i]->sched_delayed) << i;
			EXPECT_EQ(p[i]->vruntime, f[i]->vruntime) << i;
			EXPECT_EQ(p[i]->deadline, f[i]->deadline) << i;
			EXPECT_EQ(p[i]->vlag, f[i]->vlag) << i;
			EXPECT_EQ(p[i]->slice, f[i]->slice) << i;
			EXPECT_EQ(p[i]->exec_start, f[i]->exec_start) << i;
			EXPECT_EQ(p[i]->sum_exec_runtime, f[i]->sum_exec_runtime) << i;
			EXPECT_EQ(p[i]->prev_sum_exec_runtime, f[i]->prev_sum_exec_runtime) << i;
			same_avg(p[i]->avg, f[i]->avg, i);
		}
	}
};

// Random wake-ups, sleeps (delayed or not), ticks and switches, from one
// to many entities queued; ticks both shorter and longer than the load
// tracking's unit.
TEST(EevdfTest, SwitchPathShortcutsMatchThePlainSteps)
{
	for (unsigned seed = 1; seed <= 30; seed++) {
		std::mt19937_64 rng(seed);
		twin_queues t;
		// Between 2 and 8 entities, so that short queues with few waiters come up as well as
		// fuller ones.
		const int n = 2 + (int)(seed % 7);

		for (int i = 0; i < n; i++)
			t.add(random_weight(rng), rng() % 3 ? 0 : 100000 + rng() % 5000000);
		for (int step = 0; step < 1500; step++) {
			int i = (int)(rng() % n);
			unsigned op = rng() % 100;
			struct sched_entity *a = t.p[i], *b = t.f[i];

			if (op < 30) {
				t.tick(rng() % 4 ? rng() % 3000 : rng() % 3000000);
			} else if (op < 55) {
				if (!a->on_rq) {
					enqueue_entity(t.plain.cfs(), a, ENQUEUE_WAKEUP);
					enqueue_entity(t.fast.cfs(), b, ENQUEUE_WAKEUP);
				} else if (a->sched_delayed) {
					requeue_delayed_entity(a);
					requeue_delayed_entity(b);
				}
			} else if (op < 75) {
				if (a->on_rq && !a->sched_delayed) {
					EXPECT_EQ(dequeue_entity(t.plain.cfs(), a, DEQUEUE_SLEEP),
						  dequeue_entity(t.fast.cfs(), b, DEQUEUE_SLEEP));
				}
			} else {
				// Sometimes time passes uncharged before the switch.
				if (op >= 90) {
					// The clocks move without update_curr, so the switch itself has to charge this
					// time, and both paths must charge it alike.
					u64 ns = rng() % 3000000;

					for (queue *q : { &t.plain, &t.fast }) {
						q->rq->clock += ns;
						q->rq->clock_task += ns;
						q->rq->clock_pelt += ns;
					}
				}
				EXPECT_EQ(t.index(t.p, twin_queues::schedule(t.plain, false)),
					  t.index(t.f, twin_queues::schedule(t.fast, true)));
			}
			t.compare();
			if (::testing::Test::HasFailure()) {
				ADD_FAILURE() << "seed " << seed << " step " << step << " op " << op << " entity " << i;
				return;
			}
		}
	}
}

TEST(EevdfTest, VirtualTimeIsRunTimeOverWeight)
{
	std::mt19937_64 rng(7);
	queue q;

	for (int k = 0; k < 2000; k++) {
		unsigned long w = random_weight(rng);
		struct sched_entity *se = q.add(w);
		u64 delta = rng() % 100000000;
		// Virtual time runs at 1024 over the scaled weight: twice the nice-0 weight halves it, so
		// 1000 ns count as 500.
		double want = (double)delta * 1024.0 / (double)scaled(w);

		// The cached inverse is 2^32 / w floored: a few parts in 10^5.
		EXPECT_NEAR((double)calc_delta_fair(delta, se), want, want * 3e-5 + 1) << "weight " << w;
	}
	// At nice 0 the conversion must be exact, not merely close.
	struct sched_entity *nice0 = q.add(NICE_0_LOAD);
	EXPECT_EQ(calc_delta_fair(123456789, nice0), 123456789u);
}

// --- Edge cases of the arithmetic ---

// The weight the sums and averages use: 10 bits fewer, never below 2 for
// a weight that is there, 0 for none.
TEST(EevdfTest, ScaledDownWeightsKeepAFloorOfTwo)
{
	static const struct {
		unsigned long weight, scaled;
	} cases[] = {
		{ 0, 0 },	  { 1, 2 },	       { 1023, 2 },	   { 1024, 2 },
		{ 3071, 2 },	  { 3072, 3 },	       { 3073, 3 },	   { 15UL << 10, 15 },
		{ NICE_0_LOAD, 1024 }, { 88761UL << 10, 88761 }, { ~0UL, ~0UL >> 10 },
	};

	for (const auto &c : cases)
		EXPECT_EQ(scale_load_down(c.weight), c.scaled) << "weight " << c.weight;
}

TEST(EevdfTest, AverageOfAnEmptyQueueStays)
{
	queue q;
	u64 z = q.cfs()->zero_vruntime;

	// The reference starts 2^20 below zero, so the unsigned counters wrap early and code that
	// compares them without a signed difference is soon found out.
	EXPECT_EQ(z, (u64)0 - (1ULL << 20));
	EXPECT_EQ(avg_vruntime(q.cfs()), z);
	EXPECT_EQ(q.cfs()->zero_vruntime, z);
}

TEST(EevdfTest, ALoneRunningEntityIsTheAverageAndEligible)
{
	queue q;
	struct sched_entity *se = q.add(NICE_0_LOAD);

	enqueue_entity(q.cfs(), se, ENQUEUE_INITIAL);
	q.schedule();
	// This is well past the first deadline, so the deadline is renewed on the way and still no
	// reschedule may follow.
	q.tick(5000000);
	EXPECT_EQ(avg_vruntime(q.cfs()), se->vruntime);
	EXPECT_EQ(q.cfs()->zero_vruntime, se->vruntime);
	EXPECT_TRUE(entity_eligible(q.cfs(), se));
	// Alone, it is never asked to give up the CPU.
	EXPECT_FALSE(q.resched_requested());
}

TEST(EevdfTest, NegativeSumsRoundDown)
{
	queue q;
	struct sched_entity *a = q.add(scale_load(3)), *b = q.add(scale_load(2));
	struct cfs_rq *cfs_rq = q.cfs();
	u64 z = cfs_rq->zero_vruntime;

	// S = -1 * 3 + 1 * 2 = -1 and W = 5: V is z - 1, not z.
	a->vruntime = z - 1;
	b->vruntime = z + 1;
	// Goes straight into the timeline, because enqueue_entity would place the entities and
	// overwrite the virtual runtimes chosen here.
	for (auto *se : { a, b }) {
		se->deadline = se->vruntime + 1000;
		se->on_rq = 1;
		__enqueue_entity(cfs_rq, se);
	}
	ASSERT_EQ(cfs_rq->avg_vruntime, -1);
	ASSERT_EQ(cfs_rq->avg_load, 5u);
	EXPECT_EQ(avg_vruntime(cfs_rq), z - 1);
	EXPECT_EQ(cfs_rq->zero_vruntime, z - 1);
	// The tree's sum follows the reference: -1 + 5.
	EXPECT_EQ(cfs_rq->avg_vruntime, 4);
}

TEST(EevdfTest, EligibleExactlyAtTheAverage)
{
	queue q;
	struct sched_entity *a = q.add(NICE_0_LOAD), *b = q.add(3 * NICE_0_LOAD);
	struct cfs_rq *cfs_rq = q.cfs();
	u64 z = cfs_rq->zero_vruntime;

	// V = (0 * 1024 + 4000 * 3072) / 4096 = 3000.
	a->vruntime = z;
	b->vruntime = z + 4000;
	for (auto *se : { a, b }) {
		se->deadline = se->vruntime + 100000;
		se->on_rq = 1;
		__enqueue_entity(cfs_rq, se);
	}
	EXPECT_TRUE(vruntime_eligible(cfs_rq, z + 3000));
	EXPECT_FALSE(vruntime_eligible(cfs_rq, z + 3001));
	EXPECT_TRUE(entity_eligible(cfs_rq, a));
	EXPECT_FALSE(entity_eligible(cfs_rq, b));
	EXPECT_EQ(avg_vruntime(cfs_rq), z + 3000);
}

TEST(EevdfTest, LagLimitIsTwoSlicesOrOneTick)
{
	struct {
		u64 slice;
		bool custom;
		s64 limit;
	} cases[] = {
		{ 700000, false, 4000000 },  // the tick wins over 1.4 ms
		{ 3000000, true, 6000000 },  // two custom slices
	};
	for (auto &c : cases) {
		queue q;
		struct sched_entity *a = q.add(NICE_0_LOAD, c.custom ? c.slice : 0);
		struct sched_entity *b = q.add(NICE_0_LOAD, c.custom ? c.slice : 0);

		enqueue_entity(q.cfs(), a, ENQUEUE_WAKEUP);
		enqueue_entity(q.cfs(), b, ENQUEUE_WAKEUP);
		// b far behind, then far ahead of a: both clamp.
		__dequeue_entity(q.cfs(), b);
		// Moved only while out of the tree, whose sums and minima depend on it. With equal weights
		// the average lies halfway, so the lag is 50 ms, far beyond either limit.
		b->vruntime = a->vruntime - 100000000;
		__enqueue_entity(q.cfs(), b);
		update_entity_lag(q.cfs(), b);
		EXPECT_EQ(b->vlag, c.limit);
		__dequeue_entity(q.cfs(), b);
		b->vruntime = a->vruntime + 100000000;
		__enqueue_entity(q.cfs(), b);
		update_entity_lag(q.cfs(), b);
		EXPECT_EQ(b->vlag, -c.limit);
	}
}

TEST(EevdfTest, PlacementOnAnEmptyQueueIgnoresLag)
{
	queue q;
	struct sched_entity *se = q.add(NICE_0_LOAD);
	u64 v = avg_vruntime(q.cfs());

	// Would put the entity 3 ms behind the average if others were queued.
	se->vlag = 3000000;
	enqueue_entity(q.cfs(), se, ENQUEUE_WAKEUP);
	EXPECT_EQ(se->vruntime, v);
	EXPECT_EQ(se->deadline, v + 700000);
}

TEST(EevdfTest, NewTaskGetsHalfASliceFirst)
{
	queue q;
	struct sched_entity *se = q.add(NICE_0_LOAD), *heavy = q.add(2 * NICE_0_LOAD);

	enqueue_entity(q.cfs(), se, ENQUEUE_INITIAL);
	EXPECT_EQ(se->deadline - se->vruntime, 350000u);
	enqueue_entity(q.cfs(), heavy, ENQUEUE_INITIAL);
	// Twice the weight makes the slice about 350000 in virtual time, and half of that is the first
	// deadline.
	EXPECT_EQ(heavy->deadline - heavy->vruntime, calc_delta_fair(700000, heavy) / 2);
}

TEST(EevdfTest, ReachingTheDeadlineExactlyRenews)
{
	queue q;
	struct sched_entity *a = q.add(NICE_0_LOAD), *b = q.add(NICE_0_LOAD);

	enqueue_entity(q.cfs(), a, ENQUEUE_WAKEUP);
	enqueue_entity(q.cfs(), b, ENQUEUE_WAKEUP);
	EXPECT_EQ(q.schedule(), a);
	u64 d = a->deadline;

	// At nice 0 virtual and real time are equal, so this stops 1 ns short. The entity is past the
	// average by then, and its protection is what holds the request back.
	q.tick(d - a->vruntime - 1);
	EXPECT_EQ(a->deadline, d);
	EXPECT_FALSE(q.resched_requested());
	q.tick(1);
	EXPECT_EQ(a->vruntime, d);
	EXPECT_EQ(a->deadline, d + 700000);
	EXPECT_TRUE(q.resched_requested());
	// Overrunning by several slices: one slice past where it stands.
	q.tick(3 * 700000);
	EXPECT_EQ(a->deadline, a->vruntime + 700000);
}

TEST(EevdfTest, EqualDeadlinesPickInInsertionOrder)
{
	queue q;
	struct sched_entity *se[4];
	u64 z = q.cfs()->zero_vruntime;

	for (int i = 0; i < 4; i++) {
		se[i] = q.add(NICE_0_LOAD);
		se[i]->vruntime = z;
		se[i]->deadline = z + 500000;
		se[i]->on_rq = 1;
		__enqueue_entity(q.cfs(), se[i]);
	}
	// Set by hand because the entities bypassed enqueue_entity; a count of 1 would lead to the
	// shortcut for a single entity.
	q.cfs()->nr_running = 4;
	EXPECT_EQ(pick_eevdf(q.cfs()), se[0]);
	__dequeue_entity(q.cfs(), se[0]);
	EXPECT_EQ(pick_eevdf(q.cfs()), se[1]);
}

TEST(EevdfTest, IneligibleRunningEntityWithTheEarliestDeadlineIsPassedOver)
{
	features f;
	queue q;
	struct sched_entity *a = q.add(NICE_0_LOAD), *b = q.add(NICE_0_LOAD), *c = q.add(NICE_0_LOAD);

	f.set(__SCHED_FEAT_RUN_TO_PARITY, false);
	enqueue_entity(q.cfs(), a, ENQUEUE_WAKEUP);
	EXPECT_EQ(q.schedule(), a);
	// Counting from where a starts, its deadline is 700000, and b and c join at 100000 with
	// deadlines of 800000. After the next tick a stands at 600000 and the average near 266667. b
	// precedes c because it was inserted first.
	q.tick(100000);
	enqueue_entity(q.cfs(), b, ENQUEUE_WAKEUP);
	enqueue_entity(q.cfs(), c, ENQUEUE_WAKEUP);
	// a runs past V but short of its deadline, which is the earliest.
	q.tick(500000);
	ASSERT_LT((s64)(a->vruntime - a->deadline), 0);
	ASSERT_FALSE(entity_eligible(q.cfs(), a));
	ASSERT_LT((s64)(a->deadline - b->deadline), 0);
	EXPECT_EQ(pick_eevdf(q.cfs()), b);
}

// --- Delayed dequeue ---

struct two_entities {
	queue q;
	struct sched_entity *a, *b;

	// a runs and has run ahead of b: it is not eligible.
	two_entities()
	{
		a = q.add(NICE_0_LOAD);
		b = q.add(NICE_0_LOAD);
		enqueue_entity(q.cfs(), a, ENQUEUE_WAKEUP);
		enqueue_entity(q.cfs(), b, ENQUEUE_WAKEUP);
		q.schedule();
		// Leaves a at 600000 and b at 0, counted from their common start: the average is 300000, a
		// owes 300000 and is 100000 short of its deadline.
		q.tick(600000);
		// Drops a request left by the tick, so that it cannot show up in a test's own checks.
		q.resched_requested();
	}
};

// Only a plain sleep of an entity that still owes service is delayed.
TEST(EevdfTest, WhoIsDelayedAtSleep)
{
	struct {
		bool eligible;
		int flags;
		bool delay_feature;
		bool delayed;
	} cases[] = {
		{ false, DEQUEUE_SLEEP, true, true },
		{ true, DEQUEUE_SLEEP, true, false },
		{ false, DEQUEUE_SLEEP | DEQUEUE_SPECIAL, true, false },
		{ false, DEQUEUE_SLEEP, false, false },
	};
	for (auto &c : cases) {
		features f;
		two_entities t;
		struct sched_entity *se = c.eligible ? t.b : t.a;

		f.set(__SCHED_FEAT_DELAY_DEQUEUE, c.delay_feature);
		ASSERT_EQ(entity_eligible(t.q.cfs(), se), c.eligible);
		EXPECT_EQ(dequeue_entity(t.q.cfs(), se, c.flags), !c.delayed);
		EXPECT_EQ(!!se->sched_delayed, c.delayed);
		// A delayed entity stays on the queue although its task is asleep.
		EXPECT_EQ(!!se->on_rq, c.delayed);
		EXPECT_EQ(t.q.cfs()->h_nr_delayed, c.delayed ? 1u : 0u);
	}
}

TEST(EevdfTest, DelayedEntityCompetesUntilPicked)
{
	two_entities t;

	ASSERT_FALSE(dequeue_entity(t.q.cfs(), t.a, DEQUEUE_SLEEP));
	EXPECT_EQ(t.q.cfs()->nr_running, 2u);
	// b runs; a waits, delayed, in the timeline.
	EXPECT_EQ(t.q.schedule(), t.b);
	EXPECT_TRUE(t.a->on_rq);
	EXPECT_TRUE(t.a->sched_delayed);
	// Once b is past its deadline a is picked: it leaves instead.
	t.q.tick(1400000);
	// b is now at 1400000 and a at 600000, so the average of 1000000 makes a eligible. b's renewal
	// ended its protection, and a has the earlier deadline.
	ASSERT_TRUE(entity_eligible(t.q.cfs(), t.a));
	EXPECT_EQ(t.q.schedule(), t.b);
	EXPECT_FALSE(t.a->on_rq);
	EXPECT_FALSE(t.a->sched_delayed);
	EXPECT_EQ(t.q.cfs()->nr_running, 1u);
	EXPECT_EQ(t.q.cfs()->h_nr_delayed, 0u);
}

TEST(EevdfTest, DelayedWakeUpKeepsNegativeLag)
{
	two_entities t;
	u64 v = t.a->vruntime, d = t.a->deadline;

	ASSERT_FALSE(dequeue_entity(t.q.cfs(), t.a, DEQUEUE_SLEEP));
	requeue_delayed_entity(t.a);
	// No time has passed, so a still owes 300000; it keeps its place and only loses the mark.
	EXPECT_FALSE(t.a->sched_delayed);
	EXPECT_EQ(t.a->vruntime, v);
	EXPECT_EQ(t.a->deadline, d);
	EXPECT_LT(t.a->vlag, 0);
}

TEST(EevdfTest, DelayedWakeUpWithPositiveLagStartsAtTheAverage)
{
	two_entities t;

	// b takes the CPU and runs far ahead; a, delayed, is then owed.
	ASSERT_FALSE(dequeue_entity(t.q.cfs(), t.a, DEQUEUE_SLEEP));
	put_prev_entity(t.q.cfs(), t.a);
	set_next_entity(t.q.cfs(), t.b);
	t.q.rq->curr = task_of(t.b);
	// Brings b to 3000000 and the average to 1800000, which turns a's debt into a lag of 1200000.
	t.q.tick(3000000);
	ASSERT_TRUE(entity_eligible(t.q.cfs(), t.a));
	requeue_delayed_entity(t.a);
	EXPECT_EQ(t.a->vlag, 0);
	// Placed with zero lag against the queue without itself: b alone.
	EXPECT_EQ(t.a->vruntime, t.b->vruntime);
	EXPECT_EQ(t.a->deadline, t.a->vruntime + 700000);
}

TEST(EevdfTest, SaveAndRestoreKeepsTheDeadlineDistance)
{
	two_entities t;
	s64 distance = (s64)(t.b->deadline - t.b->vruntime);

	ASSERT_TRUE(dequeue_entity(t.q.cfs(), t.b, DEQUEUE_SAVE));
	// The deadline is now a distance, so it must not be read as a point in time until the restore.
	EXPECT_TRUE(t.b->rel_deadline);
	enqueue_entity(t.q.cfs(), t.b, ENQUEUE_RESTORE);
	EXPECT_FALSE(t.b->rel_deadline);
	EXPECT_EQ((s64)(t.b->deadline - t.b->vruntime), distance);

	// A sleep does not keep it.
	ASSERT_TRUE(dequeue_entity(t.q.cfs(), t.b, DEQUEUE_SLEEP));
	EXPECT_FALSE(t.b->rel_deadline);
}

// --- Protection of the running entity ---

TEST(EevdfTest, RunToParityKeepsTheRunningEntityUntilItsDeadline)
{
	queue q;
	struct sched_entity *a = q.add(NICE_0_LOAD), *b = q.add(NICE_0_LOAD, 100000);

	enqueue_entity(q.cfs(), a, ENQUEUE_WAKEUP);
	EXPECT_EQ(q.schedule(), a);
	// a stands at 100000 with its deadline at 700000; b joins at 100000 with a slice of 100000, so
	// its deadline is 200000.
	q.tick(100000);
	enqueue_entity(q.cfs(), b, ENQUEUE_WAKEUP);
	// b's deadline (a shorter slice) is earlier and both are eligible, but a is protected.
	ASSERT_LT((s64)(b->deadline - a->deadline), 0);
	ASSERT_TRUE(entity_eligible(q.cfs(), a));
	EXPECT_EQ(pick_eevdf(q.cfs()), a);
	{
		// The inner scope restores the feature at its end, so the last check runs with
		// RUN_TO_PARITY on again and only the changed vlag can release a.
		features f;

		f.set(__SCHED_FEAT_RUN_TO_PARITY, false);
		EXPECT_EQ(pick_eevdf(q.cfs()), b);
	}
	// Cancelling the protection hands the CPU on.
	a->vlag = (s64)a->deadline + 1;
	EXPECT_EQ(pick_eevdf(q.cfs()), b);
}

// --- Weights ---

TEST(EevdfTest, ReweightKeepsLagAndDeadlineInRealTime)
{
	queue q;
	struct sched_entity *a = q.add(NICE_0_LOAD), *b = q.add(NICE_0_LOAD);

	enqueue_entity(q.cfs(), a, ENQUEUE_WAKEUP);
	enqueue_entity(q.cfs(), b, ENQUEUE_WAKEUP);
	q.schedule();
	q.tick(300000);
	// a is at 300000 and b at 0, so the average is 150000. b's lag of 150000 becomes 37500, and
	// the 550000 to its deadline become 137500.
	u64 v = avg_vruntime(q.cfs());
	s64 lag = (s64)(v - b->vruntime);
	s64 to_deadline = (s64)(b->deadline - v);

	// Four times the weight: a quarter of the virtual distances.
	reweight_entity(q.cfs(), b, 4 * NICE_0_LOAD);
	EXPECT_EQ(b->load.weight, 4 * NICE_0_LOAD);
	EXPECT_EQ((s64)(v - b->vruntime), lag / 4);
	EXPECT_EQ((s64)(b->deadline - v), to_deadline / 4);
	EXPECT_EQ(q.cfs()->load.weight, 5 * NICE_0_LOAD);

	// Off the queue only the stored lag scales.
	ASSERT_TRUE(dequeue_entity(q.cfs(), b, DEQUEUE_SLEEP));
	s64 vlag = b->vlag;
	reweight_entity(q.cfs(), b, NICE_0_LOAD);
	EXPECT_EQ(b->vlag, vlag * 4);
	EXPECT_EQ(q.cfs()->load.weight, NICE_0_LOAD);
}

// --- Tunables and features ---

TEST(EevdfTest, BaseSliceScalesWithTheCpusOnline)
{
	unsigned int saved_scaling = sysctl_sched_tunable_scaling;
	unsigned int online = num_online_cpus();
	struct {
		unsigned int scaling;
		unsigned int cpus;
		unsigned int slice;
	} cases[] = {
		{ SCHED_TUNABLESCALING_LOG, 16, 2800000 },   { SCHED_TUNABLESCALING_LINEAR, 16, 5600000 },
		{ SCHED_TUNABLESCALING_NONE, 16, 700000 },   { SCHED_TUNABLESCALING_LOG, 1, 700000 },
		{ SCHED_TUNABLESCALING_LOG, 3, 1400000 },    { SCHED_TUNABLESCALING_LOG, 4, 2100000 },
		{ SCHED_TUNABLESCALING_LINEAR, 5, 3500000 },
	};

	for (auto &c : cases) {
		// CPU 0 is left alone and stays online throughout.
		for (unsigned int cpu = 1; cpu < 16; cpu++)
			set_cpu_online(cpu, cpu < c.cpus);
		sysctl_sched_tunable_scaling = c.scaling;
		sched_init_granularity();
		EXPECT_EQ(sysctl_sched_base_slice, c.slice) << c.scaling << " with " << c.cpus;
		// The normalised slice comes back from the scaled one.
		sysctl_sched_base_slice = c.slice;
		// Divides the scaled slice by the same factor, so each case must return to 700000.
		sched_update_scaling();
		EXPECT_EQ(normalized_sysctl_sched_base_slice, 700000u);
	}
	for (unsigned int cpu = 1; cpu < 16; cpu++)
		set_cpu_online(cpu, false);
	// The loop above leaves only CPU 0 online, which has to be the state the test began with.
	ASSERT_EQ(num_online_cpus(), online);
	sysctl_sched_tunable_scaling = saved_scaling;
	sched_init_granularity();
	EXPECT_EQ(sysctl_sched_base_slice, 700000u);
}

int write_sysctl(struct ctl_table *t, const char *text)
{
	// The handler takes a writable buffer, so the text is copied; with its terminator it must fit
	// in 32 bytes.
	char buf[32];
	size_t len = strlen(text);
	loff_t pos = 0;

	memcpy(buf, text, len + 1);
	return t->proc_handler(t, 1, buf, &len, &pos);
}

TEST(EevdfTest, BandwidthSliceSysctlRejectsZero)
{
	struct ctl_table *t = &sched_fair_sysctls[0];
	unsigned int saved = sysctl_sched_cfs_bandwidth_slice;

	EXPECT_STREQ(t->procname, "sched_cfs_bandwidth_slice_us");
	EXPECT_EQ(t->mode, 0644);
	EXPECT_EQ(saved, 5000u);
	// A refused write must report the error and leave the old value in place, which the next line
	// checks.
	EXPECT_EQ(write_sysctl(t, "0"), -EINVAL);
	EXPECT_EQ(sysctl_sched_cfs_bandwidth_slice, 5000u);
	EXPECT_EQ(write_sysctl(t, "1"), 0);
	EXPECT_EQ(sysctl_sched_cfs_bandwidth_slice, 1u);
	sysctl_sched_cfs_bandwidth_slice = saved;

	t = &sched_fair_sysctls[1];
	EXPECT_STREQ(t->procname, "numa_balancing_promote_rate_limit_MBps");
	EXPECT_EQ(sysctl_numa_balancing_promote_rate_limit, 65536u);
	EXPECT_EQ(write_sysctl(t, "-1"), -EINVAL);
	// Zero is allowed here, unlike for the bandwidth slice; only negative values are refused.
	EXPECT_EQ(write_sysctl(t, "0"), 0);
	EXPECT_EQ(sysctl_numa_balancing_promote_rate_limit, 0u);
	sysctl_numa_balancing_promote_rate_limit = 65536;
}

TEST(EevdfTest, FeatureSwitchesMoveBitAndBranchTogether)
{
	features f;

	EXPECT_EQ(sysctl_sched_features, 0x0be1c7dfu);
	EXPECT_STREQ(sched_feat_names[0], "PLACE_LAG");
	EXPECT_STREQ(sched_feat_names[__SCHED_FEAT_NI_RANDOM], "NI_RANDOM");
	EXPECT_EQ(__SCHED_FEAT_NR, 28);
	// Each switch is kept twice, as a bit in the mask and as a static key, and the defaults of the
	// two must agree.
	for (unsigned int i = 0; i < __SCHED_FEAT_NR; i++)
		EXPECT_EQ(static_key_count(&sched_feat_keys[i]) > 0, !!(sysctl_sched_features & (1U << i))) << i;

	f.set(__SCHED_FEAT_NEXT_BUDDY, true);
	EXPECT_TRUE(sched_feat(NEXT_BUDDY));
	EXPECT_TRUE(sysctl_sched_features & (1U << __SCHED_FEAT_NEXT_BUDDY));
	f.set(__SCHED_FEAT_PLACE_LAG, false);
	EXPECT_FALSE(sched_feat(PLACE_LAG));
	EXPECT_FALSE(sysctl_sched_features & 1U);
}

} // namespace

} // namespace eevdf_test
