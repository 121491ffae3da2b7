/* The running processor's number. */
#pragma once

#include <arch/smp.h>

#define smp_processor_id() raw_smp_processor_id()
#define get_cpu() smp_processor_id()
#define put_cpu() do { } while (0)
