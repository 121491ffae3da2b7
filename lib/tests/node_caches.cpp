// The node caches are created once per test program, as start-up does.
#include <gtest/gtest.h>

#include <korvu/maple_tree.h>
#include <korvu/radix-tree.h>

namespace {

struct NodeCaches : ::testing::Environment {
	void SetUp() override
	{
		radix_tree_init();
		maple_tree_init();
	}
	void TearDown() override { rcu_barrier(); }
};

[[maybe_unused]] const auto *registered = ::testing::AddGlobalTestEnvironment(new NodeCaches);

} // namespace
