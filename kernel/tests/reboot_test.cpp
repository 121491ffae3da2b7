// Host tests of the reboot settings and handler registry: the "reboot="
// option as a table of cases, the sys-off handler chains' priority rules
// and order, and the power-off capability they give.
#include <host/log_capture.h>

#include <korvu/cpumask.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/reboot.h>

#include <string>
#include <vector>

extern "C" {
// Declared here with C linkage, so the tests can set the panic mode directly and call the option
// parser as a plain function.
extern int panic_reboot_mode;
int reboot_setup(char *str);
}

namespace reboot_test {

// A snapshot of the global reboot settings. The tests fill it by position, so a change in member
// order must be carried into save(), SetUp() and every row of the case table.
struct Settings {
	enum reboot_mode mode;
	int panic_mode;
	enum reboot_type type;
	int cpu, force, deflt;
};

static Settings save()
{
	return {reboot_mode, panic_reboot_mode, reboot_type, reboot_cpu, reboot_force, reboot_default};
}

static void restore(const Settings &s)
{
	reboot_mode = s.mode;
	panic_reboot_mode = s.panic_mode;
	reboot_type = s.type;
	reboot_cpu = s.cpu;
	reboot_force = s.force;
	reboot_default = s.deflt;
}

// Parsing writes global variables, so each test runs between a save and a restore and leaves no
// setting behind for the next.
class RebootOption : public testing::Test {
protected:
	void SetUp() override
	{
		// Must come before the reset below, or TearDown would put back the test baseline instead
		// of the values found at the start.
		saved_ = save();
		restore({REBOOT_COLD, REBOOT_UNDEFINED, BOOT_ACPI, 0, 0, 1});
	}
	void TearDown() override { restore(saved_); }

	static int parse(const char *opt)
	{
		// The parser takes a writable string, so it gets a private copy of the literal, which
		// lives only until this call returns.
		std::string s(opt);
		return reboot_setup(s.data());
	}

	Settings saved_;
};

// All six settings are compared in each case, so an item that touches a setting it should leave
// alone fails too. For "panic_hard,s0" the mode must stay warm: s0 is processor 0, not soft. For
// "xyz,cold" the unknown item must not stop the parsing of cold.
TEST_F(RebootOption, EachItemSetsItsSetting)
{
	/* Every case starts from a warm mode, so that items that leave the
	 * mode alone show it. */
	const struct {
		const char *opt;
		Settings want;
	} cases[] = {
		{"cold", {REBOOT_COLD, REBOOT_UNDEFINED, BOOT_ACPI, 0, 0, 0}},
		{"c", {REBOOT_COLD, REBOOT_UNDEFINED, BOOT_ACPI, 0, 0, 0}},
		{"hard,kbd", {REBOOT_HARD, REBOOT_UNDEFINED, BOOT_KBD, 0, 0, 0}},
		{"soft", {REBOOT_SOFT, REBOOT_UNDEFINED, BOOT_ACPI, 0, 0, 0}},
		{"gpio,triple,force", {REBOOT_GPIO, REBOOT_UNDEFINED, BOOT_TRIPLE, 0, 1, 0}},
		{"bios", {REBOOT_WARM, REBOOT_UNDEFINED, BOOT_BIOS, 0, 0, 0}},
		{"efi", {REBOOT_WARM, REBOOT_UNDEFINED, BOOT_EFI, 0, 0, 0}},
		{"pci", {REBOOT_WARM, REBOOT_UNDEFINED, BOOT_CF9_FORCE, 0, 0, 0}},
		{"t,a", {REBOOT_WARM, REBOOT_UNDEFINED, BOOT_ACPI, 0, 0, 0}},
		/* The safe PCI method is not a choice here; the item still
		 * counts as a choice. */
		{"q", {REBOOT_WARM, REBOOT_UNDEFINED, BOOT_ACPI, 0, 0, 0}},
		{"panic_cold", {REBOOT_WARM, REBOOT_COLD, BOOT_ACPI, 0, 0, 0}},
		{"panic_hard,s0", {REBOOT_WARM, REBOOT_HARD, BOOT_ACPI, 0, 0, 0}},
		{"xyz,cold", {REBOOT_COLD, REBOOT_UNDEFINED, BOOT_ACPI, 0, 0, 0}},
	};

	for (const auto &c : cases) {
		// The default flag starts at 1 and each row wants 0, which shows that the parser cleared
		// it. Without this reset, the panic mode set by "panic_cold" would still be there in the
		// next case.
		restore({REBOOT_WARM, REBOOT_UNDEFINED, BOOT_ACPI, 0, 0, 1});
		EXPECT_EQ(parse(c.opt), 1) << c.opt;
		EXPECT_EQ(reboot_mode, c.want.mode) << c.opt;
		EXPECT_EQ(panic_reboot_mode, c.want.panic_mode) << c.opt;
		EXPECT_EQ(reboot_type, c.want.type) << c.opt;
		EXPECT_EQ(reboot_cpu, c.want.cpu) << c.opt;
		EXPECT_EQ(reboot_force, c.want.force) << c.opt;
		EXPECT_EQ(reboot_default, c.want.deflt) << c.opt;
	}
}

TEST_F(RebootOption, ProcessorNumberMustBePossible)
{
	const unsigned int ncpu = num_possible_cpus();
	LogCapture log;

	// With a single processor the highest number is 0, which is already the baseline, so the check
	// would prove nothing. With four, the option is "panic_warm,s3": processor 3, panic mode warm,
	// normal mode still cold.
	if (ncpu > 1) {
		std::string ok = "panic_warm,s" + std::to_string(ncpu - 1);
		EXPECT_EQ(parse(ok.c_str()), 1);
		EXPECT_EQ(reboot_cpu, (int)ncpu - 1);
		EXPECT_EQ(panic_reboot_mode, REBOOT_WARM);
		EXPECT_EQ(reboot_mode, REBOOT_COLD);
	}
	// Undoes the number accepted above, so that a refused number is seen to leave 0 in place. The
	// first number out of range equals the count: with processors 0 to 3, "smp4" is refused.
	reboot_cpu = 0;
	std::string bad = "smp" + std::to_string(ncpu);
	EXPECT_EQ(parse(bad.c_str()), 1);
	EXPECT_EQ(reboot_cpu, 0);
	EXPECT_EQ(reboot_mode, REBOOT_COLD) << "a number is not the soft mode";
	EXPECT_NE(log.text().find("reboot: Ignoring the CPU number in reboot= option. CPU " + std::to_string(ncpu) +
				  " exceeds possible cpu number " + std::to_string(ncpu)),
		  std::string::npos)
		<< log.text();
}

/* ---- the sys-off handlers ---- */

static std::vector<int> calls;

// Records which handler ran by the number carried in its data pointer. NOTIFY_DONE lets the chain
// go on to the next handler.
static int record_cb(struct sys_off_data *data)
{
	calls.push_back((int)(long)data->cb_data);
	return NOTIFY_DONE;
}

TEST(SysOffHandler, PriorityRulesPerChain)
{
	/* The default priority is shared; any other is unique per chain. */
	struct sys_off_handler *a = register_sys_off_handler(SYS_OFF_MODE_RESTART_PREPARE, 0, record_cb, nullptr);
	struct sys_off_handler *b = register_sys_off_handler(SYS_OFF_MODE_RESTART_PREPARE, 0, record_cb, nullptr);
	struct sys_off_handler *c = register_sys_off_handler(SYS_OFF_MODE_RESTART_PREPARE, 5, record_cb, nullptr);
	struct sys_off_handler *d = register_sys_off_handler(SYS_OFF_MODE_RESTART_PREPARE, 5, record_cb, nullptr);
	/* Another chain has its own priorities. */
	struct sys_off_handler *e = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF_PREPARE, 5, record_cb, nullptr);

	EXPECT_FALSE(IS_ERR(a));
	EXPECT_FALSE(IS_ERR(b));
	EXPECT_FALSE(IS_ERR(c));
	ASSERT_TRUE(IS_ERR(d));
	EXPECT_EQ(PTR_ERR(d), -EBUSY);
	EXPECT_FALSE(IS_ERR(e));
	EXPECT_TRUE(e->blocking);

	// A value outside the known modes must give an error pointer, not a handler.
	struct sys_off_handler *bad = register_sys_off_handler((enum sys_off_mode)4, 0, record_cb, nullptr);
	ASSERT_TRUE(IS_ERR(bad));
	EXPECT_EQ(PTR_ERR(bad), -EINVAL);

	for (auto *h : {a, b, c, e})
		unregister_sys_off_handler(h);
	/* Null and error pointers are ignored. */
	unregister_sys_off_handler(nullptr);
	unregister_sys_off_handler(d);
}

// Platform routines take no argument, so each pushes its own fixed mark, negative to stay apart
// from the handlers' numbers.
static void platform_off_a(void) { calls.push_back(-256); }
static void platform_off_b(void) { calls.push_back(-257); }

TEST(SysOffHandler, PowerOffRunsByPriorityWithThePlatformLast)
{
	calls.clear();
	// The host may already have a way to power off, so the end of the test compares with this
	// value instead of assuming false.
	bool could = kernel_can_power_off();

	ASSERT_EQ(register_platform_power_off(platform_off_a), 0);
	EXPECT_EQ(register_platform_power_off(platform_off_b), -EBUSY) << "one platform slot";
	EXPECT_TRUE(kernel_can_power_off());
	struct sys_off_handler *hi =
		register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, 100, record_cb, (void *)100L);
	struct sys_off_handler *def = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, 0, record_cb, (void *)1L);
	ASSERT_FALSE(IS_ERR(hi));
	ASSERT_FALSE(IS_ERR(def));

	do_kernel_power_off();
	// The platform routine was registered first yet runs last, so the order comes from priority
	// and not from registration.
	EXPECT_EQ(calls, (std::vector<int>{100, 1, -256}));

	unregister_sys_off_handler(hi);
	unregister_sys_off_handler(def);
	/* Only the registered routine is taken off. */
	unregister_platform_power_off(platform_off_b);
	// Drops the first run's record. The mark of platform_off_a alone then shows that unregistering
	// platform_off_b left the slot's owner in place.
	calls.clear();
	do_kernel_power_off();
	EXPECT_EQ(calls, (std::vector<int>{-256}));
	unregister_platform_power_off(platform_off_a);
	EXPECT_EQ(kernel_can_power_off(), could);

	/* The slot is free again. */
	ASSERT_EQ(register_platform_power_off(platform_off_b), 0);
	unregister_platform_power_off(platform_off_b);
}

static int legacy_runs;
static void legacy_off(void) { legacy_runs++; }

TEST(SysOffHandler, LegacyHookTakesPartOnlyWhileSet)
{
	bool could = kernel_can_power_off();

	pm_power_off = legacy_off;
	EXPECT_TRUE(kernel_can_power_off());
	do_kernel_power_off();
	EXPECT_EQ(legacy_runs, 1);
	// Clearing the hook takes it out at once: the count stays at 1 after the second power-off. It
	// also keeps the hook from running in later tests.
	pm_power_off = nullptr;
	do_kernel_power_off();
	EXPECT_EQ(legacy_runs, 1);
	EXPECT_EQ(kernel_can_power_off(), could);
}

} // namespace reboot_test
