// Hypervisor detection: the highest priority wins, the earlier platform on
// a tie, 0 never; "nopv" leaves out all but the platforms that ignore it;
// only a platform's non-null hooks replace the defaults.
#include <gtest/gtest.h>

#include <arch/hypervisor.h>
#include <arch/x86_init.h>

namespace hypervisor_test {
namespace {

u32 prio[3];
u32 detect0() { return prio[0]; }
u32 detect1() { return prio[1]; }
u32 detect2() { return prio[2]; }

bool yes() { return true; }
void pin(int) {}

/* Like the list: two that ignore "nopv" first, then one that does not. */
const struct hypervisor_x86 first = {.name = "first", .detect = detect0, .type = X86_HYPER_XEN_PV,
				     .ignore_nopv = true};
const struct hypervisor_x86 second = {.name = "second", .detect = detect1, .type = X86_HYPER_XEN_HVM,
				      .ignore_nopv = true};
const struct hypervisor_x86 third = {.name = "third", .detect = detect2, .type = X86_HYPER_KVM,
				     .init = {.x2apic_available = yes}, .runtime = {.pin_vcpu = pin},
				     .ignore_nopv = false};
const struct hypervisor_x86 *const list[] = {&first, &second, &third};

struct Case {
	u32 p0, p1, p2;
	bool nopv;
	const struct hypervisor_x86 *want;
};

TEST(Hypervisor, PriorityTiesAndNopv)
{
	static const Case cases[] = {
		{0, 0, 0, false, nullptr},  {0, 0, 1, false, &third},  {5, 5, 5, false, &first},
		{1, 2, 2, false, &second},  {1, 2, 3, false, &third},  {0, 0, 9, true, nullptr},
		{0, 4, 9, true, &second},   {3, 0, 9, true, &first},
	};

	for (const Case &c : cases) {
		prio[0] = c.p0;
		prio[1] = c.p1;
		prio[2] = c.p2;
		EXPECT_EQ(detect_hypervisor_vendor(list, 3, c.nopv), c.want)
			<< c.p0 << " " << c.p1 << " " << c.p2 << " nopv " << c.nopv;
	}
}

TEST(Hypervisor, OnlyNonNullHooksInstalled)
{
	struct x86_init_ops saved_init = x86_init;
	struct x86_platform_ops saved_platform = x86_platform;
	enum x86_hypervisor_type saved_type = x86_hyper_type;

	install_hypervisor_hooks(&third);
	EXPECT_EQ(x86_hyper_type, X86_HYPER_KVM);
	EXPECT_EQ(x86_init.hyper.x2apic_available, yes);
	EXPECT_EQ(x86_init.hyper.init_platform, saved_init.hyper.init_platform);
	EXPECT_EQ(x86_init.hyper.guest_late_init, saved_init.hyper.guest_late_init);
	EXPECT_EQ(x86_platform.hyper.pin_vcpu, pin);
	EXPECT_EQ(x86_platform.hyper.is_private_mmio, saved_platform.hyper.is_private_mmio);
	x86_init = saved_init;
	x86_platform = saved_platform;
	x86_hyper_type = saved_type;
}

/* Every candidate of this build answers "not this one": native. */
TEST(Hypervisor, NoCandidateDetectedHere)
{
	init_hypervisor_platform();
	EXPECT_EQ(x86_hyper_type, X86_HYPER_NATIVE);
}

} // namespace
} // namespace hypervisor_test
