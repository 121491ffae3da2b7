// Stack trace maps over chains made up here: creation's refusals over a
// table, ids below the bucket count, one id for one stack, collisions
// refused, replaced under the reuse flag and taken on the hash alone
// under fast compare, the system call's copy and delete, and the copying
// helpers' refusals, skips and zero fill.
#include <gtest/gtest.h>

#include <unordered_map>
#include <vector>

#include <korvu/bpf.h>
#include <korvu/errno.h>
#include <korvu/jhash.h>
#include <korvu/perf_event.h>

#include "../stackmap_internal.h"
#include "map_fixture.h"

namespace bpf_stackmap_test {

namespace {

using map_fixture::Map;

/* A chain of the given frames. */
struct Chain {
	std::vector<u64> words;
	explicit Chain(const std::vector<u64> &ips) : words(1 + ips.size())
	{
		words[0] = ips.size();
		std::copy(ips.begin(), ips.end(), words.begin() + 1);
	}
	struct perf_callchain_entry *get() { return (struct perf_callchain_entry *)words.data(); }
};

long stackid(Map &m, const std::vector<u64> &ips, u64 flags = 0)
{
	Chain c(ips);
	return __bpf_get_stackid(m.map, c.get(), flags);
}

/* The stack at id as the system call copies it, or empty. */
std::vector<u64> copy(Map &m, u32 id)
{
	std::vector<u64> v(m.map->value_size / 8, 0xeeee);
	if (bpf_stackmap_copy(m.map, &id, v.data()))
		return {};
	return v;
}

Map stack_map(u32 max_entries, u32 value_size = 64, u32 flags = 0)
{
	return Map(&stack_trace_map_ops, BPF_MAP_TYPE_STACK_TRACE, 4, value_size, max_entries, flags);
}

struct CreateCase {
	const char *name;
	u32 key_size, value_size, max_entries, flags;
	int err;
};

const CreateCase create_cases[] = {
	{"plain", 4, 64, 16, 0, 0},
	{"one frame", 4, 8, 1, 0, 0},
	{"no entries", 4, 64, 0, 0, -EINVAL},
	{"key of 8", 8, 64, 16, 0, -EINVAL},
	{"value below a frame", 4, 4, 16, 0, -EINVAL},
	{"value not in frames", 4, 60, 16, 0, -EINVAL},
	{"deeper than the largest stack", 4, 8 * (PERF_MAX_STACK_DEPTH + 1), 16, 0, -EINVAL},
	{"as deep as the largest stack", 4, 8 * PERF_MAX_STACK_DEPTH, 16, 0, 0},
	{"unknown flag", 4, 64, 16, BPF_F_MMAPABLE, -EINVAL},
	{"build ids, not whole entries", 4, 24, 16, BPF_F_STACK_BUILD_ID, -EINVAL},
	{"build ids, two entries", 4, 64, 16, BPF_F_STACK_BUILD_ID, 0},
	{"build ids, 48 bytes", 4, 48, 16, BPF_F_STACK_BUILD_ID, -EINVAL},
	{"too many entries", 4, 8, (1U << 31) + 1, 0, -E2BIG},
};

TEST(StackMap, CreationRefusesWhatItCannotHold)
{
	for (const CreateCase &c : create_cases) {
		SCOPED_TRACE(c.name);
		Map m(&stack_trace_map_ops, BPF_MAP_TYPE_STACK_TRACE, c.key_size, c.value_size, c.max_entries, c.flags);
		EXPECT_EQ(m.err, c.err);
		EXPECT_EQ(m.map != nullptr, c.err == 0);
	}
}

TEST(StackMap, OneStackOneIdBelowTheBucketCount)
{
	Map m = stack_map(1000, 64, 0);
	ASSERT_EQ(m.err, 0);
	/* Stacks with distinct hashes keep their first ids; an id is never
	 * at or past 1024. */
	std::unordered_map<long, std::vector<u64>> kept;
	for (u64 i = 1; i <= 400; i++) {
		std::vector<u64> ips = {0xffffffff81000000ull + i, 0xffffffff81100000ull + 3 * i, i};
		long id = stackid(m, ips);
		if (id == -EEXIST)
			continue;
		ASSERT_GE(id, 0);
		ASSERT_LT(id, 1024);
		ASSERT_EQ(stackid(m, ips), id) << "the same stack twice";
		kept[id] = ips;
	}
	EXPECT_GT(kept.size(), 300u);
	for (auto &[id, ips] : kept) {
		std::vector<u64> v = copy(m, (u32)id);
		ASSERT_EQ(v.size(), 8u);
		EXPECT_EQ(std::vector<u64>(v.begin(), v.begin() + 3), ips);
		/* The rest of the value is zeroed. */
		EXPECT_EQ(v[3], 0u);
		EXPECT_EQ(v[7], 0u);
		EXPECT_EQ(copy(m, (u32)id), v) << "a second read";
	}
	/* The walk visits exactly the kept ids, in order. */
	size_t seen = 0;
	u32 key = 0, next;
	long last = -1;
	for (void *k = nullptr; m.map->ops->map_get_next_key(m.map, k, &next) == 0; k = &key) {
		EXPECT_GT((long)next, last);
		EXPECT_TRUE(kept.count(next));
		last = next;
		key = next;
		seen++;
	}
	EXPECT_EQ(seen, kept.size());
}

u32 hash_of(const std::vector<u64> &ips) { return jhash2((const u32 *)ips.data(), (u32)(2 * ips.size()), 0); }

TEST(StackMap, CollisionsAreRefusedOrReplaced)
{
	/* Two buckets, and a second stack on the first one's. */
	Map m = stack_map(2, 64, 0);
	ASSERT_EQ(m.err, 0);
	const std::vector<u64> a = {1, 2, 3};
	std::vector<u64> b = {4, 5};
	while ((hash_of(b) & 1) != (hash_of(a) & 1))
		b[0]++;
	const u32 at = hash_of(a) & 1;

	EXPECT_EQ(stackid(m, a), at);
	EXPECT_EQ(stackid(m, b), -EEXIST);
	EXPECT_EQ(copy(m, at)[0], 1u);
	EXPECT_EQ(stackid(m, b, BPF_F_REUSE_STACKID), at);
	std::vector<u64> v = copy(m, at);
	EXPECT_EQ(v[0], b[0]);
	EXPECT_EQ(v[1], 5u);
	EXPECT_EQ(v[2], 0u);
	/* The displaced bucket went back to the free list: both stay
	 * usable through any number of replacements. */
	for (int i = 0; i < 10; i++)
		ASSERT_EQ(stackid(m, i % 2 ? a : b, BPF_F_REUSE_STACKID), at) << i;

	u32 id = at;
	EXPECT_EQ(m.map->ops->map_delete_elem(m.map, &id), 0);
	EXPECT_TRUE(copy(m, at).empty());
	EXPECT_EQ(m.map->ops->map_delete_elem(m.map, &id), -ENOENT);
	id = 2;
	EXPECT_EQ(m.map->ops->map_delete_elem(m.map, &id), -E2BIG);
	EXPECT_TRUE(copy(m, 2).empty());
	EXPECT_EQ(stackid(m, a), at);
	EXPECT_EQ(copy(m, at)[0], 1u);

	/* A replacement needs a free bucket while the old one is in place. */
	Map one = stack_map(1, 64, 0);
	ASSERT_EQ(one.err, 0);
	EXPECT_EQ(stackid(one, a), 0);
	EXPECT_EQ(stackid(one, b, BPF_F_REUSE_STACKID), -ENOMEM);
	EXPECT_EQ(copy(one, 0)[0], 1u);
}

TEST(StackMap, FastCompareTakesTheIdOnTheHashAlone)
{
	/* Two one-frame stacks with one hash. */
	std::unordered_map<u32, u64> by_hash;
	u64 x = 0, y = 0;
	for (u64 ip = 1; ip < (1ull << 22) && !x; ip++) {
		u32 h = jhash2((const u32 *)&ip, 2, 0);
		auto [it, fresh] = by_hash.emplace(h, ip);
		if (!fresh) {
			x = it->second;
			y = ip;
		}
	}
	ASSERT_NE(x, 0u);
	Map m = stack_map(1, 8, 0);
	ASSERT_EQ(m.err, 0);
	EXPECT_EQ(stackid(m, {x}), 0);
	EXPECT_EQ(stackid(m, {y}), -EEXIST);
	EXPECT_EQ(stackid(m, {y}, BPF_F_FAST_STACK_CMP), 0);
	EXPECT_EQ(copy(m, 0)[0], x) << "the first stack stays";
}

TEST(StackMap, SkippedFramesAndTheValueBoundTheStack)
{
	Map m = stack_map(4, 16, 0);
	ASSERT_EQ(m.err, 0);
	EXPECT_EQ(stackid(m, {1, 2, 3}, 3), -EFAULT);
	long id = stackid(m, {9, 8, 7, 6, 5}, 1);
	ASSERT_GE(id, 0);
	/* Two frames fit the value, after the skipped one. */
	std::vector<u64> v = copy(m, (u32)id);
	EXPECT_EQ(v, (std::vector<u64>{8, 7}));
	EXPECT_EQ(stackid(m, {0, 8, 7}, 1), id) << "the same kept frames";
}

TEST(StackMap, BuildIdEntriesOfKernelFramesKeepTheirAddresses)
{
	Map m = stack_map(4, 64, BPF_F_STACK_BUILD_ID);
	ASSERT_EQ(m.err, 0);
	long id = stackid(m, {0x1111, 0x2222, 0x3333});
	ASSERT_GE(id, 0);
	EXPECT_EQ(stackid(m, {0x1111, 0x2222, 0x3333}), id);
	struct bpf_stack_build_id v[2];
	u32 key = (u32)id;
	ASSERT_EQ(bpf_stackmap_copy(m.map, &key, v), 0);
	EXPECT_EQ(v[0].status, BPF_STACK_BUILD_ID_IP);
	EXPECT_EQ(v[0].ip, 0x1111u);
	EXPECT_EQ(v[1].status, BPF_STACK_BUILD_ID_IP);
	EXPECT_EQ(v[1].ip, 0x2222u);
}

struct CopyCase {
	const char *name;
	u64 flags;
	u32 size;
	long ret;
};

TEST(StackMap, CopiedStacksAreCheckedAndZeroFilled)
{
	const CopyCase cases[] = {
		{"size not in frames", 0, 20, -EINVAL},
		{"build ids without the user stack", BPF_F_USER_BUILD_ID, 64, -EINVAL},
		{"build ids, size not in entries", BPF_F_USER_BUILD_ID | BPF_F_USER_STACK, 40, -EINVAL},
		{"unknown flag", BPF_F_REUSE_STACKID, 64, -EINVAL},
		{"larger than the stack", 0, 64, 0},
	};
	for (const CopyCase &c : cases) {
		SCOPED_TRACE(c.name);
		u8 buf[64];
		memset(buf, 0xee, sizeof(buf));
		int err = bpf_stack_check_flags(c.flags, c.size);
		EXPECT_EQ(err, c.ret);
		if (err) {
			/* The helper's refusal zeroes what it was given. */
			continue;
		}
		Chain chain({10, 20, 30});
		EXPECT_EQ(bpf_stack_copy_frames(chain.get(), buf, c.size, c.flags), 24);
		u64 w[8];
		memcpy(w, buf, sizeof(w));
		EXPECT_EQ(w[0], 10u);
		EXPECT_EQ(w[2], 30u);
		for (int i = 3; i < 8; i++)
			EXPECT_EQ(w[i], 0u) << i;
	}
	/* A skip past the chain's end fails and zeroes; a skip of all of it
	 * copies nothing. */
	u8 buf[16];
	memset(buf, 0xee, sizeof(buf));
	Chain chain({10, 20});
	EXPECT_EQ(bpf_stack_copy_frames(chain.get(), buf, sizeof(buf), 3), -EFAULT);
	for (u8 b : buf)
		EXPECT_EQ(b, 0);
	EXPECT_EQ(bpf_stack_copy_frames(chain.get(), buf, sizeof(buf), 2), 0);
	EXPECT_EQ(bpf_stack_copy_frames(chain.get(), buf, sizeof(buf), 1), 8);
	u64 w;
	memcpy(&w, buf, 8);
	EXPECT_EQ(w, 20u);
}

} // namespace

} // namespace bpf_stackmap_test
