// What every map type takes from its creation attributes; shared by the
// map types, which the host tests build without the system call.
#include <korvu/bpf.h>
#include <korvu/numa.h>

extern "C" void bpf_map_init_from_attr(struct bpf_map *map, union bpf_attr *attr)
{
	map->map_type = (enum bpf_map_type)attr->map_type;
	map->key_size = attr->key_size;
	map->value_size = attr->value_size;
	map->max_entries = attr->max_entries;
	map->map_flags = attr->map_flags & ~(BPF_F_RDONLY | BPF_F_WRONLY);
	map->numa_node = (attr->map_flags & BPF_F_NUMA_NODE) ? (int)attr->numa_node : NUMA_NO_NODE;
	map->map_extra = attr->map_extra;
}
