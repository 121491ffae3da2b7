// The serial core as the 8250 engine's host tests see it: what the engine
// hands to it is recorded for the test to check.
#pragma once

#include <korvu/types.h>

#include <vector>

struct serial_host_char {
	u8 ch;
	u8 flag;
	unsigned int status;
};

struct serial_host_record {
	std::vector<serial_host_char> inserted;
	int pushes = 0;
	int wakeups = 0;
	int dcd_changes = 0;
	int cts_changes = 0;
};

serial_host_record &serial_host_state();
void serial_host_reset();
