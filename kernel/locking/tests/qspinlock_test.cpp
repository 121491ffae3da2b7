// The queued spin lock's state changes, step by step.
//
// Simulated processors are host threads run in lock step: only one runs at
// a time, and each hands control back at every pause of a lock's wait loop
// (the host build's seam in the slow path). A test thus decides exactly
// when each processor moves, reads the lock word between moves and can
// "interrupt" a waiting processor with a nested lock section, as an
// interrupt handler would. Scenario tests check the words the edge cases
// go through; a random test runs many processors and nesting levels
// against a model of the queue. Real threads then check plain mutual
// exclusion.
#include <host/log_capture.h>

#include <arch/paravirt_types.h>
#include <korvu/hardirq.h>
#include <korvu/spinlock.h>

#include "../qspinlock.h"

namespace qspinlock_test {

namespace {

u32 word(raw_spinlock_t *l) { return (u32)atomic_read(&l->raw_lock.val); }
u32 rwword(rwlock_t *l) { return (u32)atomic_read(&l->raw_lock.cnts); }

/* Processors in lock step. Every call hands control to one processor and
 * returns when that processor is done or paused; the bool results say
 * whether it paused in a wait loop. */
class Sim {
public:
	explicit Sim(int n) : cpus_(n)
	{
		sim_ = this;
		WRITE_ONCE(lock_host_relax, &Sim::pause);
		for (int i = 0; i < n; i++) {
			cpus_[i].th = std::thread([this, i] { main(i); });
			give(i, kNest);
		}
	}

	~Sim()
	{
		for (size_t i = 0; i < cpus_.size(); i++) {
			if (cpus_[i].level != 1) {
				/* A failed test left a processor inside a lock: it can
				 * neither finish nor be joined. */
				fprintf(stderr, "processor %zu left at nesting level %d\n", i, cpus_[i].level - 1);
				abort();
			}
			give(i, kReturn);
			cpus_[i].th.join();
		}
		WRITE_ONCE(lock_host_relax, nullptr);
		sim_ = nullptr;
	}

	int host_cpu(int c) const { return cpus_[c].host; }
	int level(int c) const { return cpus_[c].level - 1; }

	bool run(int c, std::function<void()> fn)
	{
		cpus_[c].fn = std::move(fn);
		return give(c, kRun);
	}
	bool cont(int c) { return give(c, kCont); }
	/* An interrupt: a new, idle level above the current one. */
	void nest(int c) { EXPECT_FALSE(give(c, kNest)); }
	/* Leaves the top level; true when the level below was waiting and
	 * paused again. */
	bool ret(int c) { return give(c, kReturn); }

private:
	enum Kind { kNone, kRun, kCont, kNest, kReturn };

	struct Cpu {
		std::thread th;
		int host = -1;
		int level = 0;
		std::atomic<int> kind{kNone};
		std::function<void()> fn;
		bool paused = false;
	};

	static inline thread_local int self_ = -1;
	static inline Sim *sim_;

	std::vector<Cpu> cpus_;
	std::atomic<int> turn_{-1};

	bool give(int c, Kind k)
	{
		cpus_[c].kind.store(k);
		turn_.store(c);
		turn_.notify_all();
		for (int t; (t = turn_.load()) != -1;)
			turn_.wait(t);
		return cpus_[c].paused;
	}

	/* Processor side: hand control back and wait for the next order. */
	Kind report(bool paused)
	{
		Cpu &me = cpus_[self_];

		me.paused = paused;
		me.kind.store(kNone);
		turn_.store(-1);
		turn_.notify_all();
		for (int t; (t = turn_.load()) != self_;)
			turn_.wait(t);
		return (Kind)me.kind.load();
	}

	/* Runs orders at one nesting level until told to leave it. */
	void serve()
	{
		Cpu &me = cpus_[self_];
		Kind k;

		me.level++;
		k = report(false);
		for (;;) {
			switch (k) {
			case kRun:
				me.fn();
				k = report(false);
				break;
			case kNest:
				serve();
				k = report(false);
				break;
			case kReturn:
				me.level--;
				return;
			default:
				stuck("a processor that is not waiting", k);
			}
		}
	}

	void main(int i)
	{
		self_ = i;
		cpus_[i].host = lock_host_cpu();
		for (int t; (t = turn_.load()) != i;)
			turn_.wait(t);
		serve();
		cpus_[i].paused = false;
		turn_.store(-1);
		turn_.notify_all();
	}

	/* The pause of the lock's wait loops, on a simulated processor. */
	static void pause()
	{
		Sim *s = sim_;

		if (self_ < 0 || !s)
			return;
		Kind k = s->report(true);
		if (k == kNest)
			s->serve();
		else if (k != kCont)
			stuck("a waiting processor", k);
	}

	/* The test lost track of a processor: its lock state cannot be
	 * unwound, so end here rather than hang. */
	[[noreturn]] static void stuck(const char *what, Kind k)
	{
		fprintf(stderr, "order %d for %s: the test's moves and the locks disagree\n", k, what);
		abort();
	}
};

int nodes_in_use(Sim &sim, int c) { return qnodes_of(sim.host_cpu(c))[0].mcs.count; }
u32 tail_of(Sim &sim, int c, int idx) { return encode_tail(sim.host_cpu(c), idx); }

} // namespace

TEST(QueuedSpinLock, SecondContenderTakesThePendingSlot)
{
	static DEFINE_RAW_SPINLOCK(l);
	Sim sim(2);

	EXPECT_FALSE(sim.run(0, [] { raw_spin_lock(&l); }));
	EXPECT_EQ(word(&l), 0x001u);
	EXPECT_TRUE(sim.run(1, [] { raw_spin_lock(&l); }));
	EXPECT_EQ(word(&l), 0x101u);
	EXPECT_EQ(nodes_in_use(sim, 1), 0);
	EXPECT_TRUE(sim.cont(1)); // still the owner's
	EXPECT_FALSE(sim.run(0, [] { raw_spin_unlock(&l); }));
	EXPECT_EQ(word(&l), 0x100u);
	EXPECT_FALSE(sim.cont(1));
	EXPECT_EQ(word(&l), 0x001u);
	EXPECT_EQ(nodes_in_use(sim, 1), 0);
	sim.run(1, [] { raw_spin_unlock(&l); });
	EXPECT_EQ(word(&l), 0u);
}

// Later contenders queue behind the pending waiter in arrival order; the
// head that is not the tail only sets the locked byte and hands the head
// role on, the last one clears the tail as it takes the lock.
TEST(QueuedSpinLock, LaterContendersQueueInOrder)
{
	static DEFINE_RAW_SPINLOCK(l);
	auto lock = [] { raw_spin_lock(&l); };
	auto unlock = [] { raw_spin_unlock(&l); };
	Sim sim(4);

	sim.run(0, lock);
	EXPECT_TRUE(sim.run(1, lock));
	EXPECT_TRUE(sim.run(2, lock));
	u32 t2 = tail_of(sim, 2, 0), t3 = tail_of(sim, 3, 0);
	EXPECT_EQ(word(&l), t2 | 0x101);
	EXPECT_EQ(nodes_in_use(sim, 2), 1);
	EXPECT_TRUE(sim.run(3, lock));
	EXPECT_EQ(word(&l), t3 | 0x101);
	EXPECT_EQ(qnodes_of(sim.host_cpu(2))[0].mcs.next, &qnodes_of(sim.host_cpu(3))[0].mcs);

	sim.run(0, unlock);
	EXPECT_EQ(word(&l), t3 | 0x100);
	EXPECT_TRUE(sim.cont(2)); // the head waits for the pending waiter too
	EXPECT_FALSE(sim.cont(1));
	EXPECT_EQ(word(&l), t3 | 0x001);
	EXPECT_TRUE(sim.cont(2));
	EXPECT_TRUE(sim.cont(3)); // not the head yet
	sim.run(1, unlock);
	EXPECT_EQ(word(&l), t3);
	EXPECT_FALSE(sim.cont(2));
	EXPECT_EQ(word(&l), t3 | 0x001);
	EXPECT_EQ(nodes_in_use(sim, 2), 0);
	EXPECT_TRUE(sim.cont(3)); // now the head, waiting for the owner
	sim.run(2, unlock);
	EXPECT_FALSE(sim.cont(3));
	EXPECT_EQ(word(&l), 0x001u);
	EXPECT_EQ(nodes_in_use(sim, 3), 0);
	sim.run(3, unlock);
	EXPECT_EQ(word(&l), 0u);
}

// A word of exactly 0x100 is a hand-over in progress: a newcomer waits up
// to 512 pauses for it to end before it queues; if it ends in time, the
// newcomer takes the pending slot instead.
TEST(QueuedSpinLock, HandOverInProgressIsWaitedFor)
{
	static DEFINE_RAW_SPINLOCK(l);
	auto lock = [] { raw_spin_lock(&l); };
	auto unlock = [] { raw_spin_unlock(&l); };
	Sim sim(3);

	sim.run(0, lock);
	sim.run(1, lock);
	sim.run(0, unlock);
	ASSERT_EQ(word(&l), 0x100u);
	EXPECT_TRUE(sim.run(2, lock));
	for (int i = 1; i < _Q_PENDING_LOOPS; i++)
		ASSERT_TRUE(sim.cont(2));
	EXPECT_EQ(word(&l), 0x100u);
	EXPECT_EQ(nodes_in_use(sim, 2), 0);
	EXPECT_TRUE(sim.cont(2)); // the 512th re-read: gives up and queues
	EXPECT_EQ(word(&l), tail_of(sim, 2, 0) | 0x100);
	EXPECT_EQ(nodes_in_use(sim, 2), 1);
	EXPECT_FALSE(sim.cont(1));
	sim.run(1, unlock);
	EXPECT_FALSE(sim.cont(2));
	EXPECT_EQ(word(&l), 0x001u);

	/* This time the hand-over ends while the newcomer waits: it takes
	 * the pending slot instead of queuing. */
	sim.run(2, unlock);
	sim.run(0, lock);
	sim.run(1, lock);
	sim.run(0, unlock);
	EXPECT_TRUE(sim.run(2, lock));
	EXPECT_TRUE(sim.cont(2));
	EXPECT_FALSE(sim.cont(1));
	EXPECT_TRUE(sim.cont(2));
	EXPECT_EQ(word(&l), 0x101u);
	EXPECT_EQ(nodes_in_use(sim, 2), 0);
	sim.run(1, unlock);
	EXPECT_FALSE(sim.cont(2));
	sim.run(2, unlock);
	EXPECT_EQ(word(&l), 0u);
}

// Slow paths nested on one processor (task, soft interrupt, hard
// interrupt, NMI) each take the next node; a fifth level has none and
// spins on the word without queuing.
TEST(QueuedSpinLock, NestedSlowPathsTakeTheirOwnNodes)
{
	static raw_spinlock_t l[5];
	Sim sim(3);
	const int holder = 0, pender = 1, nester = 2;

	/* One holder takes all five, and the simulated interrupt levels
	 * share their task's record on the host: no lock order to check. */
	for (auto &x : l) {
		raw_spin_lock_init(&x);
		lockdep_set_novalidate_class(&x);
	}
	for (int i = 0; i < 5; i++)
		sim.run(holder, [i] { raw_spin_lock(&l[i]); });
	/* Fill each lock's pending slot, so that the nested ones must queue. */
	for (int i = 0; i < 5; i++) {
		if (i)
			sim.nest(pender);
		EXPECT_TRUE(sim.run(pender, [i] { raw_spin_lock(&l[i]); }));
	}
	for (int i = 0; i < 5; i++) {
		if (i)
			sim.nest(nester);
		EXPECT_TRUE(sim.run(nester, [i] { raw_spin_lock(&l[i]); }));
		EXPECT_EQ(nodes_in_use(sim, nester), i + 1);
		EXPECT_EQ(word(&l[i]), (i < 4 ? tail_of(sim, nester, i) : 0) | 0x101) << i;
	}

	/* Unwind from the top: each level of each processor takes its lock
	 * in turn and leaves. */
	for (int i = 4; i >= 0; i--) {
		sim.run(holder, [i] { raw_spin_unlock(&l[i]); });
		EXPECT_FALSE(sim.cont(pender));
		sim.run(pender, [i] { raw_spin_unlock(&l[i]); });
		EXPECT_FALSE(sim.cont(nester)) << i;
		EXPECT_EQ(word(&l[i]), 0x001u);
		EXPECT_EQ(nodes_in_use(sim, nester), i);
		sim.run(nester, [i] { raw_spin_unlock(&l[i]); });
		EXPECT_EQ(word(&l[i]), 0u);
		if (i) {
			/* Leaving an interrupt: the levels below wait on. */
			EXPECT_TRUE(sim.ret(pender));
			EXPECT_TRUE(sim.ret(nester));
		}
	}
}

// Many processors, nesting levels and locks at random, each move checked
// against a model of the lock words, the queues and the nodes in use. A
// lock is only ever taken at one nesting level, as interrupt-safe locks
// are, so no move can deadlock.
namespace model {

constexpr int kCpus = 5, kLevels = 5;

enum class Phase { kHandover, kPending, kNoQueue, kQueued, kHead };
enum class State { kIdle, kHeld, kWaiting };

struct Frame {
	State state = State::kIdle;
	Phase phase = Phase::kHandover;
	int spins = 0;
	u32 code = 0; /* tail code while it holds a node */
	Frame *next = nullptr;
	bool granted = false;
};

struct Word {
	u32 locked = 0, pending = 0, tail = 0;
	u32 value() const { return locked | pending << 8 | tail; }
};

struct Model {
	Word lock[kLevels];
	Frame frame[kCpus][kLevels];
	int depth[kCpus];
	int nodes[kCpus] = {};
	int host[kCpus];

	/* Each returns whether the processor paused. */
	bool start(int c)
	{
		int d = depth[c] - 1;
		Word &w = lock[d];
		Frame &f = frame[c][d];

		f = Frame{};
		if (w.value() == 0) {
			w.locked = 1;
			f.state = State::kHeld;
			return false;
		}
		f.state = State::kWaiting;
		if (w.value() == _Q_PENDING_VAL) {
			f.phase = Phase::kHandover;
			return true;
		}
		return claim_pending(c, d);
	}

	bool claim_pending(int c, int d)
	{
		Word &w = lock[d];
		Frame &f = frame[c][d];

		if (w.value() & ~_Q_LOCKED_MASK)
			return enqueue(c, d);
		w.pending = 1;
		f.phase = Phase::kPending;
		return take_pending(c, d);
	}

	bool take_pending(int c, int d)
	{
		if (lock[d].locked)
			return true;
		lock[d].locked = 1;
		lock[d].pending = 0;
		frame[c][d].state = State::kHeld;
		return false;
	}

	bool enqueue(int c, int d)
	{
		Word &w = lock[d];
		Frame &f = frame[c][d];
		int idx = nodes[c]++;

		if (idx >= MAX_NODES) {
			f.phase = Phase::kNoQueue;
			return no_queue(c, d);
		}
		if (w.value() == 0)
			return take(c, d);
		f.code = encode_tail(host[c], idx);
		u32 old = w.tail;
		w.tail = f.code;
		if (old) {
			predecessor(old)->next = &f;
			f.phase = Phase::kQueued;
			return true;
		}
		f.phase = Phase::kHead;
		return head(c, d);
	}

	Frame *predecessor(u32 code)
	{
		for (auto &cpu : frame)
			for (auto &f : cpu)
				if (f.state == State::kWaiting && f.code == code)
					return &f;
		ADD_FAILURE() << "no waiter with tail " << std::hex << code;
		static Frame lost;
		return &lost;
	}

	bool no_queue(int c, int d)
	{
		if (lock[d].value())
			return true;
		return take(c, d);
	}

	bool head(int c, int d)
	{
		Word &w = lock[d];
		Frame &f = frame[c][d];

		if (w.locked || w.pending)
			return true;
		if (w.tail == f.code)
			w.tail = 0;
		else if (f.next)
			f.next->granted = true;
		else
			ADD_FAILURE() << "head without a successor";
		return take(c, d);
	}

	/* Takes the lock and gives the node back. */
	bool take(int c, int d)
	{
		lock[d].locked = 1;
		nodes[c]--;
		frame[c][d] = Frame{State::kHeld};
		return false;
	}

	bool cont(int c)
	{
		int d = depth[c] - 1;
		Frame &f = frame[c][d];

		switch (f.phase) {
		case Phase::kHandover:
			if (++f.spins < _Q_PENDING_LOOPS && lock[d].value() == _Q_PENDING_VAL)
				return true;
			return claim_pending(c, d);
		case Phase::kPending:
			return take_pending(c, d);
		case Phase::kNoQueue:
			return no_queue(c, d);
		case Phase::kQueued:
			if (!f.granted)
				return true;
			f.phase = Phase::kHead;
			return head(c, d);
		case Phase::kHead:
			return head(c, d);
		}
		return true;
	}

	void unlock(int c)
	{
		lock[depth[c] - 1].locked = 0;
		frame[c][depth[c] - 1].state = State::kIdle;
	}
};

} // namespace model

TEST(QueuedSpinLock, RandomContentionMatchesTheModel)
{
	using namespace model;
	static raw_spinlock_t locks[kLevels];
	std::mt19937 rng(1515);
	Model m;
	Sim sim(kCpus);

	/* The simulated interrupt levels take these in any order, which
	 * only separate contexts may, and share their task's record on the
	 * host: no lock order to check. */
	for (auto &l : locks) {
		raw_spin_lock_init(&l);
		lockdep_set_novalidate_class(&l);
	}
	for (int c = 0; c < kCpus; c++) {
		m.depth[c] = 1;
		m.host[c] = sim.host_cpu(c);
	}

	auto check = [&](int step) {
		for (int d = 0; d < kLevels; d++)
			ASSERT_EQ(word(&locks[d]), m.lock[d].value()) << "lock " << d << " at step " << step;
		for (int c = 0; c < kCpus; c++)
			ASSERT_EQ(nodes_in_use(sim, c), m.nodes[c]) << "processor " << c << " at step " << step;
	};

	/* One move of processor c: what it may do depends on its top level. */
	auto move = [&](int c, bool drain) {
		int d = m.depth[c] - 1;
		Frame &f = m.frame[c][d];
		unsigned r = rng() % 100;
		bool paused, want;

		switch (f.state) {
		case State::kIdle:
			if (d > 0 && (drain || r < 30)) {
				m.depth[c]--;
				Frame &below = m.frame[c][d - 1];
				want = below.state == State::kWaiting && m.cont(c);
				paused = sim.ret(c);
			} else if (drain) {
				return;
			} else {
				want = m.start(c);
				paused = sim.run(c, [d] { raw_spin_lock(&locks[d]); });
			}
			break;
		case State::kHeld:
			if (!drain && r < 20 && d + 1 < kLevels) {
				m.frame[c][++m.depth[c] - 1] = Frame{};
				sim.nest(c);
				want = paused = false;
			} else {
				m.unlock(c);
				want = false;
				paused = sim.run(c, [d] { raw_spin_unlock(&locks[d]); });
			}
			break;
		case State::kWaiting:
			if (!drain && r < 10 && d + 1 < kLevels) {
				m.frame[c][++m.depth[c] - 1] = Frame{};
				sim.nest(c);
				want = paused = false;
			} else {
				want = m.cont(c);
				paused = sim.cont(c);
			}
			break;
		}
		EXPECT_EQ(paused, want) << "processor " << c;
	};

	for (int step = 0; step < 20000; step++) {
		move(rng() % kCpus, false);
		check(step);
		if (HasFailure())
			return;
	}
	/* Drain: everyone leaves every level. */
	for (int round = 0; round < 100000; round++) {
		bool busy = false;
		for (int c = 0; c < kCpus; c++) {
			if (m.depth[c] > 1 || m.frame[c][0].state != State::kIdle) {
				busy = true;
				move(c, true);
			}
		}
		check(round);
		if (!busy || HasFailure())
			break;
	}
	for (auto &l : locks)
		EXPECT_EQ(word(&l), 0u);
}

// Real threads: the lock excludes, and everything is back to rest after.
// Four of them, whatever the host has, so that waiters queue behind the
// pending one; they start together, so that they overlap even where the
// first could finish before the last is created.
TEST(QueuedSpinLock, ThreadsExcludeEachOther)
{
	static DEFINE_SPINLOCK(lock);
	static long counter;
	static int started;
	const int n = 4, iters = 20000;
	std::vector<std::thread> threads;

	counter = 0;
	started = 0;
	for (int i = 0; i < n; i++)
		threads.emplace_back([] {
			__atomic_add_fetch(&started, 1, __ATOMIC_SEQ_CST);
			while (__atomic_load_n(&started, __ATOMIC_SEQ_CST) < n)
				cpu_relax();
			for (int k = 0; k < iters; k++) {
				spin_lock(&lock);
				long v = READ_ONCE(counter);
				WRITE_ONCE(counter, v + 1);
				spin_unlock(&lock);
			}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(counter, (long)n * iters);
	EXPECT_EQ(word(&lock.rlock), 0u);
}

TEST(QueuedRwLock, ReadersShareWritersExclude)
{
	static DEFINE_RWLOCK(rw);

	read_lock(&rw);
	EXPECT_TRUE(read_trylock(&rw));
	EXPECT_EQ(rwword(&rw), 2 * _QR_BIAS);
	EXPECT_FALSE(write_trylock(&rw));
	read_unlock(&rw);
	read_unlock(&rw);
	EXPECT_TRUE(write_trylock(&rw));
	EXPECT_EQ(rwword(&rw), _QW_LOCKED);
	EXPECT_FALSE(read_trylock(&rw));
	EXPECT_EQ(rwword(&rw), _QW_LOCKED); // the failed reader took nothing
	EXPECT_EQ(preempt_count(), 1);
	write_unlock(&rw);
	EXPECT_EQ(rwword(&rw), 0u);
	EXPECT_EQ(preempt_count(), 0);
}

// A writer waiting for readers keeps task-context readers out, but a
// reader in interrupt context passes it (the reader it interrupted may be
// one the writer waits for); a holding writer keeps both out.
TEST(QueuedRwLock, WaitingWriterHoldsBackTaskReadersOnly)
{
	static DEFINE_RWLOCK(rw);
	Sim sim(3);
	const int reader = 0, writer = 1, other = 2;

	sim.run(reader, [] { read_lock(&rw); });
	EXPECT_TRUE(sim.run(writer, [] { write_lock(&rw); }));
	EXPECT_EQ(rwword(&rw), _QR_BIAS | _QW_WAITING);

	/* An interrupt on the reader's processor reads at once. */
	sim.nest(reader);
	EXPECT_FALSE(sim.run(reader, [] {
		__preempt_count_add(HARDIRQ_OFFSET);
		read_lock(&rw);
	}));
	EXPECT_EQ(rwword(&rw), 2 * _QR_BIAS | _QW_WAITING);
	sim.run(reader, [] {
		read_unlock(&rw);
		__preempt_count_sub(HARDIRQ_OFFSET);
	});
	EXPECT_FALSE(sim.ret(reader));

	/* A task reader queues behind the writer. */
	EXPECT_TRUE(sim.run(other, [] { read_lock(&rw); }));
	EXPECT_EQ(rwword(&rw), _QR_BIAS | _QW_WAITING);
	EXPECT_TRUE(sim.cont(writer));
	sim.run(reader, [] { read_unlock(&rw); });
	EXPECT_FALSE(sim.cont(writer));
	EXPECT_EQ(rwword(&rw), _QW_LOCKED);
	EXPECT_TRUE(sim.cont(other));

	/* With the writer holding, an interrupt's reader waits too. */
	sim.nest(reader);
	EXPECT_TRUE(sim.run(reader, [] {
		__preempt_count_add(HARDIRQ_OFFSET);
		read_lock(&rw);
	}));
	sim.run(writer, [] { write_unlock(&rw); });
	EXPECT_FALSE(sim.cont(reader));
	sim.run(reader, [] {
		read_unlock(&rw);
		__preempt_count_sub(HARDIRQ_OFFSET);
	});
	sim.ret(reader);
	EXPECT_FALSE(sim.cont(other));
	EXPECT_EQ(rwword(&rw), _QR_BIAS);
	sim.run(other, [] { read_unlock(&rw); });
	EXPECT_EQ(rwword(&rw), 0u);
}

TEST(QueuedRwLock, ThreadsSeeWholeWrites)
{
	static DEFINE_RWLOCK(rw);
	static long a, b;
	std::atomic<int> torn{0};
	std::vector<std::thread> threads;

	a = b = 0;
	for (int i = 0; i < 4; i++)
		threads.emplace_back([i, &torn] {
			for (int k = 0; k < 10000; k++) {
				if (i == 0 || k % 8 == 0) {
					write_lock(&rw);
					WRITE_ONCE(a, a + 1);
					WRITE_ONCE(b, b + 1);
					write_unlock(&rw);
				} else {
					read_lock(&rw);
					if (READ_ONCE(a) != READ_ONCE(b))
						torn++;
					read_unlock(&rw);
				}
			}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(torn.load(), 0);
	EXPECT_EQ(a, 10000 + 3 * 1250);
	EXPECT_EQ(rwword(&rw), 0u);
}

// ---- the para-virtual lock ----

namespace {

u32 qword(struct qspinlock *l) { return (u32)atomic_read(&l->val); }

/* The hypervisor as the lock sees it: a wait that pauses once (it may
 * return spuriously) and kicks in the order given. */
struct Hypervisor {
	std::vector<int> kicked;
	int waits = 0;

	Hypervisor()
	{
		self = this;
		pv_ops.lock.wait = [](u8 *ptr, u8 val) {
			self->waits++;
			if (READ_ONCE(*ptr) == val)
				lock_relax();
		};
		pv_ops.lock.kick = [](int cpu) { self->kicked.push_back(cpu); };
		__pv_init_lock_hash();
	}
	~Hypervisor()
	{
		pv_ops.lock.wait = nullptr;
		pv_ops.lock.kick = nullptr;
		self = nullptr;
	}
	static inline Hypervisor *self;
};

/* The unlock's two paths, as the callee-save entry takes them. */
void pv_unlock(struct qspinlock *l)
{
	u8 locked = _Q_LOCKED_VAL;

	if (!__atomic_compare_exchange_n(&l->locked, &locked, (u8)0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
		__pv_queued_spin_unlock_slowpath(l, locked);
}

/* Continues c until it stops pausing or has been given n turns. */
bool cont_up_to(Sim &sim, int c, int n, const std::function<bool()> &until = nullptr)
{
	for (int i = 0; i < n; i++) {
		if (!sim.cont(c))
			return false;
		if (until && until())
			return true;
	}
	return true;
}

} // namespace

// An unlock that finds 3 removes the hash entry and kicks exactly the
// recorded CPU; one that finds anything but 1 or 3 warns and leaves the
// lock as it was.
TEST(PvQueuedSpinLock, UnlockKicksTheHashedWaiterOrWarns)
{
	Hypervisor hv;
	struct qspinlock l = {};
	struct qnode n = {};
	struct pv_node *pn = (struct pv_node *)&n;

	pn->cpu = 5;
	atomic_set(&l.val, _Q_SLOW_VAL);
	struct qspinlock **slot = pv_hash(&l, pn);

	EXPECT_EQ(*slot, &l);
	pv_unlock(&l);
	EXPECT_EQ(qword(&l), 0u);
	EXPECT_EQ(*slot, nullptr);
	EXPECT_EQ(hv.kicked, std::vector<int>{5});

	/* The plain unlock kicks no one. */
	atomic_set(&l.val, _Q_LOCKED_VAL);
	pv_unlock(&l);
	EXPECT_EQ(qword(&l), 0u);
	EXPECT_EQ(hv.kicked.size(), 1u);

	LogCapture log;

	atomic_set(&l.val, 0x102);
	pv_unlock(&l);
	EXPECT_EQ(qword(&l), 0x102u);
	EXPECT_EQ(hv.kicked.size(), 1u);
	char want[80];

	snprintf(want, sizeof(want), "pvqspinlock: lock 0x%lx has corrupted value 0x102!\n", (unsigned long)&l);
	EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
}

// A newcomer that finds the lock free while a queue exists whose head has
// not set pending takes it without queuing.
TEST(PvQueuedSpinLock, NewcomerStealsBeforeTheHeadAnnouncesItself)
{
	Hypervisor hv;
	struct qspinlock l = {};
	u32 queued = encode_tail(7, 0);

	atomic_set(&l.val, (int)queued);
	__pv_queued_spin_lock_slowpath(&l, queued);
	EXPECT_EQ(qword(&l), queued | _Q_LOCKED_VAL);
	EXPECT_EQ(qnodes_of(lock_host_cpu())[0].mcs.count, 0);
}

// The queue head spins with pending set, then records itself in the hash,
// marks the lock 3 and waits; the owner's unlock kicks it and it takes the
// lock. A waiter behind it that halted is hashed at the hand-over, so the
// next unlock kicks it.
TEST(PvQueuedSpinLock, HaltedWaitersAreHashedAndKicked)
{
	Hypervisor hv;
	static struct qspinlock l;
	Sim sim(3);

	atomic_set(&l.val, 0);
	sim.run(0, [] { atomic_set(&l.val, _Q_LOCKED_VAL); });
	EXPECT_TRUE(sim.run(1, [] { __pv_queued_spin_lock_slowpath(&l, _Q_LOCKED_VAL); }));
	const u32 t1 = tail_of(sim, 1, 0), t2 = tail_of(sim, 2, 0);

	/* No pending step: the head is queued, and has announced itself, so a
	 * newcomer cannot steal and queues behind it. */
	EXPECT_EQ(qword(&l), t1 | _Q_PENDING_VAL | _Q_LOCKED_VAL);
	EXPECT_TRUE(sim.run(2, [] { __pv_queued_spin_lock_slowpath(&l, _Q_PENDING_VAL | _Q_LOCKED_VAL); }));
	EXPECT_EQ(qword(&l) & _Q_TAIL_MASK, t2);
	struct pv_node *p1 = (struct pv_node *)&qnodes_of(sim.host_cpu(1))[0];
	struct pv_node *p2 = (struct pv_node *)&qnodes_of(sim.host_cpu(2))[0];

	/* The waiter behind the head halts after its bounded spin; it is
	 * paused inside its wait. */
	EXPECT_TRUE(cont_up_to(sim, 2, 40000, [&] { return hv.waits == 1; }));
	EXPECT_EQ(hv.waits, 1);
	EXPECT_EQ(p2->state, vcpu_halted);
	/* So does the head, which hashes itself and marks the lock. */
	EXPECT_TRUE(cont_up_to(sim, 1, 40000, [&] { return hv.waits == 2; }));
	EXPECT_EQ(hv.waits, 2);
	EXPECT_EQ(qword(&l), t2 | _Q_SLOW_VAL);
	EXPECT_EQ(p1->state, vcpu_hashed);

	sim.run(0, [] { pv_unlock(&l); });
	EXPECT_EQ(hv.kicked, std::vector<int>{sim.host_cpu(1)});
	/* The head takes the lock and hands over to the halted waiter, which
	 * is hashed: the lock's byte is 3 again. */
	EXPECT_FALSE(cont_up_to(sim, 1, 40000));
	EXPECT_EQ(qword(&l), t2 | _Q_SLOW_VAL);
	EXPECT_EQ(p2->state, vcpu_hashed);

	sim.run(1, [] { pv_unlock(&l); });
	EXPECT_EQ(hv.kicked, (std::vector<int>{sim.host_cpu(1), sim.host_cpu(2)}));
	EXPECT_FALSE(cont_up_to(sim, 2, 40000));
	EXPECT_EQ(qword(&l), _Q_LOCKED_VAL);
	EXPECT_EQ(qnodes_of(sim.host_cpu(2))[0].mcs.count, 0);
	sim.run(2, [] { pv_unlock(&l); });
	EXPECT_EQ(qword(&l), 0u);
}

} // namespace qspinlock_test
