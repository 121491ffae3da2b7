// Restarting the machine.
//
// Only the emergency restart exists so far, for panic; the reboot system
// call, the orderly shutdown and the handler registry join with the
// device model and the rest of the reboot code.
#include <korvu/init.h>
#include <korvu/reboot.h>

extern "C" {

enum reboot_mode reboot_mode = REBOOT_COLD;

void emergency_restart(void)
{
	/* The log dumpers get the log here once they exist. */
	system_state = SYSTEM_RESTART;
	machine_emergency_restart();
}

} // extern "C"
