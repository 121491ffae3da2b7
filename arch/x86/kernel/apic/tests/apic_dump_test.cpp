// The interrupt-controller dump over register models: which local APIC
// lines each kind of APIC prints, the extended LVT count taken from the
// feature register, the 8259's in-service register read through its
// command word, and the "show_lapic=" values.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <host/log_capture.h>
#include <host/platform.h>

#include <arch/apic.h>
#include <arch/cpufeature.h>
#include <arch/i8259.h>
#include <arch/msr-index.h>
#include <korvu/dynamic_debug.h>
#include <korvu/init.h>
#include <korvu/printk.h>

extern "C" int dynamic_debug_init(void);


namespace apic_dump_test {

/* A local APIC as a register file; writes are recorded in order. */
static std::map<u32, u32> regs;
static std::vector<std::pair<u32, u32>> writes;

static u32 model_read(u32 reg) { return regs.count(reg) ? regs[reg] : 0xdead0000u | reg; }
static void model_write(u32 reg, u32 v) { writes.emplace_back(reg, v); }
static u64 model_icr_read(void) { return (u64)0x02000000 << 32 | 0x000c4500; }

class ApicDump : public ::testing::Test {
protected:
	/* The dump's debug lines are dynamic debug sites: the built-in table
	 * is registered and this file's sites switched on, as "dyndbg" on the
	 * command line would. */
	static void SetUpTestSuite()
	{
		static bool registered;
		char query[] = "file apic_dump.cpp +p";

		if (!registered)
			dynamic_debug_init();
		registered = true;
		ASSERT_GT(ddebug_exec_queries(query, nullptr), 0);
	}

	void SetUp() override
	{
		regs.clear();
		writes.clear();
		saved_read = apic_call_read;
		saved_write = apic_call_write;
		saved_icr = apic_call_icr_read;
		saved_verbosity = apic_verbosity;
		saved_loglevel = console_loglevel;
		/* Debug lines reach the console only above the default level. */
		console_loglevel = 8;
		apic_call_read = model_read;
		apic_call_write = model_write;
		apic_call_icr_read = model_icr_read;
		regs[APIC_ID] = 0x03000000;
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_EXTAPIC);
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_X2APIC);
	}
	void TearDown() override
	{
		apic_call_read = saved_read;
		apic_call_write = saved_write;
		apic_call_icr_read = saved_icr;
		apic_verbosity = saved_verbosity;
		console_loglevel = saved_loglevel;
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_EXTAPIC);
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_X2APIC);
		host_msr_remove(MSR_IA32_APICBASE);
	}

	static bool has(const LogCapture &log, const std::string &line)
	{
		return log.untimed().find(line) != std::string::npos;
	}

	u32 (*saved_read)(u32);
	void (*saved_write)(u32, u32);
	u64 (*saved_icr)(void);
	int saved_verbosity;
	int saved_loglevel;
};

/* The optional registers follow the version register: an integrated APIC
 * has ARBPRI up to version 0x13, PROCPRI and ESR; RRR belongs to the
 * external APIC and to those with exactly four LVT entries; LVTPC needs
 * more than four and LVTERR more than three; DFR is absent in x2APIC
 * mode. */
TEST_F(ApicDump, LinesFollowTheApicKind)
{
	static const struct {
		u32 lvr;
		bool x2apic;
		bool arbpri, procpri, rrr, dfr, esr, esr_cleared, lvtpc, lvterr;
	} cases[] = {
		/* External 82489DX, two LVT entries beyond the timer. */
		{0x00020001, false, false, false, true, true, false, false, false, false},
		/* Integrated, version 0x11, highest LVT index 3. */
		{0x00030011, false, true, true, true, true, true, false, false, true},
		/* Integrated, version 0x14, highest LVT index 5. */
		{0x00050014, false, false, true, false, true, true, true, true, true},
		/* The same in x2APIC mode. */
		{0x00050014, true, false, true, false, false, true, true, true, true},
		/* Version 0x13 still has ARBPRI. */
		{0x00040013, false, true, true, false, true, true, true, true, true},
	};

	for (const auto &c : cases) {
		regs[APIC_LVR] = c.lvr;
		writes.clear();
		if (c.x2apic) {
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_X2APIC);
			host_msr_set(MSR_IA32_APICBASE, X2APIC_ENABLE | APIC_BASE_ENABLE);
		} else {
			clear_cpu_cap(&boot_cpu_data, X86_FEATURE_X2APIC);
			host_msr_remove(MSR_IA32_APICBASE);
		}
		LogCapture log;

		print_local_APIC(nullptr);
		SCOPED_TRACE(log.untimed());
		EXPECT_TRUE(has(log, "printing local APIC contents on CPU#0/3:\n"));
		EXPECT_TRUE(has(log, "... APIC ID:      03000000 (3)\n"));
		EXPECT_TRUE(has(log, "... APIC ICR: 000c4500\n... APIC ICR2: 02000000\n"));
		EXPECT_EQ(has(log, "... APIC ARBPRI: "), c.arbpri) << std::hex << c.lvr;
		EXPECT_EQ(has(log, "... APIC PROCPRI: "), c.procpri) << std::hex << c.lvr;
		EXPECT_EQ(has(log, "... APIC RRR: "), c.rrr) << std::hex << c.lvr;
		EXPECT_EQ(has(log, "... APIC DFR: "), c.dfr) << std::hex << c.lvr;
		EXPECT_EQ(has(log, "... APIC ESR: "), c.esr) << std::hex << c.lvr;
		const std::vector<std::pair<u32, u32>> esr_write = {{APIC_ESR, 0}};

		EXPECT_EQ(writes == esr_write, c.esr_cleared) << std::hex << c.lvr;
		EXPECT_EQ(has(log, "... APIC LVTPC: "), c.lvtpc) << std::hex << c.lvr;
		EXPECT_EQ(has(log, "... APIC LVTERR: "), c.lvterr) << std::hex << c.lvr;
		EXPECT_FALSE(has(log, "EFEAT"));
	}
}

/* A field is the eight words of a 256-bit register on one line, lowest
 * word first, with nothing between them. */
TEST_F(ApicDump, FieldIsEightWordsOnOneLine)
{
	for (u32 i = 0; i < 8; i++)
		regs[APIC_IRR + 0x10 * i] = 0x11111111u * i;
	LogCapture log;

	print_APIC_field(APIC_IRR);
	EXPECT_EQ(log.untimed(), "00000000111111112222222233333333444444445555555566666666"
				 "77777777\n");
}

/* The number of extended LVT lines is bits 16-23 of the feature
 * register. */
TEST_F(ApicDump, ExtendedLvtCountFromTheFeatureRegister)
{
	regs[APIC_LVR] = 0x80050010;
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_EXTAPIC);
	for (u32 count : {0u, 1u, 4u}) {
		regs[0x400] = count << 16 | 0x7;
		for (u32 i = 0; i < 4; i++)
			regs[APIC_EILVTn(i)] = 0x10000u + i;
		LogCapture log;

		print_local_APIC(nullptr);
		SCOPED_TRACE(log.untimed());
		EXPECT_TRUE(has(log, "... APIC EFEAT: " + std::string(count == 4 ? "00040007" : count ? "00010007" : "00000007")));
		EXPECT_TRUE(has(log, "... APIC ECTRL: "));
		for (u32 i = 0; i < 4; i++) {
			char line[40];

			snprintf(line, sizeof(line), "... APIC EILVT%u: %08x\n", i, 0x10000u + i);
			EXPECT_EQ(has(log, line), i < count) << count << " " << i;
		}
	}
}

/* The 8259 pair: the in-service register is read between command word
 * 0x0B and 0x0A on both chips, the request register otherwise. */
struct Pic : host_port_handler {
	u8 imr[2] = {0xfb, 0xff}, irr[2] = {0x01, 0x00}, isr[2] = {0x04, 0x80}, elcr[2] = {0x20, 0x0e};
	bool read_isr[2] = {false, false};
	std::vector<std::pair<u16, u8>> out_log;

	u32 in(u16 port, int size) override
	{
		switch (port) {
		case 0x21: return imr[0];
		case 0xa1: return imr[1];
		case 0x20: return read_isr[0] ? isr[0] : irr[0];
		case 0xa0: return read_isr[1] ? isr[1] : irr[1];
		case 0x4d0: return elcr[0];
		case 0x4d1: return elcr[1];
		}
		return 0xff;
	}
	void out(u16 port, u32 value, int size) override
	{
		out_log.emplace_back(port, (u8)value);
		if (port == 0x20 || port == 0xa0)
			read_isr[port == 0xa0] = value == 0x0b;
	}
};

TEST_F(ApicDump, QuietPrintsNothingAndPicLinesOtherwise)
{
	Pic pic;
	struct legacy_pic *saved = legacy_pic;

	host_set_port_handler(&pic);
	regs[APIC_LVR] = 0x00050014;
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
	{
		LogCapture log;

		apic_verbosity = APIC_QUIET;
		print_ICs();
		EXPECT_EQ(log.untimed(), "");
		EXPECT_TRUE(pic.out_log.empty());
	}
	{
		LogCapture log;

		apic_verbosity = APIC_VERBOSE;
		print_ICs();
		EXPECT_EQ(log.untimed(), "\nprinting PIC contents\n"
					 "... PIC  IMR: fffb\n"
					 "... PIC  IRR: 0001\n"
					 "... PIC  ISR: 8004\n"
					 "... PIC ELCR: 0e20\n");
		EXPECT_EQ(pic.out_log,
			  (std::vector<std::pair<u16, u8>>{{0xa0, 0x0b}, {0x20, 0x0b}, {0xa0, 0x0a}, {0x20, 0x0a}}));
	}
	/* Without legacy interrupts the PIC is left alone. */
	{
		LogCapture log;

		pic.out_log.clear();
		legacy_pic = &null_legacy_pic;
		print_ICs();
		legacy_pic = saved;
		EXPECT_EQ(log.untimed(), "");
		EXPECT_TRUE(pic.out_log.empty());
	}
	host_set_port_handler(nullptr);
}

/* With an APIC the local APIC of each selected online processor follows
 * the PIC lines; "show_lapic=0" selects none. */
TEST_F(ApicDump, ShowLapicSelectsTheProcessors)
{
	Pic pic;
	int saved = show_lapic;

	host_set_port_handler(&pic);
	regs[APIC_LVR] = 0x00050014;
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
	apic_verbosity = APIC_VERBOSE;
	for (int n : {0, 1}) {
		LogCapture log;

		show_lapic = n;
		print_ICs();
		EXPECT_TRUE(has(log, "printing PIC contents\n"));
		EXPECT_EQ(has(log, "printing local APIC contents on CPU#0/3:\n"), n == 1) << log.untimed();
	}
	show_lapic = saved;
	host_set_port_handler(nullptr);
}

TEST(ApicDumpParam, ShowLapicValues)
{
	static const struct {
		const char *arg;
		int want;
	} cases[] = {
		{"all", 8192}, {"0", 0}, {"3", 3}, {"-1", 1}, {"two", 1}, {"", 1},
	};
	int saved = show_lapic;

	for (const auto &c : cases) {
		std::string arg = c.arg;

		show_lapic = 1;
		EXPECT_EQ(setup_show_lapic(arg.data()), 1) << c.arg;
		EXPECT_EQ(show_lapic, c.want) << c.arg;
	}
	show_lapic = saved;
}

} // namespace apic_dump_test
