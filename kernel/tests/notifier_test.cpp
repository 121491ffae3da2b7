#include <gtest/gtest.h>

#include <string>

#include <host/log_capture.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kdebug.h>
#include <korvu/kernel.h>
#include <korvu/notifier.h>
#include <trace/events/notifier.h>

namespace notifier_test {

namespace {

// Blocks that log "name:event" when called and return a set result.
std::string calls;

struct Block {
	struct notifier_block nb;
	const char *name;
	int result;
	// Run during the call, before the result is returned.
	void (*hook)(Block *self);
	void *ctx;
};

int block_fn(struct notifier_block *nb, unsigned long event, void *data)
{
	Block *b = container_of(nb, Block, nb);

	calls += std::string(b->name) + ":" + std::to_string(event) + " ";
	if (b->hook)
		b->hook(b);
	return b->result;
}

Block block(const char *name, int priority, int result = NOTIFY_OK)
{
	return Block{{block_fn, nullptr, priority}, name, result, nullptr, nullptr};
}

// The four kinds of head behind one interface, so that what all share is
// tested once for each.
struct AtomicChain {
	struct atomic_notifier_head h = ATOMIC_NOTIFIER_INIT(h);
	int reg(Block *b) { return atomic_notifier_chain_register(&h, &b->nb); }
	int reg_unique(Block *b) { return atomic_notifier_chain_register_unique_prio(&h, &b->nb); }
	int unreg(Block *b) { return atomic_notifier_chain_unregister(&h, &b->nb); }
	int call(unsigned long event) { return atomic_notifier_call_chain(&h, event, nullptr); }
};

struct BlockingChain {
	struct blocking_notifier_head h = BLOCKING_NOTIFIER_INIT(h);
	int reg(Block *b) { return blocking_notifier_chain_register(&h, &b->nb); }
	int reg_unique(Block *b) { return blocking_notifier_chain_register_unique_prio(&h, &b->nb); }
	int unreg(Block *b) { return blocking_notifier_chain_unregister(&h, &b->nb); }
	int call(unsigned long event) { return blocking_notifier_call_chain(&h, event, nullptr); }
	int robust(unsigned long up, unsigned long down)
	{
		return blocking_notifier_call_chain_robust(&h, up, down, nullptr);
	}
};

struct RawChain {
	struct raw_notifier_head h = RAW_NOTIFIER_INIT(h);
	int reg(Block *b) { return raw_notifier_chain_register(&h, &b->nb); }
	int unreg(Block *b) { return raw_notifier_chain_unregister(&h, &b->nb); }
	int call(unsigned long event) { return raw_notifier_call_chain(&h, event, nullptr); }
	int robust(unsigned long up, unsigned long down) { return raw_notifier_call_chain_robust(&h, up, down, nullptr); }
};

struct SrcuChain {
	struct srcu_notifier_head h;
	SrcuChain() { srcu_init_notifier_head(&h); }
	int reg(Block *b) { return srcu_notifier_chain_register(&h, &b->nb); }
	int unreg(Block *b) { return srcu_notifier_chain_unregister(&h, &b->nb); }
	int call(unsigned long event) { return srcu_notifier_call_chain(&h, event, nullptr); }
};

// The chains run as they do once the scheduler runs (their locks taken);
// the boot-time rule has a test of its own.
template <typename Chain> class AnyChain : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_state = system_state;
		system_state = SYSTEM_RUNNING;
		calls.clear();
	}
	void TearDown() override { system_state = saved_state; }
	Chain chain;
	enum system_states saved_state;
};

using ChainKinds = ::testing::Types<AtomicChain, BlockingChain, RawChain, SrcuChain>;
TYPED_TEST_SUITE(AnyChain, ChainKinds);

TYPED_TEST(AnyChain, HigherPriorityFirstEqualInRegistrationOrder)
{
	Block p0 = block("p0", 0), p10a = block("p10a", 10), p10b = block("p10b", 10), p5 = block("p5", 5);

	for (Block *b : {&p0, &p10a, &p10b, &p5})
		ASSERT_EQ(this->chain.reg(b), 0);
	EXPECT_EQ(this->chain.call(7), NOTIFY_OK);
	EXPECT_EQ(calls, "p10a:7 p10b:7 p5:7 p0:7 ");

	// Removal keeps the order of the rest, from any place in the chain.
	EXPECT_EQ(this->chain.unreg(&p10b), 0);
	EXPECT_EQ(this->chain.unreg(&p0), 0);
	calls.clear();
	this->chain.call(1);
	EXPECT_EQ(calls, "p10a:1 p5:1 ");
	EXPECT_EQ(this->chain.unreg(&p0), -ENOENT);
	EXPECT_EQ(this->chain.unreg(&p10a), 0);
	EXPECT_EQ(this->chain.unreg(&p5), 0);
}

TYPED_TEST(AnyChain, EmptyChainAndLastResult)
{
	Block a = block("a", 1, NOTIFY_OK), b = block("b", 0, NOTIFY_DONE);

	EXPECT_EQ(this->chain.call(3), NOTIFY_DONE);
	EXPECT_EQ(calls, "");
	this->chain.reg(&a);
	this->chain.reg(&b);
	// Without a stop the result is the last callback's, whatever came before.
	EXPECT_EQ(this->chain.call(3), NOTIFY_DONE);
	EXPECT_EQ(calls, "a:3 b:3 ");
	this->chain.unreg(&a);
	this->chain.unreg(&b);
}

TYPED_TEST(AnyChain, StopBitEndsTheWalk)
{
	struct {
		int result;
		const char *expected;
		int ret;
	} cases[] = {
		{NOTIFY_STOP, "a:2 b:2 ", NOTIFY_STOP},
		{NOTIFY_BAD, "a:2 b:2 ", NOTIFY_BAD},
		{NOTIFY_STOP_MASK | 0x40, "a:2 b:2 ", NOTIFY_STOP_MASK | 0x40},
		{0x40, "a:2 b:2 c:2 ", NOTIFY_OK}, // other bits do not stop
	};

	for (const auto &c : cases) {
		Block a = block("a", 3), b = block("b", 2, c.result), d = block("c", 1);

		calls.clear();
		this->chain.reg(&a);
		this->chain.reg(&b);
		this->chain.reg(&d);
		EXPECT_EQ(this->chain.call(2), c.ret);
		EXPECT_EQ(calls, c.expected) << c.result;
		this->chain.unreg(&a);
		this->chain.unreg(&b);
		this->chain.unreg(&d);
	}
}

TYPED_TEST(AnyChain, SecondRegistrationRefusedChainUnchanged)
{
	Block a = block("a", 5), b = block("b", 1);
	LogCapture log;

	this->chain.reg(&a);
	this->chain.reg(&b);
	// Also with a priority that would put it elsewhere in the chain.
	b.nb.priority = 9;
	EXPECT_EQ(this->chain.reg(&b), -EEXIST);
	EXPECT_NE(log.text().find("notifier callback "), std::string::npos) << log.text();
	EXPECT_NE(log.text().find("already registered"), std::string::npos) << log.text();
	this->chain.call(4);
	EXPECT_EQ(calls, "a:4 b:4 ");
	EXPECT_EQ(this->chain.unreg(&b), 0);
	EXPECT_EQ(this->chain.unreg(&b), -ENOENT);
	this->chain.unreg(&a);
}

template <typename Chain> class UniquePriority : public AnyChain<Chain> {};
using UniqueKinds = ::testing::Types<AtomicChain, BlockingChain>;
TYPED_TEST_SUITE(UniquePriority, UniqueKinds);

TYPED_TEST(UniquePriority, TakenPriorityRefused)
{
	Block a = block("a", 5), b = block("b", 5), c = block("c", 6);

	EXPECT_EQ(this->chain.reg_unique(&a), 0);
	EXPECT_EQ(this->chain.reg_unique(&b), -EBUSY);
	EXPECT_EQ(this->chain.reg_unique(&c), 0);
	// The plain form still accepts an equal priority.
	EXPECT_EQ(this->chain.reg(&b), 0);
	this->chain.call(0);
	EXPECT_EQ(calls, "c:0 a:0 b:0 ");
	for (Block *x : {&a, &b, &c})
		this->chain.unreg(x);
}

template <typename Chain> class Robust : public AnyChain<Chain> {};
using RobustKinds = ::testing::Types<BlockingChain, RawChain>;
TYPED_TEST_SUITE(Robust, RobustKinds);

TYPED_TEST(Robust, BlocksBeforeTheFailureGetTheDownEvent)
{
	Block a = block("a", 4), b = block("b", 3), c = block("c", 2, NOTIFY_BAD), d = block("d", 1);

	EXPECT_EQ(this->chain.robust(1, 2), NOTIFY_DONE);
	for (Block *x : {&a, &b, &c, &d})
		this->chain.reg(x);
	EXPECT_EQ(this->chain.robust(1, 2), NOTIFY_BAD);
	EXPECT_EQ(calls, "a:1 b:1 c:1 a:2 b:2 ");

	// The first block failing: nobody had accepted, nobody is told.
	calls.clear();
	a.result = NOTIFY_STOP;
	EXPECT_EQ(this->chain.robust(1, 2), NOTIFY_STOP);
	EXPECT_EQ(calls, "a:1 ");

	// No failure: one walk, the last result.
	calls.clear();
	a.result = NOTIFY_OK;
	c.result = NOTIFY_OK;
	d.result = NOTIFY_DONE;
	EXPECT_EQ(this->chain.robust(1, 2), NOTIFY_DONE);
	EXPECT_EQ(calls, "a:1 b:1 c:1 d:1 ");
	for (Block *x : {&a, &b, &c, &d})
		this->chain.unreg(x);
}

class RawChainCalls : public AnyChain<RawChain> {};

void unregister_self(Block *self)
{
	raw_notifier_chain_unregister((struct raw_notifier_head *)self->ctx, &self->nb);
}

void unregister_next(Block *self)
{
	raw_notifier_chain_unregister((struct raw_notifier_head *)self->ctx, self->nb.next);
}

// A callback may remove blocks of a raw chain while it is walked (the caller
// serialises, here by being the only one): the walk has already read the
// next link, so it goes on.
TEST_F(RawChainCalls, RemovalDuringTheWalk)
{
	Block a = block("a", 3), b = block("b", 2), c = block("c", 1);
	struct raw_notifier_head *h = &chain.h;

	for (Block *x : {&a, &b, &c})
		chain.reg(x);

	// a removes itself.
	a.hook = unregister_self;
	a.ctx = h;
	chain.call(1);
	EXPECT_EQ(calls, "a:1 b:1 c:1 ");
	calls.clear();
	chain.call(2);
	EXPECT_EQ(calls, "b:2 c:2 ");

	// b removes the block after it: that one still runs this time.
	b.hook = unregister_next;
	b.ctx = h;
	calls.clear();
	chain.call(3);
	EXPECT_EQ(calls, "b:3 c:3 ");
	calls.clear();
	b.hook = nullptr;
	chain.call(4);
	EXPECT_EQ(calls, "b:4 ");
	chain.unreg(&b);
}

TEST(NotifierChains, AtomicEmptiness)
{
	ATOMIC_NOTIFIER_HEAD(h);
	Block a = block("a", 0);

	EXPECT_TRUE(atomic_notifier_call_chain_is_empty(&h));
	atomic_notifier_chain_register(&h, &a.nb);
	EXPECT_FALSE(atomic_notifier_call_chain_is_empty(&h));
	atomic_notifier_chain_unregister(&h, &a.nb);
	EXPECT_TRUE(atomic_notifier_call_chain_is_empty(&h));
}

// The semaphore is held for writing throughout: a chain that took it would
// never return.
TEST(NotifierChains, BlockingChainLocksOnlyWhenItMust)
{
	BLOCKING_NOTIFIER_HEAD(h);
	Block a = block("a", 0);
	enum system_states saved = system_state;

	ASSERT_TRUE(down_write_trylock(&h.rwsem));
	EXPECT_EQ(blocking_notifier_call_chain(&h, 1, nullptr), NOTIFY_DONE);
	EXPECT_EQ(blocking_notifier_call_chain_robust(&h, 1, 2, nullptr), NOTIFY_DONE);

	// While booting only one task exists: changes skip the lock.
	system_state = SYSTEM_BOOTING;
	EXPECT_EQ(blocking_notifier_chain_register(&h, &a.nb), 0);
	EXPECT_EQ(blocking_notifier_chain_unregister(&h, &a.nb), 0);
	system_state = saved;
	up_write(&h.rwsem);
}

struct DieSeen {
	struct notifier_block nb;
	unsigned long event;
	struct die_args args;
};

int die_fn(struct notifier_block *nb, unsigned long event, void *data)
{
	DieSeen *s = container_of(nb, DieSeen, nb);

	s->event = event;
	s->args = *(struct die_args *)data;
	return NOTIFY_STOP;
}

TEST(NotifierChains, NotifyDieDeliversItsArguments)
{
	DieSeen seen = {{die_fn, nullptr, 0}, 0, {}};
	struct pt_regs *regs = (struct pt_regs *)&seen; // only passed on

	ASSERT_EQ(register_die_notifier(&seen.nb), 0);
	EXPECT_EQ(notify_die(DIE_GPF, "general protection", regs, 0x1234, 13, 11), NOTIFY_STOP);
	EXPECT_EQ(seen.event, (unsigned long)DIE_GPF);
	EXPECT_EQ(seen.args.regs, regs);
	EXPECT_STREQ(seen.args.str, "general protection");
	EXPECT_EQ(seen.args.err, 0x1234);
	EXPECT_EQ(seen.args.trapnr, 13);
	EXPECT_EQ(seen.args.signr, 11);
	EXPECT_EQ(unregister_die_notifier(&seen.nb), 0);
	EXPECT_EQ(notify_die(DIE_OOPS, "oops", regs, 0, 0, 0), NOTIFY_DONE);
	EXPECT_EQ(unregister_die_notifier(&seen.nb), -ENOENT);
}


// The trace events name the callback: which blocks joined, left and ran.
int traced_a(struct notifier_block *, unsigned long, void *) { return NOTIFY_OK; }
int traced_b(struct notifier_block *nb, unsigned long, void *) { return nb->priority > 5 ? NOTIFY_STOP : NOTIFY_OK; }

void trace_note(void *log, const char *event, void *cb)
{
	const char *name = cb == (void *)traced_a ? "a" : cb == (void *)traced_b ? "b" : "?";

	*(std::string *)log += std::string(event) + ":" + name + " ";
}
void trace_reg(void *log, void *cb) { trace_note(log, "reg", cb); }
void trace_unreg(void *log, void *cb) { trace_note(log, "unreg", cb); }
void trace_run(void *log, void *cb) { trace_note(log, "run", cb); }

TEST(NotifierChains, TraceEventsNameTheCallback)
{
	RAW_NOTIFIER_HEAD(h);
	struct notifier_block a = {traced_a, nullptr, 1}, b = {traced_b, nullptr, 2};
	std::string events;

	ASSERT_EQ(register_trace_notifier_register(trace_reg, &events), 0);
	ASSERT_EQ(register_trace_notifier_unregister(trace_unreg, &events), 0);
	ASSERT_EQ(register_trace_notifier_run(trace_run, &events), 0);

	raw_notifier_chain_register(&h, &a);
	raw_notifier_chain_register(&h, &b);
	raw_notifier_call_chain(&h, 0, nullptr);
	EXPECT_EQ(events, "reg:a reg:b run:b run:a ");

	// Refused changes leave no trace; a stopped walk shows only the blocks
	// it called.
	events.clear();
	{
		LogCapture log;

		EXPECT_EQ(raw_notifier_chain_register(&h, &a), -EEXIST);
	}
	b.priority = 9;
	raw_notifier_call_chain(&h, 0, nullptr);
	EXPECT_EQ(raw_notifier_chain_unregister(&h, &a), 0);
	EXPECT_EQ(raw_notifier_chain_unregister(&h, &a), -ENOENT);
	EXPECT_EQ(events, "run:b unreg:a ");

	unregister_trace_notifier_register(trace_reg, &events);
	unregister_trace_notifier_unregister(trace_unreg, &events);
	unregister_trace_notifier_run(trace_run, &events);
	events.clear();
	raw_notifier_chain_unregister(&h, &b);
	EXPECT_EQ(events, "");
}

} // namespace

} // namespace notifier_test
