/*
 * Drives the early serial and VGA console code against simulated port hardware and checks what
 * reaches it. A port handler sorts port accesses into UART registers and PCI configuration dwords.
 * The fixture installs that handler, then puts the global consoles, the early console pointer and
 * the serial base back to boot state around each case. Cases pass an option string through a
 * writable buffer, then inspect the divisor latch, line settings, sent text and console flags. The
 * last PCI case bypasses the ports and uses real memory as the registers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <arch/bootparam.h>
#include <arch/early_printk.h>
#include <arch/setup.h>
#include <host/log_capture.h>
#include <host/low_mem.h>
#include <host/platform.h>
#include <korvu/console.h>
#include <korvu/printk.h>

namespace early_printk_test {

namespace {

// A 16550 at any port base plus one PCI function behind 0xcf8/0xcfc.
struct FakeHardware : host_port_handler {
	struct Uart {
		u8 regs[8] = {};
		u8 dll = 0, dlh = 0;
		std::string sent;
	};
	std::map<u16, Uart> uarts; // by base
	u32 pci_address = 0;
	std::map<u32, u32> pci_config; // by (bus, slot, func, offset) address
	// When false, line status reads 0 forever, so the transmitter never looks empty.
	bool uart_ready = true;

	Uart *uart_at(u16 port, int *reg)
	{
		// Each UART owns eight ports from its base. *reg is set only on a match, so callers must
		// not use it after nullptr.
		for (auto &[base, u] : uarts) {
			if (port >= base && port < base + 8) {
				*reg = port - base;
				return &u;
			}
		}
		return nullptr;
	}

	u32 in(u16 port, int size) override
	{
		int reg;
		if (port == 0xcfc) {
			// find() keeps a read from creating an entry. An address nobody set reads all ones,
			// like an empty PCI slot.
			auto it = pci_config.find(pci_address);
			return it == pci_config.end() ? 0xffffffff : it->second;
		}
		if (Uart *u = uart_at(port, &reg)) {
			if (reg == 5)
				return uart_ready ? 0x20 : 0;
			return u->regs[reg];
		}
		return 0xff;
	}

	void out(u16 port, u32 v, int size) override
	{
		int reg;
		if (port == 0xcf8) {
			pci_address = v;
			return;
		}
		if (port == 0xcfc) {
			pci_config[pci_address] = v;
			return;
		}
		if (Uart *u = uart_at(port, &reg)) {
			// With bit 7 of register 3 set, offsets 0 and 1 reach the divisor latch instead of
			// data and interrupt enable. Without this split, divisor bytes would land in the sent
			// text.
			bool dlab = u->regs[3] & 0x80;
			if (dlab && reg == 0)
				u->dll = (u8)v;
			else if (dlab && reg == 1)
				u->dlh = (u8)v;
			else if (reg == 0)
				u->sent += (char)v;
			else
				u->regs[reg] = (u8)v;
		}
	}

	// The divisor is 115200 / baud: dll 12 and dlh 0 give 12, which is 9600 baud.
	unsigned divisor(u16 base) { return uarts[base].dll | (uarts[base].dlh << 8); }

	static u32 cfg(u8 bus, u8 slot, u8 func, u8 off)
	{
		// This must equal the value written to 0xcf8, as it is the map key: cfg(0, 3, 0, 0x10) is
		// 0x80001810.
		return 0x80000000u | (bus << 16) | (slot << 11) | (func << 8) | off;
	}
};

class EarlyPrintk : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Indexing creates the UART. A port outside these four ranges reads 0xff and drops writes.
		for (u16 base : {0x3f8, 0x2f8, 0x2e8, 0xe000})
			hw.uarts[base];
		host_set_port_handler(&hw);
		reset();
	}
	void TearDown() override
	{
		reset();
		// hw dies with the fixture, so the handler must not keep pointing at it.
		host_set_port_handler(nullptr);
	}
	// Each case starts with no early console, as at boot.
	void reset()
	{
		for (struct console *c : {&early_serial_console, &early_vga_console}) {
			// Unregister before rewriting index and flags, so that a console still in use is not
			// altered.
			unregister_console(c);
			c->index = -1;
			c->flags = CON_PRINTBUFFER;
		}
		early_console = nullptr;
		early_serial_base = 0x3f8;
	}
	int setup(const char *opt)
	{
		// The parser takes a char *, so a literal is copied first; it must fit 128 bytes with its
		// terminator.
		strcpy(buf, opt);
		return setup_early_printk(buf);
	}

	FakeHardware hw;
	char buf[128];
};

TEST_F(EarlyPrintk, SerialPortAndBaudOptions)
{
	struct {
		const char *opts;
		u16 base;
		unsigned divisor;
	} cases[] = {
		{"ttyS1,57600", 0x2f8, 2},
		{"0x2e8,115200", 0x2e8, 1},
		{",ttyS2,115200", 0x3f8, 1}, // only ports 0 and 1 are known
		{"ttyS0,", 0x3f8, 12},	     // empty baud: 9600
		{"", 0x3f8, 12},
		{"ttyS1,0", 0x2f8, 12},
		{"ttyS1,abc", 0x2f8, 12},
		{"ttyS0,0x4b00", 0x3f8, 6}, // any base notation: 19200
	};
	for (const auto &c : cases) {
		// Several cases share a base. Blanking the UART keeps an earlier divisor of 12 from
		// satisfying a later case.
		hw.uarts[c.base] = {};
		strcpy(buf, c.opts);
		early_serial_init(buf);
		EXPECT_EQ(early_serial_base, c.base) << c.opts;
		EXPECT_EQ(hw.divisor(c.base), c.divisor) << c.opts;
		// 8n1, no interrupts, no FIFO, DTR and RTS, latch closed again.
		EXPECT_EQ(hw.uarts[c.base].regs[3], 0x03) << c.opts;
		EXPECT_EQ(hw.uarts[c.base].regs[1], 0x00) << c.opts;
		EXPECT_EQ(hw.uarts[c.base].regs[4], 0x03) << c.opts;
	}
}

TEST_F(EarlyPrintk, NewlineGetsCarriageReturn)
{
	early_serial_base = 0x3f8;
	early_serial_write(&early_serial_console, "a\nb", 3);
	EXPECT_EQ(hw.uarts[0x3f8].sent, "a\r\nb");
	// The count rules, not the terminator: 2 of "xyz" sends "xy", appended to the earlier text.
	early_serial_write(&early_serial_console, "xyz", 2);
	EXPECT_EQ(hw.uarts[0x3f8].sent, "a\r\nbxy");
}

TEST_F(EarlyPrintk, DeadPortDoesNotHang)
{
	hw.uart_ready = false;
	// The writer has to give up waiting for the transmitter and send the byte anyway.
	early_serial_write(&early_serial_console, "q", 1);
	EXPECT_EQ(hw.uarts[0x3f8].sent, "q");
}

TEST_F(EarlyPrintk, SerialOptionRegistersBootConsoleThatReplaysTheLog)
{
	WithoutHostConsole only_boot_consoles;
	// Logged before registration, so this line can reach the UART only by replay.
	printk(KERN_INFO "before the console\n");
	EXPECT_EQ(setup("serial,ttyS1,115200"), 0);
	EXPECT_EQ(early_console, &early_serial_console);
	EXPECT_TRUE(early_serial_console.flags & CON_BOOT);
	EXPECT_TRUE(early_serial_console.flags & CON_ENABLED);
	EXPECT_EQ(early_serial_base, 0x2f8u);
	EXPECT_EQ(hw.divisor(0x2f8), 1u);
	const std::string &out = hw.uarts[0x2f8].sent;
	EXPECT_NE(out.find("before the console\r\n"), std::string::npos);
	EXPECT_NE(out.find("printk: legacy bootconsole [earlyser0] enabled\r\n"), std::string::npos);
}

TEST_F(EarlyPrintk, KeepMakesItARealConsole)
{
	EXPECT_EQ(setup("ttyS0,keep"), 0);
	EXPECT_FALSE(early_serial_console.flags & CON_BOOT);
}

TEST_F(EarlyPrintk, SecondOptionDoesNothing)
{
	// "serial" ends the value: the scan must stop there, not step past
	// the terminator (the sanitizer would catch the stray read).
	setup("serial");
	// Any programming by the second call would leave a nonzero divisor here.
	hw.uarts[0x2f8] = {};
	setup("ttyS1");
	EXPECT_EQ(early_serial_base, 0x3f8u);
	EXPECT_EQ(hw.divisor(0x2f8), 0u);
}

TEST_F(EarlyPrintk, SameConsoleNamedTwiceIsRefused)
{
	WithoutHostConsole only_boot_consoles;
	setup("serial,0x3f8,9600,ttyS1");
	// The second word re-programmed the port before being refused, so the
	// refusal shows up there.
	EXPECT_NE(hw.uarts[0x2f8].sent.find("ERROR: earlyprintk= earlyser already used"),
		  std::string::npos);
}

TEST_F(EarlyPrintk, VgaNeedsAVgaScreen)
{
	boot_params.screen_info.orig_video_isVGA = 0;
	setup("vga");
	EXPECT_EQ(early_console, nullptr);
}

TEST_F(EarlyPrintk, PciSerialInIoSpace)
{
	// 00:03.0, a 16550 serial controller with its registers in I/O space.
	hw.pci_config[FakeHardware::cfg(0, 3, 0, 0x04)] = 0x00100000;
	hw.pci_config[FakeHardware::cfg(0, 3, 0, 0x08)] = 0x07000201;
	// Bit 0 marks an I/O BAR; the remaining bits give base 0xe000.
	hw.pci_config[FakeHardware::cfg(0, 3, 0, 0x10)] = 0xe001;

	struct {
		const char *opt;
		unsigned divisor;
	} cases[] = {
		{"pciserial,0:3.0,115200", 1},
		{"pciserial,0:3.0,0", 12},
		{"pciserial,0:3.0", 12},
		{"pciserial,0:3.0,115200,keep", 12}, // trailing text does not parse
	};
	for (const auto &c : cases) {
		// Without this the console left by the previous case would make setup ignore the option.
		reset();
		hw.uarts[0xe000] = {};
		setup(c.opt);
		EXPECT_EQ(early_serial_base, 0xe000u) << c.opt;
		EXPECT_EQ(hw.divisor(0xe000), c.divisor) << c.opt;
		EXPECT_EQ(early_console, &early_serial_console) << c.opt;
	}
	// I/O space was enabled, the upper half of the command dword cleared.
	EXPECT_EQ(hw.pci_config[FakeHardware::cfg(0, 3, 0, 0x04)], 0x00000001u);

	reset();
	hw.uarts[0xe000] = {};
	setup("pciserial,0:3.0,nocfg");
	EXPECT_EQ(hw.divisor(0xe000), 0u);
	EXPECT_EQ(hw.uarts[0xe000].regs[3], 0u);
}

TEST_F(EarlyPrintk, PciSerialChecksTheClassUnlessForced)
{
	hw.pci_config[FakeHardware::cfg(1, 2, 3, 0x08)] = 0x02000000; // a network controller
	// The BAR is usable, so the class code alone decides the outcome.
	hw.pci_config[FakeHardware::cfg(1, 2, 3, 0x10)] = 0xe001;

	setup("pciserial,1:2.3,115200");
	EXPECT_EQ(early_serial_base, 0x3f8u); // untouched, still registered
	EXPECT_EQ(early_console, &early_serial_console);

	reset();
	setup("pciserial,force,1:2.3,115200");
	EXPECT_EQ(early_serial_base, 0xe000u);

	reset();
	setup("pciserial,1:2");
	EXPECT_EQ(early_serial_base, 0x3f8u); // malformed address
}

TEST_F(EarlyPrintk, PciSerialInMemorySpaceUses32BitRegisters)
{
	LowMem mem(4096); // the BAR holds a 32-bit address
	ASSERT_NE(mem.get(), nullptr);
	auto *regs = (u32 *)mem.get();
	// Registers are four bytes apart here, so line status sits at byte offset 20.
	regs[5] = 0x20; // line status: transmitter empty
	u32 bar = (u32)(uintptr_t)regs;

	hw.pci_config[FakeHardware::cfg(0, 4, 0, 0x08)] = 0x07000200;
	hw.pci_config[FakeHardware::cfg(0, 4, 0, 0x10)] = bar;
	setup("pciserial,0:4.0,nocfg");
	EXPECT_EQ(early_serial_base, (unsigned long)regs);
	EXPECT_EQ(mem32_serial_in(early_serial_base, 5), 0x20u);
	// Indexing yields 0 if setup never wrote the command register, so bit 1 proves that memory
	// decoding was switched on.
	EXPECT_EQ(hw.pci_config[FakeHardware::cfg(0, 4, 0, 0x04)] & 2, 2u);
	early_serial_write(&early_serial_console, "Z", 1);
	EXPECT_EQ(regs[0], (u32)'Z');
}

} // namespace

} // namespace early_printk_test
