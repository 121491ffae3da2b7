/* The machine the interrupt-core tests run on: four possible processors,
 * booted as start-up does up to the legacy descriptors, and helpers to run
 * code as one of them. */
#pragma once

#include <string>

#include <arch/current.h>
#include <korvu/percpu.h>

namespace irq_machine {

constexpr unsigned int kCpus = 4;

/* What early_irq_init printed when the program started. */
const std::string &boot_log();

/* Runs the interrupt core as simulated processor cpu while it lives. */
class OnCpu {
public:
	explicit OnCpu(int cpu) : saved_(this_cpu_read(pcpu_hot.cpu_number)) { set(cpu); }
	~OnCpu() { set(saved_); }
	OnCpu(const OnCpu &) = delete;
	OnCpu &operator=(const OnCpu &) = delete;
	static void set(int cpu) { this_cpu_write(pcpu_hot.cpu_number, cpu); }

private:
	int saved_;
};

} // namespace irq_machine
