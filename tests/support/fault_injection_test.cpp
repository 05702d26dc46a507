/*
 * Checks that nested faults for one point stack, the latest answering until it is destroyed, that
 * points do not affect one another, and that a fault counts the queries it answered.
 */
#include "support/fault_injection.h"

#include <cerrno>
#include <optional>

#include "gtest/gtest.h"

namespace quillmar {
namespace {

TEST(FaultInjectionTest, InnermostFaultForAPointWinsUntilItEnds) {
  EXPECT_EQ(injected_fault(FaultPoint::Rename), 0);
  {
    ScopedFault outer(FaultPoint::Rename, ENOSPC);
    std::optional<ScopedFault> inner;
    inner.emplace(FaultPoint::Rename, EIO);
    ScopedFault other(FaultPoint::Write, EROFS);

    EXPECT_EQ(injected_fault(FaultPoint::Rename), EIO);
    EXPECT_EQ(injected_fault(FaultPoint::Write), EROFS);
    EXPECT_EQ(injected_fault(FaultPoint::Read), 0);
    inner.reset();
    EXPECT_EQ(injected_fault(FaultPoint::Rename), ENOSPC);
    EXPECT_EQ(injected_fault(FaultPoint::Rename), ENOSPC);
    // Only the two queries after the reset count here, since inner answered the first.
    EXPECT_EQ(outer.hits(), 2);
    EXPECT_EQ(other.hits(), 1);
  }
  EXPECT_EQ(injected_fault(FaultPoint::Rename), 0);
  EXPECT_EQ(injected_fault(FaultPoint::Write), 0);
}

}  // namespace
}  // namespace quillmar
