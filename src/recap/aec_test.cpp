/*
 * Checks the canceller at two levels. A fake processor that changes nothing isolates the sample
 * conversion, the render switch and the creation error. The real WebRTC processor is then run on
 * synthetic signals, first to show that the far end has no influence with cancellation off, then
 * to measure echo removal and speech preservation against decibel limits.
 */
#include "aec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "testing/audio.h"

namespace halvo::recap {
namespace {

// Leaves every frame as it is; counts render frames.
struct IdentityProcessor : AudioProcessor {
  // Points at a counter in the test body, because the canceller takes ownership of the processor;
  // the counter must outlive it.
  int* renders;
  explicit IdentityProcessor(int* r) : renders(r) {}
  int process_render(float*) override {
    ++*renders;
    return 0;
  }
  int process_capture(float*) override { return -11; }  // errors are ignored
};

ProcessorFactory counting_identity(int* renders) {
  return [renders](bool) -> Result<std::unique_ptr<AudioProcessor>> {
    return std::unique_ptr<AudioProcessor>(new IdentityProcessor(renders));
  };
}

// The divisor going in is 32768 and the factor coming out is 32767, so 32767 becomes about
// 32766.00003 and rounds to 32766, while small values survive unchanged.
TEST(EchoCanceller, ConversionsAloneScaleBy32767Over32768) {
  int renders = 0;
  auto ec = EchoCanceller::create(true, counting_identity(&renders));
  ASSERT_TRUE(ec);
  struct {
    std::int16_t in, out;
  } cases[] = {{32767, 32766}, {-32768, -32767}, {16384, 16384}, {1, 1}, {0, 0}, {-1, -1}};
  std::array<std::int16_t, kAecFrame> render{}, cap{};
  // The six cases repeat across the frame, 80 times each in 480 samples, so every position is
  // converted and checked.
  for (std::size_t i = 0; i < kAecFrame; ++i) cap[i] = cases[i % std::size(cases)].in;
  ec.value()->process_frame(render, cap);
  for (std::size_t i = 0; i < kAecFrame; ++i)
    EXPECT_EQ(cap[i], cases[i % std::size(cases)].out) << i;
  EXPECT_EQ(renders, 1);
}

TEST(EchoCanceller, CreationFailureNamesTheProcessor) {
  auto ec = EchoCanceller::create(true, [](bool) -> Result<std::unique_ptr<AudioProcessor>> {
    return Result<std::unique_ptr<AudioProcessor>>::fail("no memory");
  });
  ASSERT_FALSE(ec);
  EXPECT_EQ(ec.error(), "APM init: no memory");
}

TEST(EchoCanceller, WithCancellationOffTheRenderFrameIsNotUsed) {
  int renders = 0;
  auto ec = EchoCanceller::create(false, counting_identity(&renders));
  ASSERT_TRUE(ec);
  std::array<std::int16_t, kAecFrame> render{}, cap{};
  // A loud far end, so that any use of it would matter.
  render.fill(12345);
  ec.value()->process_frame(render, cap);
  EXPECT_EQ(renders, 0);

  // The real processor: two different far ends, the same near end, the same result.
  auto a = EchoCanceller::create(false);
  auto b = EchoCanceller::create(false);
  ASSERT_TRUE(a && b);
  auto near = testing::speech_like(48000, 180, 3, 0.3);
  auto far1 = testing::tone(300, 1.0, 0.5);
  auto far2 = testing::tone(900, 1.0, 0.2);
  // Only whole frames are processed: 48000 samples make 100 of them.
  for (std::size_t f = 0; f + kAecFrame <= near.size(); f += kAecFrame) {
    std::array<std::int16_t, kAecFrame> ca{}, cb{}, ra{}, rb{};
    for (std::size_t i = 0; i < kAecFrame; ++i) {
      ca[i] = cb[i] = static_cast<std::int16_t>(near[f + i] * 32767);
      ra[i] = far1[f + i];
      rb[i] = far2[f + i];
    }
    a.value()->process_frame(ra, ca);
    b.value()->process_frame(rb, cb);
    // Exact equality is intended: both instances start in the same state and get the same
    // microphone frames, so any difference would come from the far end.
    ASSERT_EQ(ca, cb) << "frame at " << f;
  }
}

// The far end played back into the microphone 80 ms later at -14 dB, first alone and then under
// near-end speech.
TEST(EchoCanceller, RemovesTheEchoAndKeepsNearEndSpeech) {
  constexpr std::size_t kRate = 48000, kSeconds = 20, kN = kRate * kSeconds;
  // 80 ms at 48 samples per millisecond, 3840 samples.
  constexpr std::size_t kDelay = 80 * 48;
  const auto far = testing::speech_like(kN, 140, 1, 0.5);
  const auto near = testing::speech_like(kN, 210, 7, 0.3);
  auto ec = EchoCanceller::create(true);
  ASSERT_TRUE(ec) << ec.error();

  std::vector<float> echo(kN, 0.0f), raw(kN), out(kN);
  // A gain of 0.2 is 20·log10(0.2), about -14 dB. The first 3840 samples stay silent because no
  // echo has arrived yet.
  for (std::size_t i = kDelay; i < kN; ++i) echo[i] = 0.2f * far[i - kDelay];
  // Before 12 s the microphone holds only echo, which gives a clean stretch for measuring its
  // removal.
  const std::size_t talk_from = 12 * kRate;
  for (std::size_t i = 0; i < kN; ++i) raw[i] = echo[i] + (i >= talk_from ? near[i] : 0.0f);

  for (std::size_t f = 0; f + kAecFrame <= kN; f += kAecFrame) {
    std::array<std::int16_t, kAecFrame> r{}, c{};
    for (std::size_t i = 0; i < kAecFrame; ++i) {
      r[i] = static_cast<std::int16_t>(std::lround(far[f + i] * 32767));
      c[i] = static_cast<std::int16_t>(std::lround(raw[f + i] * 32767));
    }
    ec.value()->process_frame(r, c);
    for (std::size_t i = 0; i < kAecFrame; ++i) out[f + i] = c[i] / 32767.0f;
  }
  auto seg = [](const std::vector<float>& v, std::size_t a, std::size_t b) {
    return std::span<const float>(v.data() + a, b - a);
  };
  // Echo alone, after 5 s of convergence.
  const double erle = 10 * std::log10(testing::energy(seg(raw, 5 * kRate, talk_from)) /
                                      testing::energy(seg(out, 5 * kRate, talk_from)));
  // Double talk: the part of the output that is the near end, its projection on the near end at
  // the processor's own latency (the band filters delay the output by a few milliseconds).
  double nn = 0, best = 0;
  std::size_t best_lag = 0;
  // Measuring starts two seconds after the near end joins in. Stopping 4800 samples early keeps
  // out[i + lag] inside the vector, since the lag stays below 1000.
  for (std::size_t i = 14 * kRate; i < kN - 4800; ++i) nn += static_cast<double>(near[i]) * near[i];
  // Tries delays up to 999 samples, about 21 ms, and reads every fourth sample to keep the search
  // cheap.
  for (std::size_t lag = 0; lag < 1000; ++lag) {
    double dot = 0;
    for (std::size_t i = 14 * kRate; i < kN - 4800; i += 4)
      dot += static_cast<double>(out[i + lag]) * near[i];
    if (dot > best) {
      best = dot;
      best_lag = lag;
    }
  }
  // The search summed only a quarter of the samples, so the projection is summed again in full at
  // the chosen lag to be comparable with nn.
  best = 0;
  for (std::size_t i = 14 * kRate; i < kN - 4800; ++i)
    best += static_cast<double>(out[i + best_lag]) * near[i];
  // The ratio is an amplitude gain, hence the factor 20: half the speech level gives about -6 dB.
  // The floor keeps the logarithm defined when nothing correlates.
  const double kept = 20 * std::log10(std::max(best, 1e-12) / nn);
  std::printf("output lag %zu samples\n", best_lag);
  std::printf("ERLE %.1f dB; near end during double talk %.1f dB\n", erle, kept);
  RecordProperty("erle_db", std::to_string(erle));
  // 20 dB means the remaining echo has at most a hundredth of its original energy.
  EXPECT_GE(erle, 20.0);
  EXPECT_GE(kept, -6.0) << "near-end speech must survive the canceller";
}

}  // namespace
}  // namespace halvo::recap
