// Quality-of-service requests on devices.
//
// Until device PM QoS: nobody can place a request on a device, so no
// device has any of the request flags.
#include <korvu/pm.h>

extern "C" {

enum pm_qos_flags_status dev_pm_qos_flags(struct device *dev, s32 mask) { return PM_QOS_FLAGS_NONE; }

} // extern "C"
