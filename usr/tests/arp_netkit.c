/* ARP between two namespaces joined by a layer-2 netkit pair: a ping
 * resolves the peer (REACHABLE in "ip neigh", listed in /proc/net/arp and
 * by busybox's "arp -n"), the entry leaves REACHABLE once its reachable
 * time passed, a station nobody answers for ends FAILED, the peer learnt the
 * host from its request; and the ARP table ioctls: a permanent entry set, read and
 * deleted, published proxy entries and proxy ARP for the namespace. */
#define _GNU_SOURCE
#include <errno.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nltest.h"
#include "utest.h"

/* The state word "ip neigh" shows for addr, in state (empty: none). */
static void neigh_state(const char *addr, char *state, int size)
{
	static char out[2048];
	const char *argv[] = {"ip", "neigh", "show", "dev", "nka", NULL};
	state[0] = 0;
	if (busybox_output(argv, out, sizeof(out)))
		return;
	for (char *line = strtok(out, "\n"); line; line = strtok(NULL, "\n")) {
		if (strncmp(line, addr, strlen(addr)) || line[strlen(addr)] != ' ')
			continue;
		const char *last = strrchr(line, ' ');
		snprintf(state, size, "%s", last ? last + 1 : "");
	}
}

/* Waits up to ms for addr's state to become want. */
static int wait_state(const char *addr, const char *want, int ms)
{
	char state[32];
	for (int i = 0; i < ms / 50; i++) {
		neigh_state(addr, state, sizeof(state));
		if (!strcmp(state, want))
			return 1;
		usleep(50000);
	}
	neigh_state(addr, state, sizeof(state));
	fprintf(stderr, "%s: state %s, wanted %s\n", addr, state, want);
	return 0;
}

static void far_side(int to_host, int from_host)
{
	CHECK_EQ(ip_cmd("link set lo up"), 0);
	CHECK_EQ(ip_cmd("addr add 10.79.1.2/24 dev nk0"), 0);
	CHECK_EQ(ip_cmd("link set nk0 up"), 0);
	CHECK_EQ(write(to_host, "s", 1), 1);
	/* The host's request taught this side the host's address. */
	CHECK_EQ(wait_byte(from_host), 'a');
	static char text[1024];
	CHECK(utest_read_file("/proc/net/arp", text, sizeof(text)) > 0);
	CHECK(strstr(text, "\n10.79.1.1        0x1         0x2         ") != NULL);
	CHECK(strstr(text, "     *        nk0\n") != NULL);
	CHECK_EQ(write(to_host, "d", 1), 1);
}

static struct arpreq request(const char *addr, const char *dev, int flags, const unsigned char *ha)
{
	struct arpreq r;
	struct sockaddr_in *pa = (struct sockaddr_in *)&r.arp_pa;

	memset(&r, 0, sizeof(r));
	pa->sin_family = AF_INET;
	inet_pton(AF_INET, addr, &pa->sin_addr);
	r.arp_flags = flags;
	if (ha) {
		r.arp_ha.sa_family = ARPHRD_ETHER;
		memcpy(r.arp_ha.sa_data, ha, 6);
	}
	if (dev)
		snprintf(r.arp_dev, sizeof(r.arp_dev), "%s", dev);
	return r;
}

static void test_ioctls(void)
{
	static const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
	static char text[4096];
	int s = socket(AF_INET, SOCK_DGRAM, 0);

	CHECK(s >= 0);
	struct arpreq r = request("10.79.1.50", "nka", ATF_PERM, mac);
	CHECK_EQ(ioctl(s, SIOCSARP, &r), 0);
	CHECK(utest_read_file("/proc/net/arp", text, sizeof(text)) > 0);
	CHECK(strstr(text, "\n10.79.1.50       0x1         0x6         02:11:22:33:44:55     *        nka\n") != NULL);

	r = request("10.79.1.50", NULL, 0, NULL);
	CHECK_ERR(ioctl(s, SIOCGARP, &r), ENODEV);
	r = request("10.79.1.50", "nka", 0, NULL);
	CHECK_EQ(ioctl(s, SIOCGARP, &r), 0);
	CHECK_EQ(r.arp_flags, ATF_PERM | ATF_COM);
	CHECK(!memcmp(r.arp_ha.sa_data, mac, 6));

	r = request("10.79.1.50", "nka", ATF_NETMASK, NULL);
	CHECK_ERR(ioctl(s, SIOCSARP, &r), EINVAL);
	r = request("10.79.1.50", "nka", ATF_PUBL | ATF_NETMASK, NULL);
	((struct sockaddr_in *)&r.arp_netmask)->sin_addr.s_addr = htonl(0xffffff00);
	CHECK_ERR(ioctl(s, SIOCSARP, &r), EINVAL);

	r = request("10.79.1.50", "nka", 0, NULL);
	CHECK_EQ(ioctl(s, SIOCDARP, &r), 0);
	CHECK_ERR(ioctl(s, SIOCGARP, &r), ENXIO);

	/* A published entry; then proxy ARP for the whole namespace. */
	r = request("10.79.1.60", "nka", ATF_PUBL, NULL);
	CHECK_EQ(ioctl(s, SIOCSARP, &r), 0);
	CHECK(utest_read_file("/proc/net/arp", text, sizeof(text)) > 0);
	CHECK(strstr(text, "\n10.79.1.60       0x1         0xc         00:00:00:00:00:00     *        nka\n") != NULL);
	CHECK_EQ(ioctl(s, SIOCDARP, &r), 0);
	r = request("0.0.0.0", NULL, ATF_PUBL | ATF_NETMASK, NULL);
	CHECK_EQ(ioctl(s, SIOCSARP, &r), 0);
	CHECK(utest_read_file("/proc/sys/net/ipv4/conf/all/proxy_arp", text, sizeof(text)) > 0);
	CHECK(!strcmp(text, "1\n"));
	CHECK_EQ(ioctl(s, SIOCDARP, &r), 0);
	CHECK(utest_read_file("/proc/sys/net/ipv4/conf/all/proxy_arp", text, sizeof(text)) > 0);
	CHECK(!strcmp(text, "0\n"));
	close(s);
}

static void run_tests(void)
{
	struct nk_pair p;
	static char text[4096];

	CHECK_EQ(ip_cmd("link set lo up"), 0);
	CHECK(utest_read_file("/proc/net/arp", text, sizeof(text)) > 0);
	CHECK(!strcmp(text, "IP address       HW type     Flags       HW address            Mask     Device\n"));

	nk_pair_start_mode(&p, far_side, 1);
	CHECK_EQ(ip_cmd("addr add 10.79.1.1/24 dev nka"), 0);
	CHECK_EQ(ip_cmd("link set nka up"), 0);
	/* Short reachable and probe times, so that the states move within
	 * seconds; the reachable time still outlasts a ping started on a
	 * busy machine, so that its answer is seen confirmed before it ages. */
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/neigh/nka/base_reachable_time_ms", "3000"), 0);
	CHECK_EQ(utest_write_file("/proc/sys/net/ipv4/neigh/nka/retrans_time_ms", "100"), 0);
	nk_pair_go(&p);
	CHECK_EQ(wait_byte(p.from_peer), 's');

	CHECK_EQ(system("ping -c 1 -W 3 10.79.1.2 >/dev/null"), 0);
	CHECK(wait_state("10.79.1.2", "REACHABLE", 5000));
	CHECK(utest_read_file("/proc/net/arp", text, sizeof(text)) > 0);
	CHECK(strstr(text, "\n10.79.1.2        0x1         0x2         ") != NULL);
	CHECK(strstr(text, "     *        nka\n") != NULL);
	static char out[1024];
	const char *arp_n[] = {"arp", "-n", NULL};
	CHECK_EQ(busybox_run(arp_n, out, sizeof(out)), 0);
	CHECK(strstr(out, "(10.79.1.2) at ") != NULL);
	CHECK(strstr(out, " [ether]  on nka\n") != NULL);

	/* Its reachable time passes: no longer confirmed, it leaves
	 * REACHABLE (for DELAY while it was used since, else STALE). */
	char state[32];
	int left = 0;
	for (int i = 0; i < 200 && !left; i++) {
		neigh_state("10.79.1.2", state, sizeof(state));
		left = !strcmp(state, "DELAY") || !strcmp(state, "STALE") || !strcmp(state, "PROBE");
		if (!left)
			usleep(50000);
	}
	CHECK(left);

	/* Nobody answers for .9: three probes, then failed. */
	CHECK(system("ping -c 1 -W 1 10.79.1.9 >/dev/null") != 0);
	CHECK(wait_state("10.79.1.9", "FAILED", 5000));
	CHECK(utest_read_file("/proc/net/arp", text, sizeof(text)) > 0);
	CHECK(strstr(text, "\n10.79.1.9        0x1         0x0         00:00:00:00:00:00     *        nka\n") != NULL);

	/* While the far side lives: once it has answered it leaves, and its
	 * end going away takes nka's carrier and the proxy entries with it. */
	test_ioctls();

	CHECK_EQ(write(p.to_peer, "a", 1), 1);
	CHECK_EQ(wait_byte(p.from_peer), 'd');
	nk_pair_end(&p);
}

int main(void)
{
	utest_need_proc();
	return utest_in_new_netns(run_tests);
}
