// Host-test set-up for the speculation code: a processor described by its
// vendor, signature and the few CPUID words that matter, and a whole boot
// selection run in a child process, so that every run starts from the
// kernel's own initial states.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <host/log_capture.h>

#include <arch/cpufeatures.h>
#include <arch/speculation-ctrl.h>
#include <korvu/cpu_vuln.h>
#include <korvu/init.h>
#include <korvu/sched.h>

#include "cpu_host.h"

enum class Vendor { Intel, Amd, Hygon };

/* A processor: vendor, family/model/stepping and CPUID words. The
 * architecture-capabilities MSR exists when arch_cap is given. */
struct FakeCpu {
	Vendor vendor;
	unsigned int family, model, stepping;
	u32 leaf1_ecx = 0;	   /* AVX 28, RDRAND 30, hypervisor 31 */
	u32 leaf7_ebx = 0;	   /* FSGSBASE 0, RTM 11, RDSEED 18, SMAP 20 */
	u32 leaf7_edx = 0;	   /* MD_CLEAR 10, SPEC_CTRL 26, STIBP 27, FLUSH_L1D 28, SSBD 31 */
	u32 ext8_ebx = 0;	   /* AMD: IBPB 12, IBRS 14, STIBP 15, SSBD 24, SSB_NO 26 */
	u32 ext21_eax = 0;	   /* AMD: LFENCE_RDTSC 2, AUTOIBRS 8, SBPB 27, IBPB_BRTYPE 28 */
	long long arch_cap = -1;   /* -1: no MSR */
	u64 mcu_opt_ctrl = 0;
	u64 spec_ctrl = 0; /* what SPEC_CTRL holds at boot */
};

constexpr u32 L1C_AVX = 1u << 28, L1C_RDRAND = 1u << 30, L1C_HYPERVISOR = 1u << 31;
constexpr u32 L7B_RTM = 1u << 11;
constexpr u32 L7D_MD_CLEAR = 1u << 10, L7D_SPEC_CTRL = 1u << 26, L7D_STIBP = 1u << 27,
	      L7D_FLUSH_L1D = 1u << 28, L7D_SSBD = 1u << 31;
constexpr u32 E8B_IBPB = 1u << 12, E8B_IBRS = 1u << 14, E8B_STIBP = 1u << 15, E8B_SSBD = 1u << 24;
constexpr u32 E21A_AUTOIBRS = 1u << 8, E21A_IBPB_BRTYPE = 1u << 28;

/* An i7-8700-like part: family 6 model 0x9e stepping 10, with the
 * speculation controls and AVX. */
inline FakeCpu intel_9e()
{
	FakeCpu c{Vendor::Intel, 6, 0x9e, 10};
	c.leaf1_ecx = L1C_AVX | L1C_RDRAND;
	c.leaf7_edx = L7D_MD_CLEAR | L7D_SPEC_CTRL | L7D_STIBP | L7D_FLUSH_L1D | L7D_SSBD;
	c.arch_cap = 0;
	return c;
}

/* A Zen 2 part: family 0x17 with IBPB, STIBP and SSBD. */
inline FakeCpu amd_zen2()
{
	FakeCpu c{Vendor::Amd, 0x17, 0x71, 0};
	c.leaf1_ecx = L1C_AVX | L1C_RDRAND;
	c.ext8_ebx = E8B_IBPB | E8B_IBRS | E8B_STIBP | E8B_SSBD;
	return c;
}

inline u32 signature(unsigned int family, unsigned int model, unsigned int stepping)
{
	u32 eax = stepping | (model & 0xf) << 4 | (model >> 4) << 16;

	if (family > 0xf)
		return eax | 0xf << 8 | (family - 0xf) << 20;
	return eax | family << 8;
}

inline void load_fake_cpu(const FakeCpu &c)
{
	static const u32 vendors[][3] = {
		{0x756e6547, 0x6c65746e, 0x49656e69}, /* GenuineIntel */
		{0x68747541, 0x444d4163, 0x69746e65}, /* AuthenticAMD */
		{0x6f677948, 0x656e6975, 0x6e65476e}, /* HygonGenuine */
	};
	const u32 *v = vendors[(int)c.vendor];
	u32 l7edx = c.leaf7_edx | (c.arch_cap >= 0 ? 1u << 29 : 0);
	const cpuid_row rows[] = {
		{0x00000000, 0, 0x7, v[0], v[1], v[2]},
		{0x00000001, 0, signature(c.family, c.model, c.stepping), 0x00000800,
		 c.leaf1_ecx | 0x00000001, 0x078bfbff},
		{0x00000007, 0, 0, c.leaf7_ebx, 0, l7edx},
		{0x80000000, 0, 0x80000021, v[0], v[1], v[2]},
		{0x80000001, 0, 0, 0, 0x1, 0x2c100800},
		{0x80000008, 0, 0x00003027, c.ext8_ebx, 0, 0},
		{0x80000021, 0, c.ext21_eax, 0, 0, 0},
	};

	load_cpu(rows);
	if (c.arch_cap >= 0)
		host_msr_set(MSR_IA32_ARCH_CAPABILITIES, (u64)c.arch_cap);
	host_msr_set(MSR_IA32_SPEC_CTRL, c.spec_ctrl);
	/* Intel microcode reports its revision in the high half of MSR 0x8b
	 * after CPUID 1: one newer than any known-broken revision. */
	host_cpuid_set_hook([](unsigned int leaf, unsigned int, unsigned int[4]) {
		if (leaf == 1)
			host_msr_set(0x8b, 0xffULL << 32);
		return false;
	});
	host_msr_set(MSR_IA32_MCU_OPT_CTRL, c.mcu_opt_ctrl);
}

/* What one boot showed: the log, every vulnerability report, and anything
 * the caller's probe added. */
struct BootResult {
	std::string log;
	std::map<std::string, std::string> reports;
	std::string probe;
};

/* Identifies the processor, parses the early options of cmdline and runs
 * boot selection, in a child process; probe then runs there too and its
 * text comes back. */
inline BootResult boot_select(const FakeCpu &cpu, const char *cmdline,
			      const std::function<std::string()> &probe = {})
{
	int fds[2];
	BootResult r;

	if (pipe(fds) != 0)
		ADD_FAILURE() << "pipe";
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		std::string out;
		{
			LogCapture log;
			static char buf[COMMAND_LINE_SIZE];

			load_fake_cpu(cpu);
			strscpy(boot_command_line, cmdline, COMMAND_LINE_SIZE);
			early_cpu_init();
			strscpy(buf, cmdline, sizeof(buf));
			parse_early_options(buf);
			identify_cpu(&boot_cpu_data);
			cpu_select_mitigations();
			out = log.text();
			out += '\x1e';
			for (const struct cpu_vuln_attr *a = cpu_vuln_attrs; a->name; a++) {
				char page[4096];

				a->show(nullptr, nullptr, page);
				out += std::string(a->name) + "=" + page;
			}
			out += '\x1e';
			if (probe)
				out += probe();
		}
		size_t off = 0;
		while (off < out.size()) {
			ssize_t n = write(fds[1], out.data() + off, out.size() - off);
			if (n <= 0)
				_exit(2);
			off += n;
		}
		_exit(0);
	}
	close(fds[1]);
	std::string all;
	char chunk[4096];
	ssize_t n;
	while ((n = read(fds[0], chunk, sizeof(chunk))) > 0)
		all.append(chunk, n);
	close(fds[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed: " << all;

	size_t a = all.find('\x1e'), b = all.find('\x1e', a == std::string::npos ? 0 : a + 1);
	if (a == std::string::npos || b == std::string::npos)
		return r;
	r.log = all.substr(0, a);
	std::string reports = all.substr(a + 1, b - a - 1);
	for (size_t pos = 0; pos < reports.size();) {
		size_t eq = reports.find('=', pos), nl = reports.find('\n', eq);
		r.reports[reports.substr(pos, eq - pos)] = reports.substr(eq + 1, nl - eq - 1);
		pos = nl + 1;
	}
	r.probe = all.substr(b + 1);
	return r;
}
