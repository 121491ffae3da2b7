// Replaying the confirmed fast-commit records onto an image whose full
// commits are already replayed, in log order and with the effects a mount's
// replay has: ranges mapped and unmapped, inodes rewritten around their
// block maps, names created, linked and unlinked, and the bitmaps and group
// counts that follow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device.h"
#include "journal.h"

namespace zid4img {

struct FastCommitReplay {
	uint32_t applied = 0; // records applied, head and tails included
	std::string problem;  // "" or why a record could not be applied
};

FastCommitReplay replay_fast_commits(Device &dev, const FastCommitScan &scan);

} // namespace zid4img
