// Sorting, searching and trimming of exception tables.
//
// Entries hold addresses relative to their own fields, so moving an entry
// changes what its fields must hold: the swap corrects them by the distance
// moved. The meaning of `data` belongs to the fix-up handlers; it is copied
// unchanged.
#include <korvu/bsearch.h>
#include <korvu/extable.h>
#include <korvu/module.h>
#include <korvu/sort.h>

namespace {

int cmp_ex_sort(const void *a, const void *b)
{
	const struct exception_table_entry *x = (const struct exception_table_entry *)a;
	const struct exception_table_entry *y = (const struct exception_table_entry *)b;
	unsigned long xi = ex_to_insn(x), yi = ex_to_insn(y);

	if (xi > yi)
		return 1;
	if (xi < yi)
		return -1;
	return 0;
}

void swap_ex(void *a, void *b, int size)
{
	struct exception_table_entry *x = (struct exception_table_entry *)a;
	struct exception_table_entry *y = (struct exception_table_entry *)b;
	struct exception_table_entry tmp;
	int delta = (int)((char *)b - (char *)a);

	tmp = *x;
	x->insn = y->insn + delta;
	y->insn = tmp.insn - delta;
	x->fixup = y->fixup + delta;
	y->fixup = tmp.fixup - delta;
	x->data = y->data;
	y->data = tmp.data;
}

int cmp_ex_search(const void *key, const void *elt)
{
	const struct exception_table_entry *e = (const struct exception_table_entry *)elt;
	unsigned long k = *(const unsigned long *)key, insn = ex_to_insn(e);

	if (k > insn)
		return 1;
	if (k < insn)
		return -1;
	return 0;
}

} // namespace

extern "C" {

void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish)
{
	sort(start, finish - start, sizeof(struct exception_table_entry), cmp_ex_sort, swap_ex);
}

/* The table must be sorted. */
const struct exception_table_entry *search_extable(const struct exception_table_entry *base,
						   const size_t num, unsigned long value)
{
	return (const struct exception_table_entry *)bsearch(
		&value, base, num, sizeof(struct exception_table_entry), cmp_ex_search);
}

/* Entries for init code are dropped from both ends once it is freed; ones in
 * the middle of the table cannot be dropped without moving the rest and
 * stay, harmless, since nothing runs there any more. */
void trim_init_extable(struct module *m)
{
	while (m->num_exentries && within_module_init(ex_to_insn(&m->extable[0]), m)) {
		m->extable++;
		m->num_exentries--;
	}
	while (m->num_exentries &&
	       within_module_init(ex_to_insn(&m->extable[m->num_exentries - 1]), m))
		m->num_exentries--;
}

} // extern "C"
