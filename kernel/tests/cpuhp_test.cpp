// The hot-plug state machine on a simulated machine of four processors:
// registration into fixed and dynamic states, the callbacks each
// registration and removal runs, walks of one processor up and down the
// ladder as the bring-up code drives them, rollback after failures, and
// multi-instance states.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <host/log_capture.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <trace/events/cpuhp.h>

namespace cpuhp_test {

namespace {

constexpr unsigned int kCpus = 4;

// Every callback logs "u" (start-up) or "d" (tear-down), its name, the
// instance for multi-instance callbacks, and "@cpu".
std::string calls;
// A callback fails with -EIO on the processor named here for it.
std::map<std::string, unsigned int> fail_on;

int record(bool up, const std::string &name, unsigned int cpu)
{
	calls += (up ? "u" : "d") + name + "@" + std::to_string(cpu) + " ";
	auto it = fail_on.find((up ? "u" : "d") + name);
	return it != fail_on.end() && it->second == cpu ? -EIO : 0;
}

template <char Name> int up(unsigned int cpu) { return record(true, std::string(1, Name), cpu); }
template <char Name> int down(unsigned int cpu) { return record(false, std::string(1, Name), cpu); }

struct Instance {
	struct hlist_node node;
	const char *name;
};

template <char Name> int up_multi(unsigned int cpu, struct hlist_node *node)
{
	return record(true, std::string(1, Name) + ":" + container_of(node, Instance, node)->name, cpu);
}

template <char Name> int down_multi(unsigned int cpu, struct hlist_node *node)
{
	return record(false, std::string(1, Name) + ":" + container_of(node, Instance, node)->name, cpu);
}

bool state_is_free(int state) { return cpuhp_get_state_name((enum cpuhp_state)state) == nullptr; }

// Four processors, all online at CPUHP_ONLINE unless a test moves them.
// Every test removes what it registered; the dynamic ranges are checked
// empty before and after.
class Cpuhp : public ::testing::Test {
protected:
	void SetUp() override
	{
		calls.clear();
		fail_on.clear();
		for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
			set_cpu_possible(cpu, true);
			set_cpu_present(cpu, true);
			set_cpu_online(cpu, true);
			set(cpu, CPUHP_ONLINE);
		}
		expect_dynamic_ranges_free();
	}

	void TearDown() override
	{
		expect_dynamic_ranges_free();
		for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
			set(cpu, CPUHP_OFFLINE);
			set_cpu_dying(cpu, false);
			if (cpu) {
				set_cpu_online(cpu, false);
				set_cpu_present(cpu, false);
				set_cpu_possible(cpu, false);
			}
		}
	}

	static void expect_dynamic_ranges_free()
	{
		for (int s = CPUHP_BP_PREPARE_DYN; s <= CPUHP_BP_PREPARE_DYN_END; s++)
			EXPECT_TRUE(state_is_free(s)) << s;
		for (int s = CPUHP_AP_ONLINE_DYN; s <= CPUHP_AP_ONLINE_DYN_END; s++)
			EXPECT_TRUE(state_is_free(s)) << s;
	}

	static void set(unsigned int cpu, enum cpuhp_state state)
	{
		struct cpuhp_cpu_state *st = cpuhp_get_cpu_state(cpu);

		st->state = st->target = state;
		st->fail = CPUHP_INVALID;
		st->last = nullptr;
	}

	static enum cpuhp_state state_of(unsigned int cpu) { return cpuhp_get_cpu_state(cpu)->state; }

	// Takes a processor out of the online set, at the given state.
	static void take_offline(unsigned int cpu, enum cpuhp_state state)
	{
		set_cpu_online(cpu, false);
		set(cpu, state);
	}

	// Moves a processor towards target as the bring-up code does: one walk
	// on this processor and, when it fails, the walk back to where it
	// started.
	static int walk(unsigned int cpu, enum cpuhp_state target)
	{
		struct cpuhp_cpu_state *st = cpuhp_get_cpu_state(cpu);
		enum cpuhp_state prev = cpuhp_set_state(cpu, st, target);
		int ret = __cpuhp_invoke_callback_range(st->bringup, cpu, st, target, false);

		if (ret) {
			cpuhp_reset_state(cpu, st, prev);
			EXPECT_EQ(__cpuhp_invoke_callback_range(st->bringup, cpu, st, prev, false), 0);
		}
		return ret;
	}
};

TEST_F(Cpuhp, FixedStatesTakeOneRegistration)
{
	struct {
		int state;
		const char *name;
		int ret;
	} cases[] = {
		{CPUHP_INVALID, "t", -EINVAL},
		{CPUHP_OFFLINE, "t", -EINVAL},
		{CPUHP_ONLINE, "t", -EINVAL},
		{CPUHP_ONLINE + 1, "t", -EINVAL},
		{CPUHP_AP_PERF_X86_ONLINE, nullptr, -EINVAL},
		// Named from the start.
		{CPUHP_AP_SCHED_STARTING, "t", -EBUSY},
		{CPUHP_BRINGUP_CPU, "t", -EBUSY},
		{CPUHP_AP_ACTIVE, "t", -EBUSY},
	};

	for (const auto &c : cases)
		EXPECT_EQ(cpuhp_setup_state_nocalls((enum cpuhp_state)c.state, c.name, up<'A'>, down<'A'>), c.ret)
			<< c.state;

	ASSERT_EQ(cpuhp_setup_state_nocalls(CPUHP_AP_PERF_X86_ONLINE, "test:first", up<'A'>, down<'A'>), 0);
	EXPECT_STREQ(cpuhp_get_state_name(CPUHP_AP_PERF_X86_ONLINE), "test:first");
	EXPECT_EQ(cpuhp_setup_state_nocalls(CPUHP_AP_PERF_X86_ONLINE, "test:second", up<'B'>, down<'B'>), -EBUSY);
	EXPECT_STREQ(cpuhp_get_state_name(CPUHP_AP_PERF_X86_ONLINE), "test:first");
	cpuhp_remove_state_nocalls(CPUHP_AP_PERF_X86_ONLINE);
	EXPECT_TRUE(state_is_free(CPUHP_AP_PERF_X86_ONLINE));
	EXPECT_EQ(calls, "");
}

// Registration runs the start-up for the processors already at or above
// the state (a state the processor runs itself only when it is online),
// removal the tear-down for the same processors.
TEST_F(Cpuhp, CallbacksRunForProcessorsAlreadyPastTheState)
{
	take_offline(3, CPUHP_OFFLINE);
	// Half-way up: past its starting states, not yet marked online.
	take_offline(2, CPUHP_AP_ONLINE);

	int prep = cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "test:prep", up<'P'>, down<'P'>);
	ASSERT_GT(prep, 0);
	EXPECT_EQ(calls, "uP@0 uP@1 uP@2 ");

	calls.clear();
	ASSERT_EQ(cpuhp_setup_state(CPUHP_AP_PERF_X86_STARTING, "test:starting", up<'S'>, down<'S'>), 0);
	EXPECT_EQ(calls, "uS@0 uS@1 ");

	calls.clear();
	int online = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:online", up<'O'>, down<'O'>);
	ASSERT_GT(online, 0);
	EXPECT_EQ(calls, "uO@0 uO@1 ");

	calls.clear();
	cpuhp_remove_state((enum cpuhp_state)prep);
	cpuhp_remove_state(CPUHP_AP_PERF_X86_STARTING);
	EXPECT_EQ(calls, "dP@0 dP@1 dP@2 dS@0 dS@1 ");

	// Without the calls nothing runs either way.
	calls.clear();
	cpuhp_remove_state_nocalls((enum cpuhp_state)online);
	ASSERT_EQ(cpuhp_setup_state_nocalls(CPUHP_AP_PERF_X86_STARTING, "test:starting", up<'S'>, down<'S'>), 0);
	cpuhp_remove_state_nocalls(CPUHP_AP_PERF_X86_STARTING);
	EXPECT_EQ(calls, "");
}

TEST_F(Cpuhp, DynamicSlotsInOrderUntilFull)
{
	struct {
		enum cpuhp_state first, last;
	} ranges[] = {{CPUHP_BP_PREPARE_DYN, CPUHP_BP_PREPARE_DYN_END}, {CPUHP_AP_ONLINE_DYN, CPUHP_AP_ONLINE_DYN_END}};

	for (const auto &r : ranges) {
		int slots = r.last - r.first + 1;

		for (int i = 0; i < slots; i++)
			ASSERT_EQ(cpuhp_setup_state_nocalls(r.first, "test:dyn", up<'A'>, nullptr), r.first + i);
		{
			LogCapture log;

			EXPECT_EQ(cpuhp_setup_state_nocalls(r.first, "test:dyn", up<'A'>, nullptr), -ENOSPC);
			EXPECT_NE(log.text().find("No more dynamic states available for CPU hotplug"), std::string::npos);
		}
		// A removed state's slot is the next one handed out.
		cpuhp_remove_state_nocalls((enum cpuhp_state)(r.first + 5));
		EXPECT_EQ(cpuhp_setup_state_nocalls(r.first, "test:again", up<'A'>, nullptr), r.first + 5);
		EXPECT_STREQ(cpuhp_get_state_name((enum cpuhp_state)(r.first + 5)), "test:again");
		for (int s = r.first; s <= r.last; s++)
			cpuhp_remove_state_nocalls((enum cpuhp_state)s);
	}
	EXPECT_EQ(calls, "");
}

TEST_F(Cpuhp, FailedStartupUndoesTheRegistration)
{
	struct {
		enum cpuhp_state state;
		bool teardown;
		const char *expected;
	} cases[] = {
		{CPUHP_AP_PERF_X86_ONLINE, true, "uF@0 uF@1 uF@2 dF@0 dF@1 "},
		{CPUHP_AP_PERF_X86_ONLINE, false, "uF@0 uF@1 uF@2 "},
		{CPUHP_BP_PREPARE_DYN, true, "uF@0 uF@1 uF@2 dF@0 dF@1 "},
	};

	for (const auto &c : cases) {
		calls.clear();
		fail_on = {{"uF", 2}};
		EXPECT_EQ(cpuhp_setup_state(c.state, "test:fails", up<'F'>, c.teardown ? down<'F'> : nullptr), -EIO);
		EXPECT_EQ(calls, c.expected);
		// Nothing stays registered, a dynamic slot included.
		EXPECT_TRUE(state_is_free(c.state));
	}
}

// A processor walked up and down the ladder: each state with a callback for
// the direction runs once, in state order up and in reverse order down.
class CpuhpWalk : public Cpuhp {
protected:
	void SetUp() override
	{
		Cpuhp::SetUp();
		ASSERT_EQ(cpuhp_setup_state_nocalls(CPUHP_X86_HPET_DEAD, "test:dead", nullptr, down<'D'>), 0);
		prep = cpuhp_setup_state_nocalls(CPUHP_BP_PREPARE_DYN, "test:prep", up<'P'>, down<'P'>);
		ASSERT_EQ(cpuhp_setup_state_nocalls(CPUHP_AP_PERF_X86_STARTING, "test:starting", up<'S'>, down<'S'>), 0);
		ASSERT_EQ(cpuhp_setup_state_nocalls(CPUHP_AP_PERF_X86_ONLINE, "test:online", up<'T'>, nullptr), 0);
		dyn1 = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "test:dyn1", up<'O'>, down<'O'>);
		dyn2 = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "test:dyn2", up<'Q'>, down<'Q'>);
		ASSERT_GT(prep, 0);
		ASSERT_GT(dyn1, 0);
		ASSERT_GT(dyn2, dyn1);
		take_offline(3, CPUHP_OFFLINE);
	}

	void TearDown() override
	{
		for (int s : {(int)CPUHP_X86_HPET_DEAD, prep, (int)CPUHP_AP_PERF_X86_STARTING,
			      (int)CPUHP_AP_PERF_X86_ONLINE, dyn1, dyn2})
			cpuhp_remove_state_nocalls((enum cpuhp_state)s);
		Cpuhp::TearDown();
	}

	int prep = 0, dyn1 = 0, dyn2 = 0;
};

TEST_F(CpuhpWalk, UpInStateOrderDownInReverse)
{
	EXPECT_EQ(walk(3, CPUHP_ONLINE), 0);
	EXPECT_EQ(calls, "uP@3 uS@3 uT@3 uO@3 uQ@3 ");
	EXPECT_EQ(state_of(3), CPUHP_ONLINE);
	EXPECT_FALSE(cpu_dying(3));

	calls.clear();
	EXPECT_EQ(walk(3, CPUHP_OFFLINE), 0);
	EXPECT_EQ(calls, "dQ@3 dO@3 dS@3 dP@3 dD@3 ");
	EXPECT_EQ(state_of(3), CPUHP_OFFLINE);
	EXPECT_TRUE(cpu_dying(3));

	// A walk may stop on the way.
	calls.clear();
	EXPECT_EQ(walk(3, CPUHP_AP_ONLINE), 0);
	EXPECT_EQ(calls, "uP@3 uS@3 ");
	EXPECT_EQ(state_of(3), CPUHP_AP_ONLINE);
	calls.clear();
	EXPECT_EQ(walk(3, CPUHP_OFFLINE), 0);
	EXPECT_EQ(calls, "dS@3 dP@3 dD@3 ");
}

TEST_F(CpuhpWalk, FailedStartupWalksBackDown)
{
	fail_on = {{"uT", 3}};
	EXPECT_EQ(walk(3, CPUHP_ONLINE), -EIO);
	// The failed state's own tear-down does not run.
	EXPECT_EQ(calls, "uP@3 uS@3 uT@3 dS@3 dP@3 dD@3 ");
	EXPECT_EQ(state_of(3), CPUHP_OFFLINE);
	EXPECT_TRUE(cpu_dying(3));

	// From part-way up, back to the same place.
	ASSERT_EQ(walk(3, CPUHP_AP_ONLINE), 0);
	calls.clear();
	fail_on = {{"uQ", 3}};
	EXPECT_EQ(walk(3, CPUHP_ONLINE), -EIO);
	EXPECT_EQ(calls, "uT@3 uO@3 uQ@3 dO@3 ");
	EXPECT_EQ(state_of(3), CPUHP_AP_ONLINE);
}

TEST_F(CpuhpWalk, FailedTeardownWalksBackUp)
{
	ASSERT_EQ(walk(3, CPUHP_ONLINE), 0);
	calls.clear();
	fail_on = {{"dO", 3}};
	EXPECT_EQ(walk(3, CPUHP_OFFLINE), -EIO);
	// The state whose tear-down failed is still up: the walk back starts
	// above it.
	EXPECT_EQ(calls, "dQ@3 dO@3 uQ@3 ");
	EXPECT_EQ(state_of(3), CPUHP_ONLINE);
	EXPECT_FALSE(cpu_dying(3));
}

TEST_F(CpuhpWalk, NofailWalkWarnsAndGoesOn)
{
	LogCapture log;
	struct cpuhp_cpu_state *st = cpuhp_get_cpu_state(3);

	fail_on = {{"uS", 3}};
	cpuhp_set_state(3, st, CPUHP_AP_ONLINE);
	EXPECT_EQ(__cpuhp_invoke_callback_range(true, 3, st, CPUHP_AP_ONLINE, true), -1);
	EXPECT_EQ(calls, "uP@3 uS@3 ");
	EXPECT_EQ(st->state, CPUHP_AP_ONLINE);
	EXPECT_NE(log.text().find("CPU 3 UP state test:starting (" + std::to_string(CPUHP_AP_PERF_X86_STARTING) +
				  ") failed (-5)\n"),
		  std::string::npos)
		<< log.text();
	walk(3, CPUHP_OFFLINE);
}

// An injected failure fails the state's next call, without calling it, and
// is used up.
TEST_F(CpuhpWalk, InjectedFailureIsUsedOnce)
{
	struct cpuhp_cpu_state *st = cpuhp_get_cpu_state(3);

	st->fail = CPUHP_AP_PERF_X86_ONLINE;
	EXPECT_EQ(walk(3, CPUHP_ONLINE), -EAGAIN);
	EXPECT_EQ(calls, "uP@3 uS@3 dS@3 dP@3 dD@3 ");
	EXPECT_EQ(st->fail, CPUHP_INVALID);
	calls.clear();
	EXPECT_EQ(walk(3, CPUHP_ONLINE), 0);
	EXPECT_EQ(calls, "uP@3 uS@3 uT@3 uO@3 uQ@3 ");
	walk(3, CPUHP_OFFLINE);
}

// The trace events of the callbacks, one line each:
// "enter cpu target idx fn", "multi cpu target idx fn:instance",
// "exit cpu state idx ret", the callbacks named through fn_names.
std::map<void *, std::string> fn_names;

std::string fn_name(void *fn) { return fn_names.count(fn) ? fn_names[fn] : "?"; }

std::string line(const char *event, unsigned int cpu, int a, int idx, const std::string &last)
{
	return std::string(event) + " " + std::to_string(cpu) + " " + std::to_string(a) + " " + std::to_string(idx) +
	       " " + last + "\n";
}

// Callbacks that start-up code registered for the whole program (the page
// allocator's) are not what a case walks through: they and their exits
// stay out of the log.
bool skip_exit;

void trace_enter(void *log, unsigned int cpu, int target, int idx, void *fn)
{
	skip_exit = !fn_names.count(fn);
	if (!skip_exit)
		*(std::string *)log += line("enter", cpu, target, idx, fn_name(fn));
}

void trace_multi(void *log, unsigned int cpu, int target, int idx, void *fn, struct hlist_node *node)
{
	*(std::string *)log += line("multi", cpu, target, idx, fn_name(fn) + ":" + container_of(node, Instance, node)->name);
}

void trace_exit(void *log, unsigned int cpu, int state, int idx, int ret)
{
	if (skip_exit)
		skip_exit = false;
	else
		*(std::string *)log += line("exit", cpu, state, idx, std::to_string(ret));
}

// Listens to the three events while it exists.
struct TraceLog {
	std::string text;

	TraceLog()
	{
		EXPECT_EQ(register_trace_cpuhp_enter(trace_enter, &text), 0);
		EXPECT_EQ(register_trace_cpuhp_multi_enter(trace_multi, &text), 0);
		EXPECT_EQ(register_trace_cpuhp_exit(trace_exit, &text), 0);
	}
	~TraceLog()
	{
		unregister_trace_cpuhp_enter(trace_enter, &text);
		unregister_trace_cpuhp_multi_enter(trace_multi, &text);
		unregister_trace_cpuhp_exit(trace_exit, &text);
	}
};

// Each callback that runs is traced on entry with the walk's target and on
// return with the processor's state at that moment (up, the state itself;
// down, the one below) and the result. An injected failure calls nothing
// and traces nothing; a processor that is not online traces nothing.
TEST_F(CpuhpWalk, CallbacksAreTraced)
{
	TraceLog log;
	const int s = CPUHP_AP_PERF_X86_STARTING, dead = CPUHP_X86_HPET_DEAD, t = CPUHP_AP_ONLINE;

	fn_names = {{(void *)up<'P'>, "uP"}, {(void *)down<'P'>, "dP"}, {(void *)up<'S'>, "uS"},
		    {(void *)down<'D'>, "dD"}};
	fail_on = {{"uS", 3}};
	EXPECT_EQ(walk(3, CPUHP_AP_ONLINE), -EIO);
	EXPECT_EQ(log.text, line("enter", 3, t, prep, "uP") + line("exit", 3, prep, prep, "0") +
				    line("enter", 3, t, s, "uS") + line("exit", 3, s, s, "-5") +
				    line("enter", 3, CPUHP_OFFLINE, prep, "dP") + line("exit", 3, prep - 1, prep, "0") +
				    line("enter", 3, CPUHP_OFFLINE, dead, "dD") + line("exit", 3, dead - 1, dead, "0"));

	log.text.clear();
	fail_on.clear();
	cpuhp_get_cpu_state(3)->fail = CPUHP_AP_PERF_X86_STARTING;
	EXPECT_EQ(walk(3, CPUHP_AP_ONLINE), -EAGAIN);
	EXPECT_EQ(log.text, line("enter", 3, t, prep, "uP") + line("exit", 3, prep, prep, "0") +
				    line("enter", 3, CPUHP_OFFLINE, prep, "dP") + line("exit", 3, prep - 1, prep, "0") +
				    line("enter", 3, CPUHP_OFFLINE, dead, "dD") + line("exit", 3, dead - 1, dead, "0"));

	log.text.clear();
	calls.clear();
	set_cpu_online(0, false);
	EXPECT_EQ(walk(3, CPUHP_AP_ONLINE), 0);
	set_cpu_online(0, true);
	EXPECT_EQ(calls, "uP@3 uS@3 ");
	EXPECT_EQ(log.text, "");
	walk(3, CPUHP_OFFLINE);
}

// A multi-instance state: callbacks run once per instance, newest first.
class CpuhpMulti : public Cpuhp {
protected:
	void SetUp() override
	{
		Cpuhp::SetUp();
		state = cpuhp_setup_state_multi(CPUHP_AP_ONLINE_DYN, "test:multi", up_multi<'M'>, down_multi<'M'>);
		ASSERT_GT(state, 0);
		mstate = (enum cpuhp_state)state;
	}

	void TearDown() override
	{
		cpuhp_remove_multi_state(mstate);
		Cpuhp::TearDown();
	}

	int state = 0;
	enum cpuhp_state mstate = CPUHP_INVALID;
	Instance i1{{}, "i1"}, i2{{}, "i2"}, i3{{}, "i3"};
};

TEST_F(CpuhpMulti, InstancesComeAndGoOnEveryProcessor)
{
	take_offline(3, CPUHP_OFFLINE);
	ASSERT_EQ(cpuhp_state_add_instance(mstate, &i1.node), 0);
	EXPECT_EQ(calls, "uM:i1@0 uM:i1@1 uM:i1@2 ");
	ASSERT_EQ(cpuhp_state_add_instance_nocalls(mstate, &i2.node), 0);
	ASSERT_EQ(cpuhp_state_add_instance(mstate, &i3.node), 0);

	calls.clear();
	EXPECT_EQ(walk(3, CPUHP_ONLINE), 0);
	EXPECT_EQ(calls, "uM:i3@3 uM:i2@3 uM:i1@3 ");
	set_cpu_online(3, true);

	calls.clear();
	EXPECT_EQ(cpuhp_state_remove_instance(mstate, &i2.node), 0);
	EXPECT_EQ(calls, "dM:i2@0 dM:i2@1 dM:i2@2 dM:i2@3 ");
	EXPECT_EQ(cpuhp_state_remove_instance(mstate, &i2.node), -ENOENT);
	EXPECT_EQ(cpuhp_state_remove_instance_nocalls(mstate, &i3.node), 0);

	calls.clear();
	EXPECT_EQ(walk(3, CPUHP_OFFLINE), 0);
	EXPECT_EQ(calls, "dM:i1@3 ");
	EXPECT_EQ(cpuhp_state_remove_instance_nocalls(mstate, &i1.node), 0);
}

TEST_F(CpuhpMulti, FailedInstanceIsUndoneAndNotListed)
{
	fail_on = {{"uM:i2", 2}};
	ASSERT_EQ(cpuhp_state_add_instance(mstate, &i1.node), 0);
	calls.clear();
	EXPECT_EQ(cpuhp_state_add_instance(mstate, &i2.node), -EIO);
	EXPECT_EQ(calls, "uM:i2@0 uM:i2@1 uM:i2@2 dM:i2@0 dM:i2@1 ");

	calls.clear();
	take_offline(3, CPUHP_OFFLINE);
	EXPECT_EQ(walk(3, CPUHP_ONLINE), 0);
	EXPECT_EQ(calls, "uM:i1@3 ");
	walk(3, CPUHP_OFFLINE);
	cpuhp_state_remove_instance_nocalls(mstate, &i1.node);
}

// A walk over the instances that fails at the third: without a place to
// record the failure the first two are undone at once; with one, the
// failure is recorded and the undo is the caller's second call.
TEST_F(CpuhpMulti, PartialInstanceWalkRollback)
{
	for (Instance *i : {&i1, &i2, &i3})
		ASSERT_EQ(cpuhp_state_add_instance_nocalls(mstate, &i->node), 0);
	fail_on = {{"uM:i1", 3}};

	EXPECT_EQ(cpuhp_invoke_callback(3, mstate, true, nullptr, nullptr), -EIO);
	EXPECT_EQ(calls, "uM:i3@3 uM:i2@3 uM:i1@3 dM:i3@3 dM:i2@3 ");

	// The first error is returned even when the undo fails too.
	calls.clear();
	fail_on["dM:i2"] = 3;
	EXPECT_EQ(cpuhp_invoke_callback(3, mstate, true, nullptr, nullptr), -EIO);
	EXPECT_EQ(calls, "uM:i3@3 uM:i2@3 uM:i1@3 dM:i3@3 dM:i2@3 ");
	fail_on.erase("dM:i2");

	calls.clear();
	struct hlist_node *last = nullptr;
	EXPECT_EQ(cpuhp_invoke_callback(3, mstate, true, nullptr, &last), -EIO);
	EXPECT_EQ(calls, "uM:i3@3 uM:i2@3 uM:i1@3 ");
	EXPECT_EQ(last, &i1.node);
	calls.clear();
	EXPECT_EQ(cpuhp_invoke_callback(3, mstate, false, nullptr, &last), 0);
	EXPECT_EQ(calls, "dM:i3@3 dM:i2@3 ");
	EXPECT_EQ(last, nullptr);

	for (Instance *i : {&i1, &i2, &i3})
		cpuhp_state_remove_instance_nocalls(mstate, &i->node);
}

// A walk in the processor's own thread records where a multi-instance
// state failed: turning round keeps the processor in that state, and the
// undo of the state runs only the instances that had succeeded.
TEST_F(CpuhpMulti, TurningRoundInsideAPartialInstanceWalk)
{
	struct cpuhp_cpu_state *st = cpuhp_get_cpu_state(3);

	for (Instance *i : {&i1, &i2, &i3})
		ASSERT_EQ(cpuhp_state_add_instance_nocalls(mstate, &i->node), 0);
	take_offline(3, (enum cpuhp_state)(state - 1));
	fail_on = {{"uM:i2", 3}};

	enum cpuhp_state prev = cpuhp_set_state(3, st, CPUHP_ONLINE);
	st->state = mstate; // entered, as the walk does before running it
	EXPECT_EQ(cpuhp_invoke_callback(3, mstate, true, nullptr, &st->last), -EIO);
	cpuhp_reset_state(3, st, prev);
	EXPECT_EQ(st->state, mstate);
	EXPECT_FALSE(st->bringup);
	EXPECT_TRUE(cpu_dying(3));
	EXPECT_EQ(st->target, prev);
	// Turning round twice changes nothing.
	cpuhp_reset_state(3, st, prev);
	EXPECT_EQ(st->state, mstate);
	EXPECT_FALSE(st->bringup);

	EXPECT_EQ(cpuhp_invoke_callback(3, mstate, false, nullptr, &st->last), 0);
	EXPECT_EQ(calls, "uM:i3@3 uM:i2@3 dM:i3@3 ");
	EXPECT_EQ(st->last, nullptr);

	for (Instance *i : {&i1, &i2, &i3})
		cpuhp_state_remove_instance_nocalls(mstate, &i->node);
}

TEST_F(CpuhpMulti, StateWithInstancesLeftIsRemovedWithoutCalls)
{
	LogCapture log;

	ASSERT_EQ(cpuhp_state_add_instance(mstate, &i1.node), 0);
	calls.clear();
	cpuhp_remove_state(mstate);
	EXPECT_EQ(calls, "");
	EXPECT_NE(log.text().find("Error: Removing state " + std::to_string(state) + " which has instances left."),
		  std::string::npos)
		<< log.text();
	EXPECT_TRUE(state_is_free(state));
	// The slot is free: register again for the fixture's removal.
	ASSERT_EQ(cpuhp_setup_state_multi(CPUHP_AP_ONLINE_DYN, "test:multi", up_multi<'M'>, down_multi<'M'>), state);
}

// Every instance's call is traced, the undo of a partial walk included.
TEST_F(CpuhpMulti, InstanceCallsAreTraced)
{
	TraceLog log;

	fn_names = {{(void *)up_multi<'M'>, "uM"}, {(void *)down_multi<'M'>, "dM"}};
	for (Instance *i : {&i1, &i2})
		ASSERT_EQ(cpuhp_state_add_instance_nocalls(mstate, &i->node), 0);
	set(3, CPUHP_ONLINE);
	fail_on = {{"uM:i1", 3}};
	EXPECT_EQ(cpuhp_invoke_callback(3, mstate, true, nullptr, nullptr), -EIO);
	EXPECT_EQ(log.text, line("multi", 3, CPUHP_ONLINE, state, "uM:i2") + line("exit", 3, CPUHP_ONLINE, state, "0") +
				    line("multi", 3, CPUHP_ONLINE, state, "uM:i1") +
				    line("exit", 3, CPUHP_ONLINE, state, "-5") +
				    line("multi", 3, CPUHP_ONLINE, state, "dM:i2") + line("exit", 3, CPUHP_ONLINE, state, "0"));

	// One instance alone, as registration runs it.
	log.text.clear();
	EXPECT_EQ(cpuhp_invoke_callback(3, mstate, false, &i1.node, nullptr), 0);
	EXPECT_EQ(log.text, line("multi", 3, CPUHP_ONLINE, state, "dM:i1") + line("exit", 3, CPUHP_ONLINE, state, "0"));

	for (Instance *i : {&i1, &i2})
		cpuhp_state_remove_instance_nocalls(mstate, &i->node);
}

TEST_F(Cpuhp, InstancesNeedAMultiInstanceState)
{
	Instance i{{}, "i"};

	ASSERT_EQ(cpuhp_setup_state_nocalls(CPUHP_AP_PERF_X86_ONLINE, "test:single", up<'A'>, down<'A'>), 0);
	EXPECT_EQ(cpuhp_state_add_instance(CPUHP_AP_PERF_X86_ONLINE, &i.node), -EINVAL);
	EXPECT_EQ(cpuhp_state_remove_instance(CPUHP_AP_PERF_X86_ONLINE, &i.node), -EINVAL);
	EXPECT_EQ(cpuhp_state_add_instance(CPUHP_OFFLINE, &i.node), -EINVAL);
	EXPECT_EQ(cpuhp_state_add_instance(CPUHP_ONLINE, &i.node), -EINVAL);
	cpuhp_remove_state_nocalls(CPUHP_AP_PERF_X86_ONLINE);
	EXPECT_EQ(calls, "");
}

// Registration from a caller that already holds the hot-plug lock, and a
// callback that takes it again for reading.
int nested_reader(unsigned int cpu)
{
	cpus_read_lock();
	cpus_read_unlock();
	return record(true, "N", cpu);
}

TEST_F(Cpuhp, HotplugLockNesting)
{
	cpus_read_lock();
	int s = cpuhp_setup_state_cpuslocked(CPUHP_AP_ONLINE_DYN, "test:locked", nested_reader, nullptr);
	ASSERT_GT(s, 0);
	__cpuhp_remove_state_cpuslocked((enum cpuhp_state)s, false);
	EXPECT_TRUE(cpus_read_trylock());
	cpus_read_unlock();
	cpus_read_unlock();
	EXPECT_EQ(calls, "uN@0 uN@1 uN@2 uN@3 ");

	// The walks' side: maps lock, then the lock for writing; readers wait.
	cpu_maps_update_begin();
	cpus_write_lock();
	EXPECT_FALSE(cpus_read_trylock());
	cpus_write_unlock();
	EXPECT_TRUE(cpus_read_trylock());
	cpus_read_unlock();
	cpu_maps_update_done();
}

} // namespace

} // namespace cpuhp_test
