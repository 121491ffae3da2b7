/* Link messages in a fresh network namespace: a link dump lists the
 * loopback device alone with its name, index, type, flags, MTU, state and
 * address; RTM_SETLINK brings it up and changes its MTU, each change told
 * to RTNLGRP_LINK listeners; a single get by name sees the new state;
 * refused values and unknown names fail; busybox's "ip link" prints it;
 * the device's sysfs files read and write the same settings. */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/if_link.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/rtnetlink.h>

#include "nltest.h"
#include "utest.h"

#define RTM_NEWLINK_ 16
#define RTM_GETLINK_ 18
#define RTM_SETLINK_ 19
#define IFF_UP_ 0x1
#define IFF_LOOPBACK_ 0x8
#define IFF_RUNNING_ 0x40
#define IFF_LOWER_UP_ 0x10000

struct link_req {
	struct nlmsghdr nlh;
	struct ifinfomsg ifm;
	unsigned char attrs[64];
};

static void init_link_req(struct link_req *r, unsigned short type, unsigned short flags, unsigned int seq)
{
	memset(r, 0, sizeof(*r));
	r->nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
	r->nlh.nlmsg_type = type;
	r->nlh.nlmsg_flags = NLM_F_REQUEST | flags;
	r->nlh.nlmsg_seq = seq;
}

static const struct nlattr *find_attr(const struct nlmsghdr *nlh, int type)
{
	return nl_find_attr((const char *)NLMSG_DATA(nlh) + NLMSG_ALIGN(sizeof(struct ifinfomsg)),
			    (int)nlh->nlmsg_len - NLMSG_LENGTH(sizeof(struct ifinfomsg)), type);
}

static unsigned int attr_u32(const struct nlmsghdr *nlh, int type)
{
	const struct nlattr *a = find_attr(nlh, type);
	unsigned int v = 0xdeadbeef;

	CHECK(a != NULL);
	if (a)
		memcpy(&v, (const char *)a + NLA_HDRLEN, sizeof(v));
	return v;
}

static int attr_u8(const struct nlmsghdr *nlh, int type)
{
	const struct nlattr *a = find_attr(nlh, type);

	CHECK(a != NULL);
	return a ? *((const unsigned char *)a + NLA_HDRLEN) : -1;
}

static int route_socket(unsigned int groups)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	struct sockaddr_nl sa = { .nl_family = AF_NETLINK, .nl_groups = groups };

	CHECK(fd >= 0);
	CHECK_EQ(bind(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
	return fd;
}

static void send_link_req(int fd, struct link_req *r)
{
	struct sockaddr_nl to = { .nl_family = AF_NETLINK };

	CHECK_EQ(sendto(fd, r, r->nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)), (int)r->nlh.nlmsg_len);
}

/* The error of the acknowledgement of seq (0 for success). */
static int ack_of(int fd, unsigned int seq)
{
	static char buf[8192];
	int n = recv(fd, buf, sizeof(buf), 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;

	CHECK(n > 0 && NLMSG_OK(nlh, n) && nlh->nlmsg_type == NLMSG_ERROR);
	if (n <= 0 || nlh->nlmsg_type != NLMSG_ERROR)
		return 1;
	CHECK_EQ(nlh->nlmsg_seq, seq);
	return ((struct nlmsgerr *)NLMSG_DATA(nlh))->error;
}

static void check_lo(const struct nlmsghdr *nlh, unsigned int want_flags, unsigned int mtu, int operstate)
{
	const struct ifinfomsg *ifm = NLMSG_DATA(nlh);
	const struct nlattr *a;

	CHECK_EQ(nlh->nlmsg_type, RTM_NEWLINK_);
	CHECK_EQ(ifm->ifi_family, 0);
	CHECK_EQ(ifm->ifi_index, 1);
	CHECK_EQ(ifm->ifi_type, 772);
	CHECK_EQ(ifm->ifi_flags & (IFF_UP_ | IFF_LOOPBACK_ | IFF_RUNNING_ | IFF_LOWER_UP_), want_flags);
	a = find_attr(nlh, IFLA_IFNAME);
	CHECK(a && strcmp((const char *)a + NLA_HDRLEN, "lo") == 0);
	CHECK_EQ(attr_u32(nlh, IFLA_MTU), mtu);
	CHECK_EQ(attr_u8(nlh, IFLA_OPERSTATE), operstate);
	CHECK_EQ(attr_u32(nlh, IFLA_NUM_TX_QUEUES), 1);
	a = find_attr(nlh, IFLA_ADDRESS);
	CHECK(a && a->nla_len == NLA_HDRLEN + 6);
	static const unsigned char zero[6];
	CHECK(a && memcmp((const char *)a + NLA_HDRLEN, zero, 6) == 0);
	a = find_attr(nlh, IFLA_STATS64);
	CHECK(a && a->nla_len == NLA_HDRLEN + sizeof(struct rtnl_link_stats64));
	CHECK(find_attr(nlh, IFLA_STATS) != NULL);
	/* Always present, empty here. */
	CHECK(find_attr(nlh, IFLA_DPLL_PIN) != NULL);
	/* No alternative names, no master, no permanent address. */
	CHECK(find_attr(nlh, IFLA_PROP_LIST) == NULL);
	CHECK(find_attr(nlh, IFLA_MASTER) == NULL);
	CHECK(find_attr(nlh, IFLA_PERM_ADDRESS) == NULL);
}

/* A dump with a bare family byte: lo alone, then the end. */
static void test_dump(int fd)
{
	struct {
		struct nlmsghdr nlh;
		struct rtgenmsg g;
	} r = { .nlh = { .nlmsg_len = NLMSG_LENGTH(sizeof(struct rtgenmsg)), .nlmsg_type = RTM_GETLINK_,
			 .nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP, .nlmsg_seq = 1 } };
	struct sockaddr_nl to = { .nl_family = AF_NETLINK };
	static char buf[32768];
	int links = 0, done = 0;

	CHECK_EQ(sendto(fd, &r, r.nlh.nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to)), (int)r.nlh.nlmsg_len);
	while (!done) {
		int n = recv(fd, buf, sizeof(buf), 0);
		CHECK(n > 0);
		if (n <= 0)
			return;
		for (struct nlmsghdr *nlh = (struct nlmsghdr *)buf; NLMSG_OK(nlh, n); nlh = NLMSG_NEXT(nlh, n)) {
			CHECK_EQ(nlh->nlmsg_seq, 1);
			if (nlh->nlmsg_type == NLMSG_DONE) {
				done = 1;
				break;
			}
			CHECK(nlh->nlmsg_flags & NLM_F_MULTI);
			check_lo(nlh, IFF_LOOPBACK_, 65536, IF_OPER_DOWN);
			links++;
		}
	}
	CHECK_EQ(links, 1);
}

/* The next RTM_NEWLINK a listener hears. */
static void expect_notice(int listener, unsigned int flags_set, unsigned int change)
{
	static char buf[8192];
	int n = recv(listener, buf, sizeof(buf), 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;

	CHECK(n > 0 && NLMSG_OK(nlh, n));
	if (n <= 0)
		return;
	CHECK_EQ(nlh->nlmsg_type, RTM_NEWLINK_);
	struct ifinfomsg *ifm = NLMSG_DATA(nlh);
	CHECK_EQ(ifm->ifi_index, 1);
	CHECK_EQ(ifm->ifi_flags & flags_set, flags_set);
	CHECK_EQ(ifm->ifi_change & change, change);
}

static void drain(int fd)
{
	char buf[8192];

	while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0)
		;
}

static void test_setlink(int fd, int listener)
{
	struct link_req r;

	init_link_req(&r, RTM_SETLINK_, NLM_F_ACK, 10);
	r.ifm.ifi_index = 1;
	r.ifm.ifi_flags = IFF_UP_;
	r.ifm.ifi_change = IFF_UP_;
	send_link_req(fd, &r);
	CHECK_EQ(ack_of(fd, 10), 0);
	expect_notice(listener, IFF_UP_ | IFF_RUNNING_, IFF_UP_);
	drain(listener);

	unsigned int mtu = 1000;
	init_link_req(&r, RTM_SETLINK_, NLM_F_ACK, 11);
	r.ifm.ifi_index = 1;
	nl_put_attr(&r.nlh, IFLA_MTU, &mtu, sizeof(mtu));
	send_link_req(fd, &r);
	CHECK_EQ(ack_of(fd, 11), 0);
	expect_notice(listener, IFF_UP_, 0);
	drain(listener);

	/* Out of the attribute's range, a device named that is not there,
	 * and an attribute requests may not carry. */
	unsigned int qlen = 40000;
	init_link_req(&r, RTM_SETLINK_, NLM_F_ACK, 12);
	r.ifm.ifi_index = 1;
	nl_put_attr(&r.nlh, IFLA_TXQLEN, &qlen, sizeof(qlen));
	send_link_req(fd, &r);
	CHECK_EQ(ack_of(fd, 12), -ERANGE);
	init_link_req(&r, RTM_SETLINK_, NLM_F_ACK, 13);
	nl_put_attr(&r.nlh, IFLA_IFNAME, "nosuch0", 8);
	nl_put_attr(&r.nlh, IFLA_MTU, &mtu, sizeof(mtu));
	send_link_req(fd, &r);
	CHECK_EQ(ack_of(fd, 13), -ENODEV);
	init_link_req(&r, RTM_SETLINK_, NLM_F_ACK, 14);
	nl_put_attr(&r.nlh, IFLA_PERM_ADDRESS, "\0\0\0\0\0\0", 6);
	r.ifm.ifi_index = 1;
	send_link_req(fd, &r);
	CHECK_EQ(ack_of(fd, 14), -EINVAL);
}

static void test_getlink_by_name(int fd)
{
	struct link_req r;
	static char buf[8192];

	init_link_req(&r, RTM_GETLINK_, 0, 20);
	nl_put_attr(&r.nlh, IFLA_IFNAME, "lo", 3);
	send_link_req(fd, &r);
	int n = recv(fd, buf, sizeof(buf), 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	CHECK(n > 0 && NLMSG_OK(nlh, n));
	if (n > 0) {
		CHECK_EQ(nlh->nlmsg_seq, 20);
		/* Up, with carrier, in the state nobody ever reported. */
		check_lo(nlh, IFF_UP_ | IFF_LOOPBACK_ | IFF_RUNNING_ | IFF_LOWER_UP_, 1000, IF_OPER_UNKNOWN);
	}
	init_link_req(&r, RTM_GETLINK_, NLM_F_ACK, 21);
	r.ifm.ifi_index = 77;
	send_link_req(fd, &r);
	CHECK_EQ(ack_of(fd, 21), -ENODEV);
}

static int sysfs_write(const char *file, const char *text)
{
	char path[128];
	snprintf(path, sizeof(path), "/tmp/rtnl-sys/class/net/lo/%s", file);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	int n = write(fd, text, strlen(text));
	int err = n < 0 ? -errno : n;
	close(fd);
	return err;
}

static void sysfs_read(const char *file, char *out, size_t size)
{
	char path[128];
	snprintf(path, sizeof(path), "/tmp/rtnl-sys/class/net/lo/%s", file);
	int fd = open(path, O_RDONLY);
	int n = fd < 0 ? -1 : (int)read(fd, out, size - 1);
	out[n > 0 ? n : 0] = 0;
	if (fd >= 0)
		close(fd);
}

/* The same device through its sysfs directory: settings written there
 * are the ones routing netlink reports, refused values are refused. */
static void test_sysfs(void)
{
	char buf[300];
	struct stat st;

	mkdir("/tmp/rtnl-sys", 0755);
	CHECK_EQ(mount("sysfs", "/tmp/rtnl-sys", "sysfs", 0, NULL), 0);
	CHECK_EQ(stat("/tmp/rtnl-sys/class/net/lo/statistics/rx_nohandler", &st), 0);
	CHECK_EQ(stat("/tmp/rtnl-sys/class/net/lo/queues", &st), 0);
	CHECK(S_ISDIR(st.st_mode));
	/* One directory per queue: lo has one of each. */
	CHECK_EQ(stat("/tmp/rtnl-sys/class/net/lo/queues/rx-0", &st), 0);
	CHECK_EQ(stat("/tmp/rtnl-sys/class/net/lo/queues/tx-1", &st), -1);
	sysfs_read("queues/tx-0/tx_timeout", buf, sizeof(buf));
	CHECK(strcmp(buf, "0\n") == 0);
	sysfs_read("queues/tx-0/tx_maxrate", buf, sizeof(buf));
	CHECK(strcmp(buf, "0\n") == 0);
	CHECK_EQ(sysfs_write("queues/tx-0/tx_maxrate", "100"), -EOPNOTSUPP);
	/* A single-queue device has no traffic class to tell. */
	int fd = open("/tmp/rtnl-sys/class/net/lo/queues/tx-0/traffic_class", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_ERR(read(fd, buf, sizeof(buf)), ENOENT);
	close(fd);
	/* Nor processor steering, but steering by receive queue still works. */
	fd = open("/tmp/rtnl-sys/class/net/lo/queues/tx-0/xps_cpus", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_ERR(read(fd, buf, sizeof(buf)), ENOENT);
	close(fd);
	CHECK_EQ(sysfs_write("queues/tx-0/xps_cpus", "1"), -ENOENT);
	sysfs_read("queues/tx-0/xps_rxqs", buf, sizeof(buf));
	CHECK(strcmp(buf, "0\n") == 0);
	CHECK_EQ(sysfs_write("queues/tx-0/xps_rxqs", "1"), 1);
	sysfs_read("queues/tx-0/xps_rxqs", buf, sizeof(buf));
	CHECK(strcmp(buf, "1\n") == 0);
	CHECK_EQ(sysfs_write("queues/tx-0/xps_rxqs", "0"), 1);
	sysfs_read("queues/tx-0/xps_rxqs", buf, sizeof(buf));
	CHECK(strcmp(buf, "0\n") == 0);
	CHECK_EQ(sysfs_write("queues/tx-0/xps_rxqs", "x"), -EINVAL);

	sysfs_read("mtu", buf, sizeof(buf));
	CHECK(strcmp(buf, "1000\n") == 0);
	CHECK_EQ(sysfs_write("mtu", "0x5dc"), 5);
	sysfs_read("mtu", buf, sizeof(buf));
	CHECK(strcmp(buf, "1500\n") == 0);
	CHECK_EQ(sysfs_write("mtu", "1400\n"), 5);
	CHECK_EQ(sysfs_write("mtu", "abc"), -EINVAL);
	sysfs_read("mtu", buf, sizeof(buf));
	CHECK(strcmp(buf, "1400\n") == 0);

	sysfs_read("operstate", buf, sizeof(buf));
	CHECK(strcmp(buf, "unknown\n") == 0);
	sysfs_read("carrier", buf, sizeof(buf));
	CHECK(strcmp(buf, "1\n") == 0);
	sysfs_read("broadcast", buf, sizeof(buf));
	CHECK(strcmp(buf, "00:00:00:00:00:00\n") == 0);

	sysfs_read("ifalias", buf, sizeof(buf));
	CHECK(strcmp(buf, "") == 0);
	CHECK_EQ(sysfs_write("ifalias", "the loop\n"), 9);
	sysfs_read("ifalias", buf, sizeof(buf));
	CHECK(strcmp(buf, "the loop\n") == 0);

	CHECK_EQ(sysfs_write("napi_defer_hard_irqs", "2147483648"), -ERANGE);
	CHECK_EQ(sysfs_write("napi_defer_hard_irqs", "2147483647"), 10);
	CHECK_EQ(sysfs_write("threaded", "2"), -EOPNOTSUPP);
	CHECK_EQ(sysfs_write("netdev_group", "7"), 1);
	sysfs_read("netdev_group", buf, sizeof(buf));
	CHECK(strcmp(buf, "7\n") == 0);
	sysfs_read("statistics/tx_packets", buf, sizeof(buf));
	CHECK(strcmp(buf, "0\n") == 0);
	umount("/tmp/rtnl-sys");
}

/* What busybox's ip prints of the links. */
static void test_busybox_ip(void)
{
	int p[2];
	CHECK_EQ(pipe(p), 0);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(p[1], 1);
		execl("/bin/busybox", "ip", "link", "show", (char *)NULL);
		_exit(127);
	}
	close(p[1]);
	char out[1024] = "";
	int len = 0, n;
	while (len < (int)sizeof(out) - 1 && (n = read(p[0], out + len, sizeof(out) - 1 - len)) > 0)
		len += n;
	out[len] = 0;
	close(p[0]);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(strstr(out, "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 1000") != NULL);
	CHECK(strstr(out, "link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00") != NULL);
	if (!strstr(out, "1: lo:"))
		fprintf(stderr, "ip link printed: %s\n", out);
}

static void run_tests(void)
{
	int fd = route_socket(0);
	int listener = route_socket(1 << (RTNLGRP_LINK - 1));
	test_dump(fd);
	test_setlink(fd, listener);
	test_getlink_by_name(fd);
	test_busybox_ip();
	test_sysfs();
	close(fd);
	close(listener);
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}
