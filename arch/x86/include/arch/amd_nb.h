/* AMD (and Hygon) northbridges as early start-up code finds them. */
#pragma once

#include <korvu/ioport.h>
#include <korvu/types.h>

extern "C" {
/* Whether the vendor/device dword of a function is a northbridge's
 * miscellaneous function. */
bool early_is_amd_nb(u32 device);
/* The family 10h and later ECAM range from MSR 0xc0010058, or NULL. */
struct resource *amd_get_mmconfig_range(struct resource *res);
}
