/* Until receive offload: no device merges packets yet, but link and
 * network layers register their offload callbacks here, and lookups by
 * type find them. */
#include <korvu/gro.h>
#include <korvu/rculist.h>
#include <korvu/spinlock.h>

static LIST_HEAD(offload_base);
static DEFINE_SPINLOCK(offload_lock);

extern "C" {

/* Kept by priority, lowest first. */
void dev_add_offload(struct packet_offload *po)
{
	struct packet_offload *elem;

	spin_lock(&offload_lock);
	list_for_each_entry(elem, &offload_base, list)
	{
		if (po->priority < elem->priority)
			break;
	}
	list_add_rcu(&po->list, elem->list.prev);
	spin_unlock(&offload_lock);
}

void dev_remove_offload(struct packet_offload *po)
{
	spin_lock(&offload_lock);
	list_del_rcu(&po->list);
	spin_unlock(&offload_lock);
	synchronize_net();
}

struct packet_offload *gro_find_receive_by_type(__be16 type)
{
	struct packet_offload *ptype;

	list_for_each_entry_rcu(ptype, &offload_base, list)
	{
		if (ptype->type != type || !ptype->callbacks.gro_receive)
			continue;
		return ptype;
	}
	return nullptr;
}

struct packet_offload *gro_find_complete_by_type(__be16 type)
{
	struct packet_offload *ptype;

	list_for_each_entry_rcu(ptype, &offload_base, list)
	{
		if (ptype->type != type || !ptype->callbacks.gro_complete)
			continue;
		return ptype;
	}
	return nullptr;
}

} // extern "C"
