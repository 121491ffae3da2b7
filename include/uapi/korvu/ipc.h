/* System V IPC as programs see it: the get flags, the control commands
 * every object kind shares, and the permission block at the head of each
 * kind's status record. Plain C types: user programs include this header
 * as it stands. */
#pragma once

/* The key of an object that only its identifier names. */
#define IPC_PRIVATE 0

/* Flags of semget, msgget and shmget (above the permission bits). */
#define IPC_CREAT 01000
#define IPC_EXCL 02000
#define IPC_NOWAIT 04000

/* Control commands of every kind. */
#define IPC_RMID 0
#define IPC_SET 1
#define IPC_STAT 2
#define IPCCMD_INFO 3

/* The command bit that asks for the 64-bit-style records (32-bit
 * programs through the multiplexed call). */
#define IPCCMD_64 0x0100

/* The permission block, 48 bytes, at offset 0 of every status record. */
struct ipc64_perm {
	int key;
	unsigned int uid;
	unsigned int gid;
	unsigned int cuid;
	unsigned int cgid;
	unsigned int mode;
	unsigned short seq;
	unsigned short __pad2;
	unsigned int __pad3;
	unsigned long long __unused1;
	unsigned long long __unused2;
};
