/* Restarting and stopping the machine. */
#pragma once

#include <korvu/compiler.h>

enum reboot_mode {
	REBOOT_UNDEFINED = -1,
	REBOOT_COLD = 0,
	REBOOT_WARM,
	REBOOT_HARD,
	REBOOT_SOFT,
	REBOOT_GPIO,
};

extern "C" {
extern enum reboot_mode reboot_mode;

/* Restarts at once, without shutting anything down. */
void emergency_restart(void);
void machine_emergency_restart(void);
}
