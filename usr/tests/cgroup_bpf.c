/* Socket, packet and sysctl programs attached to groups of the unified
 * hierarchy through the bpf system call: an egress program drops UDP
 * datagrams to one port from its group's sockets only, also when it is
 * the target of another egress program's tail call; a connect program
 * rewrites the port a UDP and a TCP connect name, and name programs what
 * getpeername and getsockname report; a socket-creation program refuses
 * IPv6 sockets, and one that sets its own error has it reported; a release
 * program counts its group's sockets in a map; a sysctl program refuses
 * writes of one entry by name and another replaces a written value;
 * socket-option programs answer one option themselves, change the value of
 * another and make an unknown one readable; a packet program counts its
 * group's traffic in cgroup storage, one value per attach type with the
 * long key and one for both with the short one, and per processor.
 * Programs come through BPF_PROG_ATTACH and through cgroup links, whose
 * attach modes, order, replacement, detach and life after their group are
 * checked too. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <uapi/korvu/bpf.h>

#include "loopback.h"
#include "utest.h"

#define R "/sys/fs/cgroup"
#define G R "/netbpf"
#define C G "/child"

static long sys_bpf(int cmd, union bpf_attr *attr, unsigned int size) { return syscall(SYS_bpf, cmd, attr, size); }

#define INSN(c, d, s, o, i) ((struct bpf_insn){.code = (c), .dst_reg = (d), .src_reg = (s), .off = (o), .imm = (i)})
#define MOV64_IMM(d, i) INSN(BPF_ALU64 | BPF_MOV | BPF_K, d, 0, 0, i)
#define MOV64_REG(d, s) INSN(BPF_ALU64 | BPF_MOV | BPF_X, d, s, 0, 0)
#define ADD64_IMM(d, i) INSN(BPF_ALU64 | BPF_ADD | BPF_K, d, 0, 0, i)
#define LDX(size, d, s, o) INSN(BPF_LDX | BPF_MEM | (size), d, s, o, 0)
#define STX(size, d, s, o) INSN(BPF_STX | BPF_MEM | (size), d, s, o, 0)
#define ST(size, d, o, i) INSN(BPF_ST | BPF_MEM | (size), d, 0, o, i)
#define JEQ_IMM(d, i, o) INSN(BPF_JMP | BPF_JEQ | BPF_K, d, 0, o, i)
#define JNE_IMM(d, i, o) INSN(BPF_JMP | BPF_JNE | BPF_K, d, 0, o, i)
#define JNE_REG(d, s, o) INSN(BPF_JMP | BPF_JNE | BPF_X, d, s, o, 0)
#define JGT_REG(d, s, o) INSN(BPF_JMP | BPF_JGT | BPF_X, d, s, o, 0)
#define CALL(f) INSN(BPF_JMP | BPF_CALL, 0, 0, 0, f)
#define EXIT() INSN(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)
#define LD_IMM64(d, v)                                                                           \
	INSN(BPF_LD | BPF_DW | BPF_IMM, d, 0, 0, (int32_t)(uint32_t)(uint64_t)(v)),              \
		INSN(0, 0, 0, 0, (int32_t)(uint32_t)((uint64_t)(v) >> 32))
/* A port in network order, as a constant. */
#define NET16(p) ((((p) & 0xff) << 8) | (((p) >> 8) & 0xff))
#define ARRAY_LEN(a) (sizeof(a) / sizeof((a)[0]))

#define DROPPED_PORT 9999
#define OPEN_PORT 9998
#define NAMED_PORT 7777
#define REAL_PORT 7778
#define OWN_PORT 7779
#define PRIVILEGED_PORT 81

/* Drops UDP datagrams to DROPPED_PORT, read from the packet's IPv4 and
 * UDP headers; keeps everything else. */
static const struct bpf_insn drop_port[] = {
	LDX(BPF_W, 2, 1, offsetof(struct __sk_buff, data)),
	LDX(BPF_W, 3, 1, offsetof(struct __sk_buff, data_end)),
	LDX(BPF_W, 6, 1, offsetof(struct __sk_buff, family)),
	MOV64_IMM(0, 1),
	JNE_IMM(6, AF_INET, 9),
	MOV64_REG(4, 2),
	ADD64_IMM(4, 24),
	JGT_REG(4, 3, 6),
	LDX(BPF_B, 5, 2, 9), /* protocol */
	JNE_IMM(5, IPPROTO_UDP, 4),
	LDX(BPF_H, 5, 2, 22), /* destination port, with no IP options */
	JNE_IMM(5, NET16(DROPPED_PORT), 2),
	MOV64_IMM(0, 0),
	EXIT(),
	EXIT(),
};

static const struct bpf_insn keep_all[] = {MOV64_IMM(0, 1), EXIT()};

/* Connects to NAMED_PORT go to REAL_PORT: the port is read with a
 * half-word load and written back as a word. */
static const struct bpf_insn rewrite_port[] = {
	LDX(BPF_H, 2, 1, offsetof(struct bpf_sock_addr, user_port)),
	JNE_IMM(2, NET16(NAMED_PORT), 1),
	ST(BPF_W, 1, offsetof(struct bpf_sock_addr, user_port), NET16(REAL_PORT)),
	MOV64_IMM(0, 1),
	EXIT(),
};

/* Shows the named port for the real one, and a socket's own port as
 * OWN_PORT. */
static const struct bpf_insn restore_port[] = {
	LDX(BPF_H, 2, 1, offsetof(struct bpf_sock_addr, user_port)),
	JNE_IMM(2, NET16(REAL_PORT), 1),
	ST(BPF_W, 1, offsetof(struct bpf_sock_addr, user_port), NET16(NAMED_PORT)),
	MOV64_IMM(0, 1),
	EXIT(),
};

static const struct bpf_insn own_port[] = {
	ST(BPF_W, 1, offsetof(struct bpf_sock_addr, user_port), NET16(OWN_PORT)),
	MOV64_IMM(0, 1),
	EXIT(),
};

/* Binds to NAMED_PORT go to REAL_PORT; a bind to PRIVILEGED_PORT is let
 * skip the capability check (3). */
static const struct bpf_insn bind_rewrite[] = {
	LDX(BPF_H, 2, 1, offsetof(struct bpf_sock_addr, user_port)),
	JNE_IMM(2, NET16(NAMED_PORT), 3),
	ST(BPF_W, 1, offsetof(struct bpf_sock_addr, user_port), NET16(REAL_PORT)),
	MOV64_IMM(0, 1),
	EXIT(),
	MOV64_IMM(0, 1),
	JNE_IMM(2, NET16(PRIVILEGED_PORT), 1),
	MOV64_IMM(0, 3),
	EXIT(),
};

/* Refuses a socket once it is bound to OWN_PORT (host order). */
static const struct bpf_insn no_own_port[] = {
	LDX(BPF_W, 2, 1, offsetof(struct bpf_sock, src_port)),
	MOV64_IMM(0, 1),
	JNE_IMM(2, OWN_PORT, 1),
	MOV64_IMM(0, 0),
	EXIT(),
};

/* Refuses IPv6 sockets. */
static const struct bpf_insn no_inet6[] = {
	LDX(BPF_W, 2, 1, offsetof(struct bpf_sock, family)),
	MOV64_IMM(0, 1),
	JNE_IMM(2, AF_INET6, 1),
	MOV64_IMM(0, 0),
	EXIT(),
};

/* Allows, but sets the run's result to -EACCES first. */
static const struct bpf_insn eacces_allow[] = {
	MOV64_IMM(1, -EACCES),
	CALL(BPF_FUNC_set_retval),
	MOV64_IMM(0, 1),
	EXIT(),
};

static const struct bpf_insn refuse_all[] = {MOV64_IMM(0, 0), EXIT()};

/* Refuses writes of kernel/domainname, found by its full name. */
static const struct bpf_insn no_domainname_write[] = {
	LDX(BPF_W, 6, 1, offsetof(struct bpf_sysctl, write)),
	JEQ_IMM(6, 0, 19),
	MOV64_REG(2, 10),
	ADD64_IMM(2, -24),
	ST(BPF_DW, 10, -24, 0),
	ST(BPF_DW, 10, -16, 0),
	ST(BPF_DW, 10, -8, 0),
	MOV64_IMM(3, 24),
	MOV64_IMM(4, 0),
	CALL(BPF_FUNC_sysctl_get_name),
	/* "kernel/domainname" is 17 bytes: the length, then the first 16. */
	JNE_IMM(0, 17, 10),
	LDX(BPF_DW, 2, 10, -24),
	LD_IMM64(3, 0x642f6c656e72656bull), /* "kernel/d" */
	JNE_REG(2, 3, 6),
	LDX(BPF_DW, 2, 10, -16),
	LD_IMM64(3, 0x6d616e6e69616d6full), /* "omainnam" */
	JNE_REG(2, 3, 2),
	MOV64_IMM(0, 0),
	EXIT(),
	MOV64_IMM(0, 1),
	EXIT(),
};

/* Every write of the entry it sees writes "bpf-set" instead. */
static const struct bpf_insn set_value[] = {
	LDX(BPF_W, 6, 1, offsetof(struct bpf_sysctl, write)),
	JEQ_IMM(6, 0, 7),
	MOV64_REG(2, 10),
	ADD64_IMM(2, -8),
	LD_IMM64(3, 0x007465732d667062ull), /* "bpf-set" */
	STX(BPF_DW, 2, 3, 0),
	MOV64_IMM(3, 7),
	CALL(BPF_FUNC_sysctl_set_new_value),
	MOV64_IMM(0, 1),
	EXIT(),
};

#define UNKNOWN_IP_OPTION 200

/* IP_TOS is answered by the program (the protocol never sees it); an
 * IP_TTL value is replaced by 77 in the buffer. */
static const struct bpf_insn set_opts[] = {
	MOV64_REG(6, 1),
	LDX(BPF_W, 2, 6, offsetof(struct bpf_sockopt, level)),
	JNE_IMM(2, IPPROTO_IP, 11),
	LDX(BPF_W, 2, 6, offsetof(struct bpf_sockopt, optname)),
	JEQ_IMM(2, IP_TOS, 8),
	JNE_IMM(2, IP_TTL, 8),
	LDX(BPF_DW, 2, 6, offsetof(struct bpf_sockopt, optval)),
	LDX(BPF_DW, 3, 6, offsetof(struct bpf_sockopt, optval_end)),
	MOV64_REG(4, 2),
	ADD64_IMM(4, 4),
	JGT_REG(4, 3, 3),
	ST(BPF_W, 2, 0, 77),
	INSN(BPF_JMP | BPF_JA, 0, 0, 1, 0),
	ST(BPF_W, 6, offsetof(struct bpf_sockopt, optlen), -1),
	MOV64_IMM(0, 1),
	EXIT(),
};

/* An option the protocol does not know reads as 42: the program fills
 * the buffer and clears the protocol's error. */
static const struct bpf_insn get_opts[] = {
	MOV64_REG(6, 1),
	LDX(BPF_W, 2, 6, offsetof(struct bpf_sockopt, level)),
	JNE_IMM(2, IPPROTO_IP, 10),
	LDX(BPF_W, 2, 6, offsetof(struct bpf_sockopt, optname)),
	JNE_IMM(2, UNKNOWN_IP_OPTION, 8),
	LDX(BPF_DW, 2, 6, offsetof(struct bpf_sockopt, optval)),
	LDX(BPF_DW, 3, 6, offsetof(struct bpf_sockopt, optval_end)),
	MOV64_REG(4, 2),
	ADD64_IMM(4, 4),
	JGT_REG(4, 3, 3),
	ST(BPF_W, 2, 0, 42),
	ST(BPF_W, 6, offsetof(struct bpf_sockopt, optlen), 4),
	ST(BPF_W, 6, offsetof(struct bpf_sockopt, retval), 0),
	MOV64_IMM(0, 1),
	EXIT(),
};

static char log_buf[4096];

static int prog_load(enum bpf_prog_type type, enum bpf_attach_type expected, const struct bpf_insn *insns,
		     uint32_t cnt)
{
	union bpf_attr a;
	int fd;

	memset(&a, 0, sizeof(a));
	a.prog_type = type;
	a.expected_attach_type = expected;
	a.insns = (uint64_t)(uintptr_t)insns;
	a.insn_cnt = cnt;
	a.license = (uint64_t)(uintptr_t)"GPL";
	a.log_level = 1;
	a.log_buf = (uint64_t)(uintptr_t)log_buf;
	a.log_size = sizeof(log_buf);
	fd = (int)sys_bpf(BPF_PROG_LOAD, &a, sizeof(a));
	if (fd < 0)
		fprintf(stderr, "load of a type %d program: %s\n%s", type, strerror(errno), log_buf);
	return fd;
}

#define LOAD(type, expected, insns) prog_load(type, expected, insns, ARRAY_LEN(insns))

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

static int attach(int cg, int prog, enum bpf_attach_type type, uint32_t flags)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.target_fd = (uint32_t)cg;
	a.attach_bpf_fd = (uint32_t)prog;
	a.attach_type = type;
	a.attach_flags = flags;
	return (int)sys_bpf(BPF_PROG_ATTACH, &a, sizeof(a));
}

static int detach(int cg, int prog, enum bpf_attach_type type)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.target_fd = (uint32_t)cg;
	a.attach_bpf_fd = (uint32_t)prog;
	a.attach_type = type;
	return (int)sys_bpf(BPF_PROG_DETACH, &a, sizeof(a));
}

static int link_create(int cg, int prog, enum bpf_attach_type type, uint32_t flags, uint32_t relative)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.link_create.prog_fd = (uint32_t)prog;
	a.link_create.target_fd = (uint32_t)cg;
	a.link_create.attach_type = type;
	a.link_create.flags = flags;
	a.link_create.cgroup.relative_fd = relative;
	return (int)sys_bpf(BPF_LINK_CREATE, &a, sizeof(a));
}

static int link_update(int link, int new_prog, int old_prog)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.link_update.link_fd = (uint32_t)link;
	a.link_update.new_prog_fd = (uint32_t)new_prog;
	if (old_prog >= 0) {
		a.link_update.flags = BPF_F_REPLACE;
		a.link_update.old_prog_fd = (uint32_t)old_prog;
	}
	return (int)sys_bpf(BPF_LINK_UPDATE, &a, sizeof(a));
}

static int link_detach(int link)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.link_detach.link_fd = (uint32_t)link;
	return (int)sys_bpf(BPF_LINK_DETACH, &a, sizeof(a));
}

/* The effective (or the group's own) programs of a type: their count, and
 * the first ids in *ids. */
static int query(int cg, enum bpf_attach_type type, int effective, uint32_t *ids, uint32_t room)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.query.target_fd = (uint32_t)cg;
	a.query.attach_type = type;
	a.query.query_flags = effective ? BPF_F_QUERY_EFFECTIVE : 0;
	a.query.prog_cnt = room;
	a.query.prog_ids = (uint64_t)(uintptr_t)ids;
	if (sys_bpf(BPF_PROG_QUERY, &a, sizeof(a)))
		return -errno;
	return (int)a.query.prog_cnt;
}

static void join(const char *group)
{
	char procs[128], me[16];
	int fd;

	snprintf(procs, sizeof(procs), "%s/cgroup.procs", group);
	snprintf(me, sizeof(me), "%d", getpid());
	fd = open(procs, O_WRONLY);
	if (fd < 0 || write(fd, me, strlen(me)) < 0)
		_exit(100);
	close(fd);
}

/* Runs fn in a child process inside group (NULL: the caller's group);
 * the child's exit status is its count of failed checks. */
static void in_group(const char *group, void (*fn)(void))
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		if (group)
			join(group);
		fn();
		_exit(utest_result());
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	utest_failures += WEXITSTATUS(status);
}

static struct sockaddr_in loopback(int port)
{
	struct sockaddr_in sin;

	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons((uint16_t)port);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return sin;
}

static int udp_bound(int port)
{
	struct sockaddr_in sin = loopback(port);
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);

	CHECK(fd >= 0);
	CHECK_EQ(bind(fd, (struct sockaddr *)&sin, sizeof(sin)), 0);
	return fd;
}

static int receivers[2];

/* One datagram to each port: the one to the dropped port fails with the
 * egress verdict, or arrives when want_dropped is 0. */
static void send_both(int want_dropped)
{
	struct sockaddr_in to_dropped = loopback(DROPPED_PORT), to_open = loopback(OPEN_PORT);
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	char c = 'x';

	CHECK(fd >= 0);
	if (want_dropped)
		CHECK_ERR(sendto(fd, &c, 1, 0, (struct sockaddr *)&to_dropped, sizeof(to_dropped)), EPERM);
	else
		CHECK_EQ(sendto(fd, &c, 1, 0, (struct sockaddr *)&to_dropped, sizeof(to_dropped)), 1);
	CHECK_EQ(sendto(fd, &c, 1, 0, (struct sockaddr *)&to_open, sizeof(to_open)), 1);
	close(fd);
}

static void send_dropped(void) { send_both(1); }
static void send_kept(void) { send_both(0); }

/* Exactly n datagrams arrived at the receiver since last asked. Each
 * sender sends to the dropped port first: once the open port's datagrams
 * are in, any to the dropped port would be too. */
static int receive_all(int fd, int n)
{
	struct pollfd p = {.fd = fd, .events = POLLIN};
	char buf[8];
	int got = 0;

	while (got < n && poll(&p, 1, 10000) == 1 && recv(fd, buf, sizeof(buf), 0) > 0)
		got++;
	while (recv(fd, buf, sizeof(buf), 0) > 0)
		got++;
	return got;
}

static void expect_arrivals(int dropped_port_n, int open_port_n)
{
	CHECK_EQ(receive_all(receivers[1], open_port_n), open_port_n);
	CHECK_EQ(receive_all(receivers[0], dropped_port_n), dropped_port_n);
}

static void egress(int parent, int child)
{
	int drop = LOAD(BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_EGRESS, drop_port);
	int keep = LOAD(BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_EGRESS, keep_all);
	uint32_t ids[4];

	CHECK(drop >= 0 && keep >= 0);
	receivers[0] = udp_bound(DROPPED_PORT);
	receivers[1] = udp_bound(OPEN_PORT);

	CHECK_EQ(attach(child, drop, BPF_CGROUP_INET_EGRESS, 0), 0);
	in_group(C, send_dropped);
	expect_arrivals(0, 1);
	/* The parent's sockets, and everyone else's, are not filtered. */
	in_group(G, send_kept);
	in_group(NULL, send_kept);
	expect_arrivals(2, 2);

	/* The single program replaced by another, then detached. */
	CHECK_EQ(attach(child, keep, BPF_CGROUP_INET_EGRESS, 0), 0);
	in_group(C, send_kept);
	CHECK_EQ(detach(child, -1, BPF_CGROUP_INET_EGRESS), 0);
	CHECK_EQ(query(child, BPF_CGROUP_INET_EGRESS, 1, ids, 4), 0);
	in_group(C, send_kept);
	expect_arrivals(2, 2);

	/* A link on the parent in multiple mode reaches the child too, after
	 * the child's own program. */
	CHECK_EQ(attach(child, keep, BPF_CGROUP_INET_EGRESS, BPF_F_ALLOW_MULTI), 0);
	int link = link_create(parent, drop, BPF_CGROUP_INET_EGRESS, 0, 0);
	CHECK(link >= 0);
	CHECK_EQ(query(child, BPF_CGROUP_INET_EGRESS, 1, ids, 4), 2);
	CHECK_EQ(ids[0], prog_id(keep));
	CHECK_EQ(ids[1], prog_id(drop));
	in_group(C, send_dropped);
	in_group(G, send_dropped);
	expect_arrivals(0, 2);
	/* The link's program replaced in place, then the link detached: it
	 * stays open, holding no group. */
	CHECK_EQ(link_update(link, keep, drop), 0);
	CHECK_ERR(link_update(link, keep, drop), EPERM);
	CHECK_EQ(query(child, BPF_CGROUP_INET_EGRESS, 1, ids, 4), 2);
	CHECK_EQ(ids[1], prog_id(keep));
	in_group(C, send_kept);
	CHECK_EQ(link_update(link, drop, -1), 0);
	in_group(G, send_dropped);
	CHECK_EQ(link_detach(link), 0);
	CHECK_EQ(query(parent, BPF_CGROUP_INET_EGRESS, 0, ids, 4), 0);
	CHECK_ERR(link_update(link, keep, -1), ENOLINK);
	in_group(G, send_kept);
	expect_arrivals(2, 3);
	close(link);
	CHECK_EQ(detach(child, keep, BPF_CGROUP_INET_EGRESS), 0);
	close(receivers[0]), close(receivers[1]);
	close(drop), close(keep);
}

/* An egress program that tail-calls slot 0 of a program array and keeps
 * the packet when the call falls through: the dropping program in the
 * slot decides while it is there. */
static void egress_tail_call(int child)
{
	int drop = LOAD(BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_EGRESS, drop_port);
	union bpf_attr a;
	uint32_t key = 0, fd;

	memset(&a, 0, sizeof(a));
	a.map_type = BPF_MAP_TYPE_PROG_ARRAY;
	a.key_size = 4;
	a.value_size = 4;
	a.max_entries = 1;
	int map = (int)sys_bpf(BPF_MAP_CREATE, &a, sizeof(a));
	CHECK(drop >= 0 && map >= 0);
	const struct bpf_insn caller[] = {
		INSN(BPF_LD | BPF_IMM | BPF_DW, 2, BPF_PSEUDO_MAP_FD, 0, map),
		INSN(0, 0, 0, 0, 0),
		MOV64_IMM(3, 0),
		CALL(BPF_FUNC_tail_call),
		MOV64_IMM(0, 1),
		EXIT(),
	};
	int prog = LOAD(BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_EGRESS, caller);
	CHECK(prog >= 0);
	receivers[0] = udp_bound(DROPPED_PORT);
	receivers[1] = udp_bound(OPEN_PORT);

	CHECK_EQ(attach(child, prog, BPF_CGROUP_INET_EGRESS, 0), 0);
	in_group(C, send_kept);
	memset(&a, 0, sizeof(a));
	a.map_fd = (uint32_t)map;
	a.key = (uint64_t)(uintptr_t)&key;
	fd = (uint32_t)drop;
	a.value = (uint64_t)(uintptr_t)&fd;
	CHECK_EQ(sys_bpf(BPF_MAP_UPDATE_ELEM, &a, sizeof(a)), 0);
	in_group(C, send_dropped);
	a.value = 0;
	CHECK_EQ(sys_bpf(BPF_MAP_DELETE_ELEM, &a, sizeof(a)), 0);
	in_group(C, send_kept);
	expect_arrivals(2, 3);
	CHECK_EQ(detach(child, prog, BPF_CGROUP_INET_EGRESS), 0);
	close(receivers[0]), close(receivers[1]);
	close(prog), close(drop), close(map);
}

/* Links always attach in multiple mode: a group holding a program in
 * another mode refuses them; their order follows the position flags. */
static void link_modes(int parent)
{
	int a = LOAD(BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_EGRESS, keep_all);
	int b = LOAD(BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_EGRESS, keep_all);
	int c = LOAD(BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_EGRESS, keep_all);
	uint32_t ids[4];

	CHECK_EQ(attach(parent, a, BPF_CGROUP_INET_EGRESS, BPF_F_ALLOW_OVERRIDE), 0);
	CHECK_ERR(link_create(parent, b, BPF_CGROUP_INET_EGRESS, 0, 0), EPERM);
	CHECK_EQ(detach(parent, a, BPF_CGROUP_INET_EGRESS), 0);

	int la = link_create(parent, a, BPF_CGROUP_INET_EGRESS, 0, 0);
	CHECK(la >= 0);
	int lb = link_create(parent, b, BPF_CGROUP_INET_EGRESS, BPF_F_BEFORE, 0);
	CHECK(lb >= 0);
	int lc = link_create(parent, c, BPF_CGROUP_INET_EGRESS, BPF_F_LINK | BPF_F_AFTER, (uint32_t)lb);
	CHECK(lc >= 0);
	CHECK_EQ(query(parent, BPF_CGROUP_INET_EGRESS, 0, ids, 4), 3);
	CHECK_EQ(ids[0], prog_id(b));
	CHECK_EQ(ids[1], prog_id(c));
	CHECK_EQ(ids[2], prog_id(a));
	/* Flags links take no part in, and an anchor that is not there. */
	CHECK_ERR(link_create(parent, c, BPF_CGROUP_INET_EGRESS, BPF_F_ALLOW_OVERRIDE, 0), EINVAL);
	CHECK_ERR(link_create(parent, c, BPF_CGROUP_INET_EGRESS, BPF_F_LINK | BPF_F_BEFORE | BPF_F_AFTER,
			      (uint32_t)lb),
		  EINVAL);
	CHECK_ERR(link_create(parent, c, BPF_CGROUP_INET_EGRESS, BPF_F_LINK | BPF_F_BEFORE, (uint32_t)a), EINVAL);
	/* A program of another type is refused by its link's update. */
	int other = LOAD(BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET_SOCK_CREATE, keep_all);
	CHECK_ERR(link_update(la, other, -1), EINVAL);
	close(other);
	/* Closing a link detaches it. */
	close(lb);
	CHECK_EQ(query(parent, BPF_CGROUP_INET_EGRESS, 0, ids, 4), 2);
	CHECK_EQ(ids[0], prog_id(c));
	CHECK_EQ(link_detach(la), 0);
	CHECK_EQ(link_detach(lc), 0);
	CHECK_EQ(query(parent, BPF_CGROUP_INET_EGRESS, 0, ids, 4), 0);
	close(la), close(lc), close(a), close(b), close(c);
}

/* A link outlives its group: after the group goes, updating it gives
 * ENOLINK and its information names no group. */
static void link_after_group(void)
{
	int prog = LOAD(BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_EGRESS, keep_all);
	struct bpf_link_info info;
	union bpf_attr a;
	char fdinfo[64], buf[512];
	int cg, link, fd;
	ssize_t n;

	CHECK_EQ(mkdir(G "/gone", 0755), 0);
	cg = group_fd(G "/gone");
	link = link_create(cg, prog, BPF_CGROUP_INET_EGRESS, 0, 0);
	CHECK(link >= 0);
	memset(&info, 0, sizeof(info));
	memset(&a, 0, sizeof(a));
	a.info.bpf_fd = (uint32_t)link;
	a.info.info_len = sizeof(info);
	a.info.info = (uint64_t)(uintptr_t)&info;
	CHECK_EQ(sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &a, sizeof(a)), 0);
	CHECK_EQ(info.type, BPF_LINK_TYPE_CGROUP);
	CHECK(info.cgroup.cgroup_id != 0);
	CHECK_EQ(info.cgroup.attach_type, BPF_CGROUP_INET_EGRESS);
	close(cg);
	CHECK_EQ(rmdir(G "/gone"), 0);
	/* The group's release runs from a work queue after its removal. */
	for (int i = 0; i < 1000 && link_update(link, prog, -1) == 0; i++)
		usleep(10000);
	CHECK_ERR(link_update(link, prog, -1), ENOLINK);
	snprintf(fdinfo, sizeof(fdinfo), "/proc/self/fdinfo/%d", link);
	fd = open(fdinfo, O_RDONLY);
	CHECK(fd >= 0);
	n = read(fd, buf, sizeof(buf) - 1);
	CHECK(n > 0);
	buf[n > 0 ? n : 0] = '\0';
	CHECK(strstr(buf, "cgroup_id:\t0\n") != NULL);
	CHECK(strstr(buf, "attach_type:\t1\n") != NULL);
	close(fd);
	memset(&info, 0, sizeof(info));
	CHECK_EQ(sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &a, sizeof(a)), 0);
	CHECK_EQ(info.cgroup.cgroup_id, 0);
	close(link);
	close(prog);
}

static void connect_rewritten(void)
{
	struct sockaddr_in named = loopback(NAMED_PORT), peer;
	socklen_t len = sizeof(peer);
	int rx = udp_bound(REAL_PORT), fd = socket(AF_INET, SOCK_DGRAM, 0);
	char c = 'y', buf[4];

	CHECK_EQ(connect(fd, (struct sockaddr *)&named, sizeof(named)), 0);
	CHECK_EQ(getpeername(fd, (struct sockaddr *)&peer, &len), 0);
	CHECK_EQ(ntohs(peer.sin_port), REAL_PORT);
	CHECK_EQ(send(fd, &c, 1, 0), 1);
	usleep(1000);
	CHECK_EQ(recv(rx, buf, sizeof(buf), 0), 1);
	close(fd), close(rx);

	/* A TCP connect to the named port reaches the listener on the real one. */
	struct sockaddr_in real = loopback(REAL_PORT);
	int l = socket(AF_INET, SOCK_STREAM, 0), one = 1;
	CHECK_EQ(setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)), 0);
	CHECK_EQ(bind(l, (struct sockaddr *)&real, sizeof(real)), 0);
	CHECK_EQ(listen(l, 1), 0);
	fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_EQ(connect(fd, (struct sockaddr *)&named, sizeof(named)), 0);
	int acc = accept(l, NULL, NULL);
	CHECK(acc >= 0);
	close(acc), close(fd), close(l);
}

static void connect_as_named(void)
{
	struct sockaddr_in named = loopback(NAMED_PORT), peer;
	socklen_t len = sizeof(peer);
	int fd = socket(AF_INET, SOCK_DGRAM, 0);

	CHECK_EQ(connect(fd, (struct sockaddr *)&named, sizeof(named)), 0);
	CHECK_EQ(getpeername(fd, (struct sockaddr *)&peer, &len), 0);
	CHECK_EQ(ntohs(peer.sin_port), NAMED_PORT);
	close(fd);
}

/* Connected to the named port (the connect program sends it to the real
 * one), the socket's peer reads as the named port again and its own name
 * as OWN_PORT. */
static void names_rewritten(void)
{
	struct sockaddr_in named = loopback(NAMED_PORT), name;
	socklen_t len = sizeof(name);
	int fd = socket(AF_INET, SOCK_DGRAM, 0);

	CHECK_EQ(connect(fd, (struct sockaddr *)&named, sizeof(named)), 0);
	CHECK_EQ(getpeername(fd, (struct sockaddr *)&name, &len), 0);
	CHECK_EQ(len, sizeof(name));
	CHECK_EQ(ntohs(name.sin_port), NAMED_PORT);
	len = sizeof(name);
	CHECK_EQ(getsockname(fd, (struct sockaddr *)&name, &len), 0);
	CHECK_EQ(ntohs(name.sin_port), OWN_PORT);
	CHECK_EQ(name.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
	close(fd);
}

static void names_as_bound(void)
{
	struct sockaddr_in name;
	socklen_t len = sizeof(name);
	int fd = udp_bound(REAL_PORT);

	CHECK_EQ(getsockname(fd, (struct sockaddr *)&name, &len), 0);
	CHECK_EQ(ntohs(name.sin_port), REAL_PORT);
	close(fd);
}

/* In the group: a bind to the named port lands on the real one, a bind
 * to OWN_PORT is undone by the post-bind program (and the port stays
 * free), over IPv4 and IPv6, and without the bind-service capability the privileged port
 * binds only because the program said so. */
static void bind_rewritten(void)
{
	struct sockaddr_in named = loopback(NAMED_PORT), own = loopback(OWN_PORT), priv = loopback(PRIVILEGED_PORT),
			   name;
	socklen_t len = sizeof(name);
	int fd = socket(AF_INET, SOCK_DGRAM, 0), again;

	CHECK_EQ(bind(fd, (struct sockaddr *)&named, sizeof(named)), 0);
	CHECK_EQ(getsockname(fd, (struct sockaddr *)&name, &len), 0);
	CHECK_EQ(ntohs(name.sin_port), REAL_PORT);
	close(fd);
	fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK_ERR(bind(fd, (struct sockaddr *)&own, sizeof(own)), EPERM);
	len = sizeof(name);
	CHECK_EQ(getsockname(fd, (struct sockaddr *)&name, &len), 0);
	CHECK_EQ(name.sin_port, 0);
	close(fd);
	/* IPv6 binds run the IPv6 programs the same way. */
	struct sockaddr_in6 named6, own6, name6;
	memset(&named6, 0, sizeof(named6));
	named6.sin6_family = AF_INET6;
	named6.sin6_addr = in6addr_loopback;
	own6 = named6;
	named6.sin6_port = htons(NAMED_PORT);
	own6.sin6_port = htons(OWN_PORT);
	fd = socket(AF_INET6, SOCK_DGRAM, 0);
	CHECK_EQ(bind(fd, (struct sockaddr *)&named6, sizeof(named6)), 0);
	len = sizeof(name6);
	CHECK_EQ(getsockname(fd, (struct sockaddr *)&name6, &len), 0);
	CHECK_EQ(ntohs(name6.sin6_port), REAL_PORT);
	close(fd);
	fd = socket(AF_INET6, SOCK_DGRAM, 0);
	CHECK_ERR(bind(fd, (struct sockaddr *)&own6, sizeof(own6)), EPERM);
	close(fd);

	CHECK_EQ(utest_drop_cap(10), 0);
	fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK_EQ(bind(fd, (struct sockaddr *)&priv, sizeof(priv)), 0);
	again = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in priv2 = loopback(PRIVILEGED_PORT + 1);
	CHECK_ERR(bind(again, (struct sockaddr *)&priv2, sizeof(priv2)), EACCES);
	close(again), close(fd);
}

/* Outside the group every bind is as asked. */
static void bind_as_asked(void)
{
	struct sockaddr_in own = loopback(OWN_PORT), name;
	socklen_t len = sizeof(name);
	int fd = socket(AF_INET, SOCK_DGRAM, 0);

	CHECK_EQ(bind(fd, (struct sockaddr *)&own, sizeof(own)), 0);
	CHECK_EQ(getsockname(fd, (struct sockaddr *)&name, &len), 0);
	CHECK_EQ(ntohs(name.sin_port), OWN_PORT);
	close(fd);
}

/* In the group: a datagram sent to the named port reaches the real one,
 * and one from the real port reads as from the named one. */
static void datagrams_rewritten(void)
{
	struct sockaddr_in named = loopback(NAMED_PORT), own = loopback(OWN_PORT), from;
	socklen_t len = sizeof(from);
	int rx = udp_bound(REAL_PORT), tx = socket(AF_INET, SOCK_DGRAM, 0);
	struct pollfd p = {.fd = rx, .events = POLLIN};
	char c = 'd', buf[4];

	CHECK_EQ(sendto(tx, &c, 1, 0, (struct sockaddr *)&named, sizeof(named)), 1);
	CHECK_EQ(poll(&p, 1, 10000), 1);
	CHECK_EQ(recv(rx, buf, sizeof(buf), 0), 1);
	close(rx);
	rx = udp_bound(OWN_PORT);
	int from_real = udp_bound(REAL_PORT);
	CHECK_EQ(sendto(from_real, &c, 1, 0, (struct sockaddr *)&own, sizeof(own)), 1);
	p.fd = rx;
	CHECK_EQ(poll(&p, 1, 10000), 1);
	CHECK_EQ(recvfrom(rx, buf, sizeof(buf), 0, (struct sockaddr *)&from, &len), 1);
	CHECK_EQ(ntohs(from.sin_port), NAMED_PORT);
	close(from_real), close(rx), close(tx);
}

static struct sockaddr_in6 loopback6(int port)
{
	struct sockaddr_in6 sin6;

	memset(&sin6, 0, sizeof(sin6));
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = htons((uint16_t)port);
	sin6.sin6_addr = in6addr_loopback;
	return sin6;
}

/* The same over IPv6, and a bind of an IPv6 socket. */
static void datagrams6_rewritten(void)
{
	struct sockaddr_in6 named = loopback6(NAMED_PORT), real = loopback6(REAL_PORT), own = loopback6(OWN_PORT), from;
	socklen_t len = sizeof(from);
	int rx = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0), tx = socket(AF_INET6, SOCK_DGRAM, 0);
	struct pollfd p = {.fd = rx, .events = POLLIN};
	char c = 'e', buf[4];

	CHECK_EQ(bind(rx, (struct sockaddr *)&real, sizeof(real)), 0);
	CHECK_EQ(sendto(tx, &c, 1, 0, (struct sockaddr *)&named, sizeof(named)), 1);
	CHECK_EQ(poll(&p, 1, 10000), 1);
	CHECK_EQ(recv(rx, buf, sizeof(buf), 0), 1);
	close(rx);
	rx = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0);
	CHECK_EQ(bind(rx, (struct sockaddr *)&own, sizeof(own)), 0);
	int from_real = socket(AF_INET6, SOCK_DGRAM, 0);
	CHECK_EQ(bind(from_real, (struct sockaddr *)&real, sizeof(real)), 0);
	CHECK_EQ(sendto(from_real, &c, 1, 0, (struct sockaddr *)&own, sizeof(own)), 1);
	p.fd = rx;
	CHECK_EQ(poll(&p, 1, 10000), 1);
	CHECK_EQ(recvfrom(rx, buf, sizeof(buf), 0, (struct sockaddr *)&from, &len), 1);
	CHECK_EQ(ntohs(from.sin6_port), NAMED_PORT);
	close(from_real), close(rx), close(tx);
}

static void datagram_progs(int child)
{
	int sendp = LOAD(BPF_PROG_TYPE_CGROUP_SOCK_ADDR, BPF_CGROUP_UDP4_SENDMSG, rewrite_port);
	int recvp = LOAD(BPF_PROG_TYPE_CGROUP_SOCK_ADDR, BPF_CGROUP_UDP4_RECVMSG, restore_port);

	int send6 = LOAD(BPF_PROG_TYPE_CGROUP_SOCK_ADDR, BPF_CGROUP_UDP6_SENDMSG, rewrite_port);
	int recv6 = LOAD(BPF_PROG_TYPE_CGROUP_SOCK_ADDR, BPF_CGROUP_UDP6_RECVMSG, restore_port);

	CHECK(sendp >= 0 && recvp >= 0 && send6 >= 0 && recv6 >= 0);
	CHECK_EQ(attach(child, sendp, BPF_CGROUP_UDP4_SENDMSG, 0), 0);
	CHECK_EQ(attach(child, recvp, BPF_CGROUP_UDP4_RECVMSG, 0), 0);
	CHECK_EQ(attach(child, send6, BPF_CGROUP_UDP6_SENDMSG, 0), 0);
	CHECK_EQ(attach(child, recv6, BPF_CGROUP_UDP6_RECVMSG, 0), 0);
	in_group(C, datagrams_rewritten);
	in_group(C, datagrams6_rewritten);
	CHECK_EQ(detach(child, sendp, BPF_CGROUP_UDP4_SENDMSG), 0);
	CHECK_EQ(detach(child, recvp, BPF_CGROUP_UDP4_RECVMSG), 0);
	CHECK_EQ(detach(child, send6, BPF_CGROUP_UDP6_SENDMSG), 0);
	CHECK_EQ(detach(child, recv6, BPF_CGROUP_UDP6_RECVMSG), 0);
	close(sendp), close(recvp), close(send6), close(recv6);
}

/* Receivers made in the group get nothing for the dropped port; the
 * sender is outside it. */
static void ingress_receivers(void)
{
	int rx[2] = {udp_bound(DROPPED_PORT), udp_bound(OPEN_PORT)};
	struct pollfd p = {.fd = rx[1], .events = POLLIN};
	char buf[4];

	/* Tell the parent the sockets are bound, then wait for its sends. */
	CHECK_EQ(write(1023, "r", 1), 1);
	CHECK_EQ(poll(&p, 1, 10000), 1);
	CHECK_EQ(recv(rx[1], buf, sizeof(buf), 0), 1);
	/* The dropped port's datagram was sent first. */
	CHECK_ERR(recv(rx[0], buf, sizeof(buf), 0), EAGAIN);
	close(rx[0]), close(rx[1]);
}

static void ingress(int child)
{
	int drop = LOAD(BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_INGRESS, drop_port);
	int ready[2];
	char c;

	CHECK(drop >= 0);
	CHECK_EQ(attach(child, drop, BPF_CGROUP_INET_INGRESS, 0), 0);
	CHECK_EQ(pipe(ready), 0);
	CHECK_EQ(dup2(ready[1], 1023), 1023);
	pid_t pid = fork();
	if (pid == 0) {
		close(ready[0]);
		join(C);
		ingress_receivers();
		_exit(utest_result());
	}
	close(1023), close(ready[1]);
	CHECK_EQ(read(ready[0], &c, 1), 1);
	send_kept();
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	utest_failures += WEXITSTATUS(status);
	close(ready[0]);
	CHECK_EQ(detach(child, drop, BPF_CGROUP_INET_INGRESS), 0);
	close(drop);
}

static void bind_progs(int child)
{
	int rewrite = LOAD(BPF_PROG_TYPE_CGROUP_SOCK_ADDR, BPF_CGROUP_INET4_BIND, bind_rewrite);
	int post = LOAD(BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET4_POST_BIND, no_own_port);
	int rewrite6 = LOAD(BPF_PROG_TYPE_CGROUP_SOCK_ADDR, BPF_CGROUP_INET6_BIND, bind_rewrite);
	int post6 = LOAD(BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET6_POST_BIND, no_own_port);

	CHECK(rewrite >= 0 && post >= 0 && rewrite6 >= 0 && post6 >= 0);
	CHECK_EQ(attach(child, rewrite, BPF_CGROUP_INET4_BIND, 0), 0);
	CHECK_EQ(attach(child, post, BPF_CGROUP_INET4_POST_BIND, 0), 0);
	CHECK_EQ(attach(child, rewrite6, BPF_CGROUP_INET6_BIND, 0), 0);
	CHECK_EQ(attach(child, post6, BPF_CGROUP_INET6_POST_BIND, 0), 0);
	in_group(C, bind_rewritten);
	in_group(G, bind_as_asked);
	CHECK_EQ(detach(child, rewrite, BPF_CGROUP_INET4_BIND), 0);
	CHECK_EQ(detach(child, post, BPF_CGROUP_INET4_POST_BIND), 0);
	CHECK_EQ(detach(child, rewrite6, BPF_CGROUP_INET6_BIND), 0);
	CHECK_EQ(detach(child, post6, BPF_CGROUP_INET6_POST_BIND), 0);
	in_group(C, bind_as_asked);
	close(rewrite), close(post), close(rewrite6), close(post6);
}

static void sock_addr(int child)
{
	int prog = LOAD(BPF_PROG_TYPE_CGROUP_SOCK_ADDR, BPF_CGROUP_INET4_CONNECT, rewrite_port);

	CHECK(prog >= 0);
	/* The address fields of the other family are refused. */
	static const struct bpf_insn ip6_of_ip4[] = {
		LDX(BPF_W, 2, 1, offsetof(struct bpf_sock_addr, user_ip6)),
		MOV64_IMM(0, 1),
		EXIT(),
	};
	errno = 0;
	CHECK_EQ(prog_load(BPF_PROG_TYPE_CGROUP_SOCK_ADDR, BPF_CGROUP_INET4_CONNECT, ip6_of_ip4, 3), -1);
	CHECK_EQ(errno, EACCES);

	CHECK_EQ(attach(child, prog, BPF_CGROUP_INET4_CONNECT, 0), 0);
	in_group(C, connect_rewritten);
	in_group(G, connect_as_named);

	/* Name programs rewrite what getpeername and getsockname report. */
	int restore = LOAD(BPF_PROG_TYPE_CGROUP_SOCK_ADDR, BPF_CGROUP_INET4_GETPEERNAME, restore_port);
	int own = LOAD(BPF_PROG_TYPE_CGROUP_SOCK_ADDR, BPF_CGROUP_INET4_GETSOCKNAME, own_port);
	CHECK(restore >= 0 && own >= 0);
	CHECK_EQ(attach(child, restore, BPF_CGROUP_INET4_GETPEERNAME, 0), 0);
	CHECK_EQ(attach(child, own, BPF_CGROUP_INET4_GETSOCKNAME, 0), 0);
	in_group(C, names_rewritten);
	in_group(G, names_as_bound);
	CHECK_EQ(detach(child, restore, BPF_CGROUP_INET4_GETPEERNAME), 0);
	CHECK_EQ(detach(child, own, BPF_CGROUP_INET4_GETSOCKNAME), 0);
	in_group(C, connect_rewritten);
	close(restore), close(own);
	CHECK_EQ(detach(child, prog, BPF_CGROUP_INET4_CONNECT), 0);
	in_group(C, connect_as_named);
	close(prog);
}

static void create_sockets(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);

	CHECK(fd >= 0);
	close(fd);
	CHECK_ERR(socket(AF_INET6, SOCK_DGRAM, 0), EPERM);
	CHECK_ERR(socket(AF_INET6, SOCK_STREAM, 0), EPERM);
	/* Not an INET socket: no creation program runs. */
	fd = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	close(fd);
}

static void create_inet6(void)
{
	int fd = socket(AF_INET6, SOCK_DGRAM, 0);

	CHECK(fd >= 0);
	close(fd);
}

static void create_eacces(void) { CHECK_ERR(socket(AF_INET, SOCK_DGRAM, 0), EACCES); }

static void open_and_close(void)
{
	for (int i = 0; i < 3; i++)
		close(socket(AF_INET, SOCK_DGRAM, 0));
	close(socket(AF_INET6, SOCK_STREAM, 0));
	/* Not an INET socket: no release program runs. */
	close(socket(AF_UNIX, SOCK_DGRAM, 0));
}

/* A release program counts its group's INET sockets as they close, in an
 * array map through bpf_map_lookup_elem. */
static void sock_release(int child)
{
	union bpf_attr a;
	uint32_t key = 0;
	uint64_t count = 0;

	memset(&a, 0, sizeof(a));
	a.map_type = BPF_MAP_TYPE_ARRAY;
	a.key_size = 4;
	a.value_size = 8;
	a.max_entries = 1;
	int map = (int)sys_bpf(BPF_MAP_CREATE, &a, sizeof(a));
	CHECK(map >= 0);
	const struct bpf_insn count_release[] = {
		ST(BPF_W, 10, -4, 0),
		INSN(BPF_LD | BPF_IMM | BPF_DW, 1, BPF_PSEUDO_MAP_FD, 0, map),
		INSN(0, 0, 0, 0, 0),
		MOV64_REG(2, 10),
		ADD64_IMM(2, -4),
		CALL(BPF_FUNC_map_lookup_elem),
		JEQ_IMM(0, 0, 3),
		LDX(BPF_DW, 1, 0, 0),
		ADD64_IMM(1, 1),
		STX(BPF_DW, 0, 1, 0),
		MOV64_IMM(0, 1),
		EXIT(),
	};
	int prog = LOAD(BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET_SOCK_RELEASE, count_release);

	CHECK(prog >= 0);
	CHECK_EQ(attach(child, prog, BPF_CGROUP_INET_SOCK_RELEASE, 0), 0);
	in_group(C, open_and_close);
	in_group(G, open_and_close);
	CHECK_EQ(detach(child, prog, BPF_CGROUP_INET_SOCK_RELEASE), 0);
	in_group(C, open_and_close);
	memset(&a, 0, sizeof(a));
	a.map_fd = (uint32_t)map;
	a.key = (uint64_t)(uintptr_t)&key;
	a.value = (uint64_t)(uintptr_t)&count;
	CHECK_EQ(sys_bpf(BPF_MAP_LOOKUP_ELEM, &a, sizeof(a)), 0);
	CHECK_EQ(count, 4);
	close(prog), close(map);
}

static void sock_create(int child)
{
	int prog = LOAD(BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET_SOCK_CREATE, no_inet6);
	int eacces = LOAD(BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET_SOCK_CREATE, eacces_allow);
	int refuse = LOAD(BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET_SOCK_CREATE, refuse_all);

	CHECK(prog >= 0 && eacces >= 0 && refuse >= 0);
	CHECK_EQ(attach(child, prog, BPF_CGROUP_INET_SOCK_CREATE, 0), 0);
	in_group(C, create_sockets);
	in_group(G, create_inet6);
	CHECK_EQ(detach(child, prog, BPF_CGROUP_INET_SOCK_CREATE), 0);
	in_group(C, create_inet6);

	/* A program's own error stands, even when a later one refuses. */
	CHECK_EQ(attach(child, eacces, BPF_CGROUP_INET_SOCK_CREATE, BPF_F_ALLOW_MULTI), 0);
	in_group(C, create_eacces);
	CHECK_EQ(attach(child, refuse, BPF_CGROUP_INET_SOCK_CREATE, BPF_F_ALLOW_MULTI), 0);
	in_group(C, create_eacces);
	CHECK_EQ(detach(child, eacces, BPF_CGROUP_INET_SOCK_CREATE), 0);
	CHECK_EQ(detach(child, refuse, BPF_CGROUP_INET_SOCK_CREATE), 0);
	/* The verdict helpers are not offered where no verdict is read. */
	errno = 0;
	CHECK_EQ(LOAD(BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_EGRESS, eacces_allow), -1);
	CHECK_EQ(errno, EINVAL);
	close(prog), close(eacces), close(refuse);
}

#define DOMAINNAME "/proc/sys/kernel/domainname"

static int write_file(const char *path, const char *value)
{
	int fd = open(path, O_WRONLY);
	ssize_t n;

	if (fd < 0)
		return -errno;
	n = write(fd, value, strlen(value));
	n = n < 0 ? -errno : n;
	close(fd);
	return (int)n;
}

static void read_file(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	ssize_t n = fd >= 0 ? read(fd, buf, size - 1) : -1;

	CHECK(n > 0);
	buf[n > 0 ? n : 0] = '\0';
	if (fd >= 0)
		close(fd);
}

static char domain_before[128];

static void sysctl_refused(void)
{
	char now[128];

	CHECK_EQ(write_file(DOMAINNAME, "refused.example\n"), -EPERM);
	read_file(DOMAINNAME, now, sizeof(now));
	CHECK(strcmp(now, domain_before) == 0);
	/* Another entry of the same directory is written. */
	read_file("/proc/sys/kernel/hostname", now, sizeof(now));
	CHECK_EQ(write_file("/proc/sys/kernel/hostname", now), (int)strlen(now));
}

static void sysctl_written(void) { CHECK_EQ(write_file(DOMAINNAME, "bpftest.example\n"), 16); }

/* The write reports the length of the value that replaced the caller's. */
static void sysctl_replaced(void) { CHECK_EQ(write_file(DOMAINNAME, "bpftest.example\n"), 7); }

static void sysctl_prog(int child)
{
	int prog = LOAD(BPF_PROG_TYPE_CGROUP_SYSCTL, BPF_CGROUP_SYSCTL, no_domainname_write);
	int set = LOAD(BPF_PROG_TYPE_CGROUP_SYSCTL, BPF_CGROUP_SYSCTL, set_value);
	char now[128];

	CHECK(prog >= 0 && set >= 0);
	read_file(DOMAINNAME, domain_before, sizeof(domain_before));
	CHECK_EQ(attach(child, prog, BPF_CGROUP_SYSCTL, 0), 0);
	in_group(C, sysctl_refused);
	in_group(G, sysctl_written);
	read_file(DOMAINNAME, now, sizeof(now));
	CHECK(strcmp(now, "bpftest.example\n") == 0);
	CHECK_EQ(detach(child, prog, BPF_CGROUP_SYSCTL), 0);

	/* A program's value replaces the one written. */
	CHECK_EQ(attach(child, set, BPF_CGROUP_SYSCTL, 0), 0);
	in_group(C, sysctl_replaced);
	read_file(DOMAINNAME, now, sizeof(now));
	CHECK(strcmp(now, "bpf-set\n") == 0);
	CHECK_EQ(detach(child, set, BPF_CGROUP_SYSCTL), 0);
	CHECK_EQ(write_file(DOMAINNAME, domain_before), (int)strlen(domain_before));

	/* The context: the write flag a byte at a time, the file position
	 * read and written as a word; nothing past it. */
	static const struct {
		const char *what;
		struct bpf_insn insns[3];
		int ok;
	} cases[] = {
		{"byte load of write", {LDX(BPF_B, 2, 1, 0), MOV64_IMM(0, 1), EXIT()}, 1},
		{"store of file_pos", {ST(BPF_W, 1, 4, 0), MOV64_IMM(0, 1), EXIT()}, 1},
		{"store of write", {ST(BPF_W, 1, 0, 0), MOV64_IMM(0, 1), EXIT()}, 0},
		{"half store of file_pos", {ST(BPF_H, 1, 4, 0), MOV64_IMM(0, 1), EXIT()}, 0},
		{"load past the record", {LDX(BPF_W, 2, 1, 8), MOV64_IMM(0, 1), EXIT()}, 0},
	};
	for (size_t i = 0; i < ARRAY_LEN(cases); i++) {
		union bpf_attr a;
		memset(&a, 0, sizeof(a));
		a.prog_type = BPF_PROG_TYPE_CGROUP_SYSCTL;
		a.expected_attach_type = BPF_CGROUP_SYSCTL;
		a.insns = (uint64_t)(uintptr_t)cases[i].insns;
		a.insn_cnt = 3;
		a.license = (uint64_t)(uintptr_t)"GPL";
		int fd = (int)sys_bpf(BPF_PROG_LOAD, &a, sizeof(a));
		if ((fd >= 0) != cases[i].ok) {
			fprintf(stderr, "%s: load gave %d (%s)\n", cases[i].what, fd, strerror(errno));
			utest_failures++;
		}
		if (fd >= 0)
			close(fd);
	}
	close(prog), close(set);
}

static int get_int(int fd, int name, int *value)
{
	socklen_t len = sizeof(*value);

	*value = -1;
	if (getsockopt(fd, IPPROTO_IP, name, value, &len))
		return -errno;
	return (int)len;
}

static void options_seen(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0), v = 0x10;

	CHECK_EQ(setsockopt(fd, IPPROTO_IP, IP_TOS, &v, sizeof(v)), 0);
	CHECK_EQ(get_int(fd, IP_TOS, &v), 4);
	CHECK_EQ(v, 0);
	v = 5;
	CHECK_EQ(setsockopt(fd, IPPROTO_IP, IP_TTL, &v, sizeof(v)), 0);
	CHECK_EQ(get_int(fd, IP_TTL, &v), 4);
	CHECK_EQ(v, 77);
	CHECK_EQ(get_int(fd, UNKNOWN_IP_OPTION, &v), 4);
	CHECK_EQ(v, 42);
	close(fd);
}

static void options_plain(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0), v = 0x10;

	CHECK_EQ(setsockopt(fd, IPPROTO_IP, IP_TOS, &v, sizeof(v)), 0);
	CHECK_EQ(get_int(fd, IP_TOS, &v), 4);
	CHECK_EQ(v, 0x10);
	CHECK_EQ(get_int(fd, UNKNOWN_IP_OPTION, &v), -ENOPROTOOPT);
	close(fd);
}

static void sockopt_progs(int child)
{
	int set = LOAD(BPF_PROG_TYPE_CGROUP_SOCKOPT, BPF_CGROUP_SETSOCKOPT, set_opts);
	int get = LOAD(BPF_PROG_TYPE_CGROUP_SOCKOPT, BPF_CGROUP_GETSOCKOPT, get_opts);

	CHECK(set >= 0 && get >= 0);
	CHECK_EQ(attach(child, set, BPF_CGROUP_SETSOCKOPT, 0), 0);
	CHECK_EQ(attach(child, get, BPF_CGROUP_GETSOCKOPT, 0), 0);
	in_group(C, options_seen);
	in_group(G, options_plain);
	CHECK_EQ(detach(child, set, BPF_CGROUP_SETSOCKOPT), 0);
	CHECK_EQ(detach(child, get, BPF_CGROUP_GETSOCKOPT), 0);
	in_group(C, options_plain);
	close(set), close(get);

	/* Which side may write what: the verdict only after the protocol,
	 * the level and name only before it. */
	static const struct {
		const char *what;
		enum bpf_attach_type type;
		struct bpf_insn insns[3];
		int ok;
	} cases[] = {
		{"set writes level", BPF_CGROUP_SETSOCKOPT, {ST(BPF_W, 1, 24, 0), MOV64_IMM(0, 1), EXIT()}, 1},
		{"get writes level", BPF_CGROUP_GETSOCKOPT, {ST(BPF_W, 1, 24, 0), MOV64_IMM(0, 1), EXIT()}, 0},
		{"set writes retval", BPF_CGROUP_SETSOCKOPT, {ST(BPF_W, 1, 36, 0), MOV64_IMM(0, 1), EXIT()}, 0},
		{"set reads retval", BPF_CGROUP_SETSOCKOPT, {LDX(BPF_W, 2, 1, 36), MOV64_IMM(0, 1), EXIT()}, 0},
		{"get reads retval", BPF_CGROUP_GETSOCKOPT, {LDX(BPF_W, 2, 1, 36), MOV64_IMM(0, 1), EXIT()}, 1},
		{"half read of optval", BPF_CGROUP_GETSOCKOPT, {LDX(BPF_H, 2, 1, 8), MOV64_IMM(0, 1), EXIT()}, 0},
	};
	for (size_t i = 0; i < ARRAY_LEN(cases); i++) {
		int fd = prog_load(BPF_PROG_TYPE_CGROUP_SOCKOPT, cases[i].type, cases[i].insns, 3);

		if ((fd >= 0) != cases[i].ok) {
			fprintf(stderr, "%s: load gave %d, wanted %s\n", cases[i].what, fd, cases[i].ok ? "success" : "a refusal");
			utest_failures++;
		}
		if (fd >= 0)
			close(fd);
	}
}

#define S G "/storage"

static int storage_map(uint32_t type, uint32_t key_size, uint32_t value_size, uint32_t max)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.map_type = type;
	a.key_size = key_size;
	a.value_size = value_size;
	a.max_entries = max;
	return (int)sys_bpf(BPF_MAP_CREATE, &a, sizeof(a));
}

static int storage_next(int map, const void *key, void *next)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.map_fd = (uint32_t)map;
	a.key = (uint64_t)(uintptr_t)key;
	a.next_key = (uint64_t)(uintptr_t)next;
	return (int)sys_bpf(BPF_MAP_GET_NEXT_KEY, &a, sizeof(a));
}

static int storage_elem(int cmd, int map, const void *key, void *value, uint64_t flags)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.map_fd = (uint32_t)map;
	a.key = (uint64_t)(uintptr_t)key;
	a.value = (uint64_t)(uintptr_t)value;
	a.flags = flags;
	return (int)sys_bpf(cmd, &a, sizeof(a));
}

/* Counts each packet in the storage of its program's cgroup storage map,
 * which needs no lookup and no null check. */
static int counting_prog(int map)
{
	const struct bpf_insn count[] = {
		INSN(BPF_LD | BPF_IMM | BPF_DW, 1, BPF_PSEUDO_MAP_FD, 0, map),
		INSN(0, 0, 0, 0, 0),
		MOV64_IMM(2, 0),
		CALL(BPF_FUNC_get_local_storage),
		MOV64_IMM(1, 1),
		INSN(BPF_STX | BPF_ATOMIC | BPF_DW, 0, 1, 0, BPF_ADD),
		MOV64_IMM(0, 1),
		EXIT(),
	};
	return LOAD(BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_INGRESS, count);
}

/* One datagram to a socket of the group itself: out and back in. */
static void datagram_to_self(void)
{
	int rx = udp_bound(OPEN_PORT), tx = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in to = loopback(OPEN_PORT);
	struct pollfd p = {.fd = rx, .events = POLLIN};
	char c = 'x';

	CHECK_EQ(sendto(tx, &c, 1, 0, (struct sockaddr *)&to, sizeof(to)), 1);
	CHECK_EQ(poll(&p, 1, 10000), 1);
	CHECK_EQ(recv(rx, &c, 1, 0), 1);
	close(tx), close(rx);
}

static void cgroup_storage(void)
{
	struct bpf_cgroup_storage_key keys[3], other;
	uint64_t v, id;

	CHECK_ERR(storage_map(BPF_MAP_TYPE_CGROUP_STORAGE, 16, 8, 1), EINVAL);
	CHECK_ERR(storage_map(BPF_MAP_TYPE_CGROUP_STORAGE, 12, 8, 0), EINVAL);
	CHECK_ERR(storage_map(BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE, 16, 40000, 0), E2BIG);
	int big = storage_map(BPF_MAP_TYPE_CGROUP_STORAGE, 16, 40000, 0);
	CHECK(big >= 0);
	close(big);

	CHECK_EQ(mkdir(S, 0755), 0);
	int group = group_fd(S);
	int by_type = storage_map(BPF_MAP_TYPE_CGROUP_STORAGE, sizeof(struct bpf_cgroup_storage_key), 8, 0);
	int shared = storage_map(BPF_MAP_TYPE_CGROUP_STORAGE, 8, 8, 0);
	CHECK(by_type >= 0 && shared >= 0);
	int p16 = counting_prog(by_type), p8 = counting_prog(shared);
	CHECK(p16 >= 0 && p8 >= 0);

	/* Two shared storage maps in one program are refused. */
	const struct bpf_insn both[] = {
		INSN(BPF_LD | BPF_IMM | BPF_DW, 1, BPF_PSEUDO_MAP_FD, 0, by_type), INSN(0, 0, 0, 0, 0),
		INSN(BPF_LD | BPF_IMM | BPF_DW, 1, BPF_PSEUDO_MAP_FD, 0, shared),  INSN(0, 0, 0, 0, 0),
		MOV64_IMM(0, 1), EXIT(),
	};
	CHECK_ERR(LOAD(BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_INGRESS, both), EBUSY);

	/* Before any attach there is nothing to walk. */
	CHECK_ERR(storage_next(by_type, NULL, &keys[0]), ENOENT);
	CHECK_EQ(attach(group, p16, BPF_CGROUP_INET_INGRESS, BPF_F_ALLOW_MULTI), 0);
	CHECK_EQ(attach(group, p16, BPF_CGROUP_INET_EGRESS, BPF_F_ALLOW_MULTI), 0);
	CHECK_EQ(attach(group, p8, BPF_CGROUP_INET_INGRESS, BPF_F_ALLOW_MULTI), 0);
	CHECK_EQ(attach(group, p8, BPF_CGROUP_INET_EGRESS, BPF_F_ALLOW_MULTI), 0);

	/* Newest first: egress, then ingress, then the end. */
	memset(keys, 0, sizeof(keys));
	CHECK_EQ(storage_next(by_type, NULL, &keys[0]), 0);
	CHECK_EQ(storage_next(by_type, &keys[0], &keys[1]), 0);
	CHECK_ERR(storage_next(by_type, &keys[1], &keys[2]), ENOENT);
	CHECK_EQ(keys[0].attach_type, BPF_CGROUP_INET_EGRESS);
	CHECK_EQ(keys[1].attach_type, BPF_CGROUP_INET_INGRESS);
	CHECK_EQ(keys[0].cgroup_inode_id, keys[1].cgroup_inode_id);
	other = keys[0];
	other.cgroup_inode_id++;
	CHECK_ERR(storage_next(by_type, &other, &keys[2]), ENOENT);
	CHECK_EQ(storage_next(shared, NULL, &id), 0);
	CHECK_EQ(id, keys[0].cgroup_inode_id);
	CHECK_ERR(storage_next(shared, &id, &v), ENOENT);

	in_group(S, datagram_to_self);
	for (int i = 0; i < 2; i++) {
		CHECK_EQ(storage_elem(BPF_MAP_LOOKUP_ELEM, by_type, &keys[i], &v, 0), 0);
		CHECK_EQ(v, 1);
	}
	CHECK_EQ(storage_elem(BPF_MAP_LOOKUP_ELEM, shared, &id, &v, 0), 0);
	CHECK_EQ(v, 2);

	/* User space overwrites but neither creates nor deletes. */
	v = 100;
	CHECK_ERR(storage_elem(BPF_MAP_UPDATE_ELEM, by_type, &keys[1], &v, BPF_NOEXIST), EINVAL);
	CHECK_EQ(storage_elem(BPF_MAP_UPDATE_ELEM, by_type, &keys[1], &v, BPF_EXIST), 0);
	CHECK_ERR(storage_elem(BPF_MAP_UPDATE_ELEM, by_type, &other, &v, BPF_ANY), ENOENT);
	CHECK_ERR(storage_elem(BPF_MAP_DELETE_ELEM, by_type, &keys[1], NULL, 0), EINVAL);
	in_group(S, datagram_to_self);
	CHECK_EQ(storage_elem(BPF_MAP_LOOKUP_ELEM, by_type, &keys[1], &v, 0), 0);
	CHECK_EQ(v, 101);

	/* Per processor: the slots of the processors that ran the program
	 * add up to its runs; a write sets every processor's slot. The buffer
	 * has room for more processors than the machine has; the rest stay 0. */
	uint64_t slots[64];
	int per_cpu = storage_map(BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE, 8, 8, 0);
	CHECK(per_cpu >= 0);
	int pcpu = counting_prog(per_cpu);
	CHECK(pcpu >= 0);
	CHECK_EQ(attach(group, pcpu, BPF_CGROUP_INET_INGRESS, BPF_F_ALLOW_MULTI), 0);
	CHECK_EQ(attach(group, pcpu, BPF_CGROUP_INET_EGRESS, BPF_F_ALLOW_MULTI), 0);
	in_group(S, datagram_to_self);
	memset(slots, 0, sizeof(slots));
	CHECK_EQ(storage_elem(BPF_MAP_LOOKUP_ELEM, per_cpu, &id, slots, 0), 0);
	uint64_t sum = 0;
	for (int i = 0; i < 64; i++)
		sum += slots[i];
	CHECK_EQ(sum, 2);
	for (int i = 0; i < 64; i++)
		slots[i] = 7;
	CHECK_ERR(storage_elem(BPF_MAP_UPDATE_ELEM, per_cpu, &id, slots, BPF_NOEXIST), EINVAL);
	CHECK_EQ(storage_elem(BPF_MAP_UPDATE_ELEM, per_cpu, &id, slots, BPF_ANY), 0);
	memset(slots, 0, sizeof(slots));
	CHECK_EQ(storage_elem(BPF_MAP_LOOKUP_ELEM, per_cpu, &id, slots, 0), 0);
	int possible = 0;
	while (possible < 64 && slots[possible] == 7)
		possible++;
	CHECK(possible >= 1);
	for (int i = possible; i < 64; i++)
		CHECK_EQ(slots[i], 0);
	CHECK_EQ(detach(group, pcpu, BPF_CGROUP_INET_INGRESS), 0);
	CHECK_EQ(detach(group, pcpu, BPF_CGROUP_INET_EGRESS), 0);
	close(pcpu), close(per_cpu);

	/* A detach leaves the storage; the group's removal takes it. */
	CHECK_EQ(detach(group, p16, BPF_CGROUP_INET_INGRESS), 0);
	CHECK_EQ(storage_elem(BPF_MAP_LOOKUP_ELEM, by_type, &keys[1], &v, 0), 0);
	CHECK_EQ(detach(group, p16, BPF_CGROUP_INET_EGRESS), 0);
	CHECK_EQ(detach(group, p8, BPF_CGROUP_INET_INGRESS), 0);
	CHECK_EQ(detach(group, p8, BPF_CGROUP_INET_EGRESS), 0);
	close(group);
	CHECK_EQ(rmdir(S), 0);
	close(p16), close(p8), close(by_type), close(shared);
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
	int lo_was_up = utest_loopback_set(1);
	CHECK_EQ(mkdir(G, 0755), 0);
	CHECK_EQ(mkdir(C, 0755), 0);
	int parent = group_fd(G), child = group_fd(C);

	egress(parent, child);
	egress_tail_call(child);
	link_modes(parent);
	link_after_group();
	sock_addr(child);
	bind_progs(child);
	datagram_progs(child);
	ingress(child);
	sock_create(child);
	sock_release(child);
	sysctl_prog(child);
	sockopt_progs(child);
	cgroup_storage();

	close(child), close(parent);
	CHECK_EQ(rmdir(C), 0);
	CHECK_EQ(rmdir(G), 0);
	utest_loopback_set(lo_was_up);
	return utest_result();
}
