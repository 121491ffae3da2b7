/* What the host stand-ins of the terminal core were asked to do. */
#pragma once

struct host_core_calls {
	int driver_flushes;
	int worker_restarts;
};

extern struct host_core_calls host_core_calls;
