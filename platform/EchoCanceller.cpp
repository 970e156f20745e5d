#include "EchoCanceller.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <speex/speex_echo.h>
#include <vector>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace zorva {

namespace {

constexpr int kRate = 16000;
constexpr std::size_t kFrame = 160; // the canceller's 10 ms
constexpr int64_t kRingSamples = 4 * kRate;
// Delay search, in frames: 0 to 500 ms, over the last 3 s, every 250 ms
// (every 100 ms until the echo is found). Only the frames where the
// reference plays count, at least 500 ms of them: with the silences in, the
// step of two people who start talking at once correlates as well as an
// echo does, and so do a few frames of two voices. The search looks 100 ms
// further, so that a best lag there (a correlation that only grows with the
// lag: the user's and the far side's turns, not an echo) is told from a
// peak.
constexpr int kMaxLagFrames = 50;
constexpr int kSearchLagFrames = kMaxLagFrames + 10;
constexpr int kWindowFrames = 300;
constexpr int kMinActiveFrames = 50;
constexpr double kEchoScore = 0.8; // below this the echo is not clearly there
// Until an echo has been found, a match over less than a second of the far
// side needs more: there a user who starts just after it matches 0.80 to
// 0.87 (their starts fall in step), and less as it goes on; an echo matches
// 0.87 to 1.0, or less in a reverberant room with a faint echo, and as well
// as it goes on.
constexpr double kNewEchoScore = 0.88;
constexpr int kSureActiveFrames = 100;
// The far side's first words would reach the user's transcript while the
// search waits for 500 ms of them: in its first 3 s, before any echo is
// found, a match near perfect over 200 ms is taken when there is no other,
// if the far side started from silence and the microphone was quiet (10 dB
// below what it then heard) until the echo would have begun. Two voices
// that start together in one cadence can match as well over so few frames:
// a user who had begun first is told by the microphone, one who began just
// after by the match not lasting (three searches in a row must agree).
constexpr int kFirstActiveFrames = 20;
constexpr double kFirstEchoScore = 0.95;
constexpr int kFirstFarFrames = 300;
constexpr int kQuietFrames = 20;
constexpr float kQuietBelow = 1.0f; // in log10 energy
constexpr int kSearchEvery = 25;
constexpr int kFirstSearchEvery = 10;
constexpr int kHistoryFrames = kWindowFrames + kSearchLagFrames + 1;
// The reference is fed this much earlier than the echo found, so that the
// filter (128 ms) covers an estimate a little late as well as the room's tail.
constexpr int kLeadFrames = 2;
// The room's tail after the far side stops: 300 ms.
constexpr int kTailFrames = 30;
// The linear filter in front of WebRTC's: 128 ms, which with the lead covers
// the room's reflections after the delay found.
constexpr int kLinearTaps = 2048;
// Once the echo is found, the canceller needs a moment to learn the room,
// and the far side's words would reach the user's transcript meanwhile: the
// microphone is held silent while the far side plays, until the canceller
// has been seen cancelling for 1 s. The hold is over after the far side's
// first 3 s in any case.
constexpr int kHoldUntilCancelled = 100;
constexpr int kHoldAtMost = 300;
// Before the echo is found, the far side's first word would reach the
// transcript while the search listens (0.45 s of a flite sentence 60 ms
// late). So when the far side starts from silence in its first 3 s and the
// microphone has been quiet for a second (10 dB above its floor at most:
// nobody talking, not even pausing), the microphone is held silent from that
// start until the echo is found: for 600 ms, longer while some lag matches
// or until 300 ms after the microphone starts to hear something (an echo
// 500 ms late begins in the hold's last 100 ms), 1 s at most. Otherwise
// nothing is held before an echo is found: with headphones the user may talk
// over the far side, and loses only what they begin just after its first
// words.
constexpr int kFirstHoldFrames = 60;
constexpr int kFirstHoldLongest = 100;
constexpr int kQuietBeforeHold = 100;
constexpr int kHeardHoldFrames = 30;
// What the canceller must take away, over the last seconds of the far side,
// before its output is used: half the energy (3 dB). The weight falls to a
// third in 2 s.
constexpr double kEchoRemoved = 2.0;
constexpr double kEchoDecay = 0.995;
constexpr double kOffsetStep = 80;     // 5 ms
constexpr double kFloorEnergy = 1e-9;  // -90 dBFS
constexpr double kActiveEnergy = 1e-5; // -50 dBFS: the far side is playing
constexpr auto kArrivalBucket = std::chrono::seconds(1);
// Drift: once the echo is found, each search's peak, read between its lags
// (to a millisecond or so), is a point on a line through the last 30 s of
// the far side's speech; its slope, over 6 s at least, is the rate at which
// the echo slides against the reference. The reference is then read at that
// rate, so that the echo holds still under the filters: each of the search's
// steps makes them learn the room again. Below 0.05% (30 ms a minute; a live
// search's readings wander by about half that) the search's steps are left
// to follow it; two sound cards' clocks, as a rule far closer, the alignment
// follows anyway.
constexpr std::size_t kDriftPoints = 120;
constexpr double kDriftSpan = 600; // frames
constexpr double kDriftAtLeast = 500e-6 * kFrame;
constexpr double kDriftAtMost = 3e-3 * kFrame; // 0.3%: beyond any sound card's
constexpr double kDriftScatter = 32;           // samples about the line
constexpr std::size_t kLinePoints = 5;         // at the least
// The searches' loudness peaks stray by a millisecond and lean late in
// reverberant rooms, and a rate read from them 5 to 10% wrong keeps the echo
// moving under the linear filter, which then never learns the room. So once
// the filter has half learnt it, the echo's place is read from the filter's
// impulse response instead, to a fraction of a sample: its loudest tap (the
// direct path's), when that stands out (its energy 100 times the taps'
// mean; in a room learnt it stands 400 to 1800 times over, under an echo
// that slides 0.1% 30 to 60 times, under one followed at a rate 10% off 100
// to 300 times).
// These points are sure over 2 s, if they keep within 16 samples of their
// line (a filter learning an echo that slides moves its peak in jumps; one
// tap's peak giving way to another's is a step, not a drift). Not
// for 2 s after the delay is set anew: the filter still holds the echo where
// it was. After 20 searches that found the echo (5 s of the far side at
// least) without a clear peak, the searches' points count again.
constexpr double kSharpPeak = 100;
constexpr double kPreciseSpan = 200;   // frames
constexpr double kPreciseScatter = 16; // samples about the line
constexpr int kSettleFrames = 200;
constexpr int kStaleSearches = 20;
// What slid before the rate was known is made up over 5 s, so that the echo
// stays where the search found it under the filter; once the filter's own
// reading places it, only as far as it is more than 10 ms from there: it
// need only be well inside the filter, and every move makes the filter learn
// the room again.
constexpr double kDriftCatchUp = 500; // frames
constexpr double kDriftMargin = 160;  // samples
// The filter's peak lags the echo while it learns, by as much as the echo
// slides under it: points taken while the reference was read at one rate
// lean against another (the first rate, read with none, was 15% fast, and
// a far side silent for 8 s then came back 12 samples away). So when the
// rate changes by more than 0.005% the filter's points start over, 2 s after
// the change.
constexpr double kRateChange = 0.1 * kDriftAtLeast;
// In double talk WebRTC's suppression takes the user's words with the echo:
// with the far side 3 dB down, what it got wrong there was as loud as the
// user or louder, where the linear filter alone left it 10 to 12 dB below
// them (and the echo 15 to 25 dB down). So where the linear filter's output
// is mostly the user, it is used instead: once the filter has learnt the
// room (its impulse response has a clear peak), where it took less than
// 10 dB from the frame (from an echo alone it takes 20 or more), what it
// left is within 15 dB of the loudest the microphone heard in the last
// 300 ms (an echo's tail, or what a filter still learning leaves, is further
// down), and WebRTC's stage kept a tenth of that (of an echo it knows it
// keeps far less: without this test, a filter that had not learnt a drifting
// echo let far-side words through). It is kept for 40 ms after, then fades
// back across a frame.
constexpr double kTalkLoss = 0.1;
constexpr float kTalkBelowPeak = 1.5f; // in log10 energy
constexpr int kTalkPeakFrames = 30;
constexpr double kTalkKept = 0.1;
constexpr int kTalkHoldFrames = 5;

const AudioFormat kWorkFormat{AudioFormat::Sample::float32, kRate, 1, false};

double energy(const float* x, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += double(x[i]) * x[i];
    return sum / double(n);
}

// Pearson correlation of a and b over n values.
double correlation(const float* a, const float* b, int n) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (int i = 0; i < n; ++i) {
        sa += a[i];
        sb += b[i];
        saa += double(a[i]) * a[i];
        sbb += double(b[i]) * b[i];
        sab += double(a[i]) * b[i];
    }
    const double va = saa - sa * sa / n, vb = sbb - sb * sb / n;
    if (va <= 1e-9 || vb <= 1e-9)
        return 0;
    return (sab - sa * sb / n) / std::sqrt(va * vb);
}

// How late a stream's audio arrives, in samples: the clock's count at its
// arrival less all the stream has delivered; the least of it over the last
// one to two seconds. A stream comes late (a busy machine, a server that
// delivers in bursts), never early, so the least is when it came on time.
// The window lets the clocks' drift through, and audio a restart lost within
// two seconds.
class ArrivalFloor {
public:
    void add(Instant now, int64_t received) {
        const double late = std::chrono::duration<double>(now).count() * kRate - double(received);
        if (!started_ || now - bucketFrom_ >= 2 * kArrivalBucket) {
            previous_ = current_ = late;
            bucketFrom_ = now;
            started_ = true;
            full_ = false;
        } else if (now - bucketFrom_ >= kArrivalBucket) {
            previous_ = current_;
            full_ = true;
            current_ = late;
            bucketFrom_ = now;
        } else {
            current_ = std::min(current_, late);
        }
    }

    bool known() const { return started_; }
    // A whole window seen: until then the least only falls.
    bool full() const { return full_; }
    double floor() const { return std::min(previous_, current_); }

private:
    bool started_ = false, full_ = false;
    Instant bucketFrom_{};
    double previous_ = 0, current_ = 0;
};

// Converts any buffer to 16 kHz mono float, making a new converter only when
// the format changes.
class ToWorkFormat {
public:
    const PcmBuffer& convert(const PcmBuffer& in) {
        if (!converter_ || converter_->inputFormat() != in.format())
            converter_ = FormatConverter::make(in.format(), kWorkFormat);
        const auto room = static_cast<uint32_t>(
            std::ceil(in.frameLength() * kRate / std::max(1.0, in.format().sampleRate)) + 64);
        if (out_.frameCapacity() < room)
            out_ = PcmBuffer(kWorkFormat, room);
        out_.setFrameLength(0);
        if (!converter_ || converter_->convert(in, out_))
            out_.setFrameLength(0);
        return out_;
    }

private:
    std::unique_ptr<FormatConverter> converter_;
    PcmBuffer out_{kWorkFormat, 4096};
};

// The echo's delay, in samples, as it was measured over time (in frames); its
// slope is the drift. A step (a restart that lost audio, a changed room)
// starts it over. Precise points (from the filter) replace the searches'
// once they come, and keep them out while they last.
class DriftLine {
public:
    void add(double frame, double lag, bool precise) {
        if (precise != precise_) {
            if (!precise)
                return;
            restart();
            precise_ = true;
        }
        // One odd reading (the user talking over the far side) is passed
        // over; three in a row are a step.
        if (sure_ && std::abs(lag - at(frame)) > 5 * scatter()) {
            if (++odd_ < 3)
                return;
            restart();
        }
        odd_ = 0;
        points_[next_] = {frame, lag};
        next_ = (next_ + 1) % kDriftPoints;
        count_ = std::min(count_ + 1, kDriftPoints);
        fit();
    }

    // Starts over with the same kind of points (after a step, or when those
    // so far were taken while the reference was read at another rate).
    void restart() {
        count_ = next_ = 0;
        odd_ = 0;
        sure_ = false;
    }

    // Back to the searches' points: the precise ones stopped coming.
    void coarse() {
        if (precise_)
            restart();
        precise_ = false;
    }

    bool sure() const { return sure_; }
    bool precise() const { return precise_; }
    double slope() const { return slope_; } // samples per frame

    double at(double frame) const { return mean_ + slope_ * (frame - meanFrame_); }

private:
    double scatter() const { return precise_ ? kPreciseScatter : kDriftScatter; }

    void fit() {
        sure_ = false;
        if (count_ < kLinePoints)
            return;
        double sx = 0, sy = 0, first = points_[0].first, last = first;
        for (std::size_t i = 0; i < count_; ++i) {
            sx += points_[i].first;
            sy += points_[i].second;
            first = std::min(first, points_[i].first);
            last = std::max(last, points_[i].first);
        }
        if (last - first < (precise_ ? kPreciseSpan : kDriftSpan))
            return;
        meanFrame_ = sx / double(count_);
        mean_ = sy / double(count_);
        double sxx = 0, sxy = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            const double dx = points_[i].first - meanFrame_;
            sxx += dx * dx;
            sxy += dx * (points_[i].second - mean_);
        }
        slope_ = sxx > 0 ? sxy / sxx : 0;
        double squares = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            const double d = points_[i].second - at(points_[i].first);
            squares += d * d;
        }
        sure_ = std::sqrt(squares / double(count_)) < scatter();
    }

    std::array<std::pair<double, double>, kDriftPoints> points_{};
    std::size_t next_ = 0, count_ = 0;
    int odd_ = 0;
    double meanFrame_ = 0, mean_ = 0, slope_ = 0;
    bool sure_ = false, precise_ = false;
};

// Fades `out` in across the frame from `other`, or out of it into `other`.
void fade(const float* other, float* out, bool in) {
    for (std::size_t i = 0; i < kFrame; ++i) {
        const float w = (float(i) + 0.5f) / float(kFrame);
        const float keep = in ? w : 1.0f - w;
        out[i] = keep * out[i] + (1.0f - keep) * other[i];
    }
}

// Catmull-Rom between x[1] and x[2], t of the way.
float interpolate(const float* x, float t) {
    return x[1] + 0.5f * t *
                      (x[2] - x[0] +
                       t * (2.0f * x[0] - 5.0f * x[1] + 4.0f * x[2] - x[3] +
                            t * (3.0f * (x[1] - x[2]) + x[3] - x[0])));
}

class WebRtcEchoCanceller final : public EchoCanceller {
    // The search's score at each lag it tries.
    using Scores = std::array<double, kSearchLagFrames + 1>;

public:
    explicit WebRtcEchoCanceller(const Clock& clock) : clock_(clock), ring_(kRingSamples, 0.0f) {
        webrtc::Config config;
        config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
        apm_.reset(webrtc::AudioProcessing::Create(config));
        apm_->echo_cancellation()->Enable(true);
        apm_->echo_cancellation()->set_suppression_level(
            webrtc::EchoCancellation::kModerateSuppression);
        linear_ = speex_echo_state_init(int(kFrame), kLinearTaps);
        int rate = kRate;
        speex_echo_ctl(linear_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        int taps = 0;
        speex_echo_ctl(linear_, SPEEX_ECHO_GET_IMPULSE_RESPONSE_SIZE, &taps);
        response_.assign(std::size_t(std::max(taps, 1)), 0);
        pending_.reserve(kFrame);
        span_.reserve(kRingSamples);
        micEnv_.fill(0);
        refEnv_.fill(0);
    }

    ~WebRtcEchoCanceller() override { speex_echo_state_destroy(linear_); }
    WebRtcEchoCanceller(const WebRtcEchoCanceller&) = delete;
    WebRtcEchoCanceller& operator=(const WebRtcEchoCanceller&) = delete;

    void addReference(const PcmBuffer& buffer) override {
        const PcmBuffer& work = reference_.convert(buffer);
        const float* in = work.floatPlane(0);
        const int64_t n = work.frameLength();
        const Instant now = clock_.now();
        std::lock_guard lock(lock_);
        for (int64_t i = 0; i < n; ++i)
            ring_[std::size_t((refEnd_ + i) % kRingSamples)] = in[i];
        refEnd_ += n;
        if (n > 0)
            refArrival_.add(now, refEnd_);
    }

    const PcmBuffer& process(const PcmBuffer& microphone) override {
        const PcmBuffer& work = microphone_.convert(microphone);
        const float* in = work.floatPlane(0);
        const std::size_t n = work.frameLength();
        const std::size_t total = pending_.size() + n;
        const std::size_t frames = total / kFrame;
        if (out_.frameCapacity() < frames * kFrame)
            out_ = PcmBuffer(kWorkFormat, static_cast<uint32_t>(frames * kFrame));
        out_.setFrameLength(static_cast<uint32_t>(frames * kFrame));
        float* out = out_.floatPlane(0);

        const int64_t micEnd = micEnd_ + int64_t(n); // after this buffer
        if (n > 0)
            micArrival_.add(clock_.now(), micEnd);
        const int64_t firstFrame = micEnd_ - int64_t(pending_.size());
        const double delay = std::max(0, delayFrames_ - kLeadFrames) * double(kFrame);
        align();
        // The reference this call needs: from the delayed start of its first
        // frame to the end of its last frame without delay, with what
        // reading between its samples takes either side.
        const double mostDelay = delay + std::max(glide_, glide_ + drift_ * double(frames));
        const int64_t spanFrom =
            firstFrame + offset_ - int64_t(std::ceil(std::max(0.0, mostDelay))) - 2;
        copyReference(spanFrom, firstFrame + int64_t(frames * kFrame) + offset_ + 2);

        std::array<float, kFrame> mic{}, ref{}, aligned{}, afterLinear{};
        std::size_t used = 0; // of `in`
        for (std::size_t f = 0; f < frames; ++f) {
            // The frame: what was pending from the last call, then new audio.
            const std::size_t fromPending = f == 0 ? pending_.size() : 0;
            std::copy(pending_.begin(), pending_.begin() + long(fromPending), mic.begin());
            std::copy(in + used, in + used + (kFrame - fromPending),
                      mic.begin() + long(fromPending));
            used += kFrame - fromPending;
            const int64_t at = firstFrame + int64_t(f * kFrame) + offset_;
            // Within what the search covers: the rate stands while the far
            // side is silent, and nothing else stops it.
            glide_ = std::clamp(glide_ + drift_, -delay - kLeadFrames * double(kFrame),
                                kMaxLagFrames * double(kFrame) - delay);
            const double readDelay = std::max(0.0, delay + glide_);
            spanRead(double(at - spanFrom) - readDelay, ref.data());
            spanRead(double(at - spanFrom), aligned.data());

            // Speex's linear filter takes most of the echo away, which it does
            // without touching the user's speech; WebRTC's then removes what
            // is left. Alone, WebRTC's suppression of the loud echo also takes
            // the user's words spoken over the far side.
            filterLinearly(mic.data(), ref.data(), afterLinear.data());
            const float* refIn[] = {ref.data()};
            apm_->AnalyzeReverseStream(refIn, kFrame, kRate, webrtc::AudioProcessing::kMono);
            apm_->set_stream_delay_ms(0);
            const float* micIn[] = {afterLinear.data()};
            float* micOut[] = {out + f * kFrame};
            apm_->ProcessStream(micIn, kFrame, kRate, webrtc::AudioProcessing::kMono, kRate,
                                webrtc::AudioProcessing::kMono, micOut);
            const double micEnergy = energy(mic.data(), kFrame);
            // The guard judges WebRTC's stage by what it left of the echo,
            // not by the user kept in double talk.
            const double left = energy(out + f * kFrame, kFrame);
            keepUser(micEnergy, left, afterLinear.data(), out + f * kFrame);
            choose(micEnergy, left, ref.data(), mic.data(), out + f * kFrame);
            track(micEnergy, aligned.data());
        }
        if (frames == 0)
            pending_.insert(pending_.end(), in, in + n); // still less than a frame
        else
            pending_.assign(in + used, in + n);
        micEnd_ = micEnd;
        return out_;
    }

    int delayMs() const override { return delayMsShown_.load(); }

private:
    // Lines the two up by the wall clock: what each has received when it
    // arrives on time. Moves in steps of a few milliseconds at least, since
    // every step moves the echo under the canceller's filter.
    void align() {
        std::lock_guard lock(lock_);
        if (!refArrival_.known() || !micArrival_.known()) // nothing played yet
            return;
        const double target = micArrival_.floor() - refArrival_.floor();
        // At first, and after a restart that lost audio, it moves at once.
        // Otherwise the on-time arrivals still jitter (by tens of
        // milliseconds on PipeWire), and only the clocks' drift is followed,
        // slowly.
        if (!micArrival_.full() || !refArrival_.full() ||
            std::abs(target - offsetFine_) > kRate / 5)
            offsetFine_ = target;
        else
            offsetFine_ += (target - offsetFine_) * 0.02;
        if (!aligned_ || std::abs(offsetFine_ - double(offset_)) > kOffsetStep) {
            const int64_t moved = std::llround(offsetFine_) - offset_;
            offset_ += moved;
            // While the reference is read at the drift's rate, that already
            // follows the clocks: a step of theirs is not made a second time
            // (a jump, audio a restart lost, is).
            if (aligned_ && drift_ != 0 && std::abs(moved) < kRate / 20)
                glide_ += double(moved);
        }
        aligned_ = true;
    }

    void filterLinearly(const float* mic, const float* ref, float* out) {
        std::array<spx_int16_t, kFrame> m{}, r{}, e{};
        for (std::size_t i = 0; i < kFrame; ++i) {
            m[i] = spx_int16_t(std::lrint(std::clamp(mic[i], -1.0f, 1.0f) * 32767.0f));
            r[i] = spx_int16_t(std::lrint(std::clamp(ref[i], -1.0f, 1.0f) * 32767.0f));
        }
        speex_echo_cancellation(linear_, m.data(), r.data(), e.data());
        for (std::size_t i = 0; i < kFrame; ++i)
            out[i] = float(e[i]) / 32768.0f;
    }

    // Copies reference [from, to) into span_, zeros for what never arrived
    // or is gone.
    void copyReference(int64_t from, int64_t to) {
        span_.assign(std::size_t(std::max<int64_t>(0, to - from)), 0.0f);
        std::lock_guard lock(lock_);
        // Reference before its first sample (a microphone that started
        // first) is silence too.
        const int64_t first = std::max({from, refEnd_ - kRingSamples, int64_t(0)});
        for (int64_t i = first; i < std::min(to, refEnd_); ++i)
            span_[std::size_t(i - from)] = ring_[std::size_t(i % kRingSamples)];
    }

    // A frame of span_ from `at`, which may fall between samples (the
    // reference read at the drift's rate).
    void spanRead(double at, float* into) const {
        const double whole = std::floor(at);
        const auto t = float(at - whole);
        for (std::size_t i = 0; i < kFrame; ++i) {
            const int64_t k = int64_t(whole) + int64_t(i);
            if (t == 0.0f) {
                into[i] = sample(k);
                continue;
            }
            const std::array<float, 4> x{sample(k - 1), sample(k), sample(k + 1), sample(k + 2)};
            into[i] = interpolate(x.data(), t);
        }
    }

    float sample(int64_t k) const {
        return k >= 0 && k < int64_t(span_.size()) ? span_[std::size_t(k)] : 0.0f;
    }

    // Keeps the cancelled frame only while the far side may be heard and the
    // canceller is seen to take echo away; otherwise the microphone passes
    // as it was, so that the user's speech is not touched when there is no
    // echo to remove (headphones, a quiet far side). A change of mind fades
    // across the frame.
    void choose(double micEnergy, double left, const float* ref, const float* mic, float* out) {
        const bool farPlays = energy(ref, kFrame) > kActiveEnergy;
        if (farPlays && delayFrames_ < 0 && sinceFar_ >= kQuietFrames &&
            farPlayed_ < kFirstFarFrames) {
            heardAbove_ = quietLevel();
            if (heardAbove_)
                firstHoldUntil_ = (firstHoldFrom_ = frame_) + kFirstHoldFrames;
        }
        // What the microphone starts to hear in the hold (a late echo, or
        // the user) keeps it on a while, so that a late echo is heard long
        // enough to be matched.
        if (delayFrames_ < 0 && frame_ < firstHoldUntil_ && heardAbove_ &&
            std::log10(micEnergy + kFloorEnergy) > *heardAbove_) {
            holdFirstUntil(frame_ + kHeardHoldFrames + 1);
            heardAbove_.reset(); // once
        }
        sinceFar_ = farPlays ? 0 : sinceFar_ + 1;
        const bool farHeard = delayFrames_ >= 0 && sinceFar_ <= kLeadFrames + kTailFrames;
        if (farHeard) {
            echoIn_ = echoIn_ * kEchoDecay + micEnergy;
            echoLeft_ = echoLeft_ * kEchoDecay + left;
        }
        const bool cancel = farHeard && echoIn_ > kEchoRemoved * echoLeft_;
        if (holding_ && hold(farPlays, cancel, out))
            return;
        if (!cancel && !cancelling_) {
            std::copy(mic, mic + kFrame, out);
        } else if (cancel != cancelling_) {
            fade(mic, out, cancel);
        }
        cancelling_ = cancel;
    }

    // Puts the linear filter's output in place of WebRTC's where the user
    // talks over the far side; `left` is what WebRTC's stage left.
    void keepUser(double micEnergy, double left, const float* linear, float* out) {
        const double linearEnergy = energy(linear, kFrame);
        float loudest = float(std::log10(micEnergy + kFloorEnergy));
        for (int64_t i = 1; i <= std::min<int64_t>(kTalkPeakFrames, frame_); ++i)
            loudest = std::max(loudest, micEnv_[std::size_t(slotOf(frame_ - i))]);
        const bool talk = delayFrames_ >= 0 && learnt_ && sinceFar_ <= kLeadFrames + kTailFrames &&
                          linearEnergy > kTalkLoss * micEnergy &&
                          std::log10(linearEnergy + kFloorEnergy) > loudest - kTalkBelowPeak &&
                          left > kTalkKept * linearEnergy;
        talkFor_ = talk ? kTalkHoldFrames : std::max(0, talkFor_ - 1);
        const bool keep = talkFor_ > 0;
        if (keep && keptLinear_)
            std::copy(linear, linear + kFrame, out);
        else if (keep != keptLinear_)
            fade(linear, out, !keep);
        keptLinear_ = keep;
    }

    // Silences the frame while the hold lasts and the far side's echo may be
    // heard; says whether it did.
    bool hold(bool farPlays, bool cancel, float* out) {
        farFrames_ += farPlays;
        cancelFrames_ += cancel;
        holding_ = cancelFrames_ < kHoldUntilCancelled && farFrames_ < kHoldAtMost;
        const bool held =
            delayFrames_ < 0 ? frame_ < firstHoldUntil_ : sinceFar_ <= kLeadFrames + kTailFrames;
        if (!holding_ || !held)
            return false;
        std::fill(out, out + kFrame, 0.0f);
        cancelling_ = true; // leaving the hold fades, as leaving the canceller does
        return true;
    }

    // Keeps the two envelopes and, every so often, looks for the lag at which
    // the microphone follows the reference best.
    void track(double micEnergy, const float* ref) {
        const double refEnergy = energy(ref, kFrame);
        const int slot = int(frame_ % kHistoryFrames);
        micEnv_[slot] = float(std::log10(micEnergy + kFloorEnergy));
        refEnv_[slot] = float(std::log10(refEnergy + kFloorEnergy));
        refActive_[slot] = refEnergy > kActiveEnergy;
        farPlayed_ += refActive_[slot];
        ++frame_;
        if (frame_ % (delayFrames_ < 0 ? kFirstSearchEvery : kSearchEvery) != 0)
            return;
        const int window = int(std::min<int64_t>(kWindowFrames, frame_ - kSearchLagFrames));
        std::array<float, kWindowFrames> m{}, r{};
        int best = -1, bestShort = -1;
        double bestScore = kEchoScore, bestShortScore = kFirstEchoScore;
        Scores scores{};
        double likeliest = 0; // over lags of a real echo, short matches too
        const bool early = delayFrames_ < 0 && farPlayed_ <= kFirstFarFrames;
        for (int lag = 0; lag <= kSearchLagFrames; ++lag) {
            int n = 0;
            for (int i = 0; i < window; ++i) {
                const auto at = std::size_t(slotOf(frame_ - window + i - lag));
                if (!refActive_[at])
                    continue;
                m[std::size_t(n)] = micEnv_[std::size_t(slotOf(frame_ - window + i))];
                r[std::size_t(n)] = refEnv_[at];
                ++n;
            }
            const bool full = n >= kMinActiveFrames;
            const double score =
                full || (early && n >= kFirstActiveFrames) ? correlation(m.data(), r.data(), n) : 0;
            scores[std::size_t(lag)] = full ? score : 0;
            if (lag <= kMaxLagFrames)
                likeliest = std::max(likeliest, score);
            const bool sure = delayFrames_ >= 0 || n >= kSureActiveFrames || score > kNewEchoScore;
            if (full && sure && score > bestScore) {
                bestScore = score;
                best = lag;
            } else if (!full && score > bestShortScore && quietUntilEcho(window, lag, m, n)) {
                bestShortScore = score;
                bestShort = lag;
            }
        }
        if (delayFrames_ < 0 && frame_ < firstHoldUntil_ && likeliest > kEchoScore)
            holdFirstUntil(frame_ + kFirstSearchEvery + 1);
        const int pick = best >= 0 ? best : bestShort;
        const int found = pick > kMaxLagFrames ? -1 : pick;
        // Any estimate needs the same answer from two full searches in a row,
        // or from three of any kind (the start of two voices can match for
        // 200 ms, not for 400), and a small move is left to the filter.
        const bool again = found >= 0 && candidate_ >= 0 && std::abs(found - candidate_) <= 1;
        agreed_ = found < 0 ? 0 : again ? agreed_ + 1 : 1;
        fullAgreed_ = found < 0 || best < 0 ? 0 : again && fullAgreed_ > 0 ? fullAgreed_ + 1 : 1;
        if ((fullAgreed_ >= 2 || agreed_ >= 3) &&
            (delayFrames_ < 0 || std::abs(found - echoDelay() / kFrame) >= 2)) {
            delayFrames_ = found;
            glide_ = 0;
            settleFrom_ = frame_;
            learnt_ = false; // the filter learns the room again at the new delay
            talkFor_ = 0;
        }
        // While the far side is silent the filter stands still and the
        // window holds the same speech: a point then would only repeat the
        // rate the reference is read at.
        const bool farJustPlayed = farPlayed_ - farAtSearch_ >= kSearchEvery / 2;
        farAtSearch_ = farPlayed_;
        if (found >= 0 && best >= 0 && delayFrames_ >= 0 && farJustPlayed)
            followDrift(found, scores);
        candidate_ = found;
        delayMsShown_ = delayFrames_ < 0 ? -1 : int(std::lround(echoDelay() * 1000 / kRate));
    }

    // Keeps the first hold on until `frame` at least, and 1 s from its
    // start at most.
    void holdFirstUntil(int64_t frame) {
        firstHoldUntil_ =
            std::min(firstHoldFrom_ + kFirstHoldLongest, std::max(firstHoldUntil_, frame));
    }

    // Whether, at `lag`, the far side's speech in the window starts after
    // silence, and the microphone was quiet just before its echo would have
    // begun; `m` holds the microphone where the far side played, `n` of it.
    bool quietUntilEcho(int window, int lag, const std::array<float, kWindowFrames>& m,
                        int n) const {
        const int64_t from = frame_ - window;
        int first = 0;
        while (first < window && !refActive_[std::size_t(slotOf(from + first - lag))])
            ++first;
        if (first < kQuietFrames)
            return false; // the far side's start after silence is not in view
        float before = -100, heard = 0;
        for (int i = first - kQuietFrames; i < first - 2; ++i)
            before = std::max(before, micEnv_[std::size_t(slotOf(from + i))]);
        for (int i = 0; i < n; ++i)
            heard += m[std::size_t(i)];
        return before < heard / float(n) - kQuietBelow;
    }

    // If the microphone's last second (or all of it, if less) was near the
    // quietest it has been lately (nobody was talking), the level in log10
    // energy above which something is heard.
    std::optional<float> quietLevel() const {
        const int64_t seen = std::min<int64_t>(frame_, kHistoryFrames);
        if (seen < kQuietFrames)
            return std::nullopt;
        float floor = 0, loudest = -100;
        for (int64_t i = 1; i <= seen; ++i) {
            const float e = micEnv_[std::size_t(slotOf(frame_ - i))];
            floor = std::min(floor, e);
            if (i <= kQuietBeforeHold)
                loudest = std::max(loudest, e);
        }
        if (loudest >= floor + kQuietBelow)
            return std::nullopt;
        return floor + kQuietBelow;
    }

    // The delay the echo is cancelled at, in samples: the one found, and how
    // far the drift has moved it since.
    double echoDelay() const { return delayFrames_ * double(kFrame) + glide_; }

    // How far behind the microphone the reference is read, in samples: the
    // echo's delay, less the lead (as far as there is room for it).
    double readDelay() const {
        return std::max(0.0, std::max(0, delayFrames_ - kLeadFrames) * double(kFrame) + glide_);
    }

    // Where the linear filter holds the echo, in samples after the reference
    // it is fed, read between its taps; none while its impulse response has
    // no clear peak or the delay or the rate was just set anew.
    std::optional<double> echoTap() {
        if (frame_ - settleFrom_ < kSettleFrames)
            return std::nullopt;
        if (speex_echo_ctl(linear_, SPEEX_ECHO_GET_IMPULSE_RESPONSE, response_.data()) != 0)
            return std::nullopt;
        double total = 0, loudest = 0;
        std::size_t peak = 0;
        for (std::size_t i = 0; i < response_.size(); ++i) {
            const double e = double(response_[i]) * double(response_[i]);
            total += e;
            if (e > loudest) {
                loudest = e;
                peak = i;
            }
        }
        // A filter all zeros (Speex resets one that diverged) has no peak.
        learnt_ = loudest > 0 && loudest >= kSharpPeak * total / double(response_.size());
        if (!learnt_)
            return std::nullopt;
        double at = double(peak);
        if (peak > 0 && peak + 1 < response_.size()) {
            const double a = std::abs(double(response_[peak - 1])),
                         b = std::abs(double(response_[peak])),
                         c = std::abs(double(response_[peak + 1]));
            if (a - 2 * b + c < 0)
                at += 0.5 * (a - c) / (a - 2 * b + c);
        }
        return at;
    }

    // Puts the search's peak, read between its lags, on the drift's line, and
    // takes the rate the reference is read at from it.
    void followDrift(int best, const Scores& scores) {
        double at = best;
        if (best > 0) {
            const double a = scores[std::size_t(best - 1)], b = scores[std::size_t(best)],
                         c = scores[std::size_t(best + 1)];
            if (a - 2 * b + c < 0)
                at += 0.5 * (a - c) / (a - 2 * b + c);
        }
        // The echo's place in the reference's own count, whatever the
        // alignment does: its slope is the drift, of a room or of two clocks.
        const std::optional<double> tap = echoTap();
        staleSearches_ = tap ? 0 : staleSearches_ + 1;
        if (staleSearches_ == kStaleSearches)
            echoLine_.coarse();
        echoLine_.add(double(frame_), (tap ? readDelay() + *tap : at * kFrame) - double(offset_),
                      tap.has_value());
        // Until the line is sure again, the rate found last stands, making
        // up included: that is the rate at which the echo held still.
        if (!echoLine_.sure())
            return;
        const double slope = echoLine_.slope();
        const double rate = std::abs(slope) < kDriftAtLeast ? 0.0 : slope;
        if (echoLine_.precise() && std::abs(rate - readRate_) > kRateChange) {
            echoLine_.restart();
            readRate_ = rate;
            settleFrom_ = frame_;
        }
        if (rate == 0) {
            drift_ = 0;
            return;
        }
        // What drifted before the rate was known is made up too.
        const double behind = echoLine_.at(double(frame_)) + double(offset_) - echoDelay();
        const double margin = echoLine_.precise() ? kDriftMargin : 0.0;
        const double outside = std::copysign(std::max(0.0, std::abs(behind) - margin), behind);
        drift_ = std::clamp(slope + outside / kDriftCatchUp, -kDriftAtMost, kDriftAtMost);
    }

    static int slotOf(int64_t frame) {
        return int(((frame % kHistoryFrames) + kHistoryFrames) % kHistoryFrames);
    }

    const Clock& clock_;
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    SpeexEchoState* linear_ = nullptr;
    ToWorkFormat reference_, microphone_;

    std::mutex lock_; // guards the ring and where the reference stands
    std::vector<float> ring_;
    int64_t refEnd_ = 0; // reference samples received so far
    ArrivalFloor refArrival_;

    // The microphone thread's own:
    std::vector<float> pending_; // less than a frame, from the last buffer
    std::vector<float> span_;
    PcmBuffer out_{kWorkFormat, 4800};
    int64_t micEnd_ = 0; // microphone samples received so far
    int64_t offset_ = 0; // reference index minus microphone index, same instant
    ArrivalFloor micArrival_;
    double offsetFine_ = 0;
    bool aligned_ = false;
    int64_t frame_ = 0;
    std::array<float, kHistoryFrames> micEnv_, refEnv_;
    std::array<bool, kHistoryFrames> refActive_{};
    int delayFrames_ = -1;
    int64_t farPlayed_ = 0;      // frames in which the reference played
    int64_t farAtSearch_ = 0;    // farPlayed_ at the last search
    int64_t sinceFar_ = 1 << 20; // frames since the reference last played
    double echoIn_ = 0, echoLeft_ = 0;
    bool cancelling_ = false;
    bool holding_ = true;
    int64_t farFrames_ = 0, cancelFrames_ = 0;         // while holding
    int64_t firstHoldFrom_ = -1, firstHoldUntil_ = -1; // frames: held then, unless found
    std::optional<float> heardAbove_; // log10 energy: the microphone heard, in the hold
    int candidate_ = -1;
    int agreed_ = 0;     // searches in a row that found about the candidate
    int fullAgreed_ = 0; // of them, full searches (the latest ones)
    DriftLine echoLine_;
    std::vector<spx_int32_t> response_; // the linear filter's impulse response
    int64_t settleFrom_ = 0;            // frame: the delay or the rate was set anew
    int staleSearches_ = 0;             // in a row without a clear peak
    bool learnt_ = false;               // the filter's last reading had a clear peak
    int talkFor_ = 0;                   // frames the linear filter's output is kept for
    bool keptLinear_ = false;           // in the last frame
    double drift_ = 0;                  // samples per frame the read delay moves by
    double glide_ = 0;                  // samples it has moved since the delay was found
    double readRate_ = 0;               // the drift's rate, without its making up
    std::atomic<int> delayMsShown_{-1};
};

} // namespace

std::unique_ptr<EchoCanceller> makeEchoCanceller(const Clock& clock) {
    return std::make_unique<WebRtcEchoCanceller>(clock);
}

} // namespace zorva
