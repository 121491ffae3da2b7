// A validator of the maple tree's structural invariants: node kinds and
// parent pointers, sorted pivots that end at each node's bounds, metadata,
// no empty range split across slots or leaves, node fullness, leaves all at
// the tree's height, and recorded gaps equal to the true largest gaps. It
// returns the ranges the tree holds.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../maple_tree_internal.h"

/* The kernel's min and max macros would break the C++ library's. */
#undef min
#undef max

namespace mtcheck {

// Both bounds are inclusive, so a single index has first == last and [0, ULONG_MAX] needs no
// special form. Entries compare by pointer value, not by what they point at.
struct Range {
	unsigned long first;
	unsigned long last;
	void *entry;

	bool operator==(const Range &o) const { return first == o.first && last == o.last && entry == o.entry; }
};

inline std::ostream &operator<<(std::ostream &os, const Range &r)
{
	return os << "[" << r.first << "," << r.last << "]=" << r.entry;
}

class Checker {
public:
	explicit Checker(struct maple_tree *mt) : mt_(mt) {}

	// Fullness is not promised during and right after a bulk insertion.
	bool check_fullness = true;

	// Clears the results of an earlier run, then walks the tree depth first from the root. The
	// first broken rule ends the walk; error() then says which one, and *out is left untouched.
	bool run(std::vector<Range> *out = nullptr)
	{
		ranges_.clear();
		err_.clear();
		leaf_depth_ = -1;
		void *root = mt_->ma_root;

		if (!root) {
			if (mt_height(mt_) != 0)
				return fail("empty tree with height");
		} else if (!xa_is_node(root)) {
			// Low bits 10 mark an XArray internal entry. In the root such a value could be taken
			// for a node pointer, so it has to live in a leaf instead.
			if (((unsigned long)root & 3) == 2)
				return fail("internal value held in the root");
			if (mt_height(mt_) != 0)
				return fail("root entry with height");
			// An entry held directly in the root covers index 0 alone.
			ranges_.push_back({0, 0, root});
		} else {
			struct maple_enode *enode = mte_safe_root(root);
			unsigned long gap;

			// The root's parent word holds the tree's address with a tag. node() is given a null
			// parent for the root and skips its own parent test.
			if ((unsigned long)mte_to_node(enode)->parent != ((unsigned long)mt_ | MA_ROOT_PARENT))
				return fail("root's parent word");
			// Depth starts at 1, so leaf_depth_ compares directly with the height: a root that is
			// itself a leaf gives 1.
			if (!node(enode, nullptr, 0, 0, ULONG_MAX, 1, &gap))
				return false;
			if ((int)mt_height(mt_) != leaf_depth_)
				return fail("height " + std::to_string(mt_height(mt_)) + " but leaves at " +
					    std::to_string(leaf_depth_));
		}
		if (out)
			*out = ranges_;
		return true;
	}

	const std::string &error() const { return err_; }

private:
	bool fail(const std::string &why)
	{
		err_ = why;
		return false;
	}

	// Checks one node and, recursively, all below it. min and max are the inclusive bounds the
	// parent's pivots give it. On success *max_gap is the longest run of empty indices found
	// beneath, which the caller compares with its recorded gap. Slots are visited left to right,
	// so ranges_ fills in ascending order.
	bool node(struct maple_enode *enode, struct maple_node *parent, unsigned char pslot, unsigned long min,
		  unsigned long max, int depth, unsigned long *max_gap)
	{
		struct maple_node *n = mte_to_node(enode);
		enum maple_type type = mte_node_type(enode);
		bool leaf = ma_is_leaf(type);
		bool alloc = mt_is_alloc(mt_);
		unsigned long *pivots = ma_pivots(n, type);
		void **slots = ma_slots(n, type);
		/* Only a failure spells out where: the check visits every node
		 * after every step. */
		auto where = [&] {
			return " at [" + std::to_string(min) + "," + std::to_string(max) + "] depth " +
			       std::to_string(depth);
		};

		if (ma_dead_node(n))
			return fail("dead node in the tree" + where());
		if (leaf && type != maple_leaf_64)
			return fail("leaf kind" + where());
		if (!leaf && type != (alloc ? maple_arange_64 : maple_range_64))
			return fail("internal kind" + where());
		if (parent) {
			// The slot number sits above the three tag bits: a parent at 0x1000 with slot 3 gives
			// 0x1000 | 0x18 | 6 = 0x101e.
			unsigned long want = (unsigned long)parent | ((unsigned long)pslot << 3) | 6;

			if ((unsigned long)n->parent != want)
				return fail("parent word" + where());
		}

		unsigned char end = ma_data_end(n, type, pivots, max);
		unsigned char npiv = mt_pivots[type];
		// Must come before the loops below, which use end to index pivots and slots.
		if (end >= mt_slots[type])
			return fail("data end" + where());
		// Except in maple_arange_64, the metadata shares the last slot. A node full to that slot
		// has an entry there and no metadata to compare.
		if (type == maple_arange_64 || end < mt_slots[type] - 1) {
			if (ma_meta_end(n, type) != end)
				return fail("metadata end " + std::to_string(ma_meta_end(n, type)) + " but " +
					    std::to_string(end) + where());
		}
		unsigned long lo = min;
		for (unsigned char i = 0; i <= end; i++) {
			// A node has fewer pivots than slots, so the last slot's upper bound may be implied by
			// max.
			unsigned long hi = (i < npiv && i < end) ? pivots[i] : max;

			if (i < npiv && i == end && pivots[i] != max)
				return fail("last pivot is not the node's max" + where());
			// lo is 0 after the first slot when the previous one ended at ULONG_MAX and hi + 1
			// wrapped. Without this test a further slot would seem to be in order.
			if (hi < lo || (i && lo == 0))
				return fail("pivots out of order" + where());
			lo = hi + 1;
		}
		for (unsigned char i = end + 1; i < npiv; i++)
			if (pivots[i])
				return fail("pivot past the data end" + where());
		for (unsigned char i = end + 1; i < mt_slots[type]; i++) {
			if (type != maple_arange_64 && i == mt_slots[type] - 1)
				break; /* the metadata lives there */
			if (slots[i])
				return fail("slot past the data end" + where());
		}

		// The root and the rightmost node, whose max is ULONG_MAX, may hold fewer slots.
		if (check_fullness && parent && max != ULONG_MAX && end < mt_min_slots[type])
			return fail("node holds only " + std::to_string(end + 1) + " slots" + where());

		if (leaf) {
			if (leaf_depth_ < 0)
				leaf_depth_ = depth;
			else if (leaf_depth_ != depth)
				return fail("leaves at different depths" + where());
			*max_gap = 0;
			lo = min;
			for (unsigned char i = 0; i <= end; i++) {
				unsigned long hi = i < end ? pivots[i] : max;

				if (!slots[i]) {
					if (i && !slots[i - 1])
						return fail("two empty slots side by side" + where());
					// The sum wraps to 0 for a leaf with one empty slot over [0, ULONG_MAX]; the
					// size is then capped at ULONG_MAX.
					unsigned long gap = hi - lo + 1;
					if (!gap)
						gap = ULONG_MAX;
					*max_gap = std::max(*max_gap, gap);
				} else {
					ranges_.push_back({lo, hi, slots[i]});
				}
				lo = hi + 1;
			}
			// A leaf may end empty only at the top of the index space. Elsewhere the empty range
			// could run on into the next leaf.
			if (!slots[end] && max != ULONG_MAX)
				return fail("leaf ends with an empty slot" + where());
			return true;
		}

		*max_gap = 0;
		lo = min;
		for (unsigned char i = 0; i <= end; i++) {
			unsigned long hi = i < end ? pivots[i] : max;
			struct maple_enode *child = (struct maple_enode *)slots[i];
			unsigned long gap;

			// The tag bits are checked before the recursion reads through the pointer.
			if (!child || ((unsigned long)child & 7) != 4 || !mte_to_node(child))
				return fail("bad child pointer" + where());
			if (!node(child, n, i, lo, hi, depth + 1, &gap))
				return false;
			if (alloc && n->ma64.gap[i] != gap)
				return fail("gap " + std::to_string(n->ma64.gap[i]) + " of slot " + std::to_string(i) +
					    " but " + std::to_string(gap) + where());
			*max_gap = std::max(*max_gap, gap);
			lo = hi + 1;
		}
		if (alloc) {
			// The offset may name any slot whose gap equals the largest, so ties are accepted. It
			// is compared with end before it is used as an index.
			unsigned char g = ma_meta_gap(n);

			if (g > end || n->ma64.gap[g] != *max_gap)
				return fail("metadata gap offset" + where());
		}
		return true;
	}

	struct maple_tree *mt_;
	std::vector<Range> ranges_;
	std::string err_;
	int leaf_depth_ = -1;
};

} // namespace mtcheck
