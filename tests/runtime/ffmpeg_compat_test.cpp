// The compatibility layer over the loaded libraries: dictionary iteration, FIFOs, side data, codec configurations.
#include "Mediora/Runtime/Binding/QxFFmpegCompat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Platform/UnitRuntime.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

// Checks the layer's dictionary, queue, side data, codec list and time text functions against the
// loaded FFmpeg libraries. The fixture loads the libraries before each test and unloads them after
// it, so objects made by a test must be freed before it ends. The queue test is a template run
// once for frames and once for packets, with a small kind struct supplying the operations that
// differ. The side data tests mostly follow ownership: who holds a buffer after a clone, a
// replacement or a handover.
class FFmpegCompatTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_TRUE(QxLoader->Load(CFFmpegLibraries)) << QxLoader->LastErrMsg();
  }
  void TearDown() override { QxLoader->Unload(CFFmpegLibraries); }
};

TEST_F(FFmpegCompatTest, DictIterateVisitsEveryEntryInOrder)
{
  // A null dictionary counts as empty.
  EXPECT_EQ(av_dict_iterate(nullptr, nullptr), nullptr);
  AVDictionary* dict = nullptr;
  av_dict_set(&dict, "b", "1", 0);
  av_dict_set(&dict, "a", "2", 0);
  // An empty key must be visited like the others and not end the walk.
  av_dict_set(&dict, "", "empty key", 0);
  std::string seen;
  // The same pointer is cursor and result: null starts the walk, each entry asks for its
  // successor, and null ends it.
  for (const AVDictionaryEntry* e = nullptr; (e = av_dict_iterate(dict, e));)
    seen += std::string(e->key) + "=" + e->value + ";";
  // "b" before "a" shows insertion order, not sorting.
  EXPECT_EQ(seen, "b=1;a=2;=empty key;");
  av_dict_free(&dict);
}

// The queue behaves alike for frames and packets: one set of operations
// over the object kind's alloc, tag and read-back.
struct TFrameKind {
  static AVContainerFifo* Alloc() { return av_container_fifo_alloc_avframe(0); }
  // The tag travels in pts, so a test can tell which object came out of the queue. The frame needs
  // a real buffer, since HasData looks at it to tell a move from a reference.
  static void* New(int64_t tag)
  {
    AVFrame* f = av_frame_alloc();
    // Format, sample count and channel layout must be set before av_frame_get_buffer, which
    // computes the buffer size from them.
    f->format = AV_SAMPLE_FMT_S16;
    f->nb_samples = 16;
    av_channel_layout_default(&f->ch_layout, 1);
    if (av_frame_get_buffer(f, 0) < 0) return nullptr;
    f->pts = tag;
    return f;
  }
  static void* Blank() { return av_frame_alloc(); }
  static void Reset(void* obj) { av_frame_unref(static_cast<AVFrame*>(obj)); }
  static int64_t Tag(void* obj) { return static_cast<AVFrame*>(obj)->pts; }
  static bool HasData(void* obj) { return static_cast<AVFrame*>(obj)->buf[0] != nullptr; }
  static void Free(void* obj)
  {
    // av_frame_free wants the address of a pointer and nulls just this local copy; the caller's
    // pointer dangles afterwards.
    AVFrame* f = static_cast<AVFrame*>(obj);
    av_frame_free(&f);
  }
};

// Offers the same static functions as the frame kind, which is all the template needs.
struct TPacketKind {
  static AVContainerFifo* Alloc() { return av_container_fifo_alloc_avpacket(0); }
  static void* New(int64_t tag)
  {
    AVPacket* p = av_packet_alloc();
    if (av_new_packet(p, 32) < 0) return nullptr;
    // Set after av_new_packet, which resets the packet's fields to their defaults.
    p->pts = tag;
    return p;
  }
  static void* Blank() { return av_packet_alloc(); }
  static void Reset(void* obj) { av_packet_unref(static_cast<AVPacket*>(obj)); }
  static int64_t Tag(void* obj) { return static_cast<AVPacket*>(obj)->pts; }
  static bool HasData(void* obj) { return static_cast<AVPacket*>(obj)->buf != nullptr; }
  static void Free(void* obj)
  {
    AVPacket* p = static_cast<AVPacket*>(obj);
    av_packet_free(&p);
  }
};

// Numbers the objects from 1 and follows the tags through writing, peeking, draining and reading.
// The ASSERT macros return from this function, not from the TEST_F that calls it.
template <typename Kind>
void ExerciseContainerFifo()
{
  AVContainerFifo* cf = Kind::Alloc();
  ASSERT_NE(cf, nullptr);

  // Enough to make the queue grow more than once.
  for (int64_t i = 1; i <= 40; ++i) {
    void* obj = Kind::New(i);
    ASSERT_NE(obj, nullptr);
    // Odd tags are moved into the queue, even tags are added as references, so both ways are mixed
    // in one queue.
    const unsigned flags = i % 2 ? 0 : AV_CONTAINER_FIFO_FLAG_REF;
    ASSERT_EQ(av_container_fifo_write(cf, obj, flags), 0);
    EXPECT_EQ(Kind::HasData(obj), flags != 0) << "a move leaves the source blank, a reference keeps it";
    // The object itself stays with the test in both cases; a move takes just its contents.
    Kind::Free(obj);
  }
  EXPECT_EQ(av_container_fifo_can_read(cf), 40u);

  void* peeked = nullptr;
  // The offset counts from the oldest entry, so 2 gives tag 3. Peeking removes nothing.
  ASSERT_EQ(av_container_fifo_peek(cf, &peeked, 2), 0);
  EXPECT_EQ(Kind::Tag(peeked), 3);
  // With 40 entries the offsets run from 0 to 39.
  EXPECT_EQ(av_container_fifo_peek(cf, &peeked, 40), AVERROR(EINVAL));

  // Drops tags 1 to 5, leaving 35 entries that start at 6.
  av_container_fifo_drain(cf, 5);
  EXPECT_EQ(av_container_fifo_can_read(cf), 35u);
  void* dst = Kind::Blank();
  for (int64_t expected = 6; expected <= 40; ++expected) {
    ASSERT_EQ(av_container_fifo_read(cf, dst, 0), 0);
    EXPECT_EQ(Kind::Tag(dst), expected);
    EXPECT_TRUE(Kind::HasData(dst));
    // Gives up the data but keeps the object, so one destination serves all the reads.
    Kind::Reset(dst);
    // Spare objects are reused: writing after reading allocates nothing new.
    if (expected == 20) {
      // Tags 21 to 40 are still queued here, so 99 lines up behind them and comes out after the
      // loop.
      void* again = Kind::New(99);
      ASSERT_EQ(av_container_fifo_write(cf, again, 0), 0);
      Kind::Free(again);
    }
  }
  ASSERT_EQ(av_container_fifo_read(cf, dst, 0), 0);
  EXPECT_EQ(Kind::Tag(dst), 99);
  Kind::Reset(dst);
  // An empty queue answers a read with EAGAIN, unlike the EINVAL of a peek beyond the end.
  EXPECT_EQ(av_container_fifo_read(cf, dst, 0), AVERROR(EAGAIN));

  // Objects still queued are freed with the queue.
  void* left = Kind::New(100);
  // Written as a reference, so the test still holds its own object and frees it after the queue is
  // gone.
  ASSERT_EQ(av_container_fifo_write(cf, left, AV_CONTAINER_FIFO_FLAG_REF), 0);
  av_container_fifo_free(&cf);
  EXPECT_EQ(cf, nullptr);
  Kind::Free(left);
  Kind::Free(dst);
}

TEST_F(FFmpegCompatTest, ContainerFifoOfFramesKeepsOrderAndOwnership) { ExerciseContainerFifo<TFrameKind>(); }
TEST_F(FFmpegCompatTest, ContainerFifoOfPacketsKeepsOrderAndOwnership) { ExerciseContainerFifo<TPacketKind>(); }

TEST_F(FFmpegCompatTest, FrameSideDataDescriptorsNameEveryTypeAsTheLibraryDoes)
{
  // Relies on the types being numbered without gaps from 0 to AV_FRAME_DATA_DYNAMIC_HDR_VIVID; one
  // past that must give null.
  for (int t = 0; t <= AV_FRAME_DATA_DYNAMIC_HDR_VIVID; ++t) {
    const auto type = static_cast<AVFrameSideDataType>(t);
    const AVSideDataDescriptor* desc = av_frame_side_data_desc(type);
    ASSERT_NE(desc, nullptr) << t;
    EXPECT_STREQ(desc->name, av_frame_side_data_name(type)) << t;
  }
  EXPECT_EQ(av_frame_side_data_desc(static_cast<AVFrameSideDataType>(AV_FRAME_DATA_DYNAMIC_HDR_VIVID + 1)), nullptr);
  EXPECT_TRUE(av_frame_side_data_desc(AV_FRAME_DATA_DISPLAYMATRIX)->props & AV_SIDE_DATA_PROP_GLOBAL);
  EXPECT_TRUE(av_frame_side_data_desc(AV_FRAME_DATA_SEI_UNREGISTERED)->props & AV_SIDE_DATA_PROP_MULTI);
}

TEST_F(FFmpegCompatTest, FrameSideDataArraysCloneReplaceAndRemove)
{
  AVFrame* frame = av_frame_alloc();
  // A display matrix is nine 32-bit integers, hence 36 bytes.
  AVFrameSideData* matrix = av_frame_new_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX, 36);
  AVFrameSideData* sei = av_frame_new_side_data(frame, AV_FRAME_DATA_SEI_UNREGISTERED, 20);
  ASSERT_TRUE(matrix && sei);
  std::memset(matrix->data, 7, 36);
  av_dict_set(&matrix->metadata, "k", "v", 0);

  AVFrameSideData** sd = nullptr;
  int nb = 0;
  ASSERT_EQ(av_frame_side_data_clone(&sd, &nb, matrix, 0), 0);
  // The refused clone must not add an entry: the matrix and two SEI entries make the 3 checked
  // below.
  EXPECT_EQ(av_frame_side_data_clone(&sd, &nb, matrix, 0), AVERROR(EEXIST)) << "a type that occurs once";
  ASSERT_EQ(av_frame_side_data_clone(&sd, &nb, sei, 0), 0);
  ASSERT_EQ(av_frame_side_data_clone(&sd, &nb, sei, 0), 0) << "a type that may occur often";
  EXPECT_EQ(nb, 3);

  const AVFrameSideData* got = av_frame_side_data_get_c(sd, nb, AV_FRAME_DATA_DISPLAYMATRIX);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->data, matrix->data) << "a new reference to the same buffer";
  EXPECT_STREQ(av_dict_get(got->metadata, "k", nullptr, 0)->value, "v");

  AVFrameSideData* other = av_frame_new_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX, 36);
  ASSERT_NE(other, nullptr);
  // Replacing swaps the entry's contents, so the count stays 3. The old metadata goes too, as the
  // new source has none.
  ASSERT_EQ(av_frame_side_data_clone(&sd, &nb, other, AV_FRAME_SIDE_DATA_FLAG_REPLACE), 0);
  EXPECT_EQ(nb, 3);
  EXPECT_EQ(av_frame_side_data_get_c(sd, nb, AV_FRAME_DATA_DISPLAYMATRIX)->data, other->data);
  EXPECT_EQ(av_frame_side_data_get_c(sd, nb, AV_FRAME_DATA_DISPLAYMATRIX)->metadata, nullptr);

  // Both SEI entries are removed and one is added, so 3 becomes 2.
  ASSERT_EQ(av_frame_side_data_clone(&sd, &nb, sei, AV_FRAME_SIDE_DATA_FLAG_UNIQUE), 0);
  EXPECT_EQ(nb, 2) << "unique drops the earlier entries of the type";
  av_frame_side_data_remove(&sd, &nb, AV_FRAME_DATA_SEI_UNREGISTERED);
  EXPECT_EQ(nb, 1);
  EXPECT_EQ(av_frame_side_data_get_c(sd, nb, AV_FRAME_DATA_SEI_UNREGISTERED), nullptr);

  // The array holds its own references, so it is freed separately from the frame that the data
  // came from.
  av_frame_side_data_free(&sd, &nb);
  EXPECT_EQ(sd, nullptr);
  EXPECT_EQ(nb, 0);
  av_frame_free(&frame);
}

TEST_F(FFmpegCompatTest, PacketSideDataArraysAndTheirFrameCounterparts)
{
  AVPacketSideData* sd = nullptr;
  int nb = 0;
  AVPacketSideData* matrix = av_packet_side_data_new(&sd, &nb, AV_PKT_DATA_DISPLAYMATRIX, 36, 0);
  ASSERT_NE(matrix, nullptr);
  av_display_rotation_set(reinterpret_cast<int32_t*>(matrix->data), 90);
  matrix = nullptr;   // the array may move as it grows
  // Allocated with the library's allocator because the array takes ownership once the call
  // succeeds.
  auto* props = static_cast<uint8_t*>(av_mallocz(8));
  ASSERT_NE(av_packet_side_data_add(&sd, &nb, AV_PKT_DATA_CPB_PROPERTIES, props, 8, 0), nullptr);
  auto* replacement = static_cast<uint8_t*>(av_mallocz(4));
  // Adding a type that is already present replaces it and releases the old 8 bytes: the count
  // stays 2 and the size becomes 4.
  ASSERT_NE(av_packet_side_data_add(&sd, &nb, AV_PKT_DATA_CPB_PROPERTIES, replacement, 4, 0), nullptr);
  EXPECT_EQ(nb, 2);
  EXPECT_EQ(av_packet_side_data_get(sd, nb, AV_PKT_DATA_CPB_PROPERTIES)->size, 4u);
  EXPECT_EQ(av_packet_side_data_get(sd, nb, AV_PKT_DATA_PALETTE), nullptr);

  AVFrameSideData** fsd = nullptr;
  int fnb = 0;
  // A type without a frame counterpart returns 0 and adds nothing, so two packet entries give one
  // frame entry.
  for (int i = 0; i < nb; ++i) ASSERT_EQ(av_packet_side_data_to_frame(&fsd, &fnb, &sd[i], 0), 0);
  ASSERT_EQ(fnb, 1) << "only the display matrix has a frame counterpart";
  EXPECT_EQ(fsd[0]->type, AV_FRAME_DATA_DISPLAYMATRIX);
  ASSERT_EQ(fsd[0]->size, 36u);
  EXPECT_EQ(std::memcmp(fsd[0]->data, av_packet_side_data_get(sd, nb, AV_PKT_DATA_DISPLAYMATRIX)->data, 36), 0);
  av_frame_side_data_free(&fsd, &fnb);

  // The arrays are those of AVStream in this version: the stream frees them.
  AVFormatContext* fmt = avformat_alloc_context();
  AVStream* st = avformat_new_stream(fmt, nullptr);
  st->side_data = sd;
  st->nb_side_data = nb;
  avformat_free_context(fmt);
}

TEST_F(FFmpegCompatTest, SupportedConfigComesFromTheCodecLists)
{
  const AVCodec* pcm = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
  ASSERT_NE(pcm, nullptr);
  const void* configs = nullptr;
  // Starts at -1 so that a count the call never wrote would be noticed.
  int n = -1;
  ASSERT_EQ(avcodec_get_supported_config(nullptr, pcm, AV_CODEC_CONFIG_SAMPLE_FORMAT, 0, &configs, &n), 0);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(static_cast<const AVSampleFormat*>(configs)[0], AV_SAMPLE_FMT_S16);
  // A pixel format list makes no sense for an audio codec, which is an error and not an empty
  // list.
  EXPECT_EQ(avcodec_get_supported_config(nullptr, pcm, AV_CODEC_CONFIG_PIX_FORMAT, 0, &configs, &n), AVERROR(EINVAL));
  // Success with a null list and a count of 0 means the codec states no restriction, so callers
  // must not read it as "nothing supported".
  ASSERT_EQ(avcodec_get_supported_config(nullptr, pcm, AV_CODEC_CONFIG_SAMPLE_RATE, 0, &configs, &n), 0);
  EXPECT_EQ(configs, nullptr) << "any rate";
  EXPECT_EQ(n, 0);

  const AVCodec* mpeg2 = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
  ASSERT_NE(mpeg2, nullptr);
  AVCodecContext* ctx = avcodec_alloc_context3(mpeg2);
  // With no codec given, the one in the context is used.
  ASSERT_EQ(avcodec_get_supported_config(ctx, nullptr, AV_CODEC_CONFIG_FRAME_RATE, 0, &configs, &n), 0);
  ASSERT_GT(n, 1);
  const auto* rates = static_cast<const AVRational*>(configs);
  // Reading one past the count is valid here because the codec's own list ends with a 0/0 entry.
  EXPECT_TRUE(rates[n].num == 0 && rates[n].den == 0) << "the count stops at the list's end";
  bool ntsc = false;
  for (int i = 0; i < n; ++i) ntsc |= rates[i].num == 30000 && rates[i].den == 1001;
  EXPECT_TRUE(ntsc);
  ASSERT_EQ(avcodec_get_supported_config(ctx, nullptr, AV_CODEC_CONFIG_COLOR_RANGE, 0, &configs, &n), 0);
  EXPECT_EQ(n, 0);
  // The last input argument is 1 instead of 0, and that alone makes the call fail, since a video
  // codec may be asked for pixel formats.
  EXPECT_EQ(avcodec_get_supported_config(ctx, nullptr, AV_CODEC_CONFIG_PIX_FORMAT, 1, &configs, &n), AVERROR(EINVAL));
  avcodec_free_context(&ctx);
}

TEST_F(FFmpegCompatTest, TimeStringsKeepSixSignificantDecimals)
{
  // Leading zeros after the point do not count towards the six digits: 1/3000000 gives
  // 0.000000333333. Trailing zeros are dropped with a bare point, so 1500/1000 prints as 1.5, yet
  // the zero of a whole 10 stays.
  const struct {
    int64_t Ts;
    AVRational Tb;
    const char* Text;
  } cases[] = {
    {AV_NOPTS_VALUE, {1, 1000}, "NOPTS"},
    {0, {1, 90000}, "0"},
    {90000, {1, 90000}, "1"},
    {-1500, {1, 1000}, "-1.5"},
    {1, {1, 1000}, "0.001"},
    {1, {1, 3}, "0.333333"},
    {1, {1, 3000000}, "0.000000333333"},
    {123456789, {1, 1000}, "123456.789"},
    {7, {1, 0}, "inf"},
    {-5, {1, 10}, "-0.5"},
    {10, {1, 1}, "10"},
  };
  for (const auto& c : cases) {
    char buf[AV_TS_MAX_STRING_SIZE];
    EXPECT_STREQ(av_ts_make_time_string2(buf, c.Ts, c.Tb), c.Text) << c.Ts << "/" << c.Tb.den;
  }
  // Not a number (its sign is the machine's): the text stays whole.
  char buf[AV_TS_MAX_STRING_SIZE];
  // 0 times 0/0 is not a number and may print as "nan" or "-nan"; comparing the last three
  // characters accepts both.
  const std::string nan = av_ts_make_time_string2(buf, 0, {0, 0});
  ASSERT_GE(nan.size(), 3u) << nan;
  EXPECT_EQ(nan.substr(nan.size() - 3), "nan") << nan;
}

} // namespace
} // namespace Mediora
