/* The commands of the membarrier call: each bit a command, the register
 * commands set up the expedited ones they are named after. */
#pragma once

enum membarrier_cmd {
	MEMBARRIER_CMD_QUERY = 0,
	MEMBARRIER_CMD_GLOBAL = (1 << 0),
	MEMBARRIER_CMD_GLOBAL_EXPEDITED = (1 << 1),
	MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED = (1 << 2),
	MEMBARRIER_CMD_PRIVATE_EXPEDITED = (1 << 3),
	MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED = (1 << 4),
	MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE = (1 << 5),
	MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE = (1 << 6),
	MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ = (1 << 7),
	MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_RSEQ = (1 << 8),
	MEMBARRIER_CMD_GET_REGISTRATIONS = (1 << 9),

	/* The first name of the global command. */
	MEMBARRIER_CMD_SHARED = MEMBARRIER_CMD_GLOBAL,
};

enum membarrier_cmd_flag {
	/* Only the CPU given as cpu_id (private restartable-sequence barrier). */
	MEMBARRIER_CMD_FLAG_CPU = (1 << 0),
};
