// Corruption checks run on every list_head insertion and removal. A failed
// check means memory is already damaged, so it is reported and the current
// context is stopped rather than letting the damage spread.
#include <korvu/bug.h>
#include <korvu/list.h>
#include <korvu/printk.h>

// A statement expression whose value is the tested condition, so that checks can be chained with
// || and run strictly in order. The message is printed before BUG() because it holds the pointers
// needed for diagnosis.
#define CHECK_DATA_CORRUPTION(condition, fmt, ...)  \
	({                                          \
		bool corruption = unlikely(condition); \
		if (corruption) {                   \
			pr_err(fmt, ##__VA_ARGS__); \
			BUG();                      \
		}                                   \
		corruption;                         \
	})

extern "C" bool __list_add_valid_or_report(struct list_head *newe, struct list_head *prev,
					   struct list_head *next)
{
	// The NULL tests come first because the later ones dereference next and prev. An empty list
	// passes with prev and next both being the head. The contents of newe are not read, so its
	// links may be uninitialised; only adding it directly beside itself is caught as a double add.
	if (CHECK_DATA_CORRUPTION(prev == nullptr, "list_add corruption. prev is NULL.\n") ||
	    CHECK_DATA_CORRUPTION(next == nullptr, "list_add corruption. next is NULL.\n") ||
	    CHECK_DATA_CORRUPTION(next->prev != prev,
				  "list_add corruption. next->prev should be prev (%px), but was %px. (next=%px).\n",
				  prev, next->prev, next) ||
	    CHECK_DATA_CORRUPTION(prev->next != next,
				  "list_add corruption. prev->next should be next (%px), but was %px. (prev=%px).\n",
				  next, prev->next, prev) ||
	    CHECK_DATA_CORRUPTION(newe == prev || newe == next,
				  "list_add double add: new=%px, prev=%px, next=%px.\n", newe, prev, next))
		return false;
	return true;
}

extern "C" bool __list_del_entry_valid_or_report(struct list_head *entry)
{
	struct list_head *prev = entry->prev;
	struct list_head *next = entry->next;

	// NULL and poison values are ruled out before prev and next are followed. For A, B, C in a
	// row, removing B requires A->next and C->prev to both point at B; an entry linked only to
	// itself also passes.
	if (CHECK_DATA_CORRUPTION(next == nullptr, "list_del corruption, %px->next is NULL\n", entry) ||
	    CHECK_DATA_CORRUPTION(prev == nullptr, "list_del corruption, %px->prev is NULL\n", entry) ||
	    CHECK_DATA_CORRUPTION(next == LIST_POISON1,
				  "list_del corruption, %px->next is LIST_POISON1 (%px)\n", entry,
				  LIST_POISON1) ||
	    CHECK_DATA_CORRUPTION(prev == LIST_POISON2,
				  "list_del corruption, %px->prev is LIST_POISON2 (%px)\n", entry,
				  LIST_POISON2) ||
	    CHECK_DATA_CORRUPTION(prev->next != entry,
				  "list_del corruption. prev->next should be %px, but was %px. (prev=%px)\n",
				  entry, prev->next, prev) ||
	    CHECK_DATA_CORRUPTION(next->prev != entry,
				  "list_del corruption. next->prev should be %px, but was %px. (next=%px)\n",
				  entry, next->prev, next))
		return false;
	return true;
}
