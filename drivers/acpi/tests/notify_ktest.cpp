// In-kernel test of notification delivery on the machine's namespace: a
// handler runs from the notify work queue once the code that queued the
// notification has let the interpreter go, never in that code's task.
#include "../interpreter/internal.h"

#include <korvu/acpi.h>
#include <korvu/completion.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/sched.h>
#include <korvu/timer.h>

namespace {

struct notify_seen {
	struct task_struct *task;
	u32 value;
	bool interpreter_held;
	struct completion done;
};

void record_notify(acpi_handle device, u32 value, void *context)
{
	auto *seen = (struct notify_seen *)context;

	seen->task = current;
	seen->value = value;
	seen->interpreter_held = acpi_ex_interpreter_held();
	complete(&seen->done);
}

} // namespace

KTEST(acpi, notify_handlers_run_from_the_notify_queue)
{
	struct notify_seen seen = {};
	acpi_handle bridge;

	init_completion(&seen.done);
	KTEST_ASSERT_EQ(t, acpi_get_handle(nullptr, "\\_SB.PCI0", &bridge), (acpi_status)AE_OK);
	KTEST_ASSERT_EQ(t, acpi_install_notify_handler(bridge, ACPI_DEVICE_NOTIFY, record_notify, &seen),
			(acpi_status)AE_OK);

	/* As the Notify operator does, under the interpreter: the work
	 * cannot reach the handler while this task holds it. */
	acpi_ex_enter_interpreter();
	acpi_status status = acpi_ev_queue_notify_request((struct acpi_namespace_node *)bridge, 0x81);
	msleep(20);
	bool early = completion_done(&seen.done);
	acpi_ex_exit_interpreter();

	KTEST_EXPECT_EQ(t, status, (acpi_status)AE_OK);
	KTEST_EXPECT(t, !early);
	KTEST_EXPECT(t, wait_for_completion_timeout(&seen.done, 5 * HZ));
	KTEST_EXPECT(t, seen.task != current);
	KTEST_EXPECT(t, seen.task && (seen.task->flags & PF_WQ_WORKER));
	KTEST_EXPECT_EQ(t, seen.value, 0x81U);
	KTEST_EXPECT(t, !seen.interpreter_held);

	/* Once removed, the handler hears nothing more. */
	KTEST_EXPECT_EQ(t, acpi_remove_notify_handler(bridge, ACPI_DEVICE_NOTIFY, record_notify), (acpi_status)AE_OK);
	reinit_completion(&seen.done);
	acpi_ex_enter_interpreter();
	KTEST_EXPECT_EQ(t, acpi_ev_queue_notify_request((struct acpi_namespace_node *)bridge, 0x81),
			(acpi_status)AE_OK);
	acpi_ex_exit_interpreter();
	acpi_os_wait_events_complete();
	KTEST_EXPECT(t, !completion_done(&seen.done));
}
