// Affinity spreading for multi-queue devices: one affinity descriptor per
// vector, computed before the vectors are allocated. The spread vectors
// are managed (the kernel fixes their affinity); the excluded ones at the
// start and the end of the range get the default affinity.
#include <korvu/cpuhplock.h>
#include <korvu/group_cpus.h>
#include <korvu/interrupt.h>
#include <korvu/irqdesc.h>
#include <korvu/kernel.h>
#include <korvu/slab.h>

extern "C" {

void default_calc_sets(struct irq_affinity *affd, unsigned int affvecs)
{
	affd->nr_sets = 1;
	affd->set_size[0] = affvecs;
}

/* Process context: allocates. The caller frees the result with kfree. */
struct irq_affinity_desc *irq_create_affinity_masks(unsigned int nvecs, struct irq_affinity *affd)
{
	unsigned int affvecs, curvec, usedvecs, total = 0, i;
	struct irq_affinity_desc *masks;

	if (nvecs > affd->pre_vectors + affd->post_vectors)
		affvecs = nvecs - affd->pre_vectors - affd->post_vectors;
	else
		affvecs = 0;

	/* Called even with nothing to spread, so that the driver can adjust
	 * its sets. */
	if (!affd->calc_sets)
		affd->calc_sets = default_calc_sets;
	affd->calc_sets(affd, affvecs);

	if (WARN_ON_ONCE(affd->nr_sets > IRQ_AFFINITY_MAX_SETS))
		return nullptr;
	if (!affvecs)
		return nullptr;
	/* Sets larger than the spreadable vectors would run past the array. */
	for (i = 0; i < affd->nr_sets; i++)
		total += affd->set_size[i];
	if (WARN_ON_ONCE(total > affvecs))
		return nullptr;

	masks = (struct irq_affinity_desc *)kcalloc(nvecs, sizeof(*masks), GFP_KERNEL);
	if (!masks)
		return nullptr;

	for (curvec = 0; curvec < affd->pre_vectors; curvec++)
		cpumask_copy(&masks[curvec].mask, irq_default_affinity);

	for (i = 0, usedvecs = 0; i < affd->nr_sets; i++) {
		unsigned int this_vecs = affd->set_size[i];
		struct cpumask *result = group_cpus_evenly(this_vecs);

		if (!result) {
			kfree(masks);
			return nullptr;
		}
		for (unsigned int j = 0; j < this_vecs; j++)
			cpumask_copy(&masks[curvec + j].mask, &result[j]);
		kfree(result);
		curvec += this_vecs;
		usedvecs += this_vecs;
	}

	/* The vectors after the spread ones need no affinity of their own. */
	curvec = affd->pre_vectors + min(usedvecs, affvecs);
	for (; curvec < nvecs; curvec++)
		cpumask_copy(&masks[curvec].mask, irq_default_affinity);

	for (i = affd->pre_vectors; i < nvecs - affd->post_vectors; i++)
		masks[i].is_managed = 1;
	return masks;
}

/* The possible CPUs are counted with hot-plug held off, so that the count
 * matches the masks the spreading builds. */
unsigned int irq_calc_affinity_vectors(unsigned int minvec, unsigned int maxvec, const struct irq_affinity *affd)
{
	unsigned int resv = affd->pre_vectors + affd->post_vectors;
	unsigned int set_vecs;

	if (resv > minvec)
		return 0;
	if (affd->calc_sets)
		set_vecs = maxvec - resv;
	else {
		cpus_read_lock();
		set_vecs = num_possible_cpus();
		cpus_read_unlock();
	}
	return resv + min(set_vecs, maxvec - resv);
}

} // extern "C"
