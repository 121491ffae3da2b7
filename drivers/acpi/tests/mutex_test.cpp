// Host tests of AML running on several threads at once: serialized
// methods admit one thread, mutexes and events block until another
// thread gives them, the sync-level rule orders acquisitions, and a
// method that declares names is serialized at load or after its second
// invocation failed.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "aml.h"

#include <host/log_capture.h>

namespace mutex_test {

using namespace aml;

bytes acquire(const bytes &m, unsigned timeout) { return b({0x5b, 0x23}) + m + b({(int)(timeout & 0xff), (int)(timeout >> 8)}); }
bytes release(const bytes &m) { return b({0x5b, 0x27}) + m; }
bytes mutex(const std::string &n, int level) { return b({0x5b, 0x01}) + n + b({level}); }
bytes event(const std::string &n) { return b({0x5b, 0x02}) + n; }
bytes signal(const bytes &e) { return b({0x5b, 0x24}) + e; }
bytes wait(const bytes &e, const bytes &timeout) { return b({0x5b, 0x25}) + e + timeout; }
bytes sleep(unsigned ms) { return b({0x5b, 0x22}) + word(ms); }
bytes stall(unsigned us) { return b({0x5b, 0x21}) + word(us); }
bytes increment(const bytes &n) { return b({0x75}) + n; }
bytes decrement(const bytes &n) { return b({0x76}) + n; }

/* Counts the invocations inside the body (INS_) and the most at once
 * (MAX_), then blocks on GO__ until the test signals it: a serialized
 * body never has two inside, a plain one has as many as run it. */
bytes overlap_probe(const bytes &inside)
{
	bytes enter = increment(bytes("INS_")) + if_(b({0x94}) + "INS_" + "MAX_", store(bytes("INS_"), bytes("MAX_")));
	return enter + inside + wait(bytes("\\GO__"), word(0xffff)) + decrement(bytes("INS_"));
}
const bytes counters = name("INS_", zero) + name("MAX_", zero) + event("GO__") +
		       method("SIG_", 0, signal(bytes("GO__"))) +
		       method("RST_", 0, store(zero, bytes("INS_")) + store(zero, bytes("MAX_")));

/* Runs each path on its own thread, all at once; their statuses. */
/* Runs each path on its own thread, all at once; once INS_ reads
 * inside, GO__ is signalled signals times and the threads end. */
std::vector<acpi_status> run_together(const std::vector<const char *> &paths, u64 inside, size_t signals)
{
	std::vector<acpi_status> status(paths.size());
	std::vector<std::thread> threads;
	unsigned long long v = 0;

	for (size_t i = 0; i < paths.size(); i++)
		threads.emplace_back([&, i] { status[i] = acpi_evaluate_object(nullptr, (char *)paths[i], nullptr, nullptr); });
	while (ACPI_SUCCESS(acpi_evaluate_integer(nullptr, (char *)"\\INS_", nullptr, &v)) && v != inside)
		std::this_thread::yield();
	EXPECT_EQ(v, inside);
	for (size_t i = 0; i < signals; i++)
		EXPECT_EQ(acpi_evaluate_object(nullptr, (char *)"\\SIG_", nullptr, nullptr), (acpi_status)AE_OK);
	for (auto &t : threads)
		t.join();
	return status;
}

struct AmlThreads : Namespace {
	/* Waits until the AML's name reads value. */
	void await(const char *path, u64 value)
	{
		unsigned long long v = 0;

		while (ACPI_SUCCESS(acpi_evaluate_integer(nullptr, (char *)path, nullptr, &v)) && v != value)
			std::this_thread::yield();
		ASSERT_EQ(v, value) << path;
	}
	bool serialized(const char *path)
	{
		acpi_handle h = nullptr;

		EXPECT_EQ(acpi_get_handle(nullptr, (char *)path, &h), (acpi_status)AE_OK) << path;
		auto *node = (struct acpi_namespace_node *)h;
		return node && node->object && (node->object->method.info_flags & ACPI_METHOD_SERIALIZED);
	}
};

TEST_F(AmlThreads, ASerializedMethodAdmitsOneThreadAtATime)
{
	ASSERT_EQ(load(counters + method("SER_", 0x08, overlap_probe(bytes())) + method("PLN_", 0, overlap_probe(bytes()))),
		  (acpi_status)AE_OK);

	/* The probe itself: two threads in a plain method are inside at once. */
	EXPECT_EQ(run_together({"\\PLN_", "\\PLN_"}, 2, 2), (std::vector<acpi_status>{AE_OK, AE_OK}));
	EXPECT_EQ(integer("\\MAX_"), 2U);

	ASSERT_EQ(eval("\\RST_"), (acpi_status)AE_OK);
	EXPECT_EQ(run_together({"\\SER_", "\\SER_", "\\SER_"}, 1, 3), (std::vector<acpi_status>{AE_OK, AE_OK, AE_OK}));
	EXPECT_EQ(integer("\\MAX_"), 1U) << "the second thread waited for the first to leave";
	EXPECT_EQ(integer("\\INS_"), 0U);
}

/* One thread holds MTX_ and waits on EVT_ for the test's signal; the
 * others' Acquire time out or block until it releases. */
TEST_F(AmlThreads, MutexesAndEventsBlockUntilAnotherThreadGivesThem)
{
	ASSERT_EQ(load(mutex("MTX_", 0) + event("EVT_") + name("FLAG", zero) + name("DONE", zero) +
		       method("HOLD", 0,
			      acquire(bytes("MTX_"), 0xffff) + store(one, bytes("FLAG")) + wait(bytes("EVT_"), word(0xffff)) +
				      store(one, bytes("DONE")) + release(bytes("MTX_"))) +
		       method("TRY0", 0, ret(acquire(bytes("MTX_"), 0))) + method("TRY1", 0, ret(acquire(bytes("MTX_"), 10))) +
		       method("RELX", 0, release(bytes("MTX_"))) +
		       method("TAKE", 0,
			      store(acquire(bytes("MTX_"), 0xffff), local(1)) + store(bytes("DONE"), local(0)) +
				      release(bytes("MTX_")) + ret(b({0x7d}) + local(0) + local(1) + zero)) +
		       method("SIG_", 0, signal(bytes("EVT_")))),
		  (acpi_status)AE_OK);

	acpi_status held = AE_ERROR, taken = AE_ERROR;
	unsigned long long took = 0;
	std::thread holder([&] { held = acpi_evaluate_object(nullptr, (char *)"\\HOLD", nullptr, nullptr); });
	await("\\FLAG", 1);

	EXPECT_EQ(integer("\\TRY0"), ~0ULL) << "held elsewhere: no wait, timed out";
	EXPECT_EQ(integer("\\TRY1"), ~0ULL) << "timed out after 10 ms";
	EXPECT_EQ(eval("\\RELX"), (acpi_status)AE_AML_NOT_OWNER);
	std::thread taker([&] { taken = acpi_evaluate_integer(nullptr, (char *)"\\TAKE", nullptr, &took); });
	EXPECT_EQ(eval("\\SIG_"), (acpi_status)AE_OK);
	holder.join();
	taker.join();
	EXPECT_EQ(held, (acpi_status)AE_OK) << "the holder's Wait ended with the signal";
	EXPECT_EQ(taken, (acpi_status)AE_OK);
	EXPECT_EQ(took, 1U) << "acquired (Acquire gave 0) once the holder had finished";
}

TEST_F(AmlThreads, SyncLevelsOrderAcquisitionAndRelease)
{
	const bytes A = bytes("MTXA"), A2 = bytes("MTA2"), B = bytes("MTXB"), Z = bytes("MTXZ"), F = bytes("MTXF");
	const struct {
		const char *what;
		bytes body;
		acpi_status status;
	} cases[] = {
		{"level 2 then 3", acquire(A, 0) + acquire(B, 0) + release(B) + release(A), AE_OK},
		{"level 3 then 2", acquire(B, 0) + acquire(A, 0), AE_AML_MUTEX_ORDER},
		{"released below the current level", acquire(A, 0) + acquire(B, 0) + release(A), AE_AML_MUTEX_ORDER},
		{"one level released out of order restores the level before",
		 acquire(A, 0) + acquire(A2, 0) + release(A) + release(A2) + acquire(Z, 0) + release(Z), AE_OK},
		{"acquired twice, released once: still held", acquire(A, 0) + acquire(A, 0) + release(A) + acquire(Z, 0),
		 AE_AML_MUTEX_ORDER},
		{"acquired twice, released twice: free", acquire(A, 0) + acquire(A, 0) + release(A) + release(A) + release(A),
		 AE_AML_MUTEX_NOT_ACQUIRED},
		{"a serialized method of level 0 from level 15", acquire(F, 0) + bytes("SER0"), AE_AML_MUTEX_ORDER},
		{"a serialized method raises the level to its own", bytes("SER5"), AE_AML_MUTEX_ORDER},
		{"a serialized method calls itself", ret(bytes("REC_") + byte_const(3)), AE_OK},
		{"a stall of 150 us", stall(150), AE_OK},
		{"a stall of 256 us", stall(256), AE_AML_OPERAND_VALUE},
	};
	bytes table = mutex("MTXA", 2) + mutex("MTA2", 2) + mutex("MTXB", 3) + mutex("MTXZ", 0) + mutex("MTXF", 15) +
		      method("SER0", 0x08, ret(one)) + method("SER5", 0x08 | 5 << 4, acquire(B, 0) + release(B)) +
		      method("REC_", 0x09,
			     if_(arg(0), ret(b({0x72}) + "REC_" + (b({0x74}) + arg(0) + one + zero) + one + zero)) +
				     ret(zero));
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		char n[5];

		snprintf(n, sizeof(n), "T%03zu", i);
		table += method(n, 0, cases[i].body);
	}
	ASSERT_EQ(load(table), (acpi_status)AE_OK);
	LogCapture log;

	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		char path[8];

		snprintf(path, sizeof(path), "\\T%03zu", i);
		EXPECT_EQ(eval(path), cases[i].status) << cases[i].what;
		/* Every case starts at level 0 with nothing held. */
		EXPECT_EQ(eval(path), cases[i].status) << cases[i].what << ", again";
	}
	EXPECT_NE(log.text().find("Cannot acquire Mutex [MTXA], current SyncLevel is too large (3)"), std::string::npos);
	EXPECT_NE(log.text().find("Cannot acquire Mutex for method [SER0], current SyncLevel is too large (15)"),
		  std::string::npos);
	EXPECT_NE(log.text().find("Cannot release Mutex [MTXA], SyncLevel mismatch: mutex 2 current 3"),
		  std::string::npos);
	auto count = [&](const std::string &s) {
		size_t n = 0;
		for (size_t at = log.text().find(s); at != std::string::npos; at = log.text().find(s, at + 1))
			n++;
		return n;
	};
	EXPECT_EQ(count("Time parameter is too large (256)"), 1U) << "said once";
	EXPECT_EQ(count("Time parameter 150 us > 100 us violating ACPI spec, please fix the firmware."), 1U);
}

/* An invocation admitted and ended without a walk state is the running
 * thread's: it counts as a thread of the method and, serialized, holds
 * the method's mutex until it ends; with no thread running a serialized
 * method is refused, as there is none to hold the mutex. */
TEST_F(AmlThreads, InvocationsWithoutAWalkStateAreTheRunningThreads)
{
	ASSERT_EQ(load(method("PLN_", 0, bytes()) + method("SER_", 0x08, bytes())), (acpi_status)AE_OK);
	acpi_handle plain, serial;

	ASSERT_EQ(acpi_get_handle(nullptr, (char *)"\\PLN_", &plain), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_get_handle(nullptr, (char *)"\\SER_", &serial), (acpi_status)AE_OK);
	auto *pn = (struct acpi_namespace_node *)plain, *sn = (struct acpi_namespace_node *)serial;
	struct acpi_operand_object *pm = pn->object, *sm = sn->object;

	acpi_ex_enter_interpreter();
	EXPECT_EQ(acpi_ds_begin_method_execution(pn, pm, nullptr), (acpi_status)AE_OK);
	EXPECT_EQ(pm->method.thread_count, 1U);
	acpi_ds_terminate_control_method(pm, nullptr);
	EXPECT_EQ(pm->method.thread_count, 0U);
	acpi_ds_terminate_control_method(nullptr, nullptr);
	EXPECT_EQ(acpi_ds_begin_method_execution(sn, sm, nullptr), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(sm->method.thread_count, 0U);

	struct acpi_thread_state own;
	struct acpi_thread_state *thread = acpi_ex_begin_thread(&own);

	EXPECT_EQ(acpi_ds_begin_method_execution(sn, sm, nullptr), (acpi_status)AE_OK);
	ASSERT_NE(sm->method.mutex, nullptr);
	EXPECT_EQ(sm->method.mutex->mutex.thread_id, thread->thread_id);
	acpi_ds_terminate_control_method(sm, nullptr);
	EXPECT_EQ(sm->method.mutex->mutex.thread_id, 0U) << "the mutex goes back";
	EXPECT_EQ(sm->method.thread_count, 0U);
	acpi_ex_end_thread(thread, &own);
	acpi_ex_exit_interpreter();
}

/* Which methods the load-time scan serializes: only bodies that declare
 * names, however their data looks. */
TEST_F(AmlThreads, MethodsThatDeclareNamesAreSerializedAtLoad)
{
	const struct {
		const char *name;
		bytes body;
		bool serialized;
	} cases[] = {
		{"NAME", name("TMP_", one), true},
		{"NEST", if_(one, while_(zero, if_(one, b({0x5b, 0x01}) + "MX__" + b({0})))), true},
		{"CRFD", b({0x8a}) + buffer(b({0, 0, 0, 0})) + zero + "FLD_", true},
		{"DEVC", device("DEV_", bytes()), true},
		{"DATA", ret(byte_const(0x08)) + store(word(0x1408), local(0)) + store(str("\x14\x08"), local(1)), false},
		{"BUFF", ret(buffer(b({0x08, 0x14, 0x5b, 0x82}))), false},
		{"ACQW", acquire(bytes("\\MTX_"), 0x1408) + release(bytes("\\MTX_")), false},
		{"CALL", ret(bytes("TWO_") + byte_const(0x08) + byte_const(0x14)), false},
		{"PKG_", ret(package(2, byte_const(0x08) + bytes("TWO_"))), false},
		{"DCLR", method("INNR", 0, bytes()), true},
	};
	bytes table = mutex("MTX_", 0) + method("TWO_", 2, ret(arg(0)));
	for (const auto &c : cases)
		table += method(c.name, 0, c.body);
	ASSERT_EQ(load(table), (acpi_status)AE_OK);

	for (const auto &c : cases) {
		std::string path = std::string("\\") + c.name;
		acpi_handle h;

		ASSERT_EQ(acpi_get_handle(nullptr, (char *)path.c_str(), &h), (acpi_status)AE_OK) << path;
		auto *node = (struct acpi_namespace_node *)h;
		acpi_ex_enter_interpreter();
		acpi_ds_auto_serialize_method(node, node->object);
		acpi_ex_exit_interpreter();
		EXPECT_EQ(serialized(path.c_str()), c.serialized) << c.name;
		if (c.serialized)
			EXPECT_TRUE(node->object->method.info_flags & ACPI_METHOD_IGNORE_SYNC_LEVEL) << c.name;
	}
	EXPECT_FALSE(serialized("\\TWO_"));
}

/* Tables loaded as the firmware's are: their methods pass the scan. */
struct AmlThreadsLoaded : AmlThreads {
	void SetUp() override { ASSERT_EQ(acpi_allocate_root_table(4), (acpi_status)AE_OK); }
	void TearDown() override
	{
		acpi_gbl_auto_serialize_methods = 1;
		Namespace::TearDown();
		acpi_tb_terminate();
		acpi_gbl_dsdt_index = ACPI_INVALID_TABLE_INDEX;
	}
	acpi_status load_ssdt(const bytes &body)
	{
		u32 index;

		tables_.push_back(table("SSDT", body, "THREADS "));
		return acpi_load_table((struct acpi_table_header *)tables_.back().data(), &index);
	}
	std::vector<bytes> tables_;
};

/* NAMD declares TMP_ inside the probe: run twice at once without
 * serialisation, the second declaration fails. */
const bytes named_probe = counters + method("NAMD", 0, overlap_probe(name("TMP_", one)));

TEST_F(AmlThreadsLoaded, AMethodThatDeclaresNamesIsSerializedByTheLoad)
{
	ASSERT_EQ(load(bytes()), (acpi_status)AE_OK);
	ASSERT_EQ(load_ssdt(named_probe), (acpi_status)AE_OK);
	EXPECT_TRUE(serialized("\\NAMD"));
	EXPECT_FALSE(serialized("\\RST_"));
	EXPECT_EQ(run_together({"\\NAMD", "\\NAMD"}, 1, 2), (std::vector<acpi_status>{AE_OK, AE_OK}));
	EXPECT_EQ(integer("\\MAX_"), 1U);
}

TEST_F(AmlThreadsLoaded, WithoutTheScanTheFirstCollisionSerializesTheMethod)
{
	acpi_gbl_auto_serialize_methods = 0;
	ASSERT_EQ(load(bytes()), (acpi_status)AE_OK);
	ASSERT_EQ(load_ssdt(named_probe), (acpi_status)AE_OK);
	EXPECT_FALSE(serialized("\\NAMD"));
	LogCapture log;

	/* The second counts itself in, then fails to declare TMP_. */
	std::vector<acpi_status> first = run_together({"\\NAMD", "\\NAMD"}, 2, 1);
	std::sort(first.begin(), first.end());
	EXPECT_EQ(first, (std::vector<acpi_status>{AE_OK, AE_ALREADY_EXISTS}));
	EXPECT_EQ(integer("\\MAX_"), 2U);
	EXPECT_TRUE(serialized("\\NAMD")) << "once both had ended";
	EXPECT_NE(log.text().find("ACPI: Marking method NAMD as Serialized because of AE_ALREADY_EXISTS error"),
		  std::string::npos)
		<< log.text();

	ASSERT_EQ(eval("\\RST_"), (acpi_status)AE_OK);
	EXPECT_EQ(run_together({"\\NAMD", "\\NAMD"}, 1, 2), (std::vector<acpi_status>{AE_OK, AE_OK}));
	EXPECT_EQ(integer("\\MAX_"), 1U);
}

} // namespace mutex_test
