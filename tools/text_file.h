// Writing a tool's generated source.
#pragma once

#include <string>

namespace korvu_tools {

/* Replaces path with text; false (after a message naming the tool) when
 * it cannot. */
bool write_text_file(const std::string &path, const std::string &text, const char *tool);

} // namespace korvu_tools
