/* The early console table, for its tests. */
#pragma once

#include <korvu/serial_core.h>

extern "C" {
const struct earlycon_id *earlycon_table_begin(void);
const struct earlycon_id *earlycon_table_end(void);
const struct earlycon_id *earlycon_find(const char *buf, bool empty_compatible_only);
}
