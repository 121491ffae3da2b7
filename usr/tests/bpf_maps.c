/* Map types through the bpf system call: a queue and a stack give their
 * values back in order through lookup (peek) and lookup-and-delete (pop),
 * refuse a push onto a full map unless asked to make room and refuse
 * keys; a bloom filter finds what was pushed and refuses keyed calls; a
 * longest-prefix-match trie answers with its longest stored prefix, walks
 * its keys more specific first and deletes by prefix; LRU and per-CPU hash
 * maps keep their newest keys and one value per processor, and a hash
 * gives every element once to batches that delete them; a stack trace
 * map refuses values it cannot hold, and while no program has recorded a
 * stack finds no id, refuses writes and walks no keys; task, cgroup and
 * inode storage maps refuse what they cannot be, keep one value per
 * process (named by a pidfd), cgroup (by its directory) or inode (by any
 * descriptor), follow the update flags, cannot be walked, and refuse a
 * reaped process; and a task without CAP_BPF may make none of the first
 * four nor a stack trace map. */
#define _GNU_SOURCE
#include <stdint.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <uapi/korvu/bpf.h>
#include <uapi/korvu/btf.h>

#include "utest.h"

static long sys_bpf(int cmd, union bpf_attr *attr, unsigned int size) { return syscall(SYS_bpf, cmd, attr, size); }

static int map_create(uint32_t type, uint32_t key_size, uint32_t value_size, uint32_t max, uint32_t flags,
		      uint64_t extra)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.map_type = type;
	a.key_size = key_size;
	a.value_size = value_size;
	a.max_entries = max;
	a.map_flags = flags;
	a.map_extra = extra;
	return (int)sys_bpf(BPF_MAP_CREATE, &a, sizeof(a));
}

static int elem(int cmd, int fd, const void *key, void *value, uint64_t flags)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.map_fd = (uint32_t)fd;
	a.key = (uint64_t)(uintptr_t)key;
	a.value = (uint64_t)(uintptr_t)value;
	a.flags = flags;
	return (int)sys_bpf(cmd, &a, sizeof(a));
}

static int next_key(int fd, const void *key, void *next)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.map_fd = (uint32_t)fd;
	a.key = (uint64_t)(uintptr_t)key;
	a.next_key = (uint64_t)(uintptr_t)next;
	return (int)sys_bpf(BPF_MAP_GET_NEXT_KEY, &a, sizeof(a));
}

static int push(int fd, uint64_t v, uint64_t flags) { return elem(BPF_MAP_UPDATE_ELEM, fd, NULL, &v, flags); }

static uint64_t got;
static int pop(int fd) { return elem(BPF_MAP_LOOKUP_AND_DELETE_ELEM, fd, NULL, &got, 0); }
static int peek(int fd) { return elem(BPF_MAP_LOOKUP_ELEM, fd, NULL, &got, 0); }

static void queue_and_stack(void)
{
	int q = map_create(BPF_MAP_TYPE_QUEUE, 0, 8, 2, 0, 0);
	int s = map_create(BPF_MAP_TYPE_STACK, 0, 8, 2, 0, 0);

	CHECK(q >= 0 && s >= 0);
	CHECK_ERR(map_create(BPF_MAP_TYPE_QUEUE, 4, 8, 2, 0, 0), EINVAL);
	for (int fd = q, i = 0; i < 2; fd = s, i++) {
		CHECK_EQ(push(fd, 'a', BPF_ANY), 0);
		CHECK_EQ(push(fd, 'b', BPF_ANY), 0);
		CHECK_ERR(push(fd, 'c', BPF_ANY), E2BIG);
		CHECK_ERR(push(fd, 'c', BPF_NOEXIST), EINVAL);
		CHECK_EQ(push(fd, 'c', BPF_EXIST), 0);
		CHECK_EQ(peek(fd), 0);
		CHECK_EQ(got, fd == q ? 'b' : 'c');
		CHECK_EQ(pop(fd), 0);
		CHECK_EQ(got, fd == q ? 'b' : 'c');
		CHECK_EQ(pop(fd), 0);
		CHECK_EQ(got, fd == q ? 'c' : 'b');
		CHECK_ERR(pop(fd), ENOENT);
		/* No keys to walk or delete. */
		uint32_t key = 0, next;
		CHECK_ERR(next_key(fd, NULL, &next), EINVAL);
		CHECK_ERR(elem(BPF_MAP_DELETE_ELEM, fd, &key, NULL, 0), EINVAL);
	}
	close(q), close(s);
}

static void bloom(void)
{
	/* A zero seed makes the absent value's answer the same on every run:
	 * with a random one it is a false positive about once in sixty. */
	int b = map_create(BPF_MAP_TYPE_BLOOM_FILTER, 0, 8, 100, BPF_F_ZERO_SEED, 3);

	CHECK(b >= 0);
	CHECK_ERR(map_create(BPF_MAP_TYPE_BLOOM_FILTER, 0, 8, 100, 0, 16), EINVAL);
	for (uint64_t v = 1; v <= 50; v++)
		CHECK_EQ(push(b, v * 7919, BPF_ANY), 0);
	for (uint64_t v = 1; v <= 50; v++) {
		got = v * 7919;
		CHECK_EQ(peek(b), 0);
	}
	got = 0x123456789ull;
	CHECK_ERR(peek(b), ENOENT);
	CHECK_ERR(push(b, 1, BPF_NOEXIST), EINVAL);
	/* The system call offers lookup-and-delete to queues, stacks and
	 * hashes alone: ENOTSUPP. */
	CHECK_ERR(pop(b), 524);
	close(b);
}

struct key4 {
	uint32_t prefixlen;
	uint8_t addr[4];
};

static struct key4 k4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t len)
{
	struct key4 k = {len, {a, b, c, d}};
	return k;
}

static void lpm_trie(void)
{
	int t = map_create(BPF_MAP_TYPE_LPM_TRIE, sizeof(struct key4), 8, 16, BPF_F_NO_PREALLOC, 0);
	struct key4 k, next;
	uint64_t v;

	CHECK(t >= 0);
	CHECK_ERR(map_create(BPF_MAP_TYPE_LPM_TRIE, sizeof(struct key4), 8, 16, 0, 0), EINVAL);
	static const struct {
		struct key4 key;
		uint64_t value;
	} stored[] = {
		{{24, {192, 168, 0, 0}}, 1},
		{{24, {192, 168, 1, 0}}, 2},
		{{24, {192, 168, 128, 0}}, 3},
		{{16, {192, 168, 0, 0}}, 4},
	};
	for (size_t i = 0; i < sizeof(stored) / sizeof(stored[0]); i++)
		CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, t, &stored[i].key, (void *)&stored[i].value, BPF_NOEXIST), 0);

	k = k4(192, 168, 1, 5, 32);
	CHECK_EQ(elem(BPF_MAP_LOOKUP_ELEM, t, &k, &v, 0), 0);
	CHECK_EQ(v, 2);
	k = k4(192, 168, 2, 5, 32);
	CHECK_EQ(elem(BPF_MAP_LOOKUP_ELEM, t, &k, &v, 0), 0);
	CHECK_EQ(v, 4);
	k = k4(10, 0, 0, 1, 32);
	CHECK_ERR(elem(BPF_MAP_LOOKUP_ELEM, t, &k, &v, 0), ENOENT);
	k = k4(192, 168, 1, 5, 33);
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, t, &k, &v, BPF_ANY), EINVAL);

	/* Keys more specific first: the /24s in address order, then the /16. */
	static const int order[] = {0, 1, 2, 3};
	const struct key4 *cur = NULL;
	for (size_t i = 0; i < sizeof(order) / sizeof(order[0]); i++) {
		CHECK_EQ(next_key(t, cur, &next), 0);
		CHECK_EQ(memcmp(&next, &stored[order[i]].key, sizeof(next)), 0);
		k = next;
		cur = &k;
	}
	CHECK_ERR(next_key(t, cur, &next), ENOENT);

	k = k4(192, 168, 1, 0, 24);
	CHECK_EQ(elem(BPF_MAP_DELETE_ELEM, t, &k, NULL, 0), 0);
	CHECK_ERR(elem(BPF_MAP_DELETE_ELEM, t, &k, NULL, 0), ENOENT);
	k = k4(192, 168, 1, 5, 32);
	CHECK_EQ(elem(BPF_MAP_LOOKUP_ELEM, t, &k, &v, 0), 0);
	CHECK_EQ(v, 4);
	close(t);
}

static void stack_trace(void)
{
	uint64_t frames[4];
	uint32_t id = 0, next;
	int m;

	CHECK_ERR(map_create(BPF_MAP_TYPE_STACK_TRACE, 8, 32, 16, 0, 0), EINVAL);
	CHECK_ERR(map_create(BPF_MAP_TYPE_STACK_TRACE, 4, 12, 16, 0, 0), EINVAL);
	CHECK_ERR(map_create(BPF_MAP_TYPE_STACK_TRACE, 4, 24, 16, BPF_F_STACK_BUILD_ID, 0), EINVAL);
	m = map_create(BPF_MAP_TYPE_STACK_TRACE, 4, 64, 16, BPF_F_STACK_BUILD_ID, 0);
	CHECK(m >= 0);
	close(m);
	m = map_create(BPF_MAP_TYPE_STACK_TRACE, 4, sizeof(frames), 1000, 0, 0);
	CHECK(m >= 0);
	CHECK_ERR(elem(BPF_MAP_LOOKUP_ELEM, m, &id, frames, 0), ENOENT);
	/* Past the 1024 buckets of 1000 entries. */
	id = 1024;
	CHECK_ERR(elem(BPF_MAP_LOOKUP_ELEM, m, &id, frames, 0), ENOENT);
	CHECK_ERR(elem(BPF_MAP_DELETE_ELEM, m, &id, NULL, 0), E2BIG);
	id = 1023;
	CHECK_ERR(elem(BPF_MAP_DELETE_ELEM, m, &id, NULL, 0), ENOENT);
	memset(frames, 0, sizeof(frames));
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, m, &id, frames, 0), EINVAL);
	CHECK_ERR(next_key(m, NULL, &next), ENOENT);
	close(m);
}

/* These types need CAP_BPF, which an unprivileged task lacks. */
static void unprivileged(void)
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(100);
		CHECK_ERR(map_create(BPF_MAP_TYPE_QUEUE, 0, 8, 2, 0, 0), EPERM);
		CHECK_ERR(map_create(BPF_MAP_TYPE_LPM_TRIE, 8, 8, 2, BPF_F_NO_PREALLOC, 0), EPERM);
		CHECK_ERR(map_create(BPF_MAP_TYPE_STACK_TRACE, 4, 8, 2, 0, 0), EPERM);
		_exit(utest_result());
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	utest_failures += WEXITSTATUS(status);
}

/* Hash maps of the other kinds: an LRU hash takes any number of keys and
 * keeps the newest, a per-CPU hash gives one value per possible processor
 * (at a stride of 8 bytes) through the system call, and both hand a value
 * back through lookup-and-delete. */
static void hash_kinds(void)
{
	int lru = map_create(BPF_MAP_TYPE_LRU_HASH, 4, 8, 8, 0, 0);
	int ncpus = (int)sysconf(_SC_NPROCESSORS_CONF);
	int pcpu = map_create(BPF_MAP_TYPE_PERCPU_HASH, 4, 4, 8, 0, 0);
	uint64_t values[64], back[64];
	uint32_t key;
	uint64_t v;

	CHECK(lru >= 0 && pcpu >= 0);
	CHECK(ncpus > 0 && ncpus <= 64);
	for (key = 0; key < 200; key++) {
		v = key * 10;
		CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, lru, &key, &v, BPF_ANY), 0);
	}
	key = 199;
	CHECK_EQ(elem(BPF_MAP_LOOKUP_ELEM, lru, &key, &v, 0), 0);
	CHECK_EQ(v, 1990);
	CHECK_EQ(elem(BPF_MAP_LOOKUP_AND_DELETE_ELEM, lru, &key, &v, 0), 0);
	CHECK_ERR(elem(BPF_MAP_LOOKUP_ELEM, lru, &key, &v, 0), ENOENT);
	key = 0;
	CHECK_ERR(elem(BPF_MAP_LOOKUP_ELEM, lru, &key, &v, 0), ENOENT);

	key = 5;
	for (int i = 0; i < ncpus; i++)
		values[i] = 1000 + i;
	CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, pcpu, &key, values, BPF_NOEXIST), 0);
	memset(back, 0, sizeof(back));
	CHECK_EQ(elem(BPF_MAP_LOOKUP_ELEM, pcpu, &key, back, 0), 0);
	for (int i = 0; i < ncpus; i++)
		CHECK_EQ((uint32_t)back[i], 1000 + i);
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, pcpu, &key, values, BPF_NOEXIST), EEXIST);
	memset(back, 0, sizeof(back));
	CHECK_EQ(elem(BPF_MAP_LOOKUP_AND_DELETE_ELEM, pcpu, &key, back, 0), 0);
	CHECK_EQ((uint32_t)back[ncpus - 1], 1000 + ncpus - 1);
	CHECK_ERR(elem(BPF_MAP_LOOKUP_ELEM, pcpu, &key, back, 0), ENOENT);
	close(lru);
	close(pcpu);

	/* Batches of at most 8 from a cursor until the walk is complete:
	 * every key once, and the map left empty. */
	int h = map_create(BPF_MAP_TYPE_HASH, 4, 8, 64, 0, 0);
	uint32_t keys[8], cursor = 0, seen = 0, total = 0;
	uint64_t vals[8];
	union bpf_attr a;
	int ret;

	CHECK(h >= 0);
	for (key = 0; key < 50; key++) {
		v = key + 100;
		CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, h, &key, &v, BPF_ANY), 0);
	}
	for (int first = 1;; first = 0) {
		memset(&a, 0, sizeof(a));
		a.batch.map_fd = (uint32_t)h;
		a.batch.in_batch = first ? 0 : (uint64_t)(uintptr_t)&cursor;
		a.batch.out_batch = (uint64_t)(uintptr_t)&cursor;
		a.batch.keys = (uint64_t)(uintptr_t)keys;
		a.batch.values = (uint64_t)(uintptr_t)vals;
		a.batch.count = 8;
		ret = (int)sys_bpf(BPF_MAP_LOOKUP_AND_DELETE_BATCH, &a, sizeof(a));
		CHECK(ret == 0 || errno == ENOENT);
		for (uint32_t i = 0; i < a.batch.count; i++) {
			CHECK_EQ(vals[i], keys[i] + 100);
			total++;
		}
		if (ret)
			break;
	}
	CHECK_EQ(total, 50);
	CHECK_ERR(next_key(h, NULL, &seen), ENOENT);
	close(h);
}

/* Key and value types for the storage maps: a 32-bit and a 64-bit int. */
static const struct {
	struct btf_header hdr;
	uint32_t types[8];
	char strs[16];
} storage_btf = {
	.hdr = {.magic = BTF_MAGIC, .version = BTF_VERSION, .hdr_len = sizeof(struct btf_header),
		.type_off = 0, .type_len = 8 * 4, .str_off = 8 * 4, .str_len = 16},
	.types = {1, BTF_KIND_INT << 24, 4, BTF_INT_SIGNED << 24 | 32,
		  5, BTF_KIND_INT << 24, 8, 64},
	.strs = "\0int\0__u64",
};

static int storage_create(int btf, uint32_t type, uint32_t key_id, uint32_t value_size, uint32_t max,
			  uint32_t flags)
{
	union bpf_attr a;

	memset(&a, 0, sizeof(a));
	a.map_type = type;
	a.key_size = 4;
	a.value_size = value_size;
	a.max_entries = max;
	a.map_flags = flags;
	a.btf_fd = (uint32_t)btf;
	a.btf_key_type_id = key_id;
	a.btf_value_type_id = btf >= 0 ? 2 : 0;
	return (int)sys_bpf(BPF_MAP_CREATE, &a, sizeof(a));
}

/* One owner's element through the system call, as every kind takes it. */
static void storage_elements(int m, int owner)
{
	uint64_t v = 0, next;
	int key = owner;

	CHECK_ERR(elem(BPF_MAP_LOOKUP_ELEM, m, &key, &v, 0), ENOENT);
	v = 11;
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, m, &key, &v, BPF_EXIST), ENOENT);
	CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, m, &key, &v, BPF_NOEXIST), 0);
	v = 12;
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, m, &key, &v, BPF_NOEXIST), EEXIST);
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, m, &key, &v, BPF_F_LOCK), EINVAL);
	CHECK_EQ(elem(BPF_MAP_LOOKUP_ELEM, m, &key, &v, 0), 0);
	CHECK_EQ(v, 11);
	v = 13;
	CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, m, &key, &v, BPF_EXIST), 0);
	v = 0;
	CHECK_EQ(elem(BPF_MAP_LOOKUP_ELEM, m, &key, &v, 0), 0);
	CHECK_EQ(v, 13);
	CHECK_ERR(next_key(m, NULL, &next), 524);
	CHECK_ERR(next_key(m, &key, &next), 524);
	CHECK_EQ(elem(BPF_MAP_DELETE_ELEM, m, &key, NULL, 0), 0);
	CHECK_ERR(elem(BPF_MAP_DELETE_ELEM, m, &key, NULL, 0), ENOENT);
	CHECK_ERR(elem(BPF_MAP_LOOKUP_ELEM, m, &key, &v, 0), ENOENT);
	key = -1;
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, m, &key, &v, BPF_ANY), EBADF);
}

static void local_storage(void)
{
	union bpf_attr a;
	int btf, m;

	memset(&a, 0, sizeof(a));
	a.btf = (uint64_t)(uintptr_t)&storage_btf;
	a.btf_size = (uint32_t)sizeof(storage_btf);
	btf = (int)sys_bpf(BPF_BTF_LOAD, &a, sizeof(a));
	CHECK(btf >= 0);
	if (btf < 0)
		return;
	CHECK_ERR(storage_create(-1, BPF_MAP_TYPE_TASK_STORAGE, 0, 8, 0, BPF_F_NO_PREALLOC), EINVAL);
	CHECK_ERR(storage_create(btf, BPF_MAP_TYPE_TASK_STORAGE, 1, 8, 0, 0), EINVAL);
	CHECK_ERR(storage_create(btf, BPF_MAP_TYPE_TASK_STORAGE, 1, 8, 1, BPF_F_NO_PREALLOC), EINVAL);
	CHECK_ERR(storage_create(btf, BPF_MAP_TYPE_CGRP_STORAGE, 1, 65408, 0, BPF_F_NO_PREALLOC), E2BIG);

	/* Tasks, by pidfd; a reaped process is gone. */
	m = storage_create(btf, BPF_MAP_TYPE_TASK_STORAGE, 1, 8, 0, BPF_F_NO_PREALLOC);
	CHECK(m >= 0);
	int self = (int)syscall(SYS_pidfd_open, getpid(), 0);
	CHECK(self >= 0);
	storage_elements(m, self);
	pid_t child = fork();
	if (!child)
		_exit(0);
	int gone = (int)syscall(SYS_pidfd_open, child, 0);
	CHECK(gone >= 0);
	CHECK_EQ(waitpid(child, NULL, 0), child);
	uint64_t v = 1;
	CHECK_ERR(elem(BPF_MAP_UPDATE_ELEM, m, &gone, &v, BPF_ANY), ENOENT);
	close(gone);
	close(self);
	close(m);

	/* Cgroups, by directory. */
	if (access("/sys/fs", F_OK)) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
	}
	if (access("/sys/fs/cgroup/cgroup.procs", F_OK))
		CHECK_EQ(mount("none", "/sys/fs/cgroup", "cgroup2", 0, NULL), 0);
	CHECK_EQ(mkdir("/sys/fs/cgroup/bpf_maps_storage", 0755), 0);
	int group = open("/sys/fs/cgroup/bpf_maps_storage", O_RDONLY | O_DIRECTORY);
	CHECK(group >= 0);
	m = storage_create(btf, BPF_MAP_TYPE_CGRP_STORAGE, 1, 8, 0, BPF_F_NO_PREALLOC);
	CHECK(m >= 0);
	storage_elements(m, group);
	/* A value left on a group goes with it. */
	v = 5;
	CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, m, &group, &v, BPF_NOEXIST), 0);
	close(group);
	CHECK_EQ(rmdir("/sys/fs/cgroup/bpf_maps_storage"), 0);
	close(m);

	/* Inodes, by any descriptor of them. */
	m = storage_create(btf, BPF_MAP_TYPE_INODE_STORAGE, 1, 8, 0, BPF_F_NO_PREALLOC);
	CHECK(m >= 0);
	int file = open("/bpf_maps_inode", O_CREAT | O_RDWR, 0600);
	CHECK(file >= 0);
	storage_elements(m, file);
	int again = open("/bpf_maps_inode", O_RDONLY);
	v = 21;
	CHECK_EQ(elem(BPF_MAP_UPDATE_ELEM, m, &file, &v, BPF_NOEXIST), 0);
	v = 0;
	CHECK_EQ(elem(BPF_MAP_LOOKUP_ELEM, m, &again, &v, 0), 0);
	CHECK_EQ(v, 21);
	close(again);
	close(file);
	unlink("/bpf_maps_inode");
	close(m);
	close(btf);
}

int main(void)
{
	queue_and_stack();
	bloom();
	lpm_trie();
	hash_kinds();
	stack_trace();
	local_storage();
	unprivileged();
	return utest_result();
}
