/* The energy-performance bias: saved and restored per processor, shown as
 * each CPU device's "power/energy_perf_bias". */
#pragma once

#include <korvu/types.h>

struct device;
struct device_attribute;

extern "C" {
extern u8 energ_perf_values[5];
extern const char *const energy_perf_strings[5];
int intel_epb_init(void);
int intel_epb_save(void);
void intel_epb_restore(void);
ssize_t energy_perf_bias_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t energy_perf_bias_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
}
