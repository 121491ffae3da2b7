// In-kernel tests of the per-CPU areas: the boot processor runs on its own
// copy, reached through GS, and not on the load image.
#include <arch/cpu_entry_area.h>
#include <arch/current.h>
#include <arch/desc.h>
#include <arch/msr.h>
#include <arch/processor.h>
#include <arch/smp.h>
#include <korvu/ktest.h>
#include <korvu/percpu.h>
#include <korvu/smp.h>
#include <korvu/string.h>

static DEFINE_PER_CPU(unsigned long, ktest_counter);
static DEFINE_PER_CPU(u8, ktest_byte);
static DEFINE_PER_CPU(void *, ktest_ptr);

KTEST(percpu, gs_base_is_this_cpus_offset)
{
	unsigned long off = __per_cpu_offset[0];

	KTEST_EXPECT_EQ(t, smp_processor_id(), 0);
	KTEST_EXPECT_EQ(t, native_read_msr(MSR_GS_BASE), (u64)off);
	KTEST_EXPECT_EQ(t, this_cpu_read(this_cpu_off), off);
	/* Every area lies below the load image: the offset is negative, as
	 * the paranoid entry expects of a kernel GS base. */
	KTEST_EXPECT(t, (long)off < 0);
	KTEST_EXPECT_EQ(t, this_cpu_ptr(&ktest_counter), per_cpu_ptr(&ktest_counter, 0));
	KTEST_EXPECT(t, (void *)this_cpu_ptr(&ktest_counter) != (void *)&ktest_counter);
}

KTEST(percpu, gs_accesses_reach_the_copy)
{
	unsigned long *copy = per_cpu_ptr(&ktest_counter, 0);

	this_cpu_write(ktest_counter, 41UL);
	KTEST_EXPECT_EQ(t, *copy, 41UL);
	this_cpu_add(ktest_counter, 1);
	KTEST_EXPECT_EQ(t, *copy, 42UL);
	*copy = 7;
	KTEST_EXPECT_EQ(t, this_cpu_read(ktest_counter), 7UL);
	/* The load image is left alone. */
	KTEST_EXPECT_EQ(t, ktest_counter, 0UL);

	this_cpu_write(ktest_byte, (u8)0xa5);
	KTEST_EXPECT_EQ(t, per_cpu(ktest_byte, 0), (u8)0xa5);
	this_cpu_write(ktest_ptr, (void *)copy);
	KTEST_EXPECT_EQ(t, per_cpu(ktest_ptr, 0), (void *)copy);
}

KTEST(percpu, boot_cpu_state_moved_to_its_copy)
{
	struct desc_ptr gdt;

	/* The GDT in use is this processor's copy of gdt_page, seen through
	 * its read-only alias in the CPU entry area. */
	native_store_gdt(&gdt);
	KTEST_EXPECT_EQ(t, gdt.address, (unsigned long)get_cpu_entry_area(0)->gdt);
	KTEST_EXPECT(t, !memcmp(get_cpu_entry_area(0)->gdt, get_cpu_gdt_rw(0), GDT_ENTRIES * 8));
	KTEST_EXPECT_EQ(t, gdt.size, (unsigned short)(GDT_ENTRIES * 8 - 1));
	KTEST_EXPECT_EQ(t, this_cpu_read(pcpu_hot.cpu_number), 0);
	KTEST_EXPECT_EQ(t, this_cpu_read(x86_cpu_to_apicid), per_cpu(cpu_info, 0).topo.apicid);
	KTEST_EXPECT(t, x86_cpu_to_apicid_early_ptr == nullptr);
	KTEST_EXPECT(t, per_cpu(cpu_info, 0).initialized);
}
