// The filter through which APEI recognises error addresses that belong to
// platform regions (ECAM windows among them).
//
// Until APEI: no firmware error records are read, so the filter is only
// recorded.
#include <korvu/acpi.h>

extern "C" {
int (*arch_apei_filter_addr)(int (*func)(u64 start, u64 size, void *data), void *data);
}
