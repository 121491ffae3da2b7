// Host tests of map types: a map made through its operations as the
// system call would make it, and threads started together.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include <korvu/bpf.h>
#include <korvu/err.h>

namespace map_fixture {

struct Map {
	struct bpf_map *map = nullptr;
	int err = 0;

	Map(const struct bpf_map_ops *ops, enum bpf_map_type type, u32 key_size, u32 value_size, u32 max_entries,
	    u32 flags = 0, u64 extra = 0)
	{
		union bpf_attr attr = {};

		attr.map_type = type;
		attr.key_size = key_size;
		attr.value_size = value_size;
		attr.max_entries = max_entries;
		attr.map_flags = flags;
		attr.map_extra = extra;
		err = ops->map_alloc_check ? ops->map_alloc_check(&attr) : 0;
		if (err)
			return;
		map = ops->map_alloc(&attr);
		if (IS_ERR(map)) {
			err = (int)PTR_ERR(map);
			map = nullptr;
			return;
		}
		map->ops = ops;
	}
	~Map()
	{
		if (map)
			map->ops->map_free(map);
	}
	long push(u64 v, u64 flags = BPF_ANY) { return map->ops->map_push_elem(map, &v, flags); }
	long pop(u64 *v) { return map->ops->map_pop_elem(map, v); }
	long peek(u64 *v) { return map->ops->map_peek_elem(map, v); }
};

/* Runs fn(t) on each of threads threads, started together. */
template <typename Fn> void on_threads(int threads, Fn fn)
{
	std::atomic<int> go{0};
	std::vector<std::thread> th;

	for (int t = 0; t < threads; t++)
		th.emplace_back([&, t] {
			while (!go.load())
				;
			fn(t);
		});
	go = 1;
	for (auto &x : th)
		x.join();
}

} // namespace map_fixture
