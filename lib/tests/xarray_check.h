// A validator of the XArray's structural invariants, shared by the tests of
// the XArray, the radix tree and the ID allocators. It walks the whole tree
// and returns the entries it holds, one block per canonical slot.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvu/xarray.h>

namespace xacheck {

// One stored entry with the inclusive range of indices it covers. An entry that spans several
// slots gives one block, not one for each slot.
struct Block {
	unsigned long first;
	unsigned long last;
	void *entry;
	unsigned int marks; // bit m: mark m (the free mark is not reported)

	bool operator==(const Block &o) const
	{
		return first == o.first && last == o.last && entry == o.entry && marks == o.marks;
	}
};

// Lets a failed gtest comparison print blocks in a readable form.
inline std::ostream &operator<<(std::ostream &os, const Block &b)
{
	return os << "[" << b.first << "," << b.last << "]=" << b.entry << "/m" << b.marks;
}

struct Options {
	// The radix-tree interface lets a node lose all its entries without
	// freeing it only transiently; an IDR counts allocated ids, not entries.
	bool idr = false;
	// An IDA marks a chunk free while it has a free id, entry or not.
	bool chunk_free_marks = false;
};

// Walks the tree depth first from the head. run checks the head and node checks a node and those
// below it; blocks_ collects entries in index order and err_ keeps the message. The walk only
// reads and takes no lock, so the array must not change meanwhile.
class Checker {
public:
	explicit Checker(struct xarray *xa, Options opt = {}) : xa_(xa), opt_(opt) {}

	// Returns false and records a message at the first broken invariant.
	bool run(std::vector<Block> *out)
	{
		// Clearing first allows the same checker to run again after the array has changed.
		blocks_.clear();
		err_.clear();
		void *head = xa_->xa_head;
		bool track_free = xa_->xa_flags & XA_FLAGS_TRACK_FREE;

		if (xa_is_node(head)) {
			struct xa_node *top = xa_to_node(head);
			if (top->parent != nullptr)
				return fail("top node has a parent");
			for (unsigned int m = 0; m < XA_MAX_MARKS; m++) {
				// A mark on the head has to be set exactly when some slot of the top node has it;
				// searches rely on this to skip whole subtrees.
				bool any = top->marks[m][0] != 0;
				if (opt_.idr && m == 0)
					continue;
				if (xa_marked(xa_, m) != any)
					return fail("head mark " + std::to_string(m) + " does not summarise the top node");
			}
			if (!node(top, nullptr, 0, 0))
				return false;
		} else if (head) {
			// A single entry at index 0 is stored in the head without a node. Of the internal
			// entries only the reserved zero entry may stand there.
			if (xa_is_internal(head) && !xa_is_zero(head))
				return fail("internal entry in the head");
			unsigned int marks = 0;
			for (unsigned int m = 0; m < XA_MAX_MARKS; m++)
				if (xa_marked(xa_, m))
					marks |= 1U << m;
			if (track_free && !opt_.chunk_free_marks) {
				if (marks & 1)
					return fail("head entry marked free");
			}
			if (!opt_.idr)
				blocks_.push_back({0, 0, head, track_free ? marks & ~1U : marks});
			else
				blocks_.push_back({0, 0, head, 0});
		} else {
			for (unsigned int m = 0; m < XA_MAX_MARKS; m++) {
				// An empty array that tracks free ids has to show index 0 as free, unless it keeps
				// zero busy. Other marks have to be clear.
				bool want = track_free && m == XA_FREE_MARK && !xa_zero_busy(xa_);
				if (opt_.idr)
					continue;
				if (xa_marked(xa_, m) != want)
					return fail("empty head with mark " + std::to_string(m));
			}
		}
		// out may be null, and it is written only on success.
		if (out)
			*out = blocks_;
		return true;
	}

	const std::string &error() const { return err_; }

private:
	bool fail(const std::string &why)
	{
		err_ = why;
		return false;
	}

	// Checks n, whose first slot stands for index base, and then its children. parent and offset
	// are what the links of n have to say; the top node has no parent, so its offset is not
	// checked.
	bool node(struct xa_node *n, struct xa_node *parent, unsigned int offset, unsigned long base)
	{
		bool track_free = xa_->xa_flags & XA_FLAGS_TRACK_FREE;
		unsigned int count = 0, values = 0;

		if (n->array != xa_)
			return fail("node array pointer");
		if (n->parent != parent)
			return fail("parent pointer");
		if (parent && n->offset != offset)
			return fail("offset in parent");
		if (n->shift % XA_CHUNK_SHIFT || n->shift > 60)
			return fail("shift " + std::to_string(n->shift));
		if (parent && n->shift + XA_CHUNK_SHIFT != parent->shift)
			return fail("child shift");

		for (unsigned int i = 0; i < XA_CHUNK_SIZE; i++) {
			void *e = n->slots[i];
			// At shift 6 a slot covers 64 indices, so slot 2 of a node with base 0 begins at 128.
			unsigned long first = base + ((unsigned long)i << n->shift);

			// At shift 60 sixteen slots already cover 2^64 indices; a higher slot has no index.
			if (n->shift == 60 && i >= 16 && e)
				return fail("slot beyond the index space");
			// Sibling slots are not empty and count as used too.
			if (e)
				count++;
			if (xa_is_retry(e))
				return fail("retry entry in a live node");
			if (xa_is_sibling(e)) {
				unsigned int canon = xa_to_sibling(e);
				if (canon >= i)
					return fail("sibling names a later slot");
				// The slots between the canonical one and this one have to hold the same sibling
				// entry, so an entry covers one unbroken run.
				for (unsigned int j = canon + 1; j < i; j++)
					if (n->slots[j] != e)
						return fail("sibling run broken");
				void *c = n->slots[canon];
				if (!c || (xa_is_internal(c) && !xa_is_zero(c)))
					return fail("sibling of an empty or internal slot");
				// A sibling of a value entry counts as a value, matching how nr_values is kept.
				if (xa_is_value(c))
					values++;
				for (unsigned int m = 0; m < XA_MAX_MARKS; m++)
					if (n->marks[m][0] & (1UL << i))
						return fail("mark on a sibling slot");
				// The run was found unbroken, so the last block added belongs to the canonical
				// slot and can be extended. With shift 6 and first 128 its end moves to 191.
				Block &b = blocks_.back();
				b.last = first + ((1UL << n->shift) - 1);
				continue;
			}
			if (xa_is_value(e))
				values++;
			if (xa_is_node(e)) {
				if (!n->shift)
					return fail("node entry in a leaf");
				struct xa_node *child = xa_to_node(e);
				if (child->count == 0 && !opt_.idr)
					return fail("empty child node");
				for (unsigned int m = 0; m < XA_MAX_MARKS; m++) {
					bool bit = n->marks[m][0] & (1UL << i);
					if (opt_.idr && m == 0) {
						bool any = child->marks[0][0] != 0;
						if (bit != any)
							return fail("idr free tag does not summarise the child");
						continue;
					}
					// The parent's bit has to be the OR of the child's bits for this mark, in both
					// directions.
					if (bit != (child->marks[m][0] != 0))
						return fail("mark " + std::to_string(m) + " does not summarise the child");
				}
				if (!node(child, n, i, first))
					return false;
				continue;
			}
			if (!e) {
				for (unsigned int m = 0; m < XA_MAX_MARKS; m++) {
					bool bit = n->marks[m][0] & (1UL << i);
					// An empty slot is a free id, so mark 0 has to be set on it when ids are
					// tracked, and other marks have to be clear.
					bool want = (track_free || opt_.idr) && m == 0;
					if (opt_.idr && m == 0)
						continue; // an IDR id may be allocated with a NULL pointer
					if (bit != want)
						return fail("mark " + std::to_string(m) + " on an empty slot");
				}
				continue;
			}
			if (xa_is_internal(e) && !xa_is_zero(e))
				return fail("unexpected internal entry");
			unsigned int marks = 0;
			for (unsigned int m = 0; m < XA_MAX_MARKS; m++)
				if (n->marks[m][0] & (1UL << i))
					marks |= 1U << m;
			if (track_free && (marks & 1) && !opt_.chunk_free_marks)
				return fail("occupied slot marked free");
			if (opt_.idr)
				marks = 0;
			else if (track_free)
				marks &= ~1U;
			// An entry above the leaf level covers the whole range of its slot.
			unsigned long last = n->shift == 0 ? first : first + ((1UL << n->shift) - 1);
			blocks_.push_back({first, last, e, marks});
		}
		if (!opt_.idr && n->count != count)
			return fail("count " + std::to_string(n->count) + " but " + std::to_string(count) + " slots used");
		if (n->nr_values != values)
			return fail("nr_values " + std::to_string(n->nr_values) + " but " + std::to_string(values));
		return true;
	}

	struct xarray *xa_;
	Options opt_;
	std::vector<Block> blocks_;
	std::string err_;
};

// Merges neighbouring blocks of the same entry, for comparisons that do not
// care how a range was cut into blocks.
inline std::vector<Block> merged(const std::vector<Block> &in)
{
	std::vector<Block> out;
	for (const Block &b : in) {
		// Expects blocks in ascending order, as the checker returns them. If last is the highest
		// index, last + 1 wraps to 0, which no later block begins with.
		if (!out.empty() && out.back().entry == b.entry && out.back().marks == b.marks &&
		    out.back().last + 1 == b.first)
			out.back().last = b.last;
		else
			out.push_back(b);
	}
	return out;
}

} // namespace xacheck

// Checks an array and reports the first broken rule as a non-fatal failure, so the test goes on.
// On failure out keeps its old contents. Default options are used; IDR and IDA trees need a
// Checker built by hand.
#define EXPECT_XA_VALID(xa, out)                                                    \
	do {                                                                        \
		xacheck::Checker _chk(xa);                                          \
		bool _ok = _chk.run(out);                                           \
		EXPECT_TRUE(_ok) << _chk.error();                                   \
	} while (0)
