// Interrupts of global system interrupt numbers on the running machine's
// I/O APIC, I/O APICs and processors that come and go at run time, and
// the cached mapping of firmware registers.
#include <arch/acpi.h>
#include <arch/io_apic.h>
#include <korvu/acpi.h>
#include <korvu/errno.h>
#include <korvu/io.h>
#include <korvu/irq.h>
#include <korvu/ktest.h>

namespace acpi_gsi_ktest {

/* A pin of the upper, PCI half that no device holds, or 0. */
static u32 free_pci_gsi(void)
{
	for (u32 gsi = 23; gsi >= 16; gsi--)
		if (mp_map_gsi_to_irq(gsi, 0, nullptr) < 0)
			return gsi;
	return 0;
}

KTEST(acpi_gsi, legacy_overrides_give_their_interrupts)
{
	unsigned int irq = 1000;

	if (acpi_irq_model != ACPI_IRQ_MODEL_IOAPIC)
		KTEST_SKIP(t, "no I/O APIC interrupt model");
	/* The timer's source override: ISA interrupt 0 arrives on pin 2. */
	KTEST_EXPECT_EQ(t, acpi_gsi_to_irq(2, &irq), 0);
	KTEST_EXPECT_EQ(t, irq, 0u);
	KTEST_EXPECT_EQ(t, acpi_gsi_to_irq(9, &irq), 0);
	KTEST_EXPECT_EQ(t, irq, 9u);
	/* A GSI beyond every I/O APIC. */
	irq = 1000;
	KTEST_EXPECT_NE(t, acpi_gsi_to_irq(4096, &irq), 0);
	KTEST_EXPECT_EQ(t, irq, 1000u);
}

KTEST(acpi_gsi, register_maps_counts_and_releases_a_pin)
{
	unsigned int irq = 1000;
	u32 gsi;
	int a, b;

	if (acpi_irq_model != ACPI_IRQ_MODEL_IOAPIC)
		KTEST_SKIP(t, "no I/O APIC interrupt model");
	gsi = free_pci_gsi();
	if (!gsi)
		KTEST_SKIP(t, "every PCI pin is in use");
	/* Without a firmware entry there are no settings to map it with. */
	KTEST_EXPECT_NE(t, acpi_gsi_to_irq(gsi, &irq), 0);

	a = acpi_register_gsi(nullptr, gsi, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW);
	KTEST_ASSERT_GT(t, a, 0);
	KTEST_EXPECT(t, irqd_is_level_type(irq_get_irq_data((unsigned int)a)));
	KTEST_EXPECT_EQ(t, mp_map_gsi_to_irq(gsi, 0, nullptr), a);
	/* A second user with the same settings shares it; other settings
	 * cannot. */
	b = acpi_register_gsi(nullptr, gsi, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW);
	KTEST_EXPECT_EQ(t, b, a);
	KTEST_EXPECT_EQ(t, acpi_register_gsi(nullptr, gsi, ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_HIGH), -EBUSY);

	acpi_unregister_gsi(gsi);
	KTEST_EXPECT_EQ(t, mp_map_gsi_to_irq(gsi, 0, nullptr), a);
	acpi_unregister_gsi(gsi);
	KTEST_EXPECT_LT(t, mp_map_gsi_to_irq(gsi, 0, nullptr), 0);
}

KTEST(acpi_gsi, ioapics_by_gsi_base)
{
	if (acpi_irq_model != ACPI_IRQ_MODEL_IOAPIC)
		KTEST_SKIP(t, "no I/O APIC interrupt model");
	KTEST_EXPECT_NE(t, acpi_ioapic_registered(nullptr, 0), 0);
	KTEST_EXPECT_EQ(t, acpi_ioapic_registered(nullptr, 4096), 0);
	KTEST_EXPECT_LT(t, acpi_unregister_ioapic(nullptr, 4096), 0);
	/* An object with neither an ID in the tables nor a _UID. */
	KTEST_EXPECT_EQ(t, acpi_register_ioapic(nullptr, 0xfec10000, 4096), -EINVAL);
	KTEST_EXPECT(t, ktest_log_has("ACPI: failed to get IOAPIC ID."));
	KTEST_EXPECT_EQ(t, acpi_ioapic_registered(nullptr, 4096), 0);
}

KTEST(acpi_gsi, unknown_processor_is_not_mapped)
{
	int cpu = -7;

	KTEST_EXPECT_EQ(t, acpi_map_cpu(nullptr, 0xfe, 0xfe, &cpu), -ENODEV);
	KTEST_EXPECT_EQ(t, cpu, -7);
	KTEST_EXPECT(t, ktest_log_has("ACPI: Unable to map lapic to logical cpu number"));
	KTEST_EXPECT_EQ(t, acpi_map_cpu(nullptr, 0x7fffffff, 0, &cpu), -EINVAL);
}

KTEST(acpi_gsi, cached_mapping_reads_the_hpet)
{
	void __iomem *regs;
	u32 caps;

	if (!hpet_address)
		KTEST_SKIP(t, "no HPET");
	regs = x86_acpi_os_ioremap(hpet_address, 0x400);
	KTEST_ASSERT(t, regs != nullptr);
	caps = readl(regs);
	/* A revision and a vendor are always there. */
	KTEST_EXPECT_NE(t, caps & 0xff, 0u);
	KTEST_EXPECT_NE(t, caps >> 16, 0u);
	iounmap(regs);
}

} // namespace acpi_gsi_ktest
