// In-kernel tests of the emergency virtualization callback: one at a
// time, a second registration and a stranger's unregistration refused
// with a warning, the installed one run by each emergency stop's call,
// and the slot free again once its owner leaves.
#include <arch/reboot.h>
#include <korvu/ktest.h>

namespace emergency_ktest {

static int calls_a, calls_b;

static void virt_off_a(void) { calls_a++; }
static void virt_off_b(void) { calls_b++; }

KTEST(emergency, one_virtualization_callback)
{
	calls_a = calls_b = 0;
	cpu_emergency_disable_virtualization();
	cpu_emergency_register_virt_callback(virt_off_a);
	ktest_expect_warnings(t, 2);
	cpu_emergency_register_virt_callback(virt_off_b);
	cpu_emergency_disable_virtualization();
	KTEST_EXPECT_EQ(t, calls_a, 1);
	KTEST_EXPECT_EQ(t, calls_b, 0);

	cpu_emergency_unregister_virt_callback(virt_off_b);
	cpu_emergency_disable_virtualization();
	KTEST_EXPECT_EQ(t, calls_a, 2);
	KTEST_EXPECT_EQ(t, calls_b, 0);

	cpu_emergency_unregister_virt_callback(virt_off_a);
	cpu_emergency_disable_virtualization();
	KTEST_EXPECT_EQ(t, calls_a, 2);

	cpu_emergency_register_virt_callback(virt_off_b);
	cpu_emergency_disable_virtualization();
	KTEST_EXPECT_EQ(t, calls_b, 1);
	cpu_emergency_unregister_virt_callback(virt_off_b);
}

} // namespace emergency_ktest
