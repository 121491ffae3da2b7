// Shadow variables: data a live patch attaches to any kernel object,
// keyed by the object's address and an id the patch chooses, without
// changing the object's layout.
#include <korvu/bug.h>
#include <korvu/export.h>
#include <korvu/livepatch.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

extern "C" {

#define KLP_SHADOW_HASH_BITS 12

struct klp_shadow {
	struct hlist_node node;
	struct rcu_head callback_head;
	void *obj;
	unsigned long id;
	char data[];
};

static struct hlist_head klp_shadow_hash[1 << KLP_SHADOW_HASH_BITS];
static DEFINE_SPINLOCK(klp_shadow_lock);

static unsigned int klp_shadow_bucket(const void *obj)
{
	return (unsigned int)(((unsigned long)obj * 0x61C8864680B583EBUL) >> (64 - KLP_SHADOW_HASH_BITS));
}

static struct klp_shadow *klp_shadow_find(void *obj, unsigned long id)
{
	struct klp_shadow *shadow;

	hlist_for_each_entry_rcu(shadow, &klp_shadow_hash[klp_shadow_bucket(obj)], node)
		if (shadow->obj == obj && shadow->id == id)
			return shadow;
	return nullptr;
}

void *klp_shadow_get(void *obj, unsigned long id)
{
	struct klp_shadow *shadow;
	void *data = nullptr;

	rcu_read_lock();
	shadow = klp_shadow_find(obj, id);
	if (shadow)
		data = shadow->data;
	rcu_read_unlock();
	return data;
}
EXPORT_SYMBOL_GPL(klp_shadow_get);

static void *__klp_shadow_get_or_alloc(void *obj, unsigned long id, size_t size, gfp_t gfp_flags,
				       klp_shadow_ctor_t ctor, void *ctor_data, bool warn_on_exist)
{
	struct klp_shadow *new_shadow;
	unsigned long flags;
	void *shadow_data;

	shadow_data = klp_shadow_get(obj, id);
	if (shadow_data)
		goto exists;
	new_shadow = (struct klp_shadow *)kzalloc(sizeof(*new_shadow) + size, gfp_flags);
	if (!new_shadow)
		return nullptr;
	spin_lock_irqsave(&klp_shadow_lock, flags);
	shadow_data = klp_shadow_get(obj, id);
	if (unlikely(shadow_data)) {
		// Another caller added it meanwhile.
		spin_unlock_irqrestore(&klp_shadow_lock, flags);
		kfree(new_shadow);
		goto exists;
	}
	new_shadow->obj = obj;
	new_shadow->id = id;
	if (ctor) {
		int err = ctor(obj, new_shadow->data, ctor_data);

		if (err) {
			spin_unlock_irqrestore(&klp_shadow_lock, flags);
			kfree(new_shadow);
			pr_err("livepatch: Failed to construct shadow variable <%p, %lx> (%d)\n", obj, id, err);
			return nullptr;
		}
	}
	hlist_add_head_rcu(&new_shadow->node, &klp_shadow_hash[klp_shadow_bucket(obj)]);
	spin_unlock_irqrestore(&klp_shadow_lock, flags);
	return new_shadow->data;
exists:
	if (warn_on_exist) {
		WARN(1, "Duplicate shadow variable <%p, %lx>\n", obj, id);
		return nullptr;
	}
	return shadow_data;
}

void *klp_shadow_alloc(void *obj, unsigned long id, size_t size, gfp_t gfp_flags, klp_shadow_ctor_t ctor,
		       void *ctor_data)
{
	return __klp_shadow_get_or_alloc(obj, id, size, gfp_flags, ctor, ctor_data, true);
}
EXPORT_SYMBOL_GPL(klp_shadow_alloc);

void *klp_shadow_get_or_alloc(void *obj, unsigned long id, size_t size, gfp_t gfp_flags, klp_shadow_ctor_t ctor,
			      void *ctor_data)
{
	return __klp_shadow_get_or_alloc(obj, id, size, gfp_flags, ctor, ctor_data, false);
}
EXPORT_SYMBOL_GPL(klp_shadow_get_or_alloc);

static void klp_shadow_free_struct(struct klp_shadow *shadow, klp_shadow_dtor_t dtor)
{
	hlist_del_rcu(&shadow->node);
	if (dtor)
		dtor(shadow->obj, shadow->data);
	kfree_rcu(shadow, callback_head);
}

void klp_shadow_free(void *obj, unsigned long id, klp_shadow_dtor_t dtor)
{
	struct klp_shadow *shadow;
	unsigned long flags;

	spin_lock_irqsave(&klp_shadow_lock, flags);
	shadow = klp_shadow_find(obj, id);
	if (shadow)
		klp_shadow_free_struct(shadow, dtor);
	spin_unlock_irqrestore(&klp_shadow_lock, flags);
}
EXPORT_SYMBOL_GPL(klp_shadow_free);

void klp_shadow_free_all(unsigned long id, klp_shadow_dtor_t dtor)
{
	struct klp_shadow *shadow;
	struct hlist_node *tmp;
	unsigned long flags;

	spin_lock_irqsave(&klp_shadow_lock, flags);
	for (unsigned int i = 0; i < ARRAY_SIZE(klp_shadow_hash); i++) {
		hlist_for_each_entry_safe(shadow, tmp, &klp_shadow_hash[i], node)
			if (shadow->id == id)
				klp_shadow_free_struct(shadow, dtor);
	}
	spin_unlock_irqrestore(&klp_shadow_lock, flags);
}
EXPORT_SYMBOL_GPL(klp_shadow_free_all);

} // extern "C"
