// The hooks' fixed vocabulary and small decisions, on the host: every
// class and permission constant names what the kernel's class table says,
// the audit rule picks the right bits, and file modes and access masks map
// to the classes and permissions the Parts' tables give.
#include <gtest/gtest.h>

#include <string.h>

#include <korvu/namei.h>

#include "../include/avc.h"
#include "../include/classmap.h"
#include "../include/flask.h"
#include "../include/objsec.h"

namespace {

// Turns a single-bit permission constant into its bit position, which serves as the index into a
// class's perms array; 0x10 gives 4. It matches whole values rather than testing bits, so a
// constant with two bits set is refused instead of being reported as its lowest bit.
int bit_of(u32 perm)
{
	// The shift is on 1u, so bit 31 can be tried without overflowing a signed int.
	for (int i = 0; i < 32; i++)
		if (perm == 1u << i)
			return i;
	// Reached for 0 and for values with more than one bit set. The caller must check for -1 before
	// using the result as an index.
	return -1;
}

// Ties each compile-time number to a string in secclass_map, so renumbering a constant or
// reordering the table without the other makes a comparison fail. The expected names are written
// out by hand here, which keeps them independent of both sides.
TEST(HookVocabulary, ConstantsNameTheClassTableEntries)
{
	const struct {
		u16 cls;
		const char *name;
	} classes[] = {
		{SECCLASS_SECURITY, "security"},   {SECCLASS_PROCESS, "process"},   {SECCLASS_PROCESS2, "process2"},
		{SECCLASS_SYSTEM, "system"},	   {SECCLASS_CAPABILITY, "capability"}, {SECCLASS_FILESYSTEM, "filesystem"},
		{SECCLASS_FILE, "file"},	   {SECCLASS_DIR, "dir"},		{SECCLASS_FD, "fd"},
		{SECCLASS_LNK_FILE, "lnk_file"},   {SECCLASS_CHR_FILE, "chr_file"},	{SECCLASS_BLK_FILE, "blk_file"},
		{SECCLASS_SOCK_FILE, "sock_file"}, {SECCLASS_FIFO_FILE, "fifo_file"}, {SECCLASS_KEY, "key"},
		{SECCLASS_CAPABILITY2, "capability2"}, {SECCLASS_KERNEL_SERVICE, "kernel_service"},
		{SECCLASS_ANON_INODE, "anon_inode"}, {SECCLASS_BINDER, "binder"}, {SECCLASS_PERF_EVENT, "perf_event"},
		{SECCLASS_IO_URING, "io_uring"}, {SECCLASS_ASSOCIATION, "association"},
		{SECCLASS_TUN_SOCKET, "tun_socket"}, {SECCLASS_SCTP_SOCKET, "sctp_socket"},
		{SECCLASS_INFINIBAND_PKEY, "infiniband_pkey"}, {SECCLASS_INFINIBAND_ENDPORT, "infiniband_endport"},
	};
	// Class values count from 1 while the table counts from 0, hence the minus one: the class with
	// value 1 is described by entry 0. A mismatch does not stop the loop, so one run reports every
	// wrong class.
	for (auto &c : classes)
		EXPECT_STREQ(secclass_map[c.cls - 1].name, c.name) << c.cls;

	// P builds a row by pasting tokens: P(FILE, READ, "read") becomes {SECCLASS_FILE, FILE__READ,
	// "read"}. Class and permission therefore come from the same word and cannot be paired
	// wrongly. Some classes, such as PACKET and BPF, appear only here and not in the class list
	// above, so their class number is checked only through the permission names found at its
	// entry.
	const struct {
		u16 cls;
		u32 perm;
		const char *name;
	} perms[] = {
#define P(CLS, PERM, NAME) {SECCLASS_##CLS, CLS##__##PERM, NAME}
		P(FILE, IOCTL, "ioctl"), P(FILE, READ, "read"), P(FILE, WRITE, "write"), P(FILE, CREATE, "create"),
		P(FILE, GETATTR, "getattr"), P(FILE, SETATTR, "setattr"), P(FILE, LOCK, "lock"),
		P(FILE, RELABELFROM, "relabelfrom"), P(FILE, RELABELTO, "relabelto"), P(FILE, APPEND, "append"),
		P(FILE, MAP, "map"), P(FILE, UNLINK, "unlink"), P(FILE, LINK, "link"), P(FILE, RENAME, "rename"),
		P(FILE, EXECUTE, "execute"), P(FILE, QUOTAON, "quotaon"), P(FILE, MOUNTON, "mounton"),
		P(FILE, AUDIT_ACCESS, "audit_access"), P(FILE, OPEN, "open"), P(FILE, EXECMOD, "execmod"),
		P(FILE, EXECUTE_NO_TRANS, "execute_no_trans"), P(FILE, ENTRYPOINT, "entrypoint"),
		P(DIR, ADD_NAME, "add_name"), P(DIR, REMOVE_NAME, "remove_name"), P(DIR, REPARENT, "reparent"),
		P(DIR, SEARCH, "search"), P(DIR, RMDIR, "rmdir"), P(FD, USE, "use"),
		P(PROCESS, FORK, "fork"), P(PROCESS, TRANSITION, "transition"), P(PROCESS, SIGCHLD, "sigchld"),
		P(PROCESS, SIGKILL, "sigkill"), P(PROCESS, SIGSTOP, "sigstop"), P(PROCESS, SIGNULL, "signull"),
		P(PROCESS, SIGNAL, "signal"), P(PROCESS, PTRACE, "ptrace"), P(PROCESS, GETSCHED, "getsched"),
		P(PROCESS, SETSCHED, "setsched"), P(PROCESS, GETSESSION, "getsession"), P(PROCESS, GETPGID, "getpgid"),
		P(PROCESS, SETPGID, "setpgid"), P(PROCESS, GETCAP, "getcap"), P(PROCESS, SETCAP, "setcap"),
		P(PROCESS, SHARE, "share"), P(PROCESS, GETATTR, "getattr"), P(PROCESS, SETEXEC, "setexec"),
		P(PROCESS, SETFSCREATE, "setfscreate"), P(PROCESS, NOATSECURE, "noatsecure"),
		P(FILE, WATCH, "watch"), P(FILE, WATCH_MOUNT, "watch_mount"), P(FILE, WATCH_SB, "watch_sb"),
		P(FILE, WATCH_WITH_PERM, "watch_with_perm"), P(FILE, WATCH_READS, "watch_reads"),
		P(FILESYSTEM, QUOTAMOD, "quotamod"), P(FILESYSTEM, QUOTAGET, "quotaget"), P(FILESYSTEM, WATCH, "watch"),
		P(SYSTEM, IPC_INFO, "ipc_info"), P(SYSTEM, SYSLOG_READ, "syslog_read"), P(SYSTEM, SYSLOG_MOD, "syslog_mod"),
		P(SYSTEM, SYSLOG_CONSOLE, "syslog_console"), P(PROCESS, GETRLIMIT, "getrlimit"),
		P(PACKET, SEND, "send"), P(PACKET, FORWARD_IN, "forward_in"), P(PACKET, FORWARD_OUT, "forward_out"),
		P(NETIF, EGRESS, "egress"), P(NODE, SENDTO, "sendto"),
		P(PROCESS, SIGINH, "siginh"), P(PROCESS, SETRLIMIT, "setrlimit"), P(PROCESS, RLIMITINH, "rlimitinh"),
		P(PROCESS, DYNTRANSITION, "dyntransition"), P(PROCESS, SETCURRENT, "setcurrent"),
		P(PROCESS, SETKEYCREATE, "setkeycreate"), P(PROCESS, SETSOCKCREATE, "setsockcreate"),
		P(PROCESS2, NNP_TRANSITION, "nnp_transition"), P(PROCESS2, NOSUID_TRANSITION, "nosuid_transition"),
		P(FILESYSTEM, MOUNT, "mount"), P(FILESYSTEM, REMOUNT, "remount"), P(FILESYSTEM, UNMOUNT, "unmount"),
		P(FILESYSTEM, GETATTR, "getattr"), P(FILESYSTEM, RELABELFROM, "relabelfrom"),
		P(FILESYSTEM, RELABELTO, "relabelto"), P(FILESYSTEM, ASSOCIATE, "associate"),
		P(SECURITY, COMPUTE_AV, "compute_av"), P(SECURITY, COMPUTE_CREATE, "compute_create"),
		P(SECURITY, CHECK_CONTEXT, "check_context"), P(SECURITY, LOAD_POLICY, "load_policy"),
		P(SECURITY, SETENFORCE, "setenforce"), P(SECURITY, SETBOOL, "setbool"),
		P(SECURITY, READ_POLICY, "read_policy"), P(SECURITY, COMPUTE_MEMBER, "compute_member"),
		P(SECURITY, COMPUTE_RELABEL, "compute_relabel"), P(SECURITY, COMPUTE_USER, "compute_user"),
		P(SECURITY, SETSECPARAM, "setsecparam"), P(SECURITY, SETCHECKREQPROT, "setcheckreqprot"),
		P(SECURITY, VALIDATE_TRANS, "validate_trans"), P(BPF, MAP_CREATE, "map_create"),
		P(BPF, MAP_READ, "map_read"), P(BPF, MAP_WRITE, "map_write"), P(BPF, PROG_LOAD, "prog_load"),
		P(BPF, PROG_RUN, "prog_run"), P(CAPABILITY2, MAC_ADMIN, "mac_admin"), P(KEY, CREATE, "create"),
		P(KERNEL_SERVICE, USE_AS_OVERRIDE, "use_as_override"), P(KERNEL_SERVICE, CREATE_FILES_AS, "create_files_as"),
		P(IO_URING, OVERRIDE_CREDS, "override_creds"), P(IO_URING, SQPOLL, "sqpoll"), P(IO_URING, CMD, "cmd"),
		P(BINDER, IMPERSONATE, "impersonate"), P(BINDER, CALL, "call"),
		P(BINDER, SET_CONTEXT_MGR, "set_context_mgr"), P(BINDER, TRANSFER, "transfer"),
		P(PERF_EVENT, OPEN, "open"), P(PERF_EVENT, CPU, "cpu"), P(PERF_EVENT, KERNEL, "kernel"),
		P(PERF_EVENT, TRACEPOINT, "tracepoint"), P(PERF_EVENT, READ, "read"), P(PERF_EVENT, WRITE, "write"),
		P(ASSOCIATION, SENDTO, "sendto"), P(ASSOCIATION, RECVFROM, "recvfrom"),
		P(ASSOCIATION, SETCONTEXT, "setcontext"), P(ASSOCIATION, POLMATCH, "polmatch"),
		P(TUN_SOCKET, ATTACH_QUEUE, "attach_queue"), P(SCTP_SOCKET, NODE_BIND, "node_bind"),
		P(SCTP_SOCKET, NAME_CONNECT, "name_connect"), P(SCTP_SOCKET, ASSOCIATION, "association"),
		P(INFINIBAND_PKEY, ACCESS, "access"), P(INFINIBAND_ENDPORT, MANAGE_SUBNET, "manage_subnet"),
#undef P
	};
	for (auto &p : perms) {
		int bit = bit_of(p.perm);
		// Must be the fatal form: it leaves the test at once, so a constant that is not exactly
		// one bit cannot index perms with -1.
		ASSERT_GE(bit, 0) << p.name;
		// The permission at bit n is expected at perms[n], so a value of 0x4 must find its name at
		// index 2.
		const char *name = secclass_map[p.cls - 1].perms[bit];
		// An entry may hold a null name; "(none)" then makes the comparison fail with readable
		// text. The class name is added because names such as "read" or "getattr" occur in several
		// classes.
		EXPECT_STREQ(name ? name : "(none)", p.name) << secclass_map[p.cls - 1].name;
	}
}

TEST(HookVocabulary, FileModesAndAccessMasks)
{
	// Each row holds bare file type bits. The last one has no type at all and must fall back to
	// the plain file class.
	const struct {
		umode_t mode;
		u16 cls;
	} modes[] = {
		{S_IFSOCK, SECCLASS_SOCK_FILE}, {S_IFLNK, SECCLASS_LNK_FILE}, {S_IFREG, SECCLASS_FILE},
		{S_IFBLK, SECCLASS_BLK_FILE},	{S_IFDIR, SECCLASS_DIR},	 {S_IFCHR, SECCLASS_CHR_FILE},
		{S_IFIFO, SECCLASS_FIFO_FILE},	{0, SECCLASS_FILE},
	};
	// Permission bits are mixed in so the lookup has to pick out the type; for the last row the
	// mode passed is just 0644.
	for (auto &m : modes)
		EXPECT_EQ(inode_mode_to_security_class(m.mode | 0644), m.cls) << m.mode;

	// Expected vectors are compared as plain numbers. The directory rows use FILE__READ and
	// FILE__WRITE, so they hold only while directories get the same bit values for read and write
	// as files do. Execute is where the two types part: a file needs execute, a directory search.
	// An empty mask must ask for no permission.
	const struct {
		umode_t mode;
		int mask;
		u32 av;
	} masks[] = {
		{S_IFREG, MAY_EXEC, FILE__EXECUTE},
		{S_IFREG, MAY_READ | MAY_WRITE, FILE__READ | FILE__WRITE},
		/* Append replaces write. */
		{S_IFREG, MAY_WRITE | MAY_APPEND, FILE__APPEND},
		{S_IFDIR, MAY_EXEC, DIR__SEARCH},
		{S_IFDIR, MAY_READ | MAY_WRITE, FILE__READ | FILE__WRITE},
		/* Directories ignore append. */
		{S_IFDIR, MAY_WRITE | MAY_APPEND, FILE__WRITE},
		{S_IFREG, 0, 0},
	};
	for (auto &m : masks)
		EXPECT_EQ(file_mask_to_av(m.mode, m.mask), m.av) << m.mode << " " << m.mask;
}

// Checks both results of the audit decision: the returned bits to be logged, and the denied bits
// written through the pointer. They differ when policy silences a denial, so each has its own
// column.
TEST(AccessVectorCache, WhatARecordNames)
{
	// In the first row 0x6 is requested and 0x2 allowed, leaving 0x4 denied, and auditdeny keeps
	// it in the audit. The second row clears 0x4 from auditdeny: nothing is audited, yet the bit
	// still counts as denied. In the permissive row the result is 0 although both bits of 0x12 are
	// missing, so denial must be worked out from the vectors, not from the result. With -EINVAL
	// and everything allowed, the whole request is reported in both columns.
	const struct {
		const char *what;
		u32 requested, allowed, auditallow, auditdeny;
		int result;
		u32 audited, denied;
	} cases[] = {
		{"a denial the policy audits", 0x6, 0x2, 0, ~0u, -EACCES, 0x4, 0x4},
		{"a dontaudit rule silences it", 0x6, 0x2, 0, ~0u & ~0x4u, -EACCES, 0, 0x4},
		{"a permissive denial still names its bits", 0x12, 0x0, 0, ~0u, 0, 0x12, 0x12},
		{"a plain grant is silent", 0x2, 0x2, 0, ~0u, 0, 0, 0},
		{"an auditallow grant is named", 0x6, 0x6, 0x4, ~0u, 0, 0x4, 0},
		{"an error without a denial names everything", 0x2, 0x2, 0, ~0u, -EINVAL, 0x2, 0x2},
	};
	for (auto &c : cases) {
		// Filled by position, so the order of the first three values must follow the struct's
		// fields. The trailing 1 and 0 are the same for every case.
		struct av_decision avd = {c.allowed, c.auditallow, c.auditdeny, 1, 0};
		// Reset for each case, so a value left by an earlier row cannot satisfy a later one.
		u32 denied = 0;
		EXPECT_EQ(avc_audit_required(c.requested, &avd, c.result, &denied), c.audited) << c.what;
		EXPECT_EQ(denied, c.denied) << c.what;
	}
}

} // namespace
