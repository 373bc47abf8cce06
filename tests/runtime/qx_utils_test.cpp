// The pack's helpers: the format registry, format options, picture sizes, durations, frame intervals, mixing, names.
#include "Mediora/Runtime/QxUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/QxLoad.h"

// Inside the namespace, the library's names are the pack's procedure variables.
namespace Mediora {
using namespace Mediora::Bound;

namespace {

// Checks helpers that work beside FFmpeg: a registry for the program's own formats, option access
// through a format context, picture layout, time texts, audio mixing and name lookups. Tests that
// need the libraries use this fixture, whose suite set-up loads them first, because the FFmpeg
// names here are procedure variables bound at run time. The fake formats are globals shared by
// several tests and the registry outlives each test, so RegisterAll may run repeatedly in one
// process.
class QxUtilsWithLibraries : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_NE(QxLoader, nullptr);
    ASSERT_TRUE(QxLoader->Load(CFFmpegLibraries)) << QxLoader->LastErrMsg();
  }
};

// A pack format's private data: its class first, as the libraries expect.
struct TPrivate {
  const AVClass* Class;
  int Level;
};

// The option is written straight into TPrivate.Level through its offset, with default 3 and range
// 0 to 100. The entry with a null name ends the table; without it an option search would run past
// the array.
const AVOption kPrivateOptions[] = {
  {"fake_level", "a private option", offsetof(TPrivate, Level), AV_OPT_TYPE_INT, {.i64 = 3}, 0, 100,
   AV_OPT_FLAG_DECODING_PARAM, nullptr},
  {nullptr, nullptr, 0, AV_OPT_TYPE_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

const char* FakeItemName(void*) { return "fake"; }

const AVClass kInputClass = {.class_name = "fakeinput", .item_name = FakeItemName, .option = kPrivateOptions,
                             .version = LIBAVUTIL_VERSION_INT};
const AVClass kOutputClass = {.class_name = "fakeoutput", .item_name = FakeItemName, .option = nullptr,
                              .version = LIBAVUTIL_VERSION_INT};

// An input or output format of that name with its private class.
template <typename TFormat> TFormat MakeFormat(const char* name, const AVClass* cls)
{
  // Value initialisation leaves the remaining fields zero or null, so these formats have no
  // callbacks and can be listed and searched but not opened.
  TFormat f{};
  f.name = name;
  f.long_name = name;
  f.priv_class = cls;
  return f;
}

// The only formats this test program registers.
AVInputFormat GFrameInput = MakeFormat<AVInputFormat>("frameinput", &kInputClass);
AVInputFormat GPlainInput = MakeFormat<AVInputFormat>("plaininput", nullptr);
AVOutputFormat GFrameOutput = MakeFormat<AVOutputFormat>("frameoutput", &kOutputClass);

// Safe to repeat in each test, since registering the same address again adds no entry. The plain
// input goes in first so that the class walk has a format without a private class to skip.
void RegisterAll()
{
  RegisterInputFormat(&GPlainInput);
  RegisterInputFormat(&GFrameInput);
  RegisterOutputFormat(&GFrameOutput);
}

} // namespace

TEST(FormatRegistry, RegisteringTwiceKeepsOneEntryAndFindingIsExact)
{
  RegisterAll();
  const int index = RegisterInputFormat(&GFrameInput);
  EXPECT_EQ(RegisterInputFormat(&GFrameInput), index);
  // A description with the same name at another address is another entry,
  // but the first one still answers the name.
  static AVInputFormat twin = MakeFormat<AVInputFormat>("frameinput", nullptr);
  // Entries are told apart by address, not by name, so the twin gets its own index while the name
  // search still stops at the earlier entry. The twin is static because the registry outlives this
  // test, and its null class keeps it out of the class walk.
  EXPECT_NE(RegisterInputFormat(&twin), index);
  EXPECT_EQ(FindInputFormat("frameinput"), &GFrameInput);

  EXPECT_EQ(FindInputFormat("FrameInput"), nullptr);
  EXPECT_EQ(FindInputFormat("frameinpu"), nullptr);
  EXPECT_EQ(FindInputFormat(nullptr), nullptr);
  // Inputs and outputs are searched separately: the name of a registered output is not found among
  // the inputs.
  EXPECT_EQ(FindInputFormat("frameoutput"), nullptr);
  EXPECT_EQ(FindOutputFormat("frameoutput"), &GFrameOutput);
  EXPECT_EQ(FindOutputFormat("FRAMEOUTPUT"), nullptr);
}

TEST(FormatRegistry, TheContextClassWalksTheRegisteredFormatsPrivateClasses)
{
  RegisterAll();
  const AVClass* cls = GetCustomFormatContextClass();
  EXPECT_STREQ(cls->class_name, "CustomFormatContext");
  std::vector<const AVClass*> seen;
  // The iterator must start as null; the callback keeps its position in it between calls.
  void* iter = nullptr;
  while (const AVClass* child = cls->child_class_iterate(&iter)) {
    seen.push_back(child);
    // Stops the test if the walk never reaches its end.
    ASSERT_LT(seen.size(), 10u);
  }
  // Outputs first, formats without a private class skipped, and the end stays the end.
  EXPECT_EQ(seen, (std::vector<const AVClass*>{&kOutputClass, &kInputClass}));
  EXPECT_EQ(cls->child_class_iterate(&iter), nullptr);
}

// The way the pack opens one of its own formats: the context takes the class,
// so per-file options reach the format's private data and the context's own
// option.
TEST_F(QxUtilsWithLibraries, OptionsOfAPackFormatContextReachItsPrivateData)
{
  RegisterAll();
  const AVClass* cls = GetCustomFormatContextClass();
  // With the fake-object flag the search reads only the class pointer, so the address of a class
  // pointer can stand for an object. The option belongs to a child class, which is why the same
  // search without the children flag finds nothing.
  EXPECT_NE(av_opt_find(&cls, "fake_level", nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ), nullptr);
  EXPECT_EQ(av_opt_find(&cls, "fake_level", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ), nullptr);

  AVFormatContext* s = avformat_alloc_context();
  ASSERT_NE(s, nullptr);
  // Frees the option values while the context still has its original class, as av_opt_free finds
  // them through the class in force. Only then is the class swapped and the defaults set again
  // through the new one.
  av_opt_free(s);
  s->av_class = cls;
  av_opt_set_defaults(s);
  s->iformat = &GFrameInput;
  // The block must come from FFmpeg's allocator, because avformat_free_context frees priv_data
  // along with the context.
  auto* priv = static_cast<TPrivate*>(av_mallocz(sizeof(TPrivate)));
  priv->Class = &kInputClass;
  // Works because the class pointer was stored first: the option functions read it from the start
  // of the block. This call sets Level to 3.
  av_opt_set_defaults(priv);
  s->priv_data = priv;

  EXPECT_STREQ(cls->item_name(s), "frameinput");
  EXPECT_EQ(cls->get_category(s), AV_CLASS_CATEGORY_DEMUXER);
  EXPECT_EQ(priv->Level, 3);
  EXPECT_EQ(av_opt_set(s, "fake_level", "42", AV_OPT_SEARCH_CHILDREN), 0);
  EXPECT_EQ(priv->Level, 42);
  EXPECT_EQ(av_opt_set(s, "use_wallclock_as_timestamps", "1", 0), 0);
  EXPECT_EQ(s->use_wallclock_as_timestamps, 1);
  EXPECT_LT(av_opt_set(s, "no_such_option", "1", AV_OPT_SEARCH_CHILDREN), 0);
  avformat_free_context(s);
}

TEST_F(QxUtilsWithLibraries, PictureSizesAndPlanesArePackedAtAlignmentOne)
{
  EXPECT_EQ(avpicture_get_size(AV_PIX_FMT_BGRA, 640, 480, 1024), 640 * 480 * 4 + 1024);
  // A 33-pixel row of 3 bytes each takes 99 bytes with no padding, so 17 rows take 1683.
  EXPECT_EQ(avpicture_get_size(AV_PIX_FMT_BGR24, 33, 17, 0), 33 * 3 * 17);
  // Chroma dimensions round up: 33x17 luma gives two planes of 17x9, so 561 + 306 + 1024 = 1891
  // bytes.
  EXPECT_EQ(avpicture_get_size(AV_PIX_FMT_YUV420P, 33, 17, 1024), 33 * 17 + 2 * 17 * 9 + 1024);
  // An invalid picture has no size; the pad must not turn the error into one.
  EXPECT_LT(avpicture_get_size(AV_PIX_FMT_BGRA, 0, 480, 1024), 0);
  EXPECT_LT(avpicture_get_size(AV_PIX_FMT_NONE, 640, 480, 1024), 0);

  std::vector<uint8_t> buffer(static_cast<size_t>(avpicture_get_size(AV_PIX_FMT_YUV420P, 33, 17, 0)));
  // A running byte pattern makes a shifted row or a swapped plane show up in the comparisons
  // below.
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i);
  TAVPicture src;
  EXPECT_EQ(avpicture_fill(&src, buffer.data(), AV_PIX_FMT_YUV420P, 33, 17), static_cast<int>(buffer.size()));
  EXPECT_EQ(src.linesize[0], 33);
  EXPECT_EQ(src.linesize[1], 17);
  EXPECT_EQ(src.data[1], buffer.data() + 33 * 17);
  EXPECT_EQ(src.data[2], buffer.data() + 33 * 17 + 17 * 9);
  EXPECT_EQ(src.data[3], nullptr);

  // A frame is a picture: copy into one with padded rows and compare.
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 33;
  frame->height = 17;
  // Alignment 32 makes the frame's rows longer than the 33 and 17 bytes of the packed source, so
  // the copy has to advance each side by its own line size.
  ASSERT_EQ(av_frame_get_buffer(frame, 32), 0);
  av_picture_copy(AsPicture(frame), &src, AV_PIX_FMT_YUV420P, 33, 17);
  for (int y = 0; y < 17; ++y)
    EXPECT_EQ(std::memcmp(frame->data[0] + y * frame->linesize[0], src.data[0] + y * 33, 33), 0) << y;
  for (int y = 0; y < 9; ++y)
    EXPECT_EQ(std::memcmp(frame->data[2] + y * frame->linesize[2], src.data[2] + y * 17, 17), 0) << y;
  av_frame_free(&frame);
}

// A duration is shown rounded to the nearest millisecond: an exact second
// shows as .000.
TEST_F(QxUtilsWithLibraries, DurationTexts)
{
  struct Case { int64_t value; const char* text; };
  // Values are microseconds. 999499 is 999.499 ms and rounds down to 999, while 999500 rounds up
  // to a full second; 59999999 becomes 60000 ms and carries into the minutes. Hours are not
  // limited to two digits.
  const Case cases[] = {
    {AV_NOPTS_VALUE, "N/A"},
    {0, "00:00:00.000"},
    {1000000, "00:00:01.000"},
    {3723004000, "01:02:03.004"},
    {999499, "00:00:00.999"},
    {999500, "00:00:01.000"},
    {59999999, "00:01:00.000"},
    {int64_t(100) * 3600 * 1000000 + 1500, "100:00:00.002"},
  };
  for (const Case& c : cases) EXPECT_EQ(DurationToStr(c.value), c.text) << c.value;
  // Adding half a millisecond for rounding would overflow here, so the test asks only for some
  // text.
  EXPECT_FALSE(DurationToStr(INT64_MAX).empty());

  EXPECT_EQ(DurationToStr(90000, AVRational{1, 90000}), "00:00:01.000");
  // 2002 * 1001 / 30000 is about 66.80007 seconds, which is one minute and 6.800 seconds.
  EXPECT_EQ(DurationToStr(2002, AVRational{1001, 30000}), "00:01:06.800");
  EXPECT_EQ(DurationToStr(1500, AVRational{1, 1000000}), "00:00:00.002");
  EXPECT_EQ(DurationToStr(AV_NOPTS_VALUE, AVRational{1, 90000}), "N/A");
}

TEST(QxUtils, FrameIntervals)
{
  struct Case { AVRational rate; int64_t interval; };
  // Intervals are microseconds, cut rather than rounded: 1001 * 1000000 / 30000 is 33366.67 and
  // gives 33366. A zero numerator or denominator falls back to 40000, the interval of 25 frames
  // per second.
  const Case cases[] = {
    {{30000, 1001}, 33366}, {{25, 1}, 40000}, {{60, 1}, 16666}, {{24000, 1001}, 41708},
    {{0, 1}, 40000},        {{1, 0}, 40000},  {{0, 0}, 40000},
  };
  for (const Case& c : cases) EXPECT_EQ(GetFrameInterval(c.rate), c.interval) << c.rate.num << "/" << c.rate.den;
}

// The texts handed to the libraries' formatted logging, and element
// addresses.
TEST(QxUtils, LogTextsAndElementAddresses)
{
  EXPECT_EQ(Int64ToStr(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(Int64ToStr(9000000000LL), "9000000000");
  EXPECT_EQ(FormatStr("%d frames of %s", {25, "input"}), "25 frames of input");

  int64_t values[4] = {};
  EXPECT_EQ(PtrIdx(values, 3), &values[3]);
  AVRational* rates[2] = {};
  EXPECT_EQ(PtrIdx(rates, 1), &rates[1]);
}

TEST(QxUtils, MixingAddsScalesAndClips)
{
  // Buffers start one byte in, so samples sit at odd addresses.
  auto mix16 = [](int16_t src, int16_t dst, int volume) {
    uint8_t s[3], d[3];
    std::memcpy(s + 1, &src, 2);
    std::memcpy(d + 1, &dst, 2);
    MixAudioS16(s + 1, d + 1, 2, volume);
    std::memcpy(&dst, d + 1, 2);
    return dst;
  };
  // Volume 128 is full scale, so the sum is 60000 and is clipped to the largest 16-bit value.
  EXPECT_EQ(mix16(30000, 30000, 128), 32767);
  EXPECT_EQ(mix16(-30000, -30000, 128), -32768);
  // -3 * 64 / 128 is -1.5 and must be cut towards zero, giving -1; an arithmetic right shift would
  // give -2.
  EXPECT_EQ(mix16(-3, 0, 64), -1);
  EXPECT_EQ(mix16(3, 0, 64), 1);
  EXPECT_EQ(mix16(1000, 500, 128), 1500);
  EXPECT_EQ(mix16(32767, -32768, 0), -32768);

  auto mix32 = [](int32_t src, int32_t dst, int volume) {
    uint8_t s[5], d[5];
    std::memcpy(s + 1, &src, 4);
    std::memcpy(d + 1, &dst, 4);
    MixAudioS32(s + 1, d + 1, 4, volume);
    std::memcpy(&dst, d + 1, 4);
    return dst;
  };
  EXPECT_EQ(mix32(2000000000, 2000000000, 128), INT32_MAX);
  EXPECT_EQ(mix32(-2000000000, -2000000000, 128), INT32_MIN);
  EXPECT_EQ(mix32(-3, 0, 64), -1);
  // The product of sample and volume exceeds 32 bits, so the scaling needs a 64-bit intermediate.
  EXPECT_EQ(mix32(INT32_MAX, 0, 127), static_cast<int32_t>(int64_t(INT32_MAX) * 127 / 128));

  auto mix8 = [](uint8_t src, uint8_t dst, int volume) {
    MixAudioU8(&src, &dst, 1, volume);
    return dst;
  };
  // Unsigned samples are centred on 128, and the mixed result stops at 254, not 255.
  EXPECT_EQ(mix8(255, 255, 128), 254);
  EXPECT_EQ(mix8(0, 0, 128), 0);
  // Relative to the centre these are 72 and -28; their sum 44 plus 128 gives 172.
  EXPECT_EQ(mix8(200, 100, 128), 172);
  EXPECT_EQ(mix8(0, 128, 64), 64);
  // 127 * 64 / 128 is 63.5, cut to 63, and 128 + 63 gives 191.
  EXPECT_EQ(mix8(255, 128, 64), 191);
  // At volume 0 the destination stays as it was, even at 255, which lies above the ceiling of a
  // mixed result.
  EXPECT_EQ(mix8(0, 255, 0), 255);

  // Only whole samples are mixed.
  int16_t s[2] = {100, 100}, d[2] = {1, 1};
  // The length counts bytes: 3 bytes hold one 16-bit sample, and the odd byte is ignored.
  MixAudioS16(s, d, 3, 128);
  EXPECT_EQ(d[0], 101);
  EXPECT_EQ(d[1], 1);
}

TEST_F(QxUtilsWithLibraries, CodecNamesAndMetadata)
{
  AVCodecParameters par{};
  par.codec_id = AV_CODEC_ID_NONE;
  EXPECT_EQ(GetCodecName(&par, false, true), "none");
  par.codec_id = AV_CODEC_ID_PCM_S16LE;
  EXPECT_EQ(GetCodecName(&par, false, false), "pcm_s16le");
  EXPECT_EQ(GetCodecName(&par, false, true), "pcm_s16le(PCM signed 16-bit little-endian)");
  // An id outside the known codecs yields a fixed text, with no long name added although one is
  // asked for.
  par.codec_id = static_cast<AVCodecID>(0x3FFF0);
  EXPECT_EQ(GetCodecName(&par, true, true), "unknown_codec");

  AVDictionary* dict = nullptr;
  av_dict_set(&dict, "Title", "Lake at dawn", 0);
  // Keys match without regard to case, and the last argument is returned when the key is missing
  // or the dictionary is null.
  EXPECT_EQ(GetMetaValue(dict, "title", true, "-"), "Lake at dawn");
  EXPECT_EQ(GetMetaValue(dict, "TITLE", false, "-"), "Lake at dawn");
  EXPECT_EQ(GetMetaValue(dict, "artist", false, "-"), "-");
  EXPECT_EQ(GetMetaValue(nullptr, "title", false, "none"), "none");
  av_dict_free(&dict);
}

} // namespace Mediora
