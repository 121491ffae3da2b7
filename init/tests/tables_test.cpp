// The start-up tables as the linker builds them: boot option handlers,
// initcalls by level, built-in parameters. The host's linker gathers them
// from the objects the test program links, this file's among them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <host/log_capture.h>
#include <korvu/init.h>
#include <korvu/moduleparam.h>

#include "../init_args.h"

namespace tables_test {

namespace {

std::string option_value; // what the test's handlers were given

int table_option(char *val)
{
	option_value = std::string("option:") + val;
	return 1;
}

int table_early(char *val)
{
	option_value = std::string("early:") + (val ? val : "(none)");
	return 0;
}

__setup("tables_test_option=", table_option);
early_param("tables_test_early", table_early);

// Each initcall answers a value of its own, to show that the table's
// distance leads to it.
int early_call(void) { return 101; }
int core_call(void) { return 102; }
int core_sync_call(void) { return 103; }
int rootfs_call(void) { return 105; }
int late_sync_call(void) { return 107; }
int console_call(void) { return 200; }

early_initcall(early_call);
core_initcall(core_call);
core_initcall_sync(core_sync_call);
rootfs_initcall(rootfs_call);
late_initcall_sync(late_sync_call);
console_initcall(console_call);

int value;
core_param(tables_test_value, value, int, 0644);

constexpr int CONSOLE_TABLE = 100;

// Every entry of every level (-1 for the early one) and of the console
// table, by function: where it was found.
std::map<initcall_t, std::vector<int>> initcall_places()
{
	std::map<initcall_t, std::vector<int>> places;

	for (int level = -1; level <= 7; level++) {
		initcall_entry_t *start = initcall_level_start(level), *end = initcall_level_end(level);

		EXPECT_LE(start, end) << level;
		for (initcall_entry_t *e = start; e < end; e++)
			places[initcall_from_entry(e)].push_back(level);
	}
	for (initcall_entry_t *e = __con_initcall_start; e < __con_initcall_end; e++)
		places[initcall_from_entry(e)].push_back(CONSOLE_TABLE);
	return places;
}

TEST(InitcallTables, EachEntrySitsInItsLevelOnly)
{
	const struct {
		initcall_t fn;
		int place;
		int value;
	} mine[] = {
		{early_call, -1, 101},
		{core_call, 1, 102},
		{core_sync_call, 1, 103}, // a level's synchronous group is part of it
		{rootfs_call, 5, 105},
		{late_sync_call, 7, 107},
		{console_call, CONSOLE_TABLE, 200},
	};
	auto places = initcall_places();

	for (const auto &m : mine) {
		EXPECT_EQ(places[m.fn], std::vector<int>{m.place}) << m.value;
		EXPECT_EQ(do_one_initcall(m.fn), m.value);
	}
	// The objects the program links bring theirs (the memory code has
	// initcalls at several levels).
	EXPECT_GT(places.size(), std::size(mine));
}

TEST(InitcallTables, EntriesLeadToTheirFunctions)
{
	// Run through the table itself: only this file's entries, whose
	// values say which function ran.
	std::map<int, int> ran;

	for (int level = -1; level <= 7; level++)
		for (initcall_entry_t *e = initcall_level_start(level); e < initcall_level_end(level); e++) {
			initcall_t fn = initcall_from_entry(e);

			if (fn == early_call || fn == core_call || fn == core_sync_call || fn == rootfs_call ||
			    fn == late_sync_call)
				ran[fn()] = level;
		}
	EXPECT_EQ(ran, (std::map<int, int>{{101, -1}, {102, 1}, {103, 1}, {105, 5}, {107, 7}}));
}

TEST(SetupTable, HoldsTheTestsHandlersAndTheLinkedObjects)
{
	std::map<std::string, std::vector<const struct obs_kernel_param *>> by_name;

	ASSERT_LT(__setup_start, __setup_end);
	EXPECT_EQ(((const char *)__setup_end - (const char *)__setup_start) % sizeof(struct obs_kernel_param), 0u);
	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		ASSERT_NE(p->str, nullptr);
		by_name[p->str].push_back(p);
	}

	const struct {
		const char *name;
		int (*fn)(char *);
		int early;
	} expected[] = {
		{"tables_test_option=", table_option, 0},
		{"tables_test_early", table_early, 1},
		{"init=", init_setup, 0}, // from the command-line code
		{"rdinit=", rdinit_setup, 0},
	};
	for (const auto &e : expected) {
		ASSERT_EQ(by_name[e.name].size(), 1u) << e.name;
		EXPECT_EQ(by_name[e.name][0]->setup_func, e.fn) << e.name;
		EXPECT_EQ(by_name[e.name][0]->early, e.early) << e.name;
	}
	// An early option of the command-line code.
	ASSERT_EQ(by_name["loglevel"].size(), 1u);
	EXPECT_EQ(by_name["loglevel"][0]->early, 1);
}

TEST(SetupTable, CommandLinePassesFindTheTestsHandlers)
{
	char early_line[] = "tables_test_early=7 tables_test_option=late";

	option_value.clear();
	parse_early_options(early_line);
	EXPECT_EQ(option_value, "early:7");

	// The main pass: the ordinary handler takes its option.
	char main_line[] = "tables_test_option=x";
	option_value.clear();
	parse_args("Booting kernel", main_line, nullptr, 0, -1, -1, nullptr, unknown_bootoption);
	EXPECT_EQ(option_value, "option:x");
}

TEST(ParamTable, HoldsTheTestsParameterAndSetsItFromALine)
{
	std::map<std::string, int> count;
	const struct kernel_param *mine = nullptr;

	ASSERT_LT(__start___param, __stop___param);
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++) {
		count[kp->name]++;
		if (std::string(kp->name) == "tables_test_value")
			mine = kp;
	}
	ASSERT_NE(mine, nullptr);
	EXPECT_EQ(count["tables_test_value"], 1);
	EXPECT_EQ(mine->ops, &param_ops_int);
	EXPECT_EQ(mine->arg, &value);
	EXPECT_EQ(mine->perm, 0644);
	EXPECT_EQ(mine->level, -1);
	EXPECT_EQ(count["initcall_debug"], 1); // the command-line code's

	// As start-up does: the whole table against a command line.
	char line[] = "tables_test_value=42";
	value = 0;
	EXPECT_EQ(parse_args("Booting kernel", line, __start___param, __stop___param - __start___param, -1, -1,
			     nullptr, nullptr),
		  nullptr);
	EXPECT_EQ(value, 42);
}

} // namespace

} // namespace tables_test
