// In-kernel tests of the resource trees as start-up leaves them: the e820
// map, the image and the legacy ranges.
#include <arch/e820.h>
#include <arch/page.h>
#include <arch/sections.h>
#include <korvu/cred.h>
#include <korvu/fs.h>
#include <korvu/ioport.h>
#include <korvu/ktest.h>
#include <korvu/printk.h>
#include <korvu/seq_file.h>
#include <korvu/string.h>

static char listing[8192];

/* The listing as the system's administrator sees it: every record shown
 * once into one buffer big enough for all of them. */
static const char *render(struct resource *root)
{
	struct file opener = {};
	struct seq_file m = {.buf = listing, .size = sizeof(listing) - 1, .op = &resource_op};
	loff_t pos = 0;
	void *v;

	opener.f_cred = current_cred();
	m.file = &opener;
	m.private_ = root;
	for (v = m.op->start(&m, &pos); v; v = m.op->next(&m, v, &pos))
		m.op->show(&m, v);
	m.op->stop(&m, v);
	listing[m.count] = '\0';
	return listing;
}

KTEST(resource, iomem_holds_every_e820_range)
{
	const char *text = render(&iomem_resource);

	pr_info("ktest: /proc/iomem:\n%s", text);
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *e = &e820_table->entries[i];
		struct resource *r = lookup_resource(&iomem_resource, e->addr);

		/* Reserved ranges above 1 MiB wait for the PCI survey. */
		if (e->type == E820_TYPE_RESERVED && e->addr >= 0x100000)
			continue;
		KTEST_EXPECT(t, r != nullptr);
		if (!r)
			continue;
		KTEST_EXPECT_EQ(t, r->end, e->addr + e->size - 1);
		KTEST_EXPECT(t, r->flags & IORES_F_BUSY);
		if (e->type == E820_TYPE_RAM)
			KTEST_EXPECT(t, !strcmp(r->name, "System RAM"));
	}
}

KTEST(resource, image_nests_in_system_ram)
{
	struct resource ram;
	unsigned long text = __pa_symbol(_text);

	KTEST_EXPECT_EQ(t, find_next_iomem_res(text, text + 1, IORES_F_SYSTEM_RAM | IORES_F_BUSY,
					       IORES_DESC_NONE, &ram),
			0);
	KTEST_EXPECT(t, ram.parent == &iomem_resource);
	KTEST_EXPECT_EQ(t, region_intersects(text, PAGE_SIZE, IORES_F_SYSTEM_RAM, IORES_DESC_NONE),
			REGION_INTERSECTS);
	KTEST_EXPECT(t, page_is_ram(text >> PAGE_SHIFT));
	KTEST_EXPECT(t, !page_is_ram(0xfee00));

	/* One level below the RAM range, and the ROMs below the reserved
	 * BIOS area. */
	render(&iomem_resource);
	KTEST_EXPECT(t, strstr(listing, "\n  01000000-") != nullptr);
	KTEST_EXPECT(t, strstr(listing, " : Kernel code\n") != nullptr);
	KTEST_EXPECT(t, strstr(listing, " : Kernel bss\n") != nullptr);
	KTEST_EXPECT(t, strstr(listing, "\n  000f0000-000fffff : System ROM\n") != nullptr);
}

KTEST(resource, ioports_hold_the_legacy_ranges)
{
	const char *text = render(&ioport_resource);

	pr_info("ktest: /proc/ioports:\n%s", text);
	KTEST_EXPECT(t, !strncmp(text, "0000-001f : dma1\n0020-0021 : pic1\n", 34));
	KTEST_EXPECT(t, strstr(text, "00f0-00ff : fpu\n") != nullptr);
	/* Claimed ports cannot be claimed again. */
	KTEST_EXPECT(t, request_region(0x40, 4, "ktest") == nullptr);
}
