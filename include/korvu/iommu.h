/* The IOMMU core as device drivers' buses see it. */
#pragma once

struct device;

extern "C" {
/* A driver that binds takes its group's default domain, and gives it back
 * when it unbinds (drivers/iommu/iommu_provisional.cpp). */
int iommu_device_use_default_domain(struct device *dev);
void iommu_device_unuse_default_domain(struct device *dev);
}
