/* Device programs attached to groups of the unified hierarchy through the
 * bpf system call: a program that refuses one character device makes
 * mknod and open of it fail with EPERM for tasks of the group and of
 * groups made below it later, while other devices and other groups are
 * untouched; the device context's loads the verifier takes and refuses;
 * the attach modes between a group and its ancestors, the order of the
 * effective programs, the attach and query errors, and detach giving the
 * device back. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <uapi/korvu/bpf.h>

#include "utest.h"

#define R "/sys/fs/cgroup"
#define G R "/devbpf"
/* Made before any program refuses its creation. */
#define URANDOM "/tmp/cgdev-urandom-node"

static long sys_bpf(int cmd, union bpf_attr *attr, unsigned int size) { return syscall(SYS_bpf, cmd, attr, size); }

#define INSN(c, d, s, o, i) ((struct bpf_insn){.code = (c), .dst_reg = (d), .src_reg = (s), .off = (o), .imm = (i)})
#define MOV64_IMM(d, i) INSN(BPF_ALU64 | BPF_MOV | BPF_K, d, 0, 0, i)
#define MOV64_REG(d, s) INSN(BPF_ALU64 | BPF_MOV | BPF_X, d, s, 0, 0)
#define RSH64_IMM(d, i) INSN(BPF_ALU64 | BPF_RSH | BPF_K, d, 0, 0, i)
#define AND64_IMM(d, i) INSN(BPF_ALU64 | BPF_AND | BPF_K, d, 0, 0, i)
#define LDX(size, d, s, o) INSN(BPF_LDX | BPF_MEM | (size), d, s, o, 0)
#define STX(size, d, s, o) INSN(BPF_STX | BPF_MEM | (size), d, s, o, 0)
#define JEQ_IMM(d, i, o) INSN(BPF_JMP | BPF_JEQ | BPF_K, d, 0, o, i)
#define JNE_IMM(d, i, o) INSN(BPF_JMP | BPF_JNE | BPF_K, d, 0, o, i)
#define EXIT() INSN(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)

/* Refuses every access to character device 1:7 (/dev/full) and the
 * creation of 1:9 (/dev/urandom); allows the rest. The device type is
 * read as the access word's low byte. */
static const struct bpf_insn deny_full[] = {
	LDX(BPF_W, 2, 1, 0),  /* access_type */
	LDX(BPF_B, 6, 1, 0),  /* its low byte: the device type */
	LDX(BPF_W, 3, 1, 4),  /* major */
	LDX(BPF_W, 4, 1, 8),  /* minor */
	MOV64_IMM(0, 1),
	JNE_IMM(6, BPF_DEVCG_DEV_CHAR, 8),
	JNE_IMM(3, 1, 7),
	JEQ_IMM(4, 7, 5),
	JNE_IMM(4, 9, 5),
	MOV64_REG(5, 2),
	RSH64_IMM(5, 16),
	AND64_IMM(5, BPF_DEVCG_ACC_MKNOD),
	JEQ_IMM(5, 0, 1),
	MOV64_IMM(0, 0),
	EXIT(),
};

static const struct bpf_insn allow_all[] = {MOV64_IMM(0, 1), EXIT()};

static char log_buf[2048];

static int prog_load(const struct bpf_insn *insns, uint32_t cnt)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.prog_type = BPF_PROG_TYPE_CGROUP_DEVICE;
	a.insns = (uint64_t)(uintptr_t)insns;
	a.insn_cnt = cnt;
	a.license = (uint64_t)(uintptr_t)"GPL";
	a.log_level = 1;
	a.log_buf = (uint64_t)(uintptr_t)log_buf;
	a.log_size = sizeof(log_buf);
	return (int)sys_bpf(BPF_PROG_LOAD, &a, sizeof(a));
}

static uint32_t prog_id(int fd)
{
	struct bpf_prog_info info;
	union bpf_attr a;

	memset(&info, 0, sizeof(info));
	memset(&a, 0, sizeof(a));
	a.info.bpf_fd = (uint32_t)fd;
	a.info.info_len = sizeof(info);
	a.info.info = (uint64_t)(uintptr_t)&info;
	CHECK_EQ(sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &a, sizeof(a)), 0);
	return info.id;
}

static int group_fd(const char *path)
{
	int fd = open(path, O_RDONLY | O_DIRECTORY);

	CHECK(fd >= 0);
	return fd;
}

static int attach(int cg, int prog, uint32_t flags, uint32_t relative, uint64_t revision)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.target_fd = (uint32_t)cg;
	a.attach_bpf_fd = (uint32_t)prog;
	a.attach_type = BPF_CGROUP_DEVICE;
	a.attach_flags = flags;
	a.relative_fd = relative;
	a.expected_revision = revision;
	return (int)sys_bpf(BPF_PROG_ATTACH, &a, sizeof(a));
}

static int detach(int cg, int prog)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.target_fd = (uint32_t)cg;
	a.attach_bpf_fd = (uint32_t)prog;
	a.attach_type = BPF_CGROUP_DEVICE;
	return (int)sys_bpf(BPF_PROG_DETACH, &a, sizeof(a));
}

struct query {
	int ret;
	uint32_t cnt, flags;
	uint64_t revision;
	uint32_t ids[8];
};

/* BPF_PROG_QUERY with room for want ids (0: none asked). */
static struct query query(int cg, uint32_t qflags, uint32_t want, unsigned int size)
{
	struct query q;
	union bpf_attr a;

	memset(&q, 0, sizeof(q));
	memset(q.ids, 0xff, sizeof(q.ids));
	memset(&a, 0, sizeof(a));
	a.query.target_fd = (uint32_t)cg;
	a.query.attach_type = BPF_CGROUP_DEVICE;
	a.query.query_flags = qflags;
	a.query.prog_cnt = want;
	a.query.prog_ids = want ? (uint64_t)(uintptr_t)q.ids : 0;
	a.query.revision = 12345;
	q.ret = sys_bpf(BPF_PROG_QUERY, &a, size) ? -errno : 0;
	q.cnt = a.query.prog_cnt;
	q.flags = a.query.attach_flags;
	q.revision = a.query.revision;
	return q;
}

/* errno of opening path (0 when it opened). */
static int open_errno(const char *path)
{
	int fd = open(path, O_RDONLY);

	if (fd < 0)
		return errno;
	close(fd);
	return 0;
}

static int mknod_errno(const char *path, unsigned int major, unsigned int minor)
{
	int ret = mknod(path, S_IFCHR | 0600, makedev(major, minor)) ? errno : 0;

	unlink(path);
	return ret;
}

/* What a task of group sees of the devices: a bit per refused access,
 * in the order of the table in main. */
static int devices_seen_from(const char *group)
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		char procs[128], me[16];
		int bits = 0;

		if (group) {
			snprintf(procs, sizeof(procs), "%s/cgroup.procs", group);
			snprintf(me, sizeof(me), "%d", getpid());
			int fd = open(procs, O_WRONLY);
			if (fd < 0 || write(fd, me, strlen(me)) < 0)
				_exit(100);
			close(fd);
		}
		bits |= (open_errno("/dev/full") == EPERM) << 0;
		bits |= (mknod_errno("/tmp/cgdev-full", 1, 7) == EPERM) << 1;
		bits |= (mknod_errno("/tmp/cgdev-urandom", 1, 9) == EPERM) << 2;
		bits |= (open_errno(URANDOM) != 0) << 3;
		bits |= (open_errno("/dev/zero") != 0) << 4;
		bits |= (mknod_errno("/tmp/cgdev-zero", 1, 5) != 0) << 5;
		_exit(bits);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	return WEXITSTATUS(status);
}

#define REFUSED_BY_DENY_FULL 0x7

/* Each load goes to R2, and the verdict is 1: a program's result must
 * be a verdict (0 or 1). */
static void context_loads(void)
{
	static const struct {
		const char *what;
		struct bpf_insn insns[3];
		int ok;
	} cases[] = {
		{"word load of access_type", {LDX(BPF_W, 2, 1, 0), MOV64_IMM(0, 1), EXIT()}, 1},
		{"byte load of access_type's second byte", {LDX(BPF_B, 2, 1, 1), MOV64_IMM(0, 1), EXIT()}, 1},
		{"half load of access_type", {LDX(BPF_H, 2, 1, 2), MOV64_IMM(0, 1), EXIT()}, 1},
		{"word load of minor", {LDX(BPF_W, 2, 1, 8), MOV64_IMM(0, 1), EXIT()}, 1},
		{"half load of major", {LDX(BPF_H, 2, 1, 4), MOV64_IMM(0, 1), EXIT()}, 0},
		{"byte load of minor", {LDX(BPF_B, 2, 1, 8), MOV64_IMM(0, 1), EXIT()}, 0},
		{"load past the record", {LDX(BPF_W, 2, 1, 12), MOV64_IMM(0, 1), EXIT()}, 0},
		{"misaligned word load", {LDX(BPF_W, 2, 1, 2), MOV64_IMM(0, 1), EXIT()}, 0},
		{"store into the record", {MOV64_IMM(0, 1), STX(BPF_W, 1, 0, 4), EXIT()}, 0},
	};

	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		uint32_t n = cases[i].insns[2].code ? 3 : 2;
		int fd = prog_load(cases[i].insns, n);

		if ((fd >= 0) != cases[i].ok || (fd < 0 && errno != EACCES)) {
			fprintf(stderr, "%s: load gave %d (%s), wanted %s\n%s", cases[i].what, fd, strerror(errno),
				cases[i].ok ? "success" : "EACCES", log_buf);
			utest_failures++;
		}
		if (fd >= 0)
			close(fd);
	}
}

/* The attach modes and the order of effective programs, on a subtree of
 * its own. */
static void modes_and_order(int allow_fd[4])
{
	uint32_t id[4];

	for (int i = 0; i < 4; i++)
		id[i] = prog_id(allow_fd[i]);
	CHECK_EQ(mkdir(G "/m", 0755), 0);
	CHECK_EQ(mkdir(G "/m/c", 0755), 0);
	CHECK_EQ(mkdir(G "/o", 0755), 0);
	CHECK_EQ(mkdir(G "/o/c", 0755), 0);
	int m = group_fd(G "/m"), mc = group_fd(G "/m/c"), o = group_fd(G "/o"), oc = group_fd(G "/o/c");

	/* An empty type: nothing attached, nothing written to the ids. */
	struct query q = query(m, 0, 8, sizeof(union bpf_attr));
	CHECK_EQ(q.ret, 0);
	CHECK_EQ(q.cnt, 0);
	CHECK_EQ(q.flags, 0);
	CHECK_EQ(q.ids[0], 0xffffffffu);

	/* A parent in override mode lets the child replace its program. */
	CHECK_EQ(attach(o, allow_fd[0], BPF_F_ALLOW_OVERRIDE, 0, 0), 0);
	CHECK_EQ(attach(oc, allow_fd[1], BPF_F_ALLOW_OVERRIDE, 0, 0), 0);
	q = query(oc, BPF_F_QUERY_EFFECTIVE, 8, sizeof(union bpf_attr));
	CHECK_EQ(q.ret, 0);
	CHECK_EQ(q.cnt, 1);
	CHECK_EQ(q.ids[0], id[1]);
	/* The mode of a type stays while programs are attached. */
	CHECK_ERR(attach(o, allow_fd[2], BPF_F_ALLOW_MULTI, 0, 0), EPERM);

	/* Multiple mode: the child's programs run before the parent's;
	 * pre-order ones before all, the outermost first. */
	static const struct {
		int group; /* 0: m, 1: m/c */
		int prog;
		uint32_t flags;
	} attaches[] = {
		{0, 0, BPF_F_ALLOW_MULTI},
		{1, 1, BPF_F_ALLOW_MULTI},
		{1, 2, BPF_F_ALLOW_MULTI | BPF_F_PREORDER},
		{0, 3, BPF_F_ALLOW_MULTI | BPF_F_PREORDER},
	};
	for (size_t i = 0; i < sizeof(attaches) / sizeof(attaches[0]); i++)
		CHECK_EQ(attach(attaches[i].group ? mc : m, allow_fd[attaches[i].prog], attaches[i].flags, 0, 0), 0);
	q = query(mc, BPF_F_QUERY_EFFECTIVE, 8, sizeof(union bpf_attr));
	CHECK_EQ(q.ret, 0);
	CHECK_EQ(q.cnt, 4);
	CHECK_EQ(q.flags, 0);
	CHECK_EQ(q.revision, 0);
	CHECK_EQ(q.ids[0], id[3]);
	CHECK_EQ(q.ids[1], id[2]);
	CHECK_EQ(q.ids[2], id[1]);
	CHECK_EQ(q.ids[3], id[0]);

	/* The group's own list: attach flags and a revision per change. */
	q = query(m, 0, 8, sizeof(union bpf_attr));
	CHECK_EQ(q.ret, 0);
	CHECK_EQ(q.cnt, 2);
	CHECK_EQ(q.flags, BPF_F_ALLOW_MULTI);
	CHECK_EQ(q.revision, 2);
	CHECK_EQ(q.ids[0], id[0]);
	CHECK_EQ(q.ids[1], id[3]);
	/* With room for flags, the type's mode beside each id; an effective
	 * query has no flags to give. */
	uint32_t ids[4] = {0}, flags[4] = {0};
	union bpf_attr qa;
	memset(&qa, 0, sizeof(qa));
	qa.query.target_fd = (uint32_t)m;
	qa.query.attach_type = BPF_CGROUP_DEVICE;
	qa.query.prog_cnt = 4;
	qa.query.prog_ids = (uint64_t)(uintptr_t)ids;
	qa.query.prog_attach_flags = (uint64_t)(uintptr_t)flags;
	CHECK_EQ(sys_bpf(BPF_PROG_QUERY, &qa, sizeof(qa)), 0);
	CHECK_EQ(qa.query.prog_cnt, 2);
	CHECK_EQ(flags[0], BPF_F_ALLOW_MULTI);
	CHECK_EQ(flags[1], BPF_F_ALLOW_MULTI);
	CHECK_EQ(flags[2], 0);
	qa.query.query_flags = BPF_F_QUERY_EFFECTIVE;
	CHECK_ERR(sys_bpf(BPF_PROG_QUERY, &qa, sizeof(qa)), EINVAL);
	/* A record too short for the revision gets none. */
	q = query(m, 0, 0, 56);
	CHECK_EQ(q.ret, 0);
	CHECK_EQ(q.revision, 12345);
	/* Too little room: as many ids as fit, and ENOSPC. */
	q = query(mc, BPF_F_QUERY_EFFECTIVE, 1, sizeof(union bpf_attr));
	CHECK_EQ(q.ret, -ENOSPC);
	CHECK_EQ(q.cnt, 4);
	CHECK_EQ(q.ids[0], id[3]);
	CHECK_EQ(q.ids[1], 0xffffffffu);
	q = query(m, 2, 8, sizeof(union bpf_attr));
	CHECK_EQ(q.ret, -EINVAL);

	/* Refusals: the same program twice, both positions, override and
	 * multiple together, a stale revision, a mode change, override
	 * below a group holding one program without it. */
	CHECK_ERR(attach(m, allow_fd[0], BPF_F_ALLOW_MULTI, 0, 0), EINVAL);
	CHECK_ERR(attach(m, allow_fd[1], BPF_F_ALLOW_MULTI | BPF_F_BEFORE | BPF_F_AFTER, 0, 0), EINVAL);
	CHECK_ERR(attach(m, allow_fd[1], BPF_F_ALLOW_MULTI | BPF_F_ALLOW_OVERRIDE, 0, 0), EINVAL);
	CHECK_ERR(attach(m, allow_fd[1], BPF_F_ALLOW_MULTI | BPF_F_REPLACE | BPF_F_BEFORE, 0, 0), EINVAL);
	CHECK_ERR(attach(m, allow_fd[1], BPF_F_ALLOW_MULTI, 0, 1), ESTALE);
	CHECK_ERR(attach(m, allow_fd[1], 0, 0, 0), EPERM);
	/* Before alone, with no anchor: first among the group's own. */
	CHECK_EQ(attach(m, allow_fd[1], BPF_F_ALLOW_MULTI | BPF_F_BEFORE, 0, 2), 0);
	q = query(m, 0, 8, sizeof(union bpf_attr));
	CHECK_EQ(q.cnt, 3);
	CHECK_EQ(q.ids[0], id[1]);
	CHECK_EQ(q.revision, 3);
	/* After a named program, by descriptor. */
	CHECK_EQ(detach(m, allow_fd[1]), 0);
	CHECK_EQ(attach(m, allow_fd[1], BPF_F_ALLOW_MULTI | BPF_F_AFTER, (uint32_t)allow_fd[0], 0), 0);
	q = query(m, 0, 8, sizeof(union bpf_attr));
	CHECK_EQ(q.cnt, 3);
	CHECK_EQ(q.ids[0], id[0]);
	CHECK_EQ(q.ids[1], id[1]);
	CHECK_EQ(q.ids[2], id[3]);
	/* Replacing names the program to go, which must be there. */
	union bpf_attr r;
	memset(&r, 0, sizeof(r));
	r.target_fd = (uint32_t)m;
	r.attach_bpf_fd = (uint32_t)allow_fd[2];
	r.attach_type = BPF_CGROUP_DEVICE;
	r.attach_flags = BPF_F_ALLOW_MULTI | BPF_F_REPLACE;
	r.replace_bpf_fd = (uint32_t)allow_fd[1];
	CHECK_EQ(sys_bpf(BPF_PROG_ATTACH, &r, sizeof(r)), 0);
	q = query(m, 0, 8, sizeof(union bpf_attr));
	CHECK_EQ(q.cnt, 3);
	CHECK_EQ(q.ids[1], id[2]);
	/* The same program again, unless it replaces itself. */
	CHECK_ERR(sys_bpf(BPF_PROG_ATTACH, &r, sizeof(r)), EINVAL);
	r.attach_bpf_fd = (uint32_t)allow_fd[1];
	CHECK_ERR(sys_bpf(BPF_PROG_ATTACH, &r, sizeof(r)), ENOENT);
	r.attach_flags = BPF_F_REPLACE;
	CHECK_ERR(sys_bpf(BPF_PROG_ATTACH, &r, sizeof(r)), EINVAL);
	/* In multiple mode a detach names its program. */
	CHECK_ERR(detach(m, -1), EINVAL);
	CHECK_ERR(detach(mc, allow_fd[0]), ENOENT);

	CHECK_EQ(mkdir(G "/s", 0755), 0);
	CHECK_EQ(mkdir(G "/s/c", 0755), 0);
	int s = group_fd(G "/s"), sc = group_fd(G "/s/c");
	CHECK_EQ(attach(s, allow_fd[0], 0, 0, 0), 0);
	CHECK_ERR(attach(sc, allow_fd[1], BPF_F_ALLOW_OVERRIDE, 0, 0), EPERM);
	/* One program without override replaces itself in place. */
	CHECK_EQ(attach(s, allow_fd[1], 0, 0, 0), 0);
	q = query(s, 0, 8, sizeof(union bpf_attr));
	CHECK_EQ(q.cnt, 1);
	CHECK_EQ(q.ids[0], id[1]);

	/* At most 64 programs of a type on one group. */
	CHECK_EQ(mkdir(G "/many", 0755), 0);
	int many = group_fd(G "/many"), extra[65];
	for (int i = 0; i < 65; i++) {
		extra[i] = prog_load(allow_all, 2);
		CHECK(extra[i] >= 0);
		if (i < 64)
			CHECK_EQ(attach(many, extra[i], BPF_F_ALLOW_MULTI, 0, 0), 0);
	}
	CHECK_ERR(attach(many, extra[64], BPF_F_ALLOW_MULTI, 0, 0), E2BIG);
	CHECK_EQ(query(many, BPF_F_QUERY_EFFECTIVE, 0, sizeof(union bpf_attr)).cnt, 64);
	for (int i = 0; i < 65; i++)
		close(extra[i]);
	close(many);
	CHECK_EQ(rmdir(G "/many"), 0);

	close(m), close(mc), close(o), close(oc), close(s), close(sc);
	/* Removing groups with programs attached gives them back. */
	static const char *const dirs[] = {G "/m/c", G "/m", G "/o/c", G "/o", G "/s/c", G "/s"};
	for (size_t i = 0; i < sizeof(dirs) / sizeof(dirs[0]); i++)
		CHECK_EQ(rmdir(dirs[i]), 0);
}

int main(void)
{
	utest_need_proc();
	if (access("/sys/fs", F_OK)) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
	}
	if (access(R "/cgroup.procs", F_OK))
		CHECK_EQ(mount("none", R, "cgroup2", 0, NULL), 0);
	mkdir("/tmp", 01777);
	CHECK_EQ(mkdir(G, 0755), 0);
	CHECK_EQ(mkdir(G "/child", 0755), 0);
	unlink(URANDOM);
	CHECK_EQ(mknod(URANDOM, S_IFCHR | 0666, makedev(1, 9)), 0);

	context_loads();

	int deny = prog_load(deny_full, sizeof(deny_full) / sizeof(deny_full[0]));
	if (deny < 0)
		fprintf(stderr, "deny_full refused: %s\n%s", strerror(errno), log_buf);
	CHECK(deny >= 0);
	int allow[4];
	for (int i = 0; i < 4; i++) {
		allow[i] = prog_load(allow_all, 2);
		CHECK(allow[i] >= 0);
	}

	int child = group_fd(G "/child"), parent = group_fd(G);
	CHECK_EQ(devices_seen_from(G "/child"), 0);
	CHECK_EQ(attach(child, deny, 0, 0, 0), 0);
	CHECK_EQ(devices_seen_from(G "/child"), REFUSED_BY_DENY_FULL);
	/* A group made afterwards inherits the program. */
	CHECK_EQ(mkdir(G "/child/later", 0755), 0);
	CHECK_EQ(devices_seen_from(G "/child/later"), REFUSED_BY_DENY_FULL);
	/* The parent's tasks and those outside are not affected. */
	CHECK_EQ(devices_seen_from(G), 0);
	CHECK_EQ(devices_seen_from(NULL), 0);
	struct query q = query(child, 0, 8, sizeof(union bpf_attr));
	CHECK_EQ(q.ret, 0);
	CHECK_EQ(q.cnt, 1);
	CHECK_EQ(q.ids[0], prog_id(deny));
	CHECK_EQ(query(parent, 0, 8, sizeof(union bpf_attr)).cnt, 0);

	/* Detaching the single program needs no right descriptor. */
	CHECK_EQ(detach(child, allow[0]), 0);
	CHECK_EQ(devices_seen_from(G "/child/later"), 0);
	CHECK_ERR(detach(child, deny), ENOENT);
	/* Attach types that take no program here, and an out-of-range one. */
	union bpf_attr a;
	memset(&a, 0, sizeof(a));
	a.target_fd = (uint32_t)child;
	a.attach_bpf_fd = (uint32_t)deny;
	a.attach_type = 57;
	CHECK_ERR(sys_bpf(BPF_PROG_ATTACH, &a, sizeof(a)), EINVAL);
	a.attach_type = 56;
	CHECK_ERR(sys_bpf(BPF_PROG_ATTACH, &a, sizeof(a)), EINVAL);
	a.attach_type = BPF_XDP;
	CHECK_ERR(sys_bpf(BPF_PROG_ATTACH, &a, sizeof(a)), EINVAL);
	memset(&a, 0, sizeof(a));
	a.query.target_fd = (uint32_t)child;
	a.query.attach_type = BPF_XDP;
	CHECK_ERR(sys_bpf(BPF_PROG_QUERY, &a, sizeof(a)), EINVAL);
	memset(&a, 0, sizeof(a));
	a.target_fd = (uint32_t)child;
	a.attach_bpf_fd = (uint32_t)deny;
	a.attach_type = BPF_CGROUP_DEVICE;
	a.attach_flags = 0x80;
	CHECK_ERR(sys_bpf(BPF_PROG_ATTACH, &a, sizeof(a)), EINVAL);
	/* A descriptor that is no group of the unified hierarchy. */
	a.attach_flags = 0;
	a.target_fd = (uint32_t)deny;
	CHECK(sys_bpf(BPF_PROG_ATTACH, &a, sizeof(a)) < 0);

	modes_and_order(allow);

	/* A group may go with a program attached; its release drops it. */
	CHECK_EQ(attach(child, deny, 0, 0, 0), 0);
	close(child), close(parent), close(deny);
	for (int i = 0; i < 4; i++)
		close(allow[i]);
	CHECK_EQ(rmdir(G "/child/later"), 0);
	CHECK_EQ(rmdir(G "/child"), 0);
	CHECK_EQ(rmdir(G), 0);
	CHECK_EQ(unlink(URANDOM), 0);
	return utest_result();
}
