// DMA ownership of the devices behind an IOMMU.
//
// Until the IOMMU core: no IOMMU is registered, so no device belongs to a
// group and every device keeps direct DMA; taking and giving back the
// default domain always succeeds.
#include <korvu/iommu.h>

extern "C" {

int iommu_device_use_default_domain(struct device *dev) { return 0; }

void iommu_device_unuse_default_domain(struct device *dev) {}

} // extern "C"
