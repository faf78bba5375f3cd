#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Shared/Video/Decoder/VideoDecoder.hpp"
#include "Support/ByteOrder.hpp"
#include "Support/Runtime.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "VideoCore/AnnexB.hpp"
#include "VideoCore/HardwareEncoder.hpp"
#include "VideoCore/PictureConversion.hpp"

// The encoder library keeps a few buffers of every encoder it opened until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace zd::video {
namespace {

using Rgb = std::array<int, 3>;

constexpr std::array<Rgb, 4> palette{Rgb{255, 0, 0}, Rgb{0, 255, 0}, Rgb{0, 0, 255}, Rgb{255, 255, 255}};

// Frame `index`: four quadrants, the palette turned by the index, so every frame differs.
Rgb quadrantColour(int index, int quadrant) {
    return palette[static_cast<std::size_t>((quadrant + index) % 4)];
}

PixelBuffer blockPixels(int width, int height, int index) {
    auto p = PixelBuffer::make(width, height);
    EXPECT_TRUE(p);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto c = quadrantColour(index, (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0));
            std::uint8_t* px = p->row(y) + x * 4;
            px[0] = static_cast<std::uint8_t>(c[2]);
            px[1] = static_cast<std::uint8_t>(c[1]);
            px[2] = static_cast<std::uint8_t>(c[0]);
            px[3] = 255;
        }
    return std::move(*p);
}

VideoPicture pictureOf(const PackedImage& image, VideoPicture::Layout layout = VideoPicture::Layout::i420) {
    auto picture = VideoPicture::make(image.width, image.height, layout);
    EXPECT_TRUE(picture && convertInto(image, *picture));
    return std::move(*picture);
}

VideoPicture blockPicture(int width, int height, int index, VideoPicture::Layout layout = VideoPicture::Layout::i420) {
    return pictureOf(packedImageOf(blockPixels(width, height, index)), layout);
}

// BT.709 in video range.
std::array<double, 3> yCbCr(const Rgb& c) {
    const double r = c[0] / 255.0, g = c[1] / 255.0, b = c[2] / 255.0;
    return {16 + 219 * (0.2126 * r + 0.7152 * g + 0.0722 * b), 128 + 224 * (-0.1146 * r - 0.3854 * g + 0.5 * b),
            128 + 224 * (0.5 * r - 0.4542 * g - 0.0458 * b)};
}

// The completion of one encode, waited for by the test.
class Outcome {
public:
    HardwareEncoder::Completion completion() {
        return [this](HardwareEncoder::Result r) {
            std::lock_guard guard(lock_);
            ++calls_;
            onCallerThread_ = std::this_thread::get_id() == caller_;
            result_.emplace(std::move(r));
            done_.notify_all();
        };
    }
    // Generous: the sanitized build on a busy machine.
    bool wait() {
        std::unique_lock guard(lock_);
        return done_.wait_for(guard, std::chrono::seconds(60), [&] { return result_.has_value(); });
    }
    int calls() {
        std::lock_guard guard(lock_);
        return calls_;
    }
    bool onCallerThread() const { return onCallerThread_; }
    HardwareEncoder::Result& result() { return *result_; }

private:
    std::mutex lock_;
    std::condition_variable done_;
    std::optional<HardwareEncoder::Result> result_;
    int calls_ = 0;
    bool onCallerThread_ = false;
    std::thread::id caller_ = std::this_thread::get_id();
};

const EncoderPolicy software{.allowSoftware = true};

// The encoders work on the pool of a runtime of the test's own.
class HardwareEncoderTest : public ::testing::Test {
protected:
    Runtime runtime;
};

TEST(HardwareEncoderBitRate, FollowsTheAreaBetweenFloorAndCap) {
    struct Case {
        std::int64_t width, height, bitRate;
    };
    const Case cases[] = {
        {1920, 1080, 30'000'000}, {3840, 2160, 49'766'400}, {6144, 3456, 120'000'000},
        {2560, 1954, 30'013'440}, {1, 1, 30'000'000},       {65535, 65535, 120'000'000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HardwareEncoder::averageBitRate(c.width, c.height), c.bitRate) << c.width << "x" << c.height;
}

TEST(AnnexB, SplitsTheHeaderIntoTheThreeParameterSets) {
    // VPS (type 32), an SEI (39), SPS (33) after a 4-byte start code, PPS (34) with trailing zeros.
    const Data header{0, 0, 1, 0x40, 1, 0xAA, 0, 0, 1, 0x4E, 1, 5, 0, 0, 0, 1, 0x42, 1, 0xBB, 0, 0, 1, 0x44, 1, 0xCC, 0, 0};
    const auto sets = AnnexB::parameterSets(header);
    ASSERT_TRUE(sets);
    EXPECT_EQ(*sets, (std::vector<Data>{{0x40, 1, 0xAA}, {0x42, 1, 0xBB}, {0x44, 1, 0xCC}}));

    const Data noPictureSet{0, 0, 1, 0x40, 1, 0xAA, 0, 0, 1, 0x42, 1, 0xBB};
    EXPECT_FALSE(AnnexB::parameterSets(noPictureSet));
    // A configuration record instead of a byte stream has no start codes at all.
    EXPECT_FALSE(AnnexB::parameterSets(Data{1, 1, 0x60, 0, 0, 0}));
}

TEST(AnnexB, FramesCarryLengthPrefixedUnitsWithoutParameterSets) {
    const Data packet{0, 0, 0, 1, 0x40, 1, 0xAA, 0, 0, 1, 0x26, 1, 0xAF, 0x09, 0, 0, 1, 0x02, 1, 0xD0};
    EXPECT_EQ(AnnexB::lengthPrefixed(packet), (Data{0, 0, 0, 4, 0x26, 1, 0xAF, 0x09, 0, 0, 0, 3, 0x02, 1, 0xD0}));
    EXPECT_TRUE(AnnexB::lengthPrefixed(Data{0, 0, 1, 0x42, 1}).empty());
}

// A second size makes a new encoder, as a size change in the session does; it is given its
// pictures in the other 4:2:0 layout, which it rearranges into its own.
TEST_F(HardwareEncoderTest, EncodesEachFrameAtOnceAndTheDecoderGetsThePatternBack) {
    shared::VideoDecoderPipeline decoder;
    std::uint64_t sequence = 0;
    struct Case {
        int width, height;
        VideoPicture::Layout layout;
    };
    for (const auto& [width, height, layout] :
         {Case{320, 240, VideoPicture::Layout::i420}, Case{256, 144, VideoPicture::Layout::nv12}}) {
        SCOPED_TRACE(::testing::Message() << width << "x" << height);
        HardwareEncoder encoder(width, height, runtime.blocking(), software);
        EXPECT_EQ(encoder.width(), width);
        EXPECT_EQ(encoder.height(), height);
        for (int index = 0; index < 4; ++index, ++sequence) {
            Outcome outcome;
            encoder.encode(blockPicture(width, height, index, layout), sequence, outcome.completion());
            // Nothing more is submitted until this frame is back: the encoder must hold nothing.
            ASSERT_TRUE(outcome.wait()) << "frame " << index << " never came back";
            EXPECT_EQ(outcome.calls(), 1);
            EXPECT_FALSE(outcome.onCallerThread());
            auto* frame = std::get_if<EncodedFrame>(&outcome.result());
            ASSERT_TRUE(frame) << std::get<HardwareEncoderFailure>(outcome.result()).what();
            EXPECT_EQ(frame->format.width, width);
            EXPECT_EQ(frame->format.height, height);
            ASSERT_EQ(frame->format.parameterSets.size(), 3u);
            for (const auto& set : frame->format.parameterSets) EXPECT_FALSE(set.empty());
            EXPECT_TRUE(frame->format.valid());
            // Length-prefixed units that fill the frame exactly, none a parameter set.
            std::size_t at = 0;
            while (at + 4 <= frame->bytes.size()) {
                const std::size_t length = readU32(&frame->bytes[at]);
                ASSERT_GE(length, 1u);
                ASSERT_LE(at + 4 + length, frame->bytes.size());
                const int type = AnnexB::nalType({&frame->bytes[at + 4], length});
                EXPECT_TRUE(type < 32 || type > 34) << "type " << type;
                at += 4 + length;
            }
            EXPECT_EQ(at, frame->bytes.size());

            decoder.configure(frame->format);
            std::optional<shared::VideoImageBuffer> picture;
            decoder.decode(frame->bytes, sequence, [&](shared::HardwareVideoDecoder::Result r) {
                if (auto* image = std::get_if<shared::VideoImageBuffer>(&r)) picture = std::move(*image);
            });
            ASSERT_TRUE(picture) << "frame " << index << " did not decode";
            EXPECT_EQ(picture->presentationTime, (shared::VideoTime{static_cast<std::int64_t>(sequence), 60}));
            for (int q = 0; q < 4; ++q) {
                const int x = (q % 2 ? 3 : 1) * width / 4, y = (q / 2 ? 3 : 1) * height / 4;
                const auto want = yCbCr(quadrantColour(index, q));
                const auto luma = picture->luma[static_cast<std::size_t>(y * picture->lumaBytesPerRow + x)];
                const auto* chroma = &picture->chroma[static_cast<std::size_t>(y / 2 * picture->chromaBytesPerRow + x / 2 * 2)];
                EXPECT_NEAR(luma, want[0], 8) << "frame " << index << " quadrant " << q;
                EXPECT_NEAR(chroma[0], want[1], 10) << "frame " << index << " quadrant " << q;
                EXPECT_NEAR(chroma[1], want[2], 10) << "frame " << index << " quadrant " << q;
            }
        }
    }
}

TEST_F(HardwareEncoderTest, RefusesPicturesItCannotTake) {
    HardwareEncoder encoder(128, 96, runtime.blocking(), software);
    Outcome wrongSize, tooLate;
    encoder.encode(blockPicture(64, 96, 0), 0, wrongSize.completion());
    encoder.encode(blockPicture(128, 96, 0), std::uint64_t{1} << 63, tooLate.completion());
    ASSERT_TRUE(wrongSize.wait());
    ASSERT_TRUE(tooLate.wait());
    for (auto* o : {&wrongSize, &tooLate}) {
        auto* failure = std::get_if<HardwareEncoderFailure>(&o->result());
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), HardwareEncoderFailure::Kind::status);
        EXPECT_NE(failure->statusCode(), 0);
    }
}

TEST_F(HardwareEncoderTest, EveryQueuedFrameCompletesOnceWhenTheEncoderGoes) {
    std::array<Outcome, 3> outcomes;
    {
        HardwareEncoder encoder(128, 96, runtime.blocking(), software);
        for (std::size_t i = 0; i < outcomes.size(); ++i)
            encoder.encode(blockPicture(128, 96, static_cast<int>(i)), i, outcomes[i].completion());
    }
    for (auto& o : outcomes) {
        ASSERT_TRUE(o.wait());
        EXPECT_EQ(o.calls(), 1);
    }
}

// A page of text-like glyphs: dark strokes on light, in cells of 7 × 16 pixels, some lines blank
// or short.
PixelBuffer textPage(int width, int rows) {
    auto p = PixelBuffer::make(width, rows);
    EXPECT_TRUE(p);
    const auto mixed = [](std::uint32_t v) {
        v ^= v >> 16;
        v *= 0x7feb352dU;
        v ^= v >> 15;
        v *= 0x846ca68bU;
        return v ^ (v >> 16);
    };
    for (int y = 0; y < rows; ++y) {
        const auto line = static_cast<std::uint32_t>(y / 16), gy = static_cast<std::uint32_t>(y % 16);
        const auto r = mixed(line);
        const int lineEnd = r % 8 == 0 ? 0 : width - 32 - static_cast<int>((r >> 8) % static_cast<std::uint32_t>(width / 2));
        std::uint8_t* row = p->row(y);
        for (int x = 0; x < width; ++x) {
            const auto cell = static_cast<std::uint32_t>(x / 7), gx = static_cast<std::uint32_t>(x % 7);
            const bool ink = x >= 32 && x < lineEnd && gx < 5 && gy >= 2 && gy < 14 &&
                             (mixed(line * 4099U + cell * 64U + gy * 5U + gx) & 3U) == 0;
            const std::uint8_t v = ink ? 40 : 235;
            row[x * 4] = row[x * 4 + 1] = row[x * 4 + 2] = v;
            row[x * 4 + 3] = 255;
        }
    }
    return std::move(*p);
}

// A long run of flat frames costs the rate control next to nothing; the saving must not go on
// the hard frames that follow, which would come at many times the budget, each taking the encoder
// and the iPad's decoder that much longer, for as long as the saving lasts.
TEST_F(HardwareEncoderTest, HardFramesAfterARunOfFlatOnesStayNearTheBudget) {
    constexpr int width = 1280, height = 800, flat = 60, hard = 20;
    const double budget = static_cast<double>(HardwareEncoder::averageBitRate(width, height)) / 8 / HardwareEncoder::framesPerSecond;
    std::vector<PixelBuffer> flats;
    for (int index = 0; index < 4; ++index) flats.push_back(blockPixels(width, height, index));
    // The page moves 48 rows a frame.
    const auto page = textPage(width, height + hard * 48);
    HardwareEncoder encoder(width, height, runtime.blocking(), software);
    std::vector<std::size_t> sizes;
    for (int index = 0; index < flat + hard; ++index) {
        const auto top = static_cast<std::size_t>(index - flat) * 48;
        Outcome outcome;
        encoder.encode(index < flat ? pictureOf(packedImageOf(flats[static_cast<std::size_t>(index) % 4]))
                                    : pictureOf({page.data() + top * page.bytesPerRow(), width, height, page.bytesPerRow()}),
                       static_cast<std::uint64_t>(index), outcome.completion());
        ASSERT_TRUE(outcome.wait());
        auto* frame = std::get_if<EncodedFrame>(&outcome.result());
        ASSERT_TRUE(frame) << std::get<HardwareEncoderFailure>(outcome.result()).what();
        if (index >= flat) sizes.push_back(frame->bytes.size());
    }
    // The first few may spend what a fifth of a second's buffer holds.
    double later = 0;
    for (std::size_t i = 5; i < sizes.size(); ++i) later += static_cast<double>(sizes[i]);
    later /= static_cast<double>(sizes.size() - 5);
    std::ostringstream all;
    for (const auto s : sizes) all << ' ' << s;
    EXPECT_LE(later, 2 * budget) << "bytes of the hard frames:" << all.str();
}

std::set<int> threadIds() {
    std::set<int> ids;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(std::stoi(e.path().filename()));
    return ids;
}

// The thread's nice value, from its stat line (the 19th field; the name in brackets may hold spaces).
int niceOf(int tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    return std::stoi(field);
}

// The library would lower its workers to nice 10 and spread them over every processor of the
// machine, away from the processors the service was given and behind everything else running.
TEST_F(HardwareEncoderTest, TheSoftwareEncodersThreadsKeepThePriorityAndProcessorsTheyWereStartedWith) {
    EXPECT_TRUE(HardwareEncoder::softwareThreadsKeepTheirPlace());
    cpu_set_t all, one;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    const int priority = ::getpriority(PRIO_PROCESS, 0);
    const auto before = threadIds();
    // The encoder's threads are made on this thread, on its one processor.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    std::optional<HardwareEncoder> encoder;
    encoder.emplace(640, 480, runtime.blocking(), software);
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
    Outcome outcome;
    encoder->encode(blockPicture(640, 480, 0), 0, outcome.completion());
    ASSERT_TRUE(outcome.wait());
    ASSERT_TRUE(std::holds_alternative<EncodedFrame>(outcome.result()));
    int workers = 0;
    for (const int tid : threadIds()) {
        if (before.contains(tid)) continue;
        ++workers;
        cpu_set_t where;
        ASSERT_EQ(::sched_getaffinity(tid, sizeof where, &where), 0);
        EXPECT_TRUE(CPU_EQUAL(&where, &one)) << "thread " << tid << " moved to " << CPU_COUNT(&where) << " processors";
        EXPECT_EQ(niceOf(tid), priority) << "thread " << tid;
    }
    EXPECT_GT(workers, 0);
}

TEST_F(HardwareEncoderTest, WithoutSoftwareAndWithoutHardwareNothingOpens) {
    try {
        HardwareEncoder encoder(320, 240, runtime.blocking(), EncoderPolicy{.allowSoftware = false});
        GTEST_SKIP() << "this machine has a hardware HEVC encoder (" << encoder.encoderName() << ")";
    } catch (const HardwareEncoderFailure& f) {
        EXPECT_EQ(f.kind(), HardwareEncoderFailure::Kind::status);
        EXPECT_NE(f.statusCode(), 0);
    }
}

TEST(EncoderPolicy, SoftwareOnlyWhenTheTestHookSaysOne) {
    zd::testing::ScopedEnv hook(EncoderPolicy::environmentKey, nullptr);
    EXPECT_FALSE(EncoderPolicy::fromEnvironment().allowSoftware);
    for (const auto& [value, allowed] : {std::pair{"1", true}, std::pair{"0", false}, std::pair{"yes", false}}) {
        hook.set(value);
        EXPECT_EQ(EncoderPolicy::fromEnvironment().allowSoftware, allowed) << value;
    }
}

}  // namespace
}  // namespace zd::video
