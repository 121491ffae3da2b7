// Filling an image's free blocks with a byte, so that a later reader can
// tell a block the file system handed out without writing it from one it
// wrote (zeroes would pass for data never written).
#pragma once

#include <cstdint>
#include <string>

#include "device.h"

namespace zid4img {

// Writes `byte` over every block the bitmaps (or, for a group never
// initialised, its layout) mark free; "" or why it could not.
std::string fill_free_blocks(Device &dev, uint8_t byte, uint64_t *filled);

} // namespace zid4img
