/* The hand-over through which a pre-load module fills every new BPF file
 * system with links it loaded: a mount asks the registered operations for
 * their entries and makes a file for each. */
#pragma once

#include <korvu/mutex.h>
#include <korvu/types.h>

struct bpf_link;
struct module;

#define BPF_PRELOAD_LINKS 2

struct bpf_preload_info {
	char link_name[16];
	struct bpf_link *link;
};

struct bpf_preload_ops {
	/* Fills BPF_PRELOAD_LINKS entries; 0 or a negative error. */
	int (*preload)(struct bpf_preload_info *);
	struct module *owner;
};

extern "C" {
/* NULL until the module registers; read and set under bpf_preload_lock. */
extern struct bpf_preload_ops *bpf_preload_ops;
extern struct mutex bpf_preload_lock;
}
