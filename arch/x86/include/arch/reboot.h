/* The x86 restart code's state that other subsystems set. */
#pragma once

extern "C" {
/* Port 0xcf9 may reset the machine (a PCI host bridge decodes it). */
extern bool port_cf9_safe;
}
