// The machine's DMI identification.
//
// Until DMI scanning: the SMBIOS tables are not read, so no field is known,
// no quirk row matches and the firmware's year is unknown (0); callers
// then take their defaults for an unidentified machine.
#include <korvu/dmi.h>
#include <korvu/errno.h>

extern "C" {

int dmi_check_system(const struct dmi_system_id *list) { return 0; }

const struct dmi_system_id *dmi_first_match(const struct dmi_system_id *list) { return nullptr; }

const char *dmi_get_system_info(int field) { return nullptr; }

int dmi_get_bios_year(void) { return 0; }

bool dmi_match(enum dmi_field f, const char *str) { return false; }

int dmi_walk(void (*decode)(const struct dmi_header *, void *), void *private_data) { return -ENXIO; }

} // extern "C"
