// NUMA nodes of processors.
//
// Provisional: NUMA set-up does not exist yet; every processor is on node 0.
extern "C" void numa_add_cpu(unsigned int cpu) {}
