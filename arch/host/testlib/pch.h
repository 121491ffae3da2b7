/* Precompiled once for every test program: GoogleTest and the C++ library
 * headers that tests use. The kernel's headers define macros (min, max, the
 * C library renames) that would break the C++ library's if they came first,
 * and test files are compiled several to a unit: every library header a
 * test needs belongs here, none of the kernel's. */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>
