/* Build-time limits on processors. */
#pragma once

/* The largest number of processors the kernel can manage. */
#define NR_CPUS 8192
