// In-kernel tests of the Simple Boot Flag and the I/O delay choice. The
// emulated firmware has no BOOT table, so the flag is put in a CMOS
// register nothing else uses and the start-up step run over it; the
// "io_delay" option is given to its handler as start-up would.
#include <arch/acpi.h>
#include <arch/paravirt.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/mc146818rtc.h>
#include <korvu/spinlock.h>

#include "../bootflag.h"
#include "../io_delay.h"

namespace {

/* A register of the 128-byte CMOS that the emulated firmware leaves alone. */
constexpr int SPARE_CMOS = 0x7e;

u8 cmos(int reg, int write = -1)
{
	unsigned long flags;
	u8 v;

	spin_lock_irqsave(&rtc_lock, flags);
	if (write >= 0)
		CMOS_WRITE((u8)write, reg);
	v = CMOS_READ(reg);
	spin_unlock_irqrestore(&rtc_lock, flags);
	return v;
}

} // namespace

KTEST(bootflag, booting_bits_cleared_with_odd_parity)
{
	static const struct {
		u8 before, after;
	} cases[] = {
		{0x83, 0x01}, /* booting set, valid: the OS bit stays */
		{0x00, 0x80}, /* even parity: reported, then made odd */
		{0x81, 0x01}, /* even parity with the OS bit */
		{0x86, 0x80}, /* booting and diagnostics */
		{0xf9, 0x01}, /* reserved bits set: reported, cleared */
	};
	int saved_port = sbf_port;
	u8 saved = cmos(SPARE_CMOS);

	KTEST_EXPECT_EQ(t, saved_port, -1);
	sbf_port = SPARE_CMOS;
	for (const auto &c : cases) {
		cmos(SPARE_CMOS, c.before);
		KTEST_EXPECT_EQ(t, sbf_init(), 0);
		KTEST_EXPECT_EQ(t, cmos(SPARE_CMOS), c.after);
	}
	sbf_port = saved_port;
	/* Without a register nothing is written. */
	cmos(SPARE_CMOS, 0x86);
	KTEST_EXPECT_EQ(t, sbf_init(), 0);
	KTEST_EXPECT_EQ(t, cmos(SPARE_CMOS), 0x86);
	cmos(SPARE_CMOS, saved);
}

KTEST(io_delay, option_values_and_override)
{
	static const struct {
		const char *arg;
		int ret, type;
	} cases[] = {
		{"0xed", 0, IO_DELAY_TYPE_0XED},   {"udelay", 0, IO_DELAY_TYPE_UDELAY},
		{"none", 0, IO_DELAY_TYPE_NONE},   {"0x80", 0, IO_DELAY_TYPE_0X80},
		{"0x81", -EINVAL, IO_DELAY_TYPE_0X80}, {"", -EINVAL, IO_DELAY_TYPE_0X80},
	};
	int type = io_delay_type, override = io_delay_override;

	/* A plain boot keeps the default port. */
	KTEST_EXPECT_EQ(t, type, IO_DELAY_TYPE_0X80);
	KTEST_EXPECT_EQ(t, override, 0);
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, io_delay_param((char *)c.arg), c.ret);
		KTEST_EXPECT_EQ(t, io_delay_type, c.type);
	}
	KTEST_EXPECT_EQ(t, io_delay_param(nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, io_delay_override, 1);

	/* With the choice made, the board table is not consulted, and each
	 * kind of delay runs. */
	io_delay_param((char *)"udelay");
	io_delay_init();
	KTEST_EXPECT_EQ(t, io_delay_type, IO_DELAY_TYPE_UDELAY);
	for (int k = IO_DELAY_TYPE_0X80; k <= IO_DELAY_TYPE_NONE; k++) {
		io_delay_type = k;
		native_io_delay();
	}
	io_delay_type = type;
	io_delay_override = override;
}
