#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <host/log_capture.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/moduleparam.h>
#include <korvu/sysctl.h>

#include "../init_args.h"

namespace command_line_test {

namespace {

std::vector<std::string> seen; // what the test handlers were given

int early_flag(char *val)
{
	seen.push_back(std::string("flag:") + (val ? val : "(none)"));
	return 0;
}

int early_bad(char *val) { return -EINVAL; }

int early_earlycon(char *val)
{
	seen.push_back(std::string("earlycon:") + (val ? val : "(none)"));
	return 0;
}

int console_handler(char *val)
{
	seen.push_back(std::string("console:") + val);
	return 1;
}

// A handler that declines: the option still goes to the init program.
int pass_on(char *val) { return 0; }

// The test's handlers join the program's table beside those of the objects
// it links ("init=", "rdinit=", ...). Their names are the test's own, so
// that no handler of the kernel's runs from a test command line.
early_param("cltest_flag", early_flag);
early_param("cltest_bad", early_bad);
early_param("earlycon", early_earlycon);
__setup("cltest_console=", console_handler);
__setup_param("cltest_obsolete", cltest_obsolete, nullptr, 0);
__setup("cltest_passon=", pass_on);

class CommandLine : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (auto &a : argv_init)
			a = nullptr;
		for (auto &e : envp_init)
			e = nullptr;
		argv_init[0] = "init";
		envp_init[0] = "HOME=/";
		envp_init[1] = "TERM=korvu";
		panic_later = panic_param = nullptr;
		execute_command = nullptr;
		ramdisk_execute_command = "/init";
		seen.clear();
	}
	void TearDown() override { SetUp(); }

	// The main pass of start_kernel over a copy of line.
	void main_pass(const char *line)
	{
		strcpy(buf, line);
		char *after = parse_args("Booting kernel", buf, nullptr, 0, -1, -1, nullptr, unknown_bootoption);
		if (after && !IS_ERR(after))
			parse_args("Setting init args", after, nullptr, 0, -1, -1, nullptr, set_init_arg);
	}

	static std::vector<std::string> vec(const char *const *v)
	{
		std::vector<std::string> out;
		for (; *v; v++)
			out.push_back(*v);
		return out;
	}

	char buf[4096];
};

using V = std::vector<std::string>;

TEST_F(CommandLine, UnknownWordsBecomeArgumentsAndEnvironment)
{
	LogCapture log;

	main_pass("foo bar=1 TERM=vt100 x.y=2 BOOT_IMAGE=/vmkorvu kexec_jump cltest_flag "
		  "cltest_console=ttyS0 cltest_obsolete cltest_passon=7 -- a=b c");
	EXPECT_EQ(vec(argv_init), (V{"init", "foo", "a=b", "c"}));
	EXPECT_EQ(vec(envp_init), (V{"HOME=/", "TERM=vt100", "bar=1", "cltest_passon=7"}));
	EXPECT_EQ(seen, (V{"console:ttyS0"}));
	EXPECT_NE(log.text().find("Parameter cltest_obsolete is obsolete, ignored\n"), std::string::npos);

	log.clear();
	print_unknown_bootoptions();
	EXPECT_EQ(log.text(), "[    0.000000] Unknown kernel command line parameters \"foo a=b c bar=1 cltest_passon=7\", "
			      "will be passed to user space.\n");
}

TEST_F(CommandLine, LaterValueOfANameWinsAndQuotesGo)
{
	main_pass("A=1 B=\"x y\" A=2 \"C=z w\"");
	EXPECT_EQ(vec(envp_init), (V{"HOME=/", "TERM=korvu", "A=2", "B=x y", "C=z w"}));
	EXPECT_EQ(vec(argv_init), (V{"init"}));

	LogCapture log;
	print_unknown_bootoptions();
	EXPECT_NE(log.text().find("\"A=2 B=x y C=z w\""), std::string::npos);
}

TEST_F(CommandLine, InitOptionDropsEarlierArguments)
{
	main_pass("x y init=/bin/sh z");
	EXPECT_STREQ(execute_command, "/bin/sh");
	EXPECT_EQ(vec(argv_init), (V{"init", "z"}));

	main_pass("w rdinit=/sbin/first");
	EXPECT_STREQ(ramdisk_execute_command, "/sbin/first");
	EXPECT_EQ(vec(argv_init), (V{"init"}));
}

TEST_F(CommandLine, TooManyWordsRecordTheOverflow)
{
	std::string line;
	for (int i = 1; i <= 33; i++)
		line += "a" + std::to_string(i) + " ";
	main_pass(line.c_str());
	EXPECT_STREQ(panic_later, "init");
	EXPECT_STREQ(panic_param, "a33");
	EXPECT_STREQ(argv_init[32], "a32");
	// The word that overflowed still takes the spare slot.
	EXPECT_STREQ(argv_init[33], "a33");

	// After an overflow nothing more is taken, and nothing is reported
	// (start-up panics instead).
	SetUp();
	line.clear();
	for (int i = 1; i <= 32; i++)
		line += "E" + std::to_string(i) + "=v ";
	main_pass(line.c_str());
	EXPECT_STREQ(panic_later, "env");
	EXPECT_STREQ(panic_param, "E32=v");
	EXPECT_STREQ(envp_init[32], "E31=v");
	EXPECT_STREQ(envp_init[33], "E32=v");
	LogCapture log;
	print_unknown_bootoptions();
	EXPECT_EQ(log.text(), "");

	// After a double dash the overflowing word is recorded but not stored.
	SetUp();
	line = "--";
	for (int i = 1; i <= 33; i++)
		line += " a" + std::to_string(i);
	main_pass(line.c_str());
	EXPECT_STREQ(panic_later, "init");
	EXPECT_STREQ(panic_param, "a33");
	EXPECT_EQ(argv_init[33], nullptr);
}

// Command-line aliases of sysctl settings are applied by the sysctl code,
// never handed to the init program, with or without a value.
TEST_F(CommandLine, SysctlAliasesStayAwayFromInit)
{
	main_pass("hung_task_panic=1 numa_zonelist_order=z hardlockup_all_cpu_backtrace=1 "
		  "softlockup_all_cpu_backtrace hung_task_panicky=1 numa_zonelist foo");
	EXPECT_EQ(vec(argv_init), (V{"init", "numa_zonelist", "foo"}));
	EXPECT_EQ(vec(envp_init), (V{"HOME=/", "TERM=korvu", "hung_task_panicky=1"}));

	for (const char *name : {"hardlockup_all_cpu_backtrace", "hung_task_panic", "numa_zonelist_order",
				 "softlockup_all_cpu_backtrace"})
		EXPECT_TRUE(sysctl_is_alias(name)) << name;
	for (const char *name : {"", "hung_task", "kernel.hung_task_panic", "hung_task_panic=1"})
		EXPECT_FALSE(sysctl_is_alias(name)) << name;
}

TEST_F(CommandLine, EarlyPassRunsEarlyHandlersAndReportsMalformedOnes)
{
	LogCapture log;
	char line[] = "cltest_flag cltest_bad=1 console=ttyS0 init=/x";

	parse_early_options(line);
	// "console=" starts the early console of that name too.
	EXPECT_EQ(seen, (V{"flag:(none)", "earlycon:ttyS0"}));
	EXPECT_NE(log.text().find("Malformed early option 'cltest_bad'\n"), std::string::npos);
	EXPECT_EQ(execute_command, nullptr);
}

TEST_F(CommandLine, RepairPutsTheEqualsSignBack)
{
	char plain[] = "name\0value";
	repair_env_string(plain, plain + 5);
	EXPECT_STREQ(plain, "name=value");

	// A quoted value: the opening quote goes.
	char quoted[] = "name\0\"a b";
	repair_env_string(quoted, quoted + 6);
	EXPECT_STREQ(quoted, "name=a b");

	char bare[] = "flag";
	repair_env_string(bare, nullptr);
	EXPECT_STREQ(bare, "flag");
}

// data, 32-bit size, 32-bit checksum, magic, up to 3 bytes of padding.
std::vector<unsigned char> initrd_with_trailer(const std::string &cfg, u32 csum_delta, size_t pad, u32 size_delta = 0)
{
	std::vector<unsigned char> v(100, 0x5a); // the initrd proper
	u32 size = cfg.size() + size_delta, csum = csum_delta;

	for (unsigned char c : cfg)
		csum += c;
	v.insert(v.end(), cfg.begin(), cfg.end());
	v.insert(v.end(), (unsigned char *)&size, (unsigned char *)&size + 4);
	v.insert(v.end(), (unsigned char *)&csum, (unsigned char *)&csum + 4);
	const char magic[] = "#BOOTCONFIG\n";
	v.insert(v.end(), magic, magic + 12);
	v.insert(v.end(), pad, 0);
	return v;
}

TEST_F(CommandLine, BootConfigTrailerIsCutOffWhenValid)
{
	LogCapture log;
	struct {
		u32 csum_delta;
		size_t pad;
		u32 size_delta;
		bool cut;
		const char *message;
	} cases[] = {
		{0, 0, 0, true, nullptr},
		{0, 3, 0, true, nullptr},
		{1, 2, 0, false, "bootconfig checksum failed\n"},
		{0, 0, 200, false, "bootconfig size 212 is greater than initrd size"},
		{0, 4, 0, false, nullptr}, // too much padding: no trailer seen
	};
	for (const auto &c : cases) {
		auto v = initrd_with_trailer("key = value\n", c.csum_delta, c.pad, c.size_delta);
		log.clear();
		initrd_start = (unsigned long)v.data();
		initrd_end = initrd_start + v.size();
		setup_boot_config();
		unsigned long expected_end = initrd_start + (c.cut ? 100 : v.size());
		EXPECT_EQ(initrd_end, expected_end) << c.pad << " " << c.csum_delta;
		if (c.message) {
			EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
		}
	}
	initrd_start = initrd_end = 0;
}

int initcall_result;

int returns_value(void) { return initcall_result; }

int disables_interrupts(void)
{
	local_irq_disable();
	return 0;
}

TEST_F(CommandLine, OneInitcallRunsAndIsRepaired)
{
	LogCapture log;
	char names[] = "nosuch_initcall,other";

	initcall_result = -ENODEV;
	EXPECT_EQ(do_one_initcall(returns_value), -ENODEV);
	EXPECT_EQ(log.text(), "");

	// An initcall that leaves interrupts off is warned about and undone.
	local_irq_enable();
	EXPECT_EQ(do_one_initcall(disables_interrupts), 0);
	EXPECT_FALSE(irqs_disabled());
	EXPECT_NE(log.text().find("] initcall "), std::string::npos);
	EXPECT_NE(log.text().find(" returned with disabled interrupts \n"), std::string::npos);

	// Names on the blacklist that match no initcall change nothing.
	EXPECT_EQ(initcall_blacklist(names), 1);
	initcall_result = 3;
	EXPECT_EQ(do_one_initcall(returns_value), 3);
}

} // namespace

} // namespace command_line_test
