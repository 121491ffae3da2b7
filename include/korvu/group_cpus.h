/* Dividing the possible CPUs into groups of CPUs that share a node. */
#pragma once

#include <korvu/cpumask.h>

extern "C" {
/* numgrps masks that together cover every possible CPU (present ones
 * first), spread evenly over the nodes; NULL for 0 or when memory runs
 * out. The caller frees the array with kfree. */
struct cpumask *group_cpus_evenly(unsigned int numgrps);
}
