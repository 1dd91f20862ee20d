// Building a Windows command line: each argument quoted so that the child's parser
// (CommandLineToArgvW and the C run time's) gives it back unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hl {

std::string quoteArgument(std::string_view argument);
// The arguments quoted and joined with single spaces.
std::string commandLineOf(const std::vector<std::string>& arguments);

}  // namespace hl
