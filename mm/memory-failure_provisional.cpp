// Provisional: the poisoned-page count of memory-failure handling, until
// that handling exists. Nothing can poison a page yet, so the count only
// moves when a caller says so.
#include <korvu/memory-failure.h>

extern "C" {

atomic_long_t num_poisoned_pages;

void num_poisoned_pages_inc(unsigned long pfn) { atomic_long_inc(&num_poisoned_pages); }

void num_poisoned_pages_sub(unsigned long pfn, long i) { atomic_long_sub(i, &num_poisoned_pages); }

} // extern "C"
