/* System-wide figures as the sysinfo call reports them. */
#pragma once

#define SI_LOAD_SHIFT 16

struct sysinfo {
	long uptime;		 /* seconds since boot */
	unsigned long loads[3];	 /* 1, 5 and 15 minute load averages */
	unsigned long totalram;	 /* memory figures in units of mem_unit bytes */
	unsigned long freeram;
	unsigned long sharedram;
	unsigned long bufferram;
	unsigned long totalswap;
	unsigned long freeswap;
	unsigned short procs; /* number of threads */
	unsigned short pad;
	unsigned long totalhigh;
	unsigned long freehigh;
	unsigned int mem_unit; /* the record is padded to 112 bytes */
};
