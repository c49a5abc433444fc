/*
 * Checks a session deadline against a millisecond clock that the tests move by hand. The fixture's
 * lambda hands `now` to the deadline and counts each reading in `reads`, so a test passes time by
 * changing `now` and can prove that a call left the clock alone. A deadline starts from a pair of
 * date-times or from a duration, and the last test does without the fixture to exercise the
 * default clock.
 */
#include "productsessiondeadline.h"

#include <gtest/gtest.h>


#include <limits>

namespace {

class DeadlineTest : public ::testing::Test {
 protected:
  qint64 now = 1'000'000;
  int reads = 0;
  // The lambda reads `now` and `reads` through `this`, so both stay declared above the deadline
  // and are initialised before it.
  ProductSessionDeadline deadline{[this] {
    ++reads;
    return now;
  }};
  const QDateTime reference{QDate(2026, 5, 1), QTime(12, 0), Qt::UTC};
};

TEST_F(DeadlineTest, SpansAndRounding) {
  struct Row {
    qint64 spanMs;
    qint64 remainingMs;
    qint32 remainingS;
    bool expired;
  };
  // Seconds round up: 1 ms still shows 1 s, and 1001 ms shows 2 s. A negative span counts as 0,
  // which is valid but already expired.
  const Row rows[] = {
      {-5000, 0, 0, true}, {0, 0, 0, true}, {1, 1, 1, false}, {1000, 1000, 1, false}, {1001, 1001, 2, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.spanMs);
    ASSERT_TRUE(deadline.start(reference, reference.addMSecs(row.spanMs)));
    EXPECT_TRUE(deadline.isValid());
    EXPECT_EQ(deadline.hasExpired(), row.expired);
    EXPECT_EQ(deadline.remainingMilliseconds(), row.remainingMs);
    EXPECT_EQ(deadline.remainingSeconds(), row.remainingS);
  }
  deadline.start(reference, reference.addMSecs(1500));
  // The end itself counts as expired: 1500 ms have passed of 1500.
  now += 1500;
  EXPECT_TRUE(deadline.hasExpired());
}

TEST_F(DeadlineTest, ZonesCompareInUtc) {
  // 09:00 at UTC-3 is 12:00Z; 22:00 at UTC+9 is 13:00Z: one hour.
  const QDateTime ref(QDate(2026, 5, 1), QTime(9, 0), Qt::OffsetFromUTC, -3 * 3600);
  const QDateTime end(QDate(2026, 5, 1), QTime(22, 0), Qt::OffsetFromUTC, 9 * 3600);
  ASSERT_TRUE(deadline.start(ref, end));
  EXPECT_EQ(deadline.remainingMilliseconds(), 3'600'000);
}

TEST_F(DeadlineTest, DurationsSaturateAndClear) {
  deadline.startForDuration(-5);
  EXPECT_TRUE(deadline.isValid());
  EXPECT_TRUE(deadline.hasExpired());

  // Adding 1,000,000 ms here would overflow qint64. The end stops at the maximum instead, which
  // leaves 10 ms.
  now = std::numeric_limits<qint64>::max() - 10;
  deadline.startForDuration(1'000'000);
  EXPECT_FALSE(deadline.hasExpired());
  EXPECT_EQ(deadline.remainingMilliseconds(), 10);

  now = 5000;
  deadline.startForDuration(std::numeric_limits<qint64>::max());
  // About 2^62 ms still remain, far more seconds than a qint32 holds, so the seconds clamp to its
  // maximum.
  now += qint64(1) << 62;
  EXPECT_FALSE(deadline.hasExpired());
  EXPECT_EQ(deadline.remainingSeconds(), std::numeric_limits<qint32>::max());

  deadline.clear();
  EXPECT_FALSE(deadline.isValid());
  EXPECT_FALSE(deadline.hasExpired());
  EXPECT_EQ(deadline.remainingMilliseconds(), 0);
  EXPECT_EQ(deadline.remainingSeconds(), 0);
}

TEST_F(DeadlineTest, InvalidTimeLeavesClockUnread) {
  deadline.startForDuration(5000);
  // Zeroed after the valid start, so the count covers the refused starts and the queries on the
  // deadline they invalidated.
  reads = 0;
  EXPECT_FALSE(deadline.start(QDateTime(), reference));
  EXPECT_FALSE(deadline.start(reference, QDateTime()));
  EXPECT_EQ(reads, 0);
  EXPECT_FALSE(deadline.isValid());
  EXPECT_FALSE(deadline.hasExpired());
  EXPECT_EQ(reads, 0);
}

TEST(DeadlineDefaultClock, UsesSteadyMilliseconds) {
  ProductSessionDeadline deadline;
  deadline.startForDuration(60'000);
  EXPECT_GT(deadline.remainingMilliseconds(), 59'000);
  EXPECT_LE(deadline.remainingMilliseconds(), 60'000);
}

}  // namespace
