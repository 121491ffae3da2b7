/* Same-page merging: what prctl asks of it. */
#pragma once

struct mm_struct;

extern "C" {
/* Every eligible area of mm takes part (or none does). Caller holds
 * mmap_lock for writing. */
int ksm_enable_merge_any(struct mm_struct *mm);
int ksm_disable_merge_any(struct mm_struct *mm);
}
