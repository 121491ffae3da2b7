// Program arrays: the programs whose JIT-compiled images jump straight
// into a slot of the array (direct tail calls of a constant index), and
// the rewriting of those jumps when a slot changes. The array's
// poke_mutex orders every slot change with tracking, untracking and the
// rewriting, so an image always jumps to what the slot holds.
#include <korvu/bpf.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/slab.h>

static struct bpf_array_aux *poke_aux(struct bpf_map *map) { return container_of(map, struct bpf_array, map)->aux; }

extern "C" {

int prog_array_map_poke_track(struct bpf_map *map, struct bpf_prog_aux *prog_aux)
{
	struct bpf_array_aux *aux = poke_aux(map);
	struct prog_poke_elem *elem;
	int ret = 0;

	mutex_lock(&aux->poke_mutex);
	list_for_each_entry(elem, &aux->poke_progs, list) {
		/* A program with several sites on this array is tracked
		 * once. */
		if (elem->aux == prog_aux)
			goto out;
	}
	elem = (struct prog_poke_elem *)kmalloc(sizeof(*elem), GFP_KERNEL);
	if (!elem) {
		ret = -ENOMEM;
		goto out;
	}
	INIT_LIST_HEAD(&elem->list);
	elem->aux = prog_aux;
	list_add_tail(&elem->list, &aux->poke_progs);
out:
	mutex_unlock(&aux->poke_mutex);
	return ret;
}

void prog_array_map_poke_untrack(struct bpf_map *map, struct bpf_prog_aux *prog_aux)
{
	struct bpf_array_aux *aux = poke_aux(map);
	struct prog_poke_elem *elem, *tmp;

	mutex_lock(&aux->poke_mutex);
	list_for_each_entry_safe(elem, tmp, &aux->poke_progs, list) {
		if (elem->aux == prog_aux) {
			list_del_init(&elem->list);
			kfree(elem);
			break;
		}
	}
	mutex_unlock(&aux->poke_mutex);
}

/* Caller holds poke_mutex and has already exchanged the slot. */
void prog_array_map_poke_run(struct bpf_map *map, u32 key, struct bpf_prog *old, struct bpf_prog *new_prog)
{
	struct bpf_array_aux *aux = poke_aux(map);
	struct prog_poke_elem *elem;

	WARN_ON_ONCE(!mutex_is_locked(&aux->poke_mutex));
	list_for_each_entry(elem, &aux->poke_progs, list) {
		struct bpf_prog_aux *prog_aux = elem->aux;

		for (u32 i = 0; i < prog_aux->size_poke_tab; i++) {
			struct bpf_jit_poke_descriptor *poke = &prog_aux->poke_tab[i];

			/* A site not yet marked stable is still the JIT's: its
			 * fix-up reads the slot itself. */
			if (!READ_ONCE(poke->tailcall_target_stable) || poke->reason != BPF_POKE_REASON_TAIL_CALL ||
			    poke->tail_call.map != map || poke->tail_call.key != key)
				continue;
			bpf_arch_poke_desc_update(poke, new_prog, old);
		}
	}
}

} // extern "C"
