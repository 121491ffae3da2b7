/* Precompiled once for every test program: GoogleTest and the C++ library
 * headers that tests use. The kernel's headers define macros (min, max)
 * that would break the C++ library's if they came first, and test files are
 * compiled several to a unit: every library header a test needs belongs
 * here, none of the kernel's. The one exception declares the kernel's
 * sscanf and vsscanf, which must precede the C library's <stdio.h> (see
 * that header). */
#pragma once

#include <host/kernel_scanf.h>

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
