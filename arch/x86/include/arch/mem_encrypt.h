/* Memory encryption as devices see it: whether a device's DMA must use
 * memory that is not encrypted. */
#pragma once

#include <korvu/types.h>

struct device;

extern "C" {
bool force_dma_unencrypted(struct device *dev);
}
