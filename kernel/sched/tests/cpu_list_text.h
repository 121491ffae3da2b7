/* Host tests: a CPU mask as a list ("0-1,4-7") over its first nbits CPUs,
 * or "null" for no mask. */
#pragma once

#include <string>

#include <korvu/cpumask.h>

inline std::string cpu_list_text(const struct cpumask *m, unsigned int nbits)
{
	std::string out;

	if (!m)
		return "null";
	for (unsigned int cpu = 0; cpu < nbits; cpu++) {
		if (!cpumask_test_cpu(cpu, m))
			continue;
		unsigned int last = cpu;

		while (last + 1 < nbits && cpumask_test_cpu(last + 1, m))
			last++;
		if (!out.empty())
			out += ",";
		out += std::to_string(cpu);
		if (last != cpu)
			out += "-" + std::to_string(last);
		cpu = last;
	}
	return out;
}
