// The exact text of /proc/PID/status, stat and statm for task records made
// by hand: states, signal sets, IDs, memory counters, and the corner cases
// of command names, zombies, kernel threads, nested PID namespaces and
// readers without trace access.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fdtable.h>
#include <korvu/fs_struct.h>
#include <korvu/mm.h>
#include <korvu/mm_types.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/seq_file.h>
#include <korvu/string.h>
#include <korvu/tty.h>
#include <korvu/tty_driver.h>
#include <arch/processor.h>
#include <arch/ptrace.h>

#include "../../../kernel/tests/cred_fixture.h"
#include "../internal.h"

namespace array_test {

namespace {

using cred_fixture::CredTest;

// A pid record with one number per namespace level, innermost last.
struct PidRecord {
	struct pid *pid;

	PidRecord(std::initializer_list<std::pair<int, struct pid_namespace *>> numbers)
	{
		pid = (struct pid *)calloc(1, sizeof(struct pid) + numbers.size() * sizeof(struct upid));
		refcount_set(&pid->count, 1);
		pid->level = (unsigned int)numbers.size() - 1;
		unsigned int i = 0;
		for (auto &n : numbers)
			pid->numbers[i++] = {n.first, n.second};
	}
	~PidRecord() { free(pid); }
	PidRecord(const PidRecord &) = delete;
};

// One single-threaded process: its task, group, handler table, identity,
// and optionally an address space, file-system context and descriptor
// table.
struct TaskRecord {
	// The record ends in a variable-sized area: it cannot be a member.
	struct task_struct &task = *(struct task_struct *)calloc(1, sizeof(struct task_struct));
	struct signal_struct signal = {};
	struct sighand_struct sighand = {};
	struct cred cred = {};
	struct mm_struct *mm = nullptr;
	struct fs_struct fs = {};
	struct files_struct files = {};
	struct fdtable fdt = {};
	struct group_info *groups = nullptr;

	TaskRecord(struct pid *pid, const char *comm)
	{
		cred.uid = cred.euid = cred.suid = cred.fsuid = KUIDT_INIT(1000);
		cred.gid = cred.egid = cred.sgid = cred.fsgid = KGIDT_INIT(100);
		cred.user_ns = &init_user_ns;
		atomic_long_set(&cred.usage, 1);
		task.real_cred = task.cred = &cred;
		task.signal = &signal;
		task.sighand = &sighand;
		task.thread_pid = pid;
		task.pid = task.tgid = pid->numbers[0].nr;
		task.real_parent = task.parent = &task;
		task.group_leader = &task;
		task.static_prio = task.prio = task.normal_prio = DEFAULT_PRIO;
		task.exit_signal = 17;
		task.user_dumpable = 1;
		strscpy(task.comm, comm, sizeof(task.comm));
		spin_lock_init(&task.alloc_lock);
		INIT_LIST_HEAD(&task.children);
		INIT_LIST_HEAD(&task.sibling);
		INIT_LIST_HEAD(&task.pending.list);
		cpumask_set_cpu(0, &task.cpus_mask);

		INIT_LIST_HEAD(&signal.thread_head);
		list_add_tail(&task.thread_node, &signal.thread_head);
		INIT_LIST_HEAD(&signal.shared_pending.list);
		signal.nr_threads = 1;
		seqlock_init(&signal.stats_lock);
		init_rwsem(&signal.exec_update_lock);
		for (auto &r : signal.rlim)
			r.rlim_cur = r.rlim_max = RLIM_INFINITY;
		signal.rlim[RLIMIT_SIGPENDING].rlim_cur = 7823;
		signal.pids[PIDTYPE_TGID] = signal.pids[PIDTYPE_PGID] = signal.pids[PIDTYPE_SID] = pid;
		spin_lock_init(&sighand.siglock);
	}

	~TaskRecord()
	{
		free(groups);
		free(mm);
		free(&task);
	}
	TaskRecord(const TaskRecord &) = delete;

	// An address space the show functions may take and drop references to.
	struct mm_struct *give_mm()
	{
		mm = (struct mm_struct *)calloc(1, sizeof(struct mm_struct));
		atomic_set(&mm->mm_users, 1);
		mm->flags = 1; // dumpable by its user
		mm->user_ns = &init_user_ns;
		task.mm = mm;
		return mm;
	}

	void give_fs_and_files(int umask, unsigned int max_fds)
	{
		fs.umask = umask;
		task.fs = &fs;
		fdt.max_fds = max_fds;
		files.fdt = &fdt;
		task.files = &files;
	}

	void give_groups(std::initializer_list<unsigned int> gids)
	{
		groups = (struct group_info *)calloc(1, sizeof(struct group_info) + gids.size() * sizeof(kgid_t));
		groups->ngroups = (int)gids.size();
		int i = 0;
		for (unsigned int g : gids)
			groups->gid[i++] = KGIDT_INIT(g);
		cred.group_info = groups;
	}
};

// What one show function writes for a task.
template <typename Show>
std::string shown(Show show, struct pid_namespace *ns, struct pid *pid, struct task_struct *task, int *ret = nullptr)
{
	static char buf[8192];
	struct seq_file m = {};

	memset(buf, 0, sizeof(buf));
	m.buf = buf;
	m.size = sizeof(buf);
	int r = show(&m, ns, pid, task);
	if (ret)
		*ret = r;
	EXPECT_LT(m.count, m.size) << "the buffer overflowed";
	return std::string(buf, m.count);
}

// The line of status that starts with label, without its newline; empty
// when there is none.
std::string line_of(const std::string &text, const std::string &label)
{
	size_t at = text.compare(0, label.size(), label) == 0 ? 0 : text.find("\n" + label);
	if (at == std::string::npos)
		return "";
	if (at)
		at++;
	return text.substr(at, text.find('\n', at) - at);
}

// The part of status from its first line to the line before stop.
std::string part_of(const std::string &text, const std::string &stop)
{
	size_t end = text.find("\n" + stop);
	return end == std::string::npos ? text : text.substr(0, end + 1);
}

class ProcArray : public CredTest {
protected:
	void SetUp() override
	{
		CredTest::SetUp();
		// The parent every test process has: PID 1.
		parent = new TaskRecord(parent_pid.pid, "init");
	}
	void TearDown() override
	{
		delete parent;
		CredTest::TearDown();
	}

	PidRecord parent_pid{{1, &init_pid_ns}};
	TaskRecord *parent = nullptr;
};

TEST_F(ProcArray, StatusOfAProcessWithAnAddressSpace)
{
	PidRecord pid{{42, &init_pid_ns}};
	TaskRecord p(pid.pid, "worker");
	struct mm_struct *mm = p.give_mm();

	p.task.real_parent = &parent->task;
	p.task.__state = TASK_INTERRUPTIBLE;
	p.give_fs_and_files(022, 64);
	p.give_groups({10, 20, 4294967295u});
	p.cred.euid = KUIDT_INIT(0);
	p.cred.cap_effective = kernel_cap_t{0x1ff};
	p.cred.cap_permitted = kernel_cap_t{0x1ff};
	p.cred.cap_bset = kernel_cap_t{CAP_VALID_MASK};
	// Pending signals 1, 2, 9 and 64; blocked 15 and 33; group-pending 10.
	sigaddset(&p.task.pending.signal, 1);
	sigaddset(&p.task.pending.signal, 2);
	sigaddset(&p.task.pending.signal, 9);
	sigaddset(&p.task.pending.signal, 64);
	sigaddset(&p.signal.shared_pending.signal, 10);
	sigaddset(&p.task.blocked, 15);
	sigaddset(&p.task.blocked, 33);
	p.sighand.action[SIGPIPE - 1].sa_handler = SIG_IGN;
	p.sighand.action[SIGCHLD - 1].sa_handler = (__sighandler_t)0x401000;
	p.task.nvcsw = 12;
	p.task.nivcsw = 3;

	mm->total_vm = 1000;
	mm->hiwater_vm = 1200;
	mm->locked_vm = 2;
	atomic64_set(&mm->pinned_vm, 1);
	mm->hiwater_rss = 10;
	atomic_long_set(&mm->rss_stat[MM_ANONPAGES], 30);
	atomic_long_set(&mm->rss_stat[MM_FILEPAGES], 20);
	atomic_long_set(&mm->rss_stat[MM_SHMEMPAGES], 5);
	atomic_long_set(&mm->rss_stat[MM_SWAPENTS], -3); // caught mid-update: shown as 0
	mm->data_vm = 100;
	mm->stack_vm = 33;
	mm->exec_vm = 50;
	// Text from 0x400100 to 0x405001: pages 0x400000..0x406000, 24 kB.
	mm->start_code = 0x400100;
	mm->end_code = 0x405001;
	atomic_long_set(&mm->pgtables_bytes, 3 * 4096);

	std::string text = shown(proc_pid_status, &init_pid_ns, pid.pid, &p.task);

	EXPECT_EQ(part_of(text, "Cpus_allowed:"),
		  "Name:\tworker\n"
		  "Umask:\t0022\n"
		  "State:\tS (sleeping)\n"
		  "Tgid:\t42\n"
		  "Ngid:\t0\n"
		  "Pid:\t42\n"
		  "PPid:\t1\n"
		  "TracerPid:\t0\n"
		  "Uid:\t1000\t0\t1000\t1000\n"
		  "Gid:\t100\t100\t100\t100\n"
		  "FDSize:\t64\n"
		  // A group with no mapping shows as the overflow ID.
		  "Groups:\t10 20 65534 \n"
		  "NStgid:\t42\n"
		  "NSpid:\t42\n"
		  "NSpgid:\t42\n"
		  "NSsid:\t42\n"
		  "Kthread:\t0\n"
		  "VmPeak:\t    4800 kB\n"
		  "VmSize:\t    4000 kB\n"
		  "VmLck:\t       8 kB\n"
		  "VmPin:\t       4 kB\n"
		  "VmHWM:\t     220 kB\n"
		  "VmRSS:\t     220 kB\n"
		  "RssAnon:\t     120 kB\n"
		  "RssFile:\t      80 kB\n"
		  "RssShmem:\t      20 kB\n"
		  "VmData:\t     400 kB\n"
		  "VmStk:\t     132 kB\n"
		  "VmExe:\t      24 kB\n"
		  "VmLib:\t     176 kB\n"
		  "VmPTE:\t      12 kB\n"
		  "VmSwap:\t       0 kB\n"
		  "HugetlbPages:\t       0 kB\n"
		  "CoreDumping:\t0\n"
		  "THP_enabled:\t1\n"
		  "untag_mask:\t0xffffffffffffffff\n"
		  "Threads:\t1\n"
		  "SigQ:\t0/7823\n"
		  "SigPnd:\t8000000000000103\n"
		  "ShdPnd:\t0000000000000200\n"
		  "SigBlk:\t0000000100004000\n"
		  "SigIgn:\t0000000000001000\n"
		  "SigCgt:\t0000000000010000\n"
		  "CapInh:\t0000000000000000\n"
		  "CapPrm:\t00000000000001ff\n"
		  "CapEff:\t00000000000001ff\n"
		  "CapBnd:\t000001ffffffffff\n"
		  "CapAmb:\t0000000000000000\n"
		  "NoNewPrivs:\t0\n"
		  "Seccomp:\t0\n"
		  "Seccomp_filters:\t0\n"
		  // The host's processor is neither affected nor mitigated.
		  "Speculation_Store_Bypass:\tnot vulnerable\n"
		  "SpeculationIndirectBranch:\tnot affected\n");
	// The mask has one hex group per 32 possible CPUs, the lowest last.
	std::string cpus = line_of(text, "Cpus_allowed:");
	EXPECT_EQ(cpus.substr(0, 22), "Cpus_allowed:\t00000000");
	EXPECT_EQ(cpus.substr(cpus.size() - 9), ",00000001");
	EXPECT_EQ(text.substr(text.find("\nCpus_allowed_list:") + 1),
		  "Cpus_allowed_list:\t0\n"
		  "Mems_allowed:\t1\n"
		  "Mems_allowed_list:\t0\n"
		  "voluntary_ctxt_switches:\t12\n"
		  "nonvoluntary_ctxt_switches:\t3\n"
		  "x86_Thread_features:\t\n"
		  "x86_Thread_features_locked:\t\n");
	// Every reference taken was dropped.
	EXPECT_EQ(atomic_read(&mm->mm_users), 1);
}

TEST_F(ProcArray, StatesByStateWord)
{
	const struct {
		unsigned int state;
		int exit_state;
		const char *status, *letter;
	} cases[] = {
		{TASK_RUNNING, 0, "R (running)", "R"},
		{TASK_INTERRUPTIBLE, 0, "S (sleeping)", "S"},
		{TASK_UNINTERRUPTIBLE, 0, "D (disk sleep)", "D"},
		{TASK_KILLABLE, 0, "D (disk sleep)", "D"},
		{TASK_STOPPED, 0, "T (stopped)", "T"},
		{TASK_TRACED, 0, "t (tracing stop)", "t"},
		{TASK_DEAD, EXIT_DEAD, "X (dead)", "X"},
		{TASK_DEAD, EXIT_ZOMBIE, "Z (zombie)", "Z"},
		{TASK_PARKED, 0, "P (parked)", "P"},
		{TASK_IDLE, 0, "I (idle)", "I"},
		// A sleep on a real-time lock, and a frozen task, read as disk sleep.
		{TASK_RTLOCK_WAIT, 0, "D (disk sleep)", "D"},
		{TASK_FROZEN, 0, "D (disk sleep)", "D"},
		{TASK_FROZEN | TASK_INTERRUPTIBLE, 0, "D (disk sleep)", "D"},
	};

	for (const auto &c : cases) {
		PidRecord pid{{7, &init_pid_ns}};
		TaskRecord p(pid.pid, "s");

		p.task.__state = c.state;
		p.task.exit_state = c.exit_state;
		std::string status = shown(proc_pid_status, &init_pid_ns, pid.pid, &p.task);
		EXPECT_EQ(line_of(status, "State:"), std::string("State:\t") + c.status) << c.status;
		std::string stat = shown(proc_tgid_stat, &init_pid_ns, pid.pid, &p.task);
		EXPECT_EQ(stat.substr(0, 7), std::string("7 (s) ") + c.letter) << c.status;
	}
}

// The times and counters a stat line reports: the thread's own, the
// group's dead threads', and the reaped children's.
void give_times(TaskRecord &p)
{
	p.task.utime = 2000000000ull;
	p.task.stime = 1000000000ull;
	p.task.se.sum_exec_runtime = 3000000000ull;
	p.task.min_flt = 11;
	p.task.maj_flt = 3;
	p.task.start_boottime = 12345000000ull; // 12.345 s after boot
	p.signal.cmin_flt = 22;
	p.signal.cmaj_flt = 4;
	p.signal.cutime = 5000000000ull;
	p.signal.cstime = 500000000ull;
}

void give_layout(struct mm_struct *mm)
{
	mm->total_vm = 1000;
	atomic_long_set(&mm->rss_stat[MM_ANONPAGES], 30);
	atomic_long_set(&mm->rss_stat[MM_FILEPAGES], 20);
	atomic_long_set(&mm->rss_stat[MM_SHMEMPAGES], 5);
	mm->data_vm = 100;
	mm->stack_vm = 33;
	mm->exec_vm = 50;
	mm->start_code = 0x400100;
	mm->end_code = 0x405001;
	mm->start_stack = 0x7ffd0000;
	mm->start_data = 0x600000;
	mm->end_data = 0x601000;
	mm->start_brk = 0x602000;
	mm->arg_start = 0x7ffd1000;
	mm->arg_end = 0x7ffd1010;
	mm->env_start = 0x7ffd1010;
	mm->env_end = 0x7ffd1100;
}

TEST_F(ProcArray, StatLineOfAProcess)
{
	PidRecord pid{{42, &init_pid_ns}};
	TaskRecord p(pid.pid, "a) b (c");

	p.task.real_parent = &parent->task;
	p.task.__state = TASK_INTERRUPTIBLE;
	p.task.flags = PF_RANDOMIZE;
	give_times(p);
	give_layout(p.give_mm());
	sigaddset(&p.task.pending.signal, 1);
	sigaddset(&p.task.pending.signal, 2);
	sigaddset(&p.task.pending.signal, 9);
	sigaddset(&p.task.pending.signal, 64); // beyond the old fields
	sigaddset(&p.task.blocked, 15);
	sigaddset(&p.task.blocked, 33);
	p.sighand.action[SIGPIPE - 1].sa_handler = SIG_IGN;
	p.sighand.action[SIGCHLD - 1].sa_handler = (__sighandler_t)0x401000;

	int ret = -1;
	std::string stat = shown(proc_tgid_stat, &init_pid_ns, pid.pid, &p.task, &ret);

	EXPECT_EQ(ret, 0);
	// The name goes in unchanged, parentheses and spaces included.
	EXPECT_EQ(stat, "42 (a) b (c) S 1 42 42 0 -1 4194304 11 22 3 4 200 100 500 50 20 0 1 0 1234 4096000 55 "
			"18446744073709551615 4194560 4214785 2147287040 0 0 259 16384 4096 65536 1 0 0 17 0 0 0 0 0 0 "
			"6291456 6295552 6299648 2147291136 2147291152 2147291152 2147291392 0\n");
	// The thread's file is the same for a single thread.
	EXPECT_EQ(shown(proc_tid_stat, &init_pid_ns, pid.pid, &p.task), stat);
	EXPECT_EQ(shown(proc_pid_statm, &init_pid_ns, pid.pid, &p.task), "1000 55 25 6 0 133 0\n");
}

TEST_F(ProcArray, TerminalAndSavedRegistersOfAnExitingTask)
{
	PidRecord pid{{60, &init_pid_ns}};
	PidRecord fg{{61, &init_pid_ns}};
	TaskRecord p(pid.pid, "tty");
	struct tty_driver driver = {};
	struct tty_struct tty = {};
	alignas(16) static unsigned char stack[THREAD_SIZE];

	p.task.real_parent = &parent->task;
	p.task.flags = PF_EXITING;
	p.task.exit_code = 256;
	give_layout(p.give_mm());
	// The controlling terminal is ttyS1 (4:65); its foreground group 61.
	driver.major = 4;
	driver.minor_start = 64;
	tty.driver = &driver;
	tty.index = 1;
	spin_lock_init(&tty.ctrl.lock);
	tty.ctrl.pgrp = fg.pid;
	refcount_set(&fg.pid->count, 2);
	p.signal.tty = &tty;
	// The user registers saved at the top of the kernel stack.
	p.task.stack = stack;
	refcount_set(&p.task.stack_refcount, 1);
	task_pt_regs(&p.task)->ip = 0x401234;
	task_pt_regs(&p.task)->sp = 0x7ffd0100;
	// The group is exiting: the group's code replaces the task's own in
	// the process file only.
	p.signal.flags = SG_GROUP_EXIT;
	p.signal.group_exit_code = 9;

	std::string group = shown(proc_tgid_stat, &init_pid_ns, pid.pid, &p.task);
	std::string thread = shown(proc_tid_stat, &init_pid_ns, pid.pid, &p.task);
	// The device in the new encoding: minor low byte, major, then the
	// minor's high bits.
	EXPECT_EQ(group.substr(0, 28), "60 (tty) R 1 60 60 1089 61 4");
	EXPECT_NE(group.find(" 2147287040 2147287296 4198964 "), std::string::npos) << group;
	EXPECT_EQ(group.substr(group.rfind(' ')), " 9\n");
	EXPECT_EQ(thread.substr(thread.rfind(' ')), " 256\n");
	// Both references were dropped again.
	EXPECT_EQ(refcount_read(&p.task.stack_refcount), 1u);
	EXPECT_EQ(refcount_read(&fg.pid->count), 2u);
}

TEST_F(ProcArray, AReaderWithoutTraceAccessSeesNoAddresses)
{
	PidRecord pid{{42, &init_pid_ns}};
	TaskRecord p(pid.pid, "secret");

	p.task.real_parent = &parent->task;
	p.task.__state = TASK_INTERRUPTIBLE;
	p.task.exit_code = 5;
	give_times(p);
	give_layout(p.give_mm());
	commit_edited([](struct cred *c) {
		c->uid = c->euid = c->suid = c->fsuid = KUIDT_INIT(2000);
		c->gid = c->egid = c->sgid = c->fsgid = KGIDT_INIT(2000);
		c->cap_effective = CAP_EMPTY_SET;
	});

	EXPECT_EQ(shown(proc_tgid_stat, &init_pid_ns, pid.pid, &p.task),
		  "42 (secret) S 1 42 42 0 -1 0 11 22 3 4 200 100 500 50 20 0 1 0 1234 4096000 55 "
		  "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
}

TEST_F(ProcArray, AZombieHasNoAddressSpace)
{
	PidRecord pid{{43, &init_pid_ns}};
	TaskRecord p(pid.pid, "gone");

	p.task.real_parent = &parent->task;
	p.task.__state = TASK_DEAD;
	p.task.exit_state = EXIT_ZOMBIE;
	p.task.exit_code = 9;
	p.task.min_flt = 1;

	std::string status = shown(proc_pid_status, &init_pid_ns, pid.pid, &p.task);
	EXPECT_EQ(line_of(status, "State:"), "State:\tZ (zombie)");
	// No file-system context: no Umask line; no address space: none of
	// its lines.
	EXPECT_EQ(status.find("Umask:"), std::string::npos);
	for (const char *label : {"Vm", "Rss", "HugetlbPages:", "CoreDumping:", "THP_enabled:", "untag_mask:"})
		EXPECT_EQ(status.find(label), std::string::npos) << label;
	EXPECT_EQ(line_of(status, "Kthread:"), "Kthread:\t0");
	EXPECT_EQ(line_of(status, "FDSize:"), "FDSize:\t0");
	// No groups: the line still ends in a space.
	EXPECT_EQ(line_of(status, "Groups:"), "Groups:\t ");
	EXPECT_NE(status.find("Kthread:\t0\nThreads:\t1\n"), std::string::npos);

	EXPECT_EQ(shown(proc_tgid_stat, &init_pid_ns, pid.pid, &p.task),
		  "43 (gone) Z 1 43 43 0 -1 0 1 0 0 0 0 0 0 0 20 0 1 0 0 0 0 18446744073709551615 0 0 0 0 0 0 0 0 0 "
		  "1 0 0 17 0 0 0 0 0 0 0 0 0 0 0 0 0 9\n");
	EXPECT_EQ(shown(proc_pid_statm, &init_pid_ns, pid.pid, &p.task), "0 0 0 0 0 0 0\n");
}

TEST_F(ProcArray, AKernelThreadShowsNoAddressSpace)
{
	PidRecord pid{{2, &init_pid_ns}};
	TaskRecord p(pid.pid, "kthreadd");

	p.task.flags = PF_KTHREAD;
	p.task.real_parent = &parent->task;
	p.task.__state = TASK_INTERRUPTIBLE;
	// Kernel threads borrow address spaces; none is theirs to report.
	p.task.mm = p.give_mm();

	std::string status = shown(proc_pid_status, &init_pid_ns, pid.pid, &p.task);
	EXPECT_EQ(line_of(status, "Name:"), "Name:\tkthreadd");
	EXPECT_EQ(line_of(status, "Kthread:"), "Kthread:\t1");
	EXPECT_EQ(status.find("VmSize:"), std::string::npos);
	std::string stat = shown(proc_tgid_stat, &init_pid_ns, pid.pid, &p.task);
	EXPECT_EQ(stat.substr(0, stat.find(" 0 0 18446744073709551615")),
		  "2 (kthreadd) S 1 2 2 0 -1 2097152 0 0 0 0 0 0 0 0 20 0 1 0 0");
	EXPECT_EQ(shown(proc_pid_statm, &init_pid_ns, pid.pid, &p.task), "0 0 0 0 0 0 0\n");
}

TEST_F(ProcArray, CommandNamesAreEscapedOnlyInStatus)
{
	PidRecord pid{{9, &init_pid_ns}};
	TaskRecord p(pid.pid, "a\nb\\c d)");

	EXPECT_EQ(line_of(shown(proc_pid_status, &init_pid_ns, pid.pid, &p.task), "Name:"), "Name:\ta\\nb\\\\c d)");
	std::string stat = shown(proc_tgid_stat, &init_pid_ns, pid.pid, &p.task);
	EXPECT_EQ(stat.substr(0, 16), "9 (a\nb\\c d)) R 9");
}

TEST_F(ProcArray, NestedPidNamespacesListOneNumberPerLevel)
{
	struct pid_namespace child = {};
	child.level = 1;
	child.parent = &init_pid_ns;
	child.user_ns = &init_user_ns;
	PidRecord pid{{100, &init_pid_ns}, {1, &child}};
	TaskRecord p(pid.pid, "nsinit");
	p.task.real_parent = &parent->task;

	std::string outer = shown(proc_pid_status, &init_pid_ns, pid.pid, &p.task);
	EXPECT_NE(outer.find("Tgid:\t100\nNgid:\t0\nPid:\t100\nPPid:\t1\n"), std::string::npos);
	EXPECT_NE(outer.find("NStgid:\t100\t1\nNSpid:\t100\t1\nNSpgid:\t100\t1\nNSsid:\t100\t1\n"), std::string::npos);

	// Seen from inside, the parent is outside the namespace: 0.
	std::string inner = shown(proc_pid_status, &child, pid.pid, &p.task);
	EXPECT_NE(inner.find("Tgid:\t1\nNgid:\t0\nPid:\t1\nPPid:\t0\n"), std::string::npos);
	EXPECT_NE(inner.find("NStgid:\t1\nNSpid:\t1\nNSpgid:\t1\nNSsid:\t1\n"), std::string::npos);
	EXPECT_EQ(shown(proc_tgid_stat, &child, pid.pid, &p.task).substr(0, 17), "1 (nsinit) R 0 1 ");
}

TEST_F(ProcArray, GroupStatSumsThreadsAndHidesTheWaitChannel)
{
	PidRecord pid{{50, &init_pid_ns}};
	PidRecord tid{{51, &init_pid_ns}};
	TaskRecord p(pid.pid, "mt");
	// A second thread of the same group.
	struct task_struct &t = *(struct task_struct *)calloc(1, sizeof(struct task_struct));

	p.task.real_parent = &parent->task;
	p.task.__state = TASK_INTERRUPTIBLE;
	give_times(p);
	p.signal.min_flt = 100; // of threads that have exited
	p.signal.maj_flt = 200;
	t.thread_pid = tid.pid;
	t.signal = &p.signal;
	t.min_flt = 1000;
	t.maj_flt = 2000;
	list_add_tail(&t.thread_node, &p.signal.thread_head);
	p.signal.nr_threads = 2;

	std::string group = shown(proc_tgid_stat, &init_pid_ns, pid.pid, &p.task);
	std::string thread = shown(proc_tid_stat, &init_pid_ns, pid.pid, &p.task);
	// Faults: the thread's own against the sum of the live threads and the
	// dead ones; the wait channel only for a single-threaded view.
	EXPECT_EQ(group.substr(0, group.find(" 200 100")), "50 (mt) S 1 50 50 0 -1 0 1111 22 2203 4");
	EXPECT_EQ(thread.substr(0, thread.find(" 200 100")), "50 (mt) S 1 50 50 0 -1 0 11 22 3 4");
	auto wchan = [](const std::string &line) {
		// Field 35 counted from 1; the name has no spaces here.
		size_t at = 0;
		for (int i = 1; i < 35; i++)
			at = line.find(' ', at) + 1;
		return line.substr(at, line.find(' ', at) - at);
	};
	EXPECT_EQ(wchan(group), "0");
	EXPECT_EQ(wchan(thread), "1");
	EXPECT_EQ(line_of(shown(proc_pid_status, &init_pid_ns, pid.pid, &p.task), "Threads:"), "Threads:\t2");
	free(&t);
}

TEST_F(ProcArray, SignalSetsRenderHighestSignalsFirst)
{
	const struct {
		std::initializer_list<int> signals;
		const char *text;
	} cases[] = {
		{{}, "X:0000000000000000\n"},
		{{1}, "X:0000000000000001\n"},
		{{4}, "X:0000000000000008\n"},
		{{5}, "X:0000000000000010\n"},
		{{61}, "X:1000000000000000\n"},
		{{64}, "X:8000000000000000\n"},
		{{1, 2, 3, 4, 62, 63}, "X:600000000000000f\n"},
	};

	for (const auto &c : cases) {
		char buf[64] = {};
		struct seq_file m = {};
		sigset_t set = {};

		m.buf = buf;
		m.size = sizeof(buf);
		for (int sig : c.signals)
			sigaddset(&set, sig);
		render_sigset_t(&m, "X:", &set);
		EXPECT_EQ(std::string(buf, m.count), c.text);
	}
}

} // namespace

} // namespace array_test
