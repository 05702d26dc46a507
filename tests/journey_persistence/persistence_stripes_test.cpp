/*
 * Pins down which stripe a Journey id and a key select, and that sequence numbers start at 1 and
 * are not repeated when several threads draw them.
 */
#include "journey_persistence/persistence_stripes.h"

#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace quillmar {
namespace {

TEST(JourneyPersistenceStripes, StripeIsFnv1aOfTheIdAndTheKeyLittleEndian) {
  struct Case {
    uint64_t key;
    size_t stripe;
  };
  // Worked in the low five bits: after the id the hash holds 17, then the key's first byte is
  // XORed in, and the eight multiplications that follow amount to a factor of 1 modulo 32. So key
  // 1 gives 17 ^ 1 = 16, key 2 gives 17 ^ 2 = 19, and key 32 leaves 17.
  const Case cases[] = {{0, 17}, {1, 16}, {2, 19}, {32, 17}};
  for (const Case& c : cases) {
    EXPECT_EQ(JourneyProjectionPersistenceState::stripe_index("journey-1", c.key), c.stripe) << c.key;
  }
  JourneyProjectionPersistenceState state;
  EXPECT_EQ(&state.stripe("journey-1", 0), &state.stripe("journey-1", 32));
  EXPECT_NE(&state.stripe("journey-1", 0), &state.stripe("journey-1", 1));
}

TEST(JourneyPersistenceStripes, KeyThirtyTwoSharesKeyZerosStripeForEveryJourney) {
  // Only the low five bits of each byte reach the stripe, and 32 has none.
  for (const char* id : {"a", "journey-2", "Garden_beds", "0", "x-y-z-1234567890"}) {
    EXPECT_EQ(JourneyProjectionPersistenceState::stripe_index(id, 32),
              JourneyProjectionPersistenceState::stripe_index(id, 0))
        << id;
  }
}

TEST(JourneyPersistenceStripes, SequenceStartsAtOneAndNeverRepeatsAcrossThreads) {
  JourneyProjectionPersistenceState state;
  EXPECT_EQ(state.next_sequence(), 1u);

  constexpr int kThreads = 8;
  constexpr int kDraws = 2000;
  std::vector<std::vector<uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&state, &mine = drawn[t]] {
      for (int i = 0; i < kDraws; ++i) mine.push_back(state.next_sequence());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& mine : drawn) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kDraws));
  // The first draw above took 1, so the 8 * 2000 distinct draws fill 2 to 16001 without a gap.
  EXPECT_EQ(*all.begin(), 2u);
  EXPECT_EQ(*all.rbegin(), static_cast<uint64_t>(kThreads * kDraws + 1));
}

}  // namespace
}  // namespace quillmar
