// The option ROMs of the first megabyte and the legacy PC I/O ports.
//
// Until PCI option ROMs: pci_map_biosrom and its companions, which would
// find a device's ROM on top of find_oprom, are not built.
#include <arch/bios_ebda.h>
#include <arch/page.h>
#include <arch/uaccess.h>
#include <korvu/init.h>
#include <korvu/ioport.h>
#include <korvu/kernel.h>

#define ROM_FLAGS (IORES_F_BUSY | IORES_F_READONLY | IORES_F_MEM)
#define ROMSIGNATURE 0xaa55

static struct resource system_rom_resource = {
	.start = 0xf0000, .end = 0xfffff, .name = "System ROM", .flags = ROM_FLAGS};

static struct resource extension_rom_resource = {
	.start = 0xe0000, .end = 0xeffff, .name = "Extension ROM", .flags = ROM_FLAGS};

static struct resource adapter_rom_resources[] = {
	{.start = 0xc8000, .end = 0, .name = "Adapter ROM", .flags = ROM_FLAGS},
	{.start = 0, .end = 0, .name = "Adapter ROM", .flags = ROM_FLAGS},
	{.start = 0, .end = 0, .name = "Adapter ROM", .flags = ROM_FLAGS},
	{.start = 0, .end = 0, .name = "Adapter ROM", .flags = ROM_FLAGS},
	{.start = 0, .end = 0, .name = "Adapter ROM", .flags = ROM_FLAGS},
	{.start = 0, .end = 0, .name = "Adapter ROM", .flags = ROM_FLAGS},
};

static struct resource video_rom_resource = {
	.start = 0xc0000, .end = 0xc7fff, .name = "Video ROM", .flags = ROM_FLAGS};

static const unsigned char *isa_bus_to_virt(unsigned long addr)
{
	return (const unsigned char *)__va(addr);
}

template <typename T> static bool read_rom(T *v, const void *src)
{
	return copy_from_kernel_nofault(v, src, sizeof(T)) == 0;
}

static bool romsignature(const unsigned char *rom)
{
	u16 sig;

	return read_rom(&sig, rom) && sig == ROMSIGNATURE;
}

/* All bytes of a valid ROM add up to 0. */
static bool romchecksum(const unsigned char *rom, unsigned long length)
{
	unsigned char sum = 0, c;

	for (; length && read_rom(&c, rom++); length--)
		sum += c;
	return !length && !sum;
}

/* Whether a ROM's vendor and device IDs are the device's own or a pair of
 * its driver's table. */
static bool match_id(u16 vendor, u16 device, const struct oprom_id *driver_ids, u16 rom_vendor,
		     u16 rom_device)
{
	if (rom_vendor == vendor && rom_device == device)
		return true;
	for (const struct oprom_id *id = driver_ids; id && id->vendor; id++)
		if (id->vendor == rom_vendor && id->device == rom_device)
			return true;
	return false;
}

extern "C" {

struct resource *find_oprom(u16 vendor, u16 device, const struct oprom_id *driver_ids)
{
	for (struct resource &res : adapter_rom_resources) {
		const unsigned char *rom, *pcir;
		u16 offset, rom_vendor, rom_device, list, rev;

		if (!res.end)
			break;
		rom = isa_bus_to_virt(res.start);
		if (!read_rom(&offset, rom + 0x18))
			continue;
		pcir = rom + offset;
		if (!read_rom(&rom_vendor, pcir + 4) || !read_rom(&rom_device, pcir + 6))
			continue;
		if (match_id(vendor, device, driver_ids, rom_vendor, rom_device))
			return &res;

		/* Structure revision 3 and later may list more device IDs. */
		if (!read_rom(&list, pcir + 8) || !read_rom(&rev, pcir + 12) || rev < 3 || !list)
			continue;
		for (const unsigned char *p = pcir + list;; p += 2) {
			u16 id;

			if (!read_rom(&id, p) || !id)
				break;
			if (match_id(vendor, device, driver_ids, rom_vendor, id))
				return &res;
		}
	}
	return nullptr;
}

void __init probe_roms(void)
{
	unsigned long start, length, upper;
	const unsigned char *rom;
	unsigned char c;
	unsigned int i;

	/* The video ROM, first of all on a 2 KiB boundary below the adapters. */
	upper = adapter_rom_resources[0].start;
	for (start = video_rom_resource.start; start < upper; start += 2048) {
		rom = isa_bus_to_virt(start);
		if (!romsignature(rom))
			continue;

		video_rom_resource.start = start;
		/* A valid checksum makes the length byte trustworthy. */
		if (read_rom(&c, rom + 2)) {
			length = c * 512UL;
			if (length && romchecksum(rom, length))
				video_rom_resource.end = start + length - 1;
		}
		request_resource(&iomem_resource, &video_rom_resource);
		break;
	}

	start = ALIGN(video_rom_resource.end + 1, 2048UL);
	if (start < upper)
		start = upper;

	request_resource(&iomem_resource, &system_rom_resource);
	upper = system_rom_resource.start;

	/* The extension ROM's length byte is not trusted: it is 64 KiB. */
	rom = isa_bus_to_virt(extension_rom_resource.start);
	if (romsignature(rom)) {
		length = resource_size(&extension_rom_resource);
		if (romchecksum(rom, length)) {
			request_resource(&iomem_resource, &extension_rom_resource);
			upper = extension_rom_resource.start;
		}
	}

	/* Adapter ROMs on 2 KiB boundaries. */
	for (i = 0; i < ARRAY_SIZE(adapter_rom_resources) && start < upper; start += 2048) {
		rom = isa_bus_to_virt(start);
		if (!romsignature(rom))
			continue;
		if (!read_rom(&c, rom + 2))
			continue;
		length = c * 512UL;
		if (!length || start + length > upper || !romchecksum(rom, length))
			continue;

		adapter_rom_resources[i].start = start;
		adapter_rom_resources[i].end = start + length - 1;
		request_resource(&iomem_resource, &adapter_rom_resources[i]);

		start = adapter_rom_resources[i++].end & ~2047UL;
	}
}

} // extern "C"

/* The ports every PC has. */
static struct resource standard_io_resources[] = {
	{.start = 0x00, .end = 0x1f, .name = "dma1", .flags = IORES_F_BUSY | IORES_F_IO},
	{.start = 0x20, .end = 0x21, .name = "pic1", .flags = IORES_F_BUSY | IORES_F_IO},
	{.start = 0x40, .end = 0x43, .name = "timer0", .flags = IORES_F_BUSY | IORES_F_IO},
	{.start = 0x50, .end = 0x53, .name = "timer1", .flags = IORES_F_BUSY | IORES_F_IO},
	{.start = 0x60, .end = 0x60, .name = "keyboard", .flags = IORES_F_BUSY | IORES_F_IO},
	{.start = 0x64, .end = 0x64, .name = "keyboard", .flags = IORES_F_BUSY | IORES_F_IO},
	{.start = 0x80, .end = 0x8f, .name = "dma page reg", .flags = IORES_F_BUSY | IORES_F_IO},
	{.start = 0xa0, .end = 0xa1, .name = "pic2", .flags = IORES_F_BUSY | IORES_F_IO},
	{.start = 0xc0, .end = 0xdf, .name = "dma2", .flags = IORES_F_BUSY | IORES_F_IO},
	{.start = 0xf0, .end = 0xff, .name = "fpu", .flags = IORES_F_BUSY | IORES_F_IO},
};

extern "C" void __init reserve_standard_io_resources(void)
{
	for (struct resource &res : standard_io_resources)
		request_resource(&ioport_resource, &res);
}
