/* Host tests of the policy engine: a sample policy in the model the policy
 * tool writes, and the loader run with leak checking. */
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sekorvu_test.h"
#include "te_image.h"

namespace te {

/* A small policy using every section the version has: classes "process"
 * and "file" (with a common), roles, a type attribute and an alias,
 * booleans with a conditional node, MLS (when mls is set), transitions of
 * every kind, object contexts of every declared kind and genfs. */
Policy sample(uint32_t version, bool mls);

/* While one lives, kernel objects come from the C library's heap, where the
 * leak checker sees any the loader fails to release. */
class HeapObjects {
public:
	HeapObjects();
	~HeapObjects();
	HeapObjects(const HeapObjects &) = delete;

private:
	bool saved_;
};

/* The result of reading an image: the error, what was printed, and the
 * database when it loaded (destroyed with the fixture). */
struct Loaded {
	struct policydb db {};
	int rc = 0;
	std::string log;
	bool loaded = false;

	explicit Loaded(Image &img);
	~Loaded();
	Loaded(const Loaded &) = delete;
};

} // namespace te
