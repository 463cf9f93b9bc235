#pragma once
// Tests that open sockets beyond 127.0.0.1, and every WebRTC test, run only
// inside the private network namespace scripts/test makes.

#include <net/if.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace lomund::test {

// The namespace's veth end holding 198.18.0.1.
inline constexpr char kTestNamespaceInterface[] = "lmd0";
inline constexpr char kTestNamespaceAddress[] = "198.18.0.1";

inline bool InTestNamespace() {
  return std::getenv("LOMUND_IN_TEST_NAMESPACE") != nullptr && ::if_nametoindex(kTestNamespaceInterface) != 0;
}

}  // namespace lomund::test

// Fails the test (and returns) outside the namespace: run it through scripts/test.
#define LOMUND_REQUIRE_TEST_NAMESPACE()                                                              \
  do {                                                                                               \
    if (!::lomund::test::InTestNamespace()) {                                                        \
      GTEST_FAIL() << "this test runs only inside the test namespace: use scripts/test";             \
    }                                                                                                \
  } while (0)
