/*
 * Runs real HEVC streams from an encoder through the decoder and through the pipeline that owns
 * and replaces it. A format must be configured first; frames then go in with a sequence number,
 * and each is answered through its completion by a picture or a failure. Bad formats throw,
 * whereas bad frames are reported only through the completion. Results gathers the answers by
 * sequence, so tests can check that each came exactly once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "Shared/Video/Decoder/VideoDecoder.hpp"
#include "Tests/Fixtures/HevcTestStream.hpp"
#include "Tests/Shared/Expect.hpp"

// The encoder library keeps a few buffers of every encoder it opened until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer looks this hook up by name, hence the C linkage. Only leaks with the encoder
    // library in their call stack are silenced, so those from the decoder still fail the run.
    return "leak:libx265.so\n";
}

namespace zd::shared {
// GoogleTest finds this through the namespace of the failure type, so it has to stay outside the
// unnamed namespace below.
inline void PrintTo(const HardwareVideoDecoderFailure& f, std::ostream* os) {
    *os << f.what();
}

namespace {

using Failure = HardwareVideoDecoderFailure;
using zd::testing::encodeHevc;
using zd::testing::HevcTestStream;

// Every result a decoder or pipeline handed back, by the sequence number it was asked for.
struct Results {
    // A multimap keeps a second answer to the same sequence instead of dropping it, so count can
    // prove that a completion ran once and not twice.
    std::multimap<std::uint64_t, HardwareVideoDecoder::Result> bySequence;

    // The callback points back at this object, which must therefore still exist when a late answer
    // arrives.
    HardwareVideoDecoder::Completion completion(std::uint64_t sequence) {
        return [this, sequence](HardwareVideoDecoder::Result r) { bySequence.emplace(sequence, std::move(r)); };
    }
    std::size_t count(std::uint64_t sequence) const { return bySequence.count(sequence); }
    // Null means either no answer yet or a failure, so tests check count or failure to tell the
    // two apart.
    const VideoImageBuffer* image(std::uint64_t sequence) const {
        auto it = bySequence.find(sequence);
        return it == bySequence.end() ? nullptr : std::get_if<VideoImageBuffer>(&it->second);
    }
    std::optional<Failure> failure(std::uint64_t sequence) const {
        auto it = bySequence.find(sequence);
        if (it == bySequence.end()) return std::nullopt;
        if (auto f = std::get_if<Failure>(&it->second)) return *f;
        return std::nullopt;
    }
};

// Averages one component of a picture. Rows are stepped by the stride, since they may carry
// padding beyond the width, which must not enter the sum. Chroma has half the size in both
// directions, rounded up, and interleaves its two values: for 320x240 that is 120 rows of 160
// pairs, with component 0 at byte 2 * x and component 1 right after it.
double mean(const VideoImageBuffer& image, bool chroma, int component) {
    const Data& plane = chroma ? image.chroma : image.luma;
    const std::int64_t stride = chroma ? image.chromaBytesPerRow : image.lumaBytesPerRow;
    const std::int64_t rows = chroma ? (image.height + 1) / 2 : image.height;
    const std::int64_t columns = chroma ? (image.width + 1) / 2 : image.width;
    double sum = 0;
    for (std::int64_t y = 0; y < rows; ++y)
        for (std::int64_t x = 0; x < columns; ++x) sum += plane[y * stride + (chroma ? 2 * x + component : x)];
    return sum / static_cast<double>(rows * columns);
}

template <class F>
std::optional<Failure> thrown(F&& f) {
    return testing::thrownAs<Failure>(std::forward<F>(f));
}

class VideoDecoderTest : public ::testing::Test {
protected:
    // The two streams are encoded once and shared by the suite. Tests get them as const and copy a
    // format before changing it.
    static void SetUpTestSuite() {
        av_log_set_level(AV_LOG_QUIET);  // the refusals below make the library complain
        stream_ = new HevcTestStream(encodeHevc(320, 240, 10));
        other_ = new HevcTestStream(encodeHevc(256, 144, 3));
    }
    static void TearDownTestSuite() {
        delete stream_;
        delete other_;
    }
    static const HevcTestStream& stream() { return *stream_; }
    static const HevcTestStream& other() { return *other_; }

private:
    static inline HevcTestStream* stream_ = nullptr;
    static inline HevcTestStream* other_ = nullptr;
};

TEST_F(VideoDecoderTest, TenFramesBecomeTenPicturesAtSequenceOverSixty) {
    VideoDecoderPipeline pipeline;
    EXPECT_FALSE(pipeline.ready());
    pipeline.configure(stream().format());
    ASSERT_TRUE(pipeline.ready());

    Results results;
    for (int i = 0; i < 10; ++i) {
        // Starting at 120 shows that time comes from the sequence number and not from a count of
        // frames: 120 / 60 gives the 2.0 seconds checked at the end.
        const std::uint64_t sequence = 120 + static_cast<std::uint64_t>(i);
        pipeline.decode(stream().frames[i], sequence, results.completion(sequence));
        // Real-time streams hold nothing back: each picture is there when decode returns.
        ASSERT_EQ(results.count(sequence), 1u) << i;
        const VideoImageBuffer* image = results.image(sequence);
        ASSERT_NE(image, nullptr) << i << " " << results.failure(sequence)->what();
        EXPECT_EQ(image->width, 320);
        EXPECT_EQ(image->height, 240);
        EXPECT_EQ(image->presentationTime, (VideoTime{static_cast<std::int64_t>(sequence), 60}));
        EXPECT_EQ(image->duration, (VideoTime{1, 60}));
        // Strides may exceed the visible width, so only a lower bound is fixed. Chroma needs 320
        // bytes too: 160 pairs of two bytes.
        EXPECT_GE(image->lumaBytesPerRow, 320);
        EXPECT_GE(image->chromaBytesPerRow, 320);
        EXPECT_EQ(image->luma.size(), static_cast<std::size_t>(image->lumaBytesPerRow * 240));
        EXPECT_EQ(image->chroma.size(), static_cast<std::size_t>(image->chromaBytesPerRow * 120));
        // The flat test picture: luma steps by 20 per frame, Cb 100 and Cr 160 interleaved.
        EXPECT_NEAR(mean(*image, false, 0), 30 + 20 * i, 2.0) << i;
        // The tolerance of 2 leaves room for the losses of the encoder.
        EXPECT_NEAR(mean(*image, true, 0), 100, 2.0) << i;
        EXPECT_NEAR(mean(*image, true, 1), 160, 2.0) << i;
    }
    EXPECT_DOUBLE_EQ(results.image(120)->presentationTime.seconds(), 2.0);
    EXPECT_EQ(VideoImageBuffer::pixelFormat, 0x34323076u);
}

TEST_F(VideoDecoderTest, RebuildsTheDecoderOnlyForARealFormatChange) {
    VideoDecoderPipeline pipeline;
    const VideoFormat format = stream().format();
    pipeline.configure(format);
    // The address serves as the decoder's identity: while it stays the same, the decoder was kept
    // and not rebuilt.
    const HardwareVideoDecoder* first = pipeline.decoder();

    pipeline.configure(format);
    EXPECT_EQ(pipeline.decoder(), first);
    // The source size describes the picture before encoding and changes nothing in the parameter
    // sets, so it must not cost a rebuild.
    VideoFormat withSource = format;
    withSource.sourceWidth = 320;
    withSource.sourceHeight = 240;
    pipeline.configure(withSource);
    EXPECT_EQ(pipeline.decoder(), first);
    EXPECT_EQ(pipeline.currentFormat(), format);

    // Another picture parameter set for the same size.
    const auto changed = encodeHevc(320, 240, 1, zd::testing::flatPicture, "cbqpoffs=3");
    // These two checks guard the premise: the sequence set is unchanged and only the picture set
    // differs, so the rebuild below cannot be put down to a new size.
    ASSERT_EQ(changed.parameterSets[1], format.parameterSets[1]);
    ASSERT_NE(changed.parameterSets[2], format.parameterSets[2]);
    pipeline.configure(changed.format());
    const HardwareVideoDecoder* second = pipeline.decoder();
    EXPECT_NE(second, first);
    EXPECT_EQ(pipeline.currentFormat(), changed.format());

    // Another size, and its frames decode at that size.
    pipeline.configure(other().format());
    const HardwareVideoDecoder* third = pipeline.decoder();
    EXPECT_NE(third, second);
    EXPECT_EQ(third->width(), 256);
    Results results;
    // This stream has three frames, so sequence 2 is the last, and its picture shows that the new
    // decoder carried on to the end.
    for (std::uint64_t i = 0; i < other().frames.size(); ++i)
        pipeline.decode(other().frames[i], i, results.completion(i));
    ASSERT_NE(results.image(2), nullptr);
    EXPECT_EQ(results.image(2)->width, 256);
    EXPECT_EQ(results.image(2)->height, 144);

    // A refused format leaves the working decoder in place.
    VideoFormat wrongSize = other().format();
    // The sets still describe 256x144, so claiming 320x240 contradicts them. configure throws and
    // keeps both the old decoder and the old format, so a caller can go on decoding.
    wrongSize.width = 320;
    wrongSize.height = 240;
    EXPECT_EQ(thrown([&] { pipeline.configure(wrongSize); }), Failure::invalid());
    EXPECT_EQ(pipeline.decoder(), third);
    EXPECT_EQ(pipeline.currentFormat(), other().format());
}

TEST_F(VideoDecoderTest, RefusesFormatsThatDoNotDescribeTheStream) {
    const VideoFormat good = stream().format();
    // Each row starts from a fresh copy of the good format and changes one thing, so a refusal can
    // only come from that change.
    const auto with = [&](auto change) {
        VideoFormat f = good;
        change(f);
        return f;
    };
    Data junkSequenceSet = good.parameterSets[1];
    // The first two bytes are the HEVC unit header. Keeping them leaves the set recognisable as a
    // sequence set, so it fails on its contents and not on its type.
    std::fill(junkSequenceSet.begin() + 2, junkSequenceSet.end(), std::uint8_t{0xFF});

    struct Row {
        const char* name;
        VideoFormat format;
        Failure expected;
    };
    // Missing pieces and sizes that disagree with the sets give invalid(). Sets the library cannot
    // read, or in the wrong order, give status with the library's own error code.
    const Row rows[] = {
        {"two parameter sets", with([](VideoFormat& f) { f.parameterSets.pop_back(); }), Failure::invalid()},
        {"an empty parameter set", with([](VideoFormat& f) { f.parameterSets[2].clear(); }), Failure::invalid()},
        {"zero width", with([](VideoFormat& f) { f.width = 0; }), Failure::invalid()},
        {"only a source width", with([](VideoFormat& f) { f.sourceWidth = 320; }), Failure::invalid()},
        {"sets of another size", with([&](VideoFormat& f) { f.parameterSets = other().parameterSets; }),
         Failure::invalid()},
        {"a size the sets do not have", with([](VideoFormat& f) { f.height = 200; }), Failure::invalid()},
        {"sets out of order", with([](VideoFormat& f) { std::swap(f.parameterSets[0], f.parameterSets[1]); }),
         Failure::status(AVERROR_INVALIDDATA)},
        {"an unreadable sequence set", with([&](VideoFormat& f) { f.parameterSets[1] = junkSequenceSet; }),
         Failure::status(AVERROR_INVALIDDATA)},
    };
    for (const auto& row : rows) {
        // The same format is tried on the decoder directly and through a pipeline, which must pass
        // the failure on unchanged and stay unconfigured.
        EXPECT_EQ(thrown([&] { HardwareVideoDecoder decoder(row.format); }), row.expected) << row.name;
        VideoDecoderPipeline pipeline;
        EXPECT_EQ(thrown([&] { pipeline.configure(row.format); }), row.expected) << row.name;
        EXPECT_FALSE(pipeline.ready()) << row.name;
        EXPECT_FALSE(pipeline.currentFormat()) << row.name;
    }
    EXPECT_STREQ(Failure::invalid().what(), "视频格式或画面数据无效。");
}

TEST_F(VideoDecoderTest, RefusesFramesThroughTheCompletionBeforeReturning) {
    Results results;
    VideoDecoderPipeline unconfigured;
    // Frames never throw, even without a decoder. Each result is read right after the call, which
    // shows that a refusal is answered before decode returns.
    unconfigured.decode(stream().frames[0], 1, results.completion(1));
    EXPECT_EQ(results.failure(1), Failure::invalid());

    HardwareVideoDecoder decoder(stream().format());
    decoder.decode({}, 2, results.completion(2));
    EXPECT_EQ(results.failure(2), Failure::invalid());
    // One byte above the limit. The content does not matter, since the size alone gets it refused.
    const Data oversized(HardwareVideoDecoder::largestFrame + 1, 0);
    decoder.decode(oversized, 3, results.completion(3));
    EXPECT_EQ(results.failure(3), Failure::invalid());
    // This is 2^63, one more than a signed 64-bit presentation time can hold, so it must be
    // refused and not wrap to a negative time.
    const auto tooLate = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    decoder.decode(stream().frames[0], tooLate, results.completion(tooLate));
    EXPECT_EQ(results.failure(tooLate), Failure::invalid());

    // Bytes that are no access unit fail in the library; the decoder keeps working afterwards.
    const Data junk{0x00, 0x00, 0x00, 0x05, 0x26, 0x01, 0xFF, 0xFF, 0xFF};
    decoder.decode(junk, 4, results.completion(4));
    ASSERT_EQ(results.count(4), 1u);
    ASSERT_TRUE(results.failure(4));
    // Only the kind is checked, as the exact code is the library's choice.
    EXPECT_EQ(results.failure(4)->kind(), Failure::Kind::status);
    decoder.decode(stream().frames[0], 5, results.completion(5));
    EXPECT_NE(results.image(5), nullptr);
    for (std::uint64_t s : std::initializer_list<std::uint64_t>{1, 2, 3, tooLate, 4, 5})
        EXPECT_EQ(results.count(s), 1u) << s;
}

TEST_F(VideoDecoderTest, AReorderingStreamAnswersEveryFrameOnceAndInOrder) {
    const auto reordered = encodeHevc(320, 240, 10, zd::testing::movingPicture, "bframes=3:rc-lookahead=5:b-adapt=0");
    // Without reordering the test would prove nothing, so it first makes sure that the frames are
    // stored in another order than they are shown.
    ASSERT_NE(reordered.pictureIndex, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // Both containers sit outside the block below, because the decoder's destructor still runs
    // completions that write to them.
    Results results;
    std::vector<std::uint64_t> answered;
    {
        HardwareVideoDecoder decoder(reordered.format());
        for (std::size_t k = 0; k < reordered.frames.size(); ++k) {
            // The sequence is the frame's place in display order, though frames are fed in
            // decoding order. Each picture must come back under its own number and not under that
            // of the frame that pushed it out.
            const auto sequence = static_cast<std::uint64_t>(reordered.pictureIndex[k]);
            decoder.decode(reordered.frames[k], sequence, [&, sequence](HardwareVideoDecoder::Result r) {
                answered.push_back(sequence);
                results.bySequence.emplace(sequence, std::move(r));
            });
        }
    }  // the pictures still held back come out as the decoder goes
    ASSERT_EQ(answered.size(), 10u);
    for (std::uint64_t s = 0; s < 10; ++s) {
        ASSERT_EQ(results.count(s), 1u) << s;
        ASSERT_NE(results.image(s), nullptr) << s;
        EXPECT_EQ(results.image(s)->presentationTime.value, static_cast<std::int64_t>(s));
    }
    // Ten answers, one for each number from 0 to 9 and in rising order, mean that pictures come
    // out in display order.
    EXPECT_TRUE(std::is_sorted(answered.begin(), answered.end()));
}

}  // namespace
}  // namespace zd::shared
