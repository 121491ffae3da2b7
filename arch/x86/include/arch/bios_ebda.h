/* The firmware areas of the first megabyte. */
#pragma once

#include <korvu/types.h>

extern "C" {
/* Reserves the extended BIOS data area and everything above it below 1 MiB. */
void reserve_bios_regions(void);
/* Registers the video, system, extension and adapter ROMs as busy memory. */
void probe_roms(void);
/* Registers the legacy PC I/O port ranges as busy. */
void reserve_standard_io_resources(void);

/* An adapter ROM's vendor and device IDs, as a driver lists them. */
struct oprom_id {
	u16 vendor;
	u16 device;
};

struct resource;
/* The adapter ROM of a device with these IDs, also matching the IDs of the
 * table of its driver (ended by vendor 0, may be null), or null. */
struct resource *find_oprom(u16 vendor, u16 device, const struct oprom_id *driver_ids);
}
