/* The trusted-boot module that may have started the kernel. */
#pragma once

#include <korvu/types.h>

/* tboot_shutdown: hand the processor to the module, waiting for a
 * STARTUP message. */
#define TB_SHUTDOWN_WFS 5

extern "C" {
void tboot_shutdown(int shutdown_type);
}
