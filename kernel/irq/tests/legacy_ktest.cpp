// In-kernel tests of the legacy lines: probing finds the line the CMOS
// clock's periodic interrupt arrives on, and an injected interrupt reaches
// a requested line's handler through whatever replays it (the chip's
// retrigger, or the resend tasklet where the chip has none).
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/interrupt.h>
#include <korvu/irqdesc.h>
#include <korvu/irqflags.h>
#include <korvu/compiler.h>
#include <korvu/ktest.h>
#include <korvu/mc146818rtc.h>
#include <korvu/printk.h>
#include <korvu/timer.h>

#include "../internals.h"

namespace legacy_ktest {

constexpr unsigned int rtc_line = 8;

/* The CMOS clock's driver holds its line: a case takes it over for its
 * run and gives it back (the driver asks for it with no flags). */
struct BorrowedLine {
	irq_handler_t handler = nullptr;
	void *dev_id = nullptr;
	const char *name = nullptr;

	BorrowedLine()
	{
		struct irq_desc *desc = irq_to_desc(rtc_line);

		if (!desc || !desc->action || desc->action->next)
			return;
		handler = desc->action->handler;
		dev_id = desc->action->dev_id;
		name = desc->action->name;
		free_irq(rtc_line, dev_id);
	}
	~BorrowedLine()
	{
		if (handler && request_irq(rtc_line, handler, 0, name, dev_id))
			pr_err("irq_legacy: the clock's line could not be given back\n");
	}
};

/* The clock's periodic interrupt at 1024 Hz for a while: the probed
 * line fires, masks itself and is the one probe_irq_off names. */
KTEST(irq_legacy, probing_finds_the_clock_line)
{
	BorrowedLine borrowed;
	unsigned long mask = probe_irq_on();
	unsigned char control, freq;

	if (!(mask & (1UL << rtc_line))) {
		probe_irq_off(mask);
		KTEST_SKIP(t, "the clock's line is claimed or not probe-able");
	}
	control = rtc_cmos_read(RTC_CONTROL);
	freq = rtc_cmos_read(RTC_FREQ_SELECT);
	rtc_cmos_read(RTC_INTR_FLAGS);
	rtc_cmos_write((unsigned char)((freq & 0xf0) | 0x6), RTC_FREQ_SELECT);
	rtc_cmos_write((unsigned char)(control | RTC_PIE), RTC_CONTROL);
	/* A held-back guest may take longer than a few periods to see the
	 * first one: wait until the line has fired (its flow handler clears
	 * the waiting mark), for up to 2 s. */
	for (int i = 0; i < 100 && (READ_ONCE(irq_to_desc(rtc_line)->istate) & IRQS_WAITING); i++)
		msleep(20);
	rtc_cmos_write(control, RTC_CONTROL);
	rtc_cmos_write(freq, RTC_FREQ_SELECT);
	rtc_cmos_read(RTC_INTR_FLAGS);

	KTEST_EXPECT_EQ(t, probe_irq_off(mask), (int)rtc_line);
}

/* Nothing made any candidate fire: probe_irq_off finds none. */
KTEST(irq_legacy, probing_without_an_interrupt_finds_none)
{
	unsigned long mask = probe_irq_on();

	KTEST_EXPECT_EQ(t, probe_irq_off(mask), 0);
}

int injected_runs;

static irqreturn_t count_injected(int irq, void *dev_id)
{
	WRITE_ONCE(injected_runs, injected_runs + 1);
	return IRQ_HANDLED;
}

/* An edge injected on a requested line runs its handler once, or is
 * refused where nothing can replay it. */
KTEST(irq_legacy, injected_interrupt_runs_the_handler)
{
	static int cookie;
	BorrowedLine borrowed;

	if (request_irq(rtc_line, count_injected, 0, "inject", &cookie))
		KTEST_SKIP(t, "the clock's line is taken");
	injected_runs = 0;
	struct irq_data *d = &irq_to_desc(rtc_line)->irq_data;
	int ret = irq_inject_interrupt(rtc_line);

	if (ret == -EINVAL) {
		/* A level line has nothing to replay (the 8259 sets its lines
		 * level); an edge that must be handled in hard-interrupt
		 * context needs a chip that re-raises it. */
		KTEST_EXPECT(t, irqd_is_level_type(d) || (!d->chip->irq_retrigger && irqd_is_handle_enforce_irqctx(d)));
	} else {
		KTEST_EXPECT_EQ(t, ret, 0);
		/* A retrigger arrives at once; the resend tasklet at the
		 * latest when this thread sleeps. */
		for (int i = 0; i < 50 && !READ_ONCE(injected_runs); i++)
			msleep(1);
		KTEST_EXPECT_EQ(t, READ_ONCE(injected_runs), 1);
	}
	free_irq(rtc_line, &cookie);
	KTEST_EXPECT_EQ(t, irq_inject_interrupt(0x7ffffff0u), -EINVAL);
}

} // namespace legacy_ktest
