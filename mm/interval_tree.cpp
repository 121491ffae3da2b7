// Interval trees of mappings, keyed by page offset: the regions mapping a
// file (the file mapping's tree, under its i_mmap_rwsem) and the chains
// linking an anonymous record to its regions (under the record's root
// lock). Callers take the locks; the trees take none.
#include <korvu/interval_tree_generic.h>
#include <korvu/mm.h>
#include <korvu/rmap.h>

extern "C" {

static inline unsigned long vma_start_pgoff(struct vm_area_struct *v) { return v->vm_pgoff; }
static inline unsigned long vma_last_pgoff(struct vm_area_struct *v) { return v->vm_pgoff + vma_pages(v) - 1; }

INTERVAL_TREE_DEFINE(struct vm_area_struct, shared.rb, unsigned long, shared.rb_subtree_last, vma_start_pgoff,
		     vma_last_pgoff, , vma_interval_tree)

/*
 * A copy made at fork follows the original: node has prev's start, so it
 * goes right after prev in start order, as the left-most leaf of prev's
 * right subtree. The cached left-most node cannot change.
 */
void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
				    struct rb_root_cached *root)
{
	struct rb_node **link;
	struct vm_area_struct *parent;

	VM_BUG_ON(vma_start_pgoff(node) != vma_start_pgoff(prev));
	if (!prev->shared.rb.rb_right) {
		parent = prev;
		link = &prev->shared.rb.rb_right;
	} else {
		parent = rb_entry(prev->shared.rb.rb_right, struct vm_area_struct, shared.rb);
		while (parent->shared.rb.rb_left)
			parent = rb_entry(parent->shared.rb.rb_left, struct vm_area_struct, shared.rb);
		link = &parent->shared.rb.rb_left;
	}
	node->shared.rb_subtree_last = vma_last_pgoff(node);
	rb_link_node(&node->shared.rb, &parent->shared.rb, link);
	/* Raise the maxima from the new leaf up through prev and its
	 * ancestors, as far as the new last reaches. */
	vma_interval_tree_augment_cb_propagate(&parent->shared.rb, nullptr);
	rb_insert_augmented(&node->shared.rb, &root->rb_root, &vma_interval_tree_augment_cb);
}

static inline unsigned long avc_start_pgoff(struct anon_vma_chain *avc) { return vma_start_pgoff(avc->vma); }
static inline unsigned long avc_last_pgoff(struct anon_vma_chain *avc) { return vma_last_pgoff(avc->vma); }

INTERVAL_TREE_DEFINE(struct anon_vma_chain, rb, unsigned long, rb_subtree_last, avc_start_pgoff, avc_last_pgoff,
		     static, __anon_vma_interval_tree)

void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root_cached *root)
{
	__anon_vma_interval_tree_insert(node, root);
}

void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root_cached *root)
{
	__anon_vma_interval_tree_remove(node, root);
}

struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root_cached *root, unsigned long first,
							 unsigned long last)
{
	return __anon_vma_interval_tree_iter_first(root, first, last);
}

struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node, unsigned long first,
							unsigned long last)
{
	return __anon_vma_interval_tree_iter_next(node, first, last);
}

/* Around a change of a region's start, end or offset, with the record's
 * root lock held: the chains' keys are the region's offsets. */
void anon_vma_interval_tree_pre_update_vma(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc;

	list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
		anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
}

void anon_vma_interval_tree_post_update_vma(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc;

	list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
		anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
}

} // extern "C"
