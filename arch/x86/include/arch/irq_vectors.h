/* The x86 vector space and the interrupt-number space sized from it. */
#pragma once

#include <korvu/threads.h>

#define NR_VECTORS 256

/* Interrupt numbers the build allows for: the vectors, and room for 64
 * device interrupts per possible processor. */
#define CPU_VECTOR_LIMIT (64 * NR_CPUS)
#define NR_IRQS (NR_VECTORS + CPU_VECTOR_LIMIT)

/* The 8259 pair's sixteen lines, numbered first. */
#define NR_IRQS_LEGACY 16
