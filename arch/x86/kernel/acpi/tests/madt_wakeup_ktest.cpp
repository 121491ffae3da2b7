// Handing a processor back to the firmware through the wake-up mailbox,
// in real time: a firmware that answers within the second is waited for.
#include <arch/acpi.h>
#include <korvu/acpi/tables.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/timer.h>

namespace madt_wakeup_ktest {

struct SlowFirmware {
	struct timer_list timer;
	struct acpi_madt_multiproc_wakeup_mailbox *box;
	u16 seen;
};

static void answer(struct timer_list *t)
{
	SlowFirmware *fw = container_of(t, SlowFirmware, timer);

	fw->seen = READ_ONCE(fw->box->command);
	WRITE_ONCE(fw->box->command, 0);
}

KTEST(madt_wakeup, hand_back_waits_for_a_slow_firmware)
{
	static SlowFirmware fw;
	struct acpi_madt_multiproc_wakeup_mailbox *saved = acpi_mp_wake_mailbox;

	if (saved)
		KTEST_SKIP(t, "the firmware's mailbox is in use");
	fw.box = (struct acpi_madt_multiproc_wakeup_mailbox *)kzalloc(sizeof(*fw.box), GFP_KERNEL);
	KTEST_ASSERT(t, fw.box != nullptr);
	fw.seen = 0;
	acpi_mp_wake_mailbox = fw.box;
	timer_setup(&fw.timer, answer, 0);
	mod_timer(&fw.timer, jiffies + msecs_to_jiffies(500));

	acpi_mp_cpu_die(smp_processor_id());
	timer_delete_sync(&fw.timer);
	acpi_mp_wake_mailbox = nullptr;

	/* The answer came while the command stood, and no error was logged. */
	KTEST_EXPECT_EQ(t, fw.seen, (u16)ACPI_MP_WAKE_COMMAND_TEST);
	KTEST_EXPECT_EQ(t, fw.box->command, (u16)0);
	KTEST_EXPECT(t, !ktest_log_has("Failed to hand over CPU"));
	kfree(fw.box);
}

} // namespace madt_wakeup_ktest
