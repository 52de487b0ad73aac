// Transfer counters and speeds of one game.
#include "download/statistics_data.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(StatisticsData, FirstSampleGivesTheRateAndTheAverage) {
  StatisticsData s;
  s.AddReceived(800, true);
  s.AddUploaded(400);
  s.UpdateSpeed(10000);
  EXPECT_EQ(s.GetDownloadSpeed(), 800u);
  EXPECT_EQ(s.GetAverageDownload(), 800u);
  EXPECT_EQ(s.GetUploadSpeed(), 400u);
  EXPECT_EQ(s.GetAverageUpload(), 400u);
  EXPECT_EQ(s.GetDownloaded(), 800u);
}

// Four samples 100, 0, 300, 0: the running average counts the idle seconds,
// the speed shown to the host does not.
TEST(StatisticsData, IdleSecondsLowerTheRunningAverageOnly) {
  StatisticsData s;
  const uint32_t rates[] = {100, 0, 300, 0};
  uint32_t now = 5000;
  for (uint32_t r : rates) {
    s.AddReceived(r, true);
    s.UpdateSpeed(now);
    now += 1000;
  }
  EXPECT_EQ(s.GetAverageDownload(), 100u);
  EXPECT_EQ(s.GetDownloadSpeed(), 200u);
  // A fifth sample replaces the oldest.
  s.AddReceived(500, true);
  s.UpdateSpeed(now);
  EXPECT_EQ(s.GetAverageDownload(), 200u);  // 500 + 0 + 300 + 0
  EXPECT_EQ(s.GetDownloadSpeed(), 400u);
}

TEST(StatisticsData, SamplesNeedAlmostAFullPeriod) {
  struct Case {
    uint32_t gap_ms;
    int samples;
  };
  for (Case c : {Case{900, 1}, Case{949, 1}, Case{950, 2}, Case{1000, 2}}) {
    StatisticsData s;
    s.AddReceived(1000, true);
    s.UpdateSpeed(20000);
    s.AddReceived(3000, true);
    s.UpdateSpeed(20000 + c.gap_ms);
    // One sample: 1000 B/s, the 3000 bytes still pending. Two: 1000 and 3000.
    EXPECT_EQ(s.GetAverageDownload(), c.samples == 1 ? 1000u : 2000u) << c.gap_ms;
  }
}

TEST(StatisticsData, BytesFoundOnDiskCountAsHeldNotAsSpeed) {
  StatisticsData s;
  s.AddReceived(1 << 20, false);
  s.UpdateSpeed(3000);
  s.UpdateSpeed(4000);
  EXPECT_EQ(s.GetDownloadSpeed(), 0u);
  EXPECT_EQ(s.GetAverageDownload(), 0u);
  EXPECT_EQ(s.GetDownloaded(), 1u << 20);
}

TEST(StatisticsData, DiscardsAreSubtractedAndNeverWrapBelowZero) {
  StatisticsData s;
  s.AddReceived(5000, true);
  s.AddDiscarded(1500);
  EXPECT_EQ(s.GetDownloaded(), 3500u);
  s.ResetReceived();
  EXPECT_EQ(s.ReceivedBytes(), 0u);
  // Discards from before the reset exceed what is held now.
  s.AddReceived(1000, true);
  EXPECT_EQ(s.GetDownloaded(), 0u);
  // The reset also dropped the pending speed bytes: only the 1000 count.
  s.UpdateSpeed(9000);
  EXPECT_EQ(s.GetAverageDownload(), 1000u);
}

TEST(StatisticsData, NoSampleWithAZeroPeriod) {
  StatisticsData s;
  s.SetSamplePeriod(0);
  s.AddReceived(1000, true);
  s.UpdateSpeed(1000);
  EXPECT_EQ(s.GetAverageDownload(), 0u);
}

}  // namespace
