// The Simple Boot Flag: a CMOS byte through which the firmware learns
// whether the last boot succeeded. Start-up got this far, so the booting
// and diagnostics bits are cleared, keeping the operating-system bit; the
// byte must always have odd parity. The ACPI BOOT table names the CMOS
// register; without one there is nothing to do.
#include <arch/acpi.h>
#include <korvu/init.h>
#include <korvu/mc146818rtc.h>
#include <korvu/printk.h>
#include <korvu/spinlock.h>

#include "bootflag.h"

namespace {

constexpr u8 SBF_RESERVED = 0x78;
constexpr u8 SBF_PNPOS = 1 << 0;
constexpr u8 SBF_PARITY = 1 << 7;

bool parity(u8 v)
{
	int x = 0;

	for (int i = 0; i < 8; i++) {
		x += v & 1;
		v >>= 1;
	}
	return x & 1;
}

u8 sbf_read(void)
{
	unsigned long flags;
	u8 v;

	if (sbf_port == -1)
		return 0;
	spin_lock_irqsave(&rtc_lock, flags);
	v = CMOS_READ(sbf_port);
	spin_unlock_irqrestore(&rtc_lock, flags);
	return v;
}

void sbf_write(u8 v)
{
	unsigned long flags;

	if (sbf_port == -1)
		return;
	v &= ~SBF_PARITY;
	if (!parity(v))
		v |= SBF_PARITY;
	pr_info("Simple Boot Flag at 0x%x set to 0x%x\n", sbf_port, v);
	spin_lock_irqsave(&rtc_lock, flags);
	CMOS_WRITE(v, sbf_port);
	spin_unlock_irqrestore(&rtc_lock, flags);
}

} // namespace

extern "C" {

int __init sbf_init(void)
{
	u8 v;

	if (sbf_port == -1)
		return 0;
	v = sbf_read();
	if (v & SBF_RESERVED || !parity(v))
		pr_warn("Simple Boot Flag value 0x%x read from CMOS RAM was invalid\n", v);
	v &= SBF_PARITY | SBF_PNPOS;
	sbf_write(v);
	return 0;
}

} // extern "C"

arch_initcall(sbf_init);
