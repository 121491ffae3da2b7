// The registry of BPF crypto types: a list under a read-write semaphore,
// names unique, newest first. Contexts look their type up by name and hold
// its owner while they exist.
#include <korvu/bpf_crypto.h>
#include <korvu/list.h>
#include <korvu/module.h>
#include <korvu/rwsem.h>
#include <korvu/slab.h>
#include <korvu/string.h>

struct bpf_crypto_type_list {
	const struct bpf_crypto_type *type;
	struct list_head list;
};

// bpf_crypto_types_sem guards bpf_crypto_types: written by registration,
// read by lookups.
static LIST_HEAD(bpf_crypto_types);
static DECLARE_RWSEM(bpf_crypto_types_sem);

static struct bpf_crypto_type_list *find_type(const char *name)
{
	struct bpf_crypto_type_list *node;

	list_for_each_entry(node, &bpf_crypto_types, list)
		if (!strcmp(node->type->name, name))
			return node;
	return nullptr;
}

extern "C" int bpf_crypto_register_type(const struct bpf_crypto_type *type)
{
	struct bpf_crypto_type_list *node;
	int err = 0;

	down_write(&bpf_crypto_types_sem);
	if (find_type(type->name)) {
		err = -EEXIST;
		goto unlock;
	}
	node = (struct bpf_crypto_type_list *)kmalloc(sizeof(*node), GFP_KERNEL);
	if (!node) {
		err = -ENOMEM;
		goto unlock;
	}
	node->type = type;
	list_add(&node->list, &bpf_crypto_types);
unlock:
	up_write(&bpf_crypto_types_sem);
	return err;
}

extern "C" int bpf_crypto_unregister_type(const struct bpf_crypto_type *type)
{
	struct bpf_crypto_type_list *node;
	int err = -ENOENT;

	down_write(&bpf_crypto_types_sem);
	node = find_type(type->name);
	if (node) {
		list_del(&node->list);
		kfree(node);
		err = 0;
	}
	up_write(&bpf_crypto_types_sem);
	return err;
}

const struct bpf_crypto_type *bpf_crypto_get_type(const char *name)
{
	const struct bpf_crypto_type *type = nullptr;
	struct bpf_crypto_type_list *node;

	down_read(&bpf_crypto_types_sem);
	node = find_type(name);
	if (node && try_module_get(node->type->owner))
		type = node->type;
	up_read(&bpf_crypto_types_sem);
	return type;
}

void bpf_crypto_put_type(const struct bpf_crypto_type *type) { module_put(type->owner); }
