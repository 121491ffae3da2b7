// In-kernel checks of device records and addresses.
#include <korvu/ktest.h>
