// Host stand-in for /sys/kernel, whose code reads the image's notes and
// only the image builds: host programs have no such directory, and what
// would hang below it goes to the sysfs root.
#include <korvu/kobject.h>

extern "C" {

struct kobject *kernel_kobj;

} // extern "C"
