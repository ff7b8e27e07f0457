#include "gate.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace halvo::recap {
namespace {

using testing::StepClock;

std::vector<std::int16_t> level(float rms, std::size_t n = 480) {
  // A square wave has RMS equal to its amplitude.
  std::vector<std::int16_t> v(n);
  auto a = static_cast<std::int16_t>(rms * 32767.0f);
  for (std::size_t i = 0; i < n; ++i) v[i] = (i & 1) ? a : static_cast<std::int16_t>(-a);
  return v;
}

TEST(RmsGate, ChunkRms) {
  EXPECT_NEAR(chunk_rms(level(0.5f)), 0.5f, 1e-4);
  EXPECT_EQ(chunk_rms({}), 0.0f);
}

TEST(RmsGate, EmptyChunkIsRefusedAndChangesNothing) {
  StepClock clk;
  RmsGate g(clk.fn());
  EXPECT_FALSE(g.pass({}));
  EXPECT_FALSE(g.take_end_of_speech());
}

TEST(RmsGate, SpeechThenSilenceKeepsTheHangoverAndEndsSpeechOnce) {
  StepClock clk;
  RmsGate g(clk.fn());
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(g.pass(level(0.2f)));
    clk.advance(Millis(10));
  }
  // 2 s of digital silence: the first 1.5 s after the last loud chunk still pass.
  int passed = 0, refused = 0, ends = 0;
  for (int i = 0; i < 200; ++i) {
    clk.advance(Millis(10));
    bool open = g.pass(std::vector<std::int16_t>(480, 0));
    (open ? passed : refused)++;
    ends += g.take_end_of_speech();
  }
  EXPECT_EQ(passed, 148);  // 20..1490 ms after the last loud chunk
  EXPECT_EQ(refused, 52);
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(g.is_open());
}

TEST(RmsGate, QuietSourceEntersLowModeForThirtySeconds) {
  StepClock clk;
  RmsGate g(clk.fn());
  const auto quiet = level(0.0005f);  // between 0.0001 and 0.001 of full scale
  for (int i = 0; i < 1000; ++i) {    // 10 s of 10 ms chunks
    EXPECT_FALSE(g.pass(quiet));
    clk.advance(Millis(10));
  }
  EXPECT_TRUE(g.pass(quiet));  // window check at 10 s: low mode, threshold 0.0001
  EXPECT_EQ(g.take_transition(), RmsGate::Transition::kEntered);
  EXPECT_FLOAT_EQ(g.threshold(), 0.0001f);
  for (int i = 0; i < 2999; ++i) {
    clk.advance(Millis(10));
    EXPECT_TRUE(g.pass(quiet)) << i;
  }
  EXPECT_EQ(g.take_transition(), RmsGate::Transition::kNone);
  clk.advance(Millis(10));  // 30 s after entering: back to the base threshold
  EXPECT_TRUE(g.pass(quiet)) << "still inside the hangover of the last passing chunk";
  EXPECT_EQ(g.take_transition(), RmsGate::Transition::kLeft);
  EXPECT_FLOAT_EQ(g.threshold(), RmsGate::kBaseThreshold);
}

TEST(RmsGate, MostlyLoudWindowDoesNotEnterLowMode) {
  StepClock clk;
  RmsGate g(clk.fn());
  for (int i = 0; i < 1001; ++i) {
    (void)g.pass(i % 5 == 0 ? level(0.0f + 0.0002f) : level(0.1f));
    clk.advance(Millis(10));
  }
  EXPECT_EQ(g.take_transition(), RmsGate::Transition::kNone);
}

}  // namespace
}  // namespace halvo::recap
