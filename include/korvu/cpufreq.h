/* A processor-frequency policy: the limits its governor keeps the
 * frequency of its processor within. */
#pragma once

struct cpufreq_policy {
	unsigned int cpu; /* the processor the policy governs */
	unsigned int min; /* kHz */
	unsigned int max; /* kHz */
};
