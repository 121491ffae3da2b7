// Access decisions without a cache, over a policy of 1,000 types (950
// types and 50 attributes, each type in two attributes) and 50,000 rules.
#include <benchmark/benchmark.h>

#include <random>
#include <set>

#include "../ss/services.h"
#include "policy_image.h"

namespace {

using namespace te;

// The type count includes the attributes, which take the highest values: 951 to 1000.
constexpr uint32_t kTypes = 1000, kAttrs = 50, kRules = 50000;

struct policydb *big_policy()
{
	// The library may enter the benchmark function several times while it settles on an iteration
	// count, so the policy is built once and kept.
	static struct policydb db;
	static bool done;
	if (done)
		return &db;
	done = true;
	sekorvu_test_caches();

	Policy p = sample(33, false);
	std::mt19937 rng(42);
	/* Types 5 to 950 join the sample's four; 951 to 1000 are attributes. */
	for (uint32_t v = 5; v <= kTypes; v++) {
		bool attr = v > kTypes - kAttrs;
		p.types.push_back({"x" + std::to_string(v), v, true, attr});
		if (!attr)
			p.roles[1].types.push_back(v - 1);
	}
	for (uint32_t v = 1; v <= kTypes - kAttrs; v++) {
		// Attribute values 951 to 1000 are written as bits 950 to 999, one below the value.
		uint32_t a1 = kTypes - kAttrs + rng() % kAttrs, a2 = kTypes - kAttrs + rng() % kAttrs;
		p.type_attr[v - 1] = {a1, a2};
	}
	std::set<std::tuple<uint16_t, uint16_t>> keys;
	// Pairs from the sample's own rules count as used, so no random rule repeats one.
	for (auto &r : p.rules)
		keys.insert({r.source, r.target});
	while (p.rules.size() < kRules) {
		uint16_t s = 1 + rng() % kTypes, t = 1 + rng() % kTypes;
		// A repeated pair is drawn again, and the loop ends only when the full number of rules is
		// reached.
		if (!keys.insert({s, t}).second)
			continue;
		p.rules.push_back({s, t, 2, 0x0001, 1u << (rng() % 3)});
	}
	Image img = write(p);
	struct policy_file fp = img.bytes.file();
	if (policydb_read(&db, &fp))
		abort();
	return &db;
}

void BM_ContextStructComputeAv(benchmark::State &state)
{
	struct policydb *db = big_policy();
	std::mt19937 rng(7);
	std::vector<struct context> ctx(kTypes - kAttrs);
	for (uint32_t i = 0; i < ctx.size(); i++) {
		context_init(&ctx[i]);
		ctx[i].user = 1;
		ctx[i].role = 2;
		ctx[i].type = i + 1;
	}
	// Drawn before the timed loop to keep the generator out of the measurement. The size is a
	// power of two, so masking with 4095 wraps the index.
	std::vector<std::pair<uint32_t, uint32_t>> pairs(4096);
	for (auto &pr : pairs)
		pr = {rng() % ctx.size(), rng() % ctx.size()};
	size_t n = 0;
	struct av_decision avd;
	for (auto _ : state) {
		auto &pr = pairs[n++ & 4095];
		context_struct_compute_av(db, &ctx[pr.first], &ctx[pr.second], 2, &avd, nullptr);
		benchmark::DoNotOptimize(avd);
	}
}
BENCHMARK(BM_ContextStructComputeAv);

} // namespace
