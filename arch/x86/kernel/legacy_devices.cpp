// Platform devices for two drivers outside the platform code: legacy
// persistent memory, when the memory map holds some, and the PC speaker.
#include <arch/setup.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/ioport.h>
#include <korvu/platform_device.h>

namespace {

int found(struct resource *res, void *data) { return 1; }

} // namespace

extern "C" {

int __init register_e820_pmem(void)
{
	struct platform_device *pdev;
	int rc;

	rc = walk_iomem_res_desc(IORES_DESC_PERSISTENT_MEMORY_LEGACY, IORES_F_MEM, 0, ~0ULL, nullptr, found);
	if (rc <= 0)
		return 0;
	pdev = platform_device_alloc("e820_pmem", PLATFORM_DEVID_NONE);
	if (!pdev)
		return -ENOMEM;
	rc = platform_device_add(pdev);
	if (rc)
		platform_device_put(pdev);
	return rc;
}

int __init add_pcspkr(void)
{
	struct platform_device *pd = platform_device_register_simple("pcspkr", PLATFORM_DEVID_NONE, nullptr, 0);

	return IS_ERR(pd) ? (int)PTR_ERR(pd) : 0;
}

} // extern "C"

device_initcall(register_e820_pmem);
device_initcall(add_pcspkr);
