/*
 * Builds an object queue with recycling, side-data array editing, codec capability queries and
 * timestamp text from library calls that must already be bound. The queue serves frames and
 * packets through the same functions, with callbacks chosen at allocation doing the type-specific
 * work. Frame side data is an array of pointers to separate entries, while packet side data is an
 * array of structs, so growing the latter can move the entries themselves. An append that fails
 * leaves the buffer with its caller, who must release it. One table of type pairs carries
 * stream-wide entries between the two forms in both directions.
 */
#include "Mediora/Runtime/Binding/QxFFmpegCompat.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace Mediora {
using namespace Mediora::Bound;

// ---- Dictionaries ----

const AVDictionaryEntry* av_dict_iterate(const AVDictionary* m, const AVDictionaryEntry* prev)
{
  // Passing prev back in makes the lookup resume after that entry, so the dictionary must not
  // change during a walk.
  return av_dict_get(m, "", prev, AV_DICT_IGNORE_SUFFIX);
}

// ---- Container FIFO ----

// Two AVFifos of object pointers: the queued objects in order, and blank
// spare objects kept for reuse so that a steady stream allocates nothing.
struct AVContainerFifo {
  // The elements are pointers, so the fifo calls copy a pointer while the object itself stays
  // where it was allocated.
  AVFifo* Queue = nullptr;
  // Whatever is stored here must already be blank, because a write transfers into it without
  // resetting it first.
  AVFifo* Spare = nullptr;
  void* (*Alloc)() = nullptr;
  void (*Reset)(void* obj) = nullptr;
  void (*Free)(void* obj) = nullptr;
  // Fills a blank dst from src, by move or by reference depending on flags; a negative result
  // means failure.
  int (*Transfer)(void* dst, void* src, unsigned flags) = nullptr;
};

namespace {

void* FrameAlloc() { return av_frame_alloc(); }
void FrameReset(void* obj) { av_frame_unref(static_cast<AVFrame*>(obj)); }
void FrameFree(void* obj)
{
  AVFrame* frame = static_cast<AVFrame*>(obj);
  // The library call clears the pointer it is given, which here is the local copy; the caller's
  // obj must not be used afterwards.
  av_frame_free(&frame);
}
int FrameTransfer(void* dst, void* src, unsigned flags)
{
  // A new reference can fail for lack of memory, while the move below cannot, hence its fixed 0.
  if (flags & AV_CONTAINER_FIFO_FLAG_REF) return av_frame_ref(static_cast<AVFrame*>(dst), static_cast<AVFrame*>(src));
  av_frame_move_ref(static_cast<AVFrame*>(dst), static_cast<AVFrame*>(src));
  return 0;
}

void* PacketAlloc() { return av_packet_alloc(); }
void PacketReset(void* obj) { av_packet_unref(static_cast<AVPacket*>(obj)); }
void PacketFree(void* obj)
{
  AVPacket* packet = static_cast<AVPacket*>(obj);
  av_packet_free(&packet);
}
// Packet counterpart of FrameTransfer, with the same contract: dst blank on entry, src blank after
// a move and untouched after a reference.
int PacketTransfer(void* dst, void* src, unsigned flags)
{
  if (flags & AV_CONTAINER_FIFO_FLAG_REF)
    return av_packet_ref(static_cast<AVPacket*>(dst), static_cast<AVPacket*>(src));
  av_packet_move_ref(static_cast<AVPacket*>(dst), static_cast<AVPacket*>(src));
  return 0;
}

// Both fifos start with room for one pointer and grow on demand. The callbacks are set before the
// fifos are allocated, since the cleanup path may need Free.
AVContainerFifo* ContainerFifoAlloc(void* (*alloc)(), void (*reset)(void*), void (*free)(void*),
                                    int (*transfer)(void*, void*, unsigned))
{
  auto* cf = new (std::nothrow) AVContainerFifo;
  if (!cf) return nullptr;
  cf->Alloc = alloc;
  cf->Reset = reset;
  cf->Free = free;
  cf->Transfer = transfer;
  cf->Queue = av_fifo_alloc2(1, sizeof(void*), AV_FIFO_FLAG_AUTO_GROW);
  cf->Spare = av_fifo_alloc2(1, sizeof(void*), AV_FIFO_FLAG_AUTO_GROW);
  // The free call copes with one fifo missing and sets cf to nil, so the return below reports the
  // failure.
  if (!cf->Queue || !cf->Spare) av_container_fifo_free(&cf);
  return cf;
}

// Keeps a blank object among the spares, or frees it when that fails.
void KeepSpare(AVContainerFifo* cf, void* obj)
{
  // The address of obj is passed because the element being stored is the pointer, not the object
  // behind it.
  if (av_fifo_write(cf->Spare, &obj, 1) < 0) cf->Free(obj);
}

// Blanks an object and keeps it among the spares.
void ReleaseObject(AVContainerFifo* cf, void* obj)
{
  cf->Reset(obj);
  KeepSpare(cf, obj);
}

// Empties the fifo while freeing: the read fails once nothing is left, which ends the loop. The
// fifo itself still has to be released by the caller.
void FreeAll(AVFifo* fifo, void (*free)(void*))
{
  void* obj = nullptr;
  while (av_fifo_read(fifo, &obj, 1) >= 0) free(obj);
}

} // namespace

// The callbacks fix the object type for the life of the queue. Every obj later passed as void*
// must then be an AVFrame, as nothing checks the casts.
AVContainerFifo* av_container_fifo_alloc_avframe(unsigned flags)
{
  return ContainerFifoAlloc(FrameAlloc, FrameReset, FrameFree, FrameTransfer);
}

AVContainerFifo* av_container_fifo_alloc_avpacket(unsigned flags)
{
  return ContainerFifoAlloc(PacketAlloc, PacketReset, PacketFree, PacketTransfer);
}

void av_container_fifo_free(AVContainerFifo** pcf)
{
  if (!pcf || !*pcf) return;
  AVContainerFifo* cf = *pcf;
  // The objects go before the fifos, because the fifos hold the pointers to them and would release
  // just their own storage.
  if (cf->Queue) FreeAll(cf->Queue, cf->Free);
  if (cf->Spare) FreeAll(cf->Spare, cf->Free);
  av_fifo_freep2(&cf->Queue);
  av_fifo_freep2(&cf->Spare);
  delete cf;
  *pcf = nullptr;
}

// Reserves a slot, obtains a blank object, transfers the content and finally queues the pointer.
// The transfer comes after the steps that allocate, so a failure there leaves obj with its
// content.
int av_container_fifo_write(AVContainerFifo* cf, void* obj, unsigned flags)
{
  // Room first: once the object has been moved in, nothing may fail.
  if (av_fifo_can_write(cf->Queue) == 0) {
    // Growing by the queued count plus one roughly doubles the capacity: 1 becomes 3, then 7, then
    // 15, so long queues seldom reallocate.
    const int ret = av_fifo_grow2(cf->Queue, av_fifo_can_read(cf->Queue) + 1);
    if (ret < 0) return ret;
  }
  void* dst = nullptr;
  // A failed read just means that there is no spare, and a new object is allocated instead.
  if (av_fifo_read(cf->Spare, &dst, 1) < 0) {
    dst = cf->Alloc();
    if (!dst) return AVERROR(ENOMEM);
  }
  const int ret = cf->Transfer(dst, obj, flags);
  if (ret < 0) {
    // The failed transfer may have filled dst partly, so it is reset before going back among the
    // spares.
    ReleaseObject(cf, dst);
    return ret;
  }
  // The slot reserved above is still free, since nothing else has been queued in between.
  return av_fifo_write(cf->Queue, &dst, 1);
}

int av_container_fifo_read(AVContainerFifo* cf, void* obj, unsigned flags)
{
  void* src = nullptr;
  if (av_fifo_read(cf->Queue, &src, 1) < 0) return AVERROR(EAGAIN);
  // Flags of 0 select the move, so the caller takes over the references and src can be reused by a
  // later write.
  const int ret = cf->Transfer(obj, src, 0);
  // A move leaves the object blank (as an unref would): it needs no reset.
  KeepSpare(cf, src);
  return ret;
}

int av_container_fifo_peek(AVContainerFifo* cf, void** pobj, size_t offset)
{
  // With two objects queued, offsets 0 and 1 pass and 2 is refused. An empty queue refuses every
  // offset.
  if (offset >= av_fifo_can_read(cf->Queue)) return AVERROR(EINVAL);
  // The caller gets the stored pointer without a new reference, so it must not free the object,
  // nor use it after a read or drain has taken it out.
  return av_fifo_peek(cf->Queue, pobj, 1, offset);
}

void av_container_fifo_drain(AVContainerFifo* cf, size_t nb_elems)
{
  MEDIORA_ASSERT(nb_elems <= av_fifo_can_read(cf->Queue));
  void* obj = nullptr;
  // Dropped objects are reset, which releases their buffers at once, but the shells stay for
  // reuse. The read check also ends the loop if the queue runs empty early.
  for (size_t i = 0; i < nb_elems && av_fifo_read(cf->Queue, &obj, 1) >= 0; ++i) ReleaseObject(cf, obj);
}

size_t av_container_fifo_can_read(const AVContainerFifo* cf)
{
  return av_fifo_can_read(cf->Queue);
}

// ---- Frame side-data arrays ----

namespace {

constexpr unsigned kGlobal = AV_SIDE_DATA_PROP_GLOBAL;
constexpr unsigned kMulti = AV_SIDE_DATA_PROP_MULTI;
constexpr unsigned kSize = AV_SIDE_DATA_PROP_SIZE_DEPENDENT;
constexpr unsigned kColor = AV_SIDE_DATA_PROP_COLOR_DEPENDENT;
constexpr unsigned kChannel = AV_SIDE_DATA_PROP_CHANNEL_DEPENDENT;

// Indexed by AVFrameSideDataType; the names are the library's own.
constexpr AVSideDataDescriptor kFrameSideData[] = {
  /* PANSCAN */ {"AVPanScan", kSize},
  /* A53_CC */ {"ATSC A53 Part 4 Closed Captions", 0},
  /* STEREO3D */ {"Stereo 3D", kGlobal},
  /* MATRIXENCODING */ {"AVMatrixEncoding", kChannel},
  /* DOWNMIX_INFO */ {"Metadata relevant to a downmix procedure", kChannel},
  /* REPLAYGAIN */ {"AVReplayGain", kGlobal},
  /* DISPLAYMATRIX */ {"3x3 displaymatrix", kGlobal},
  /* AFD */ {"Active format description", 0},
  /* MOTION_VECTORS */ {"Motion vectors", kSize},
  /* SKIP_SAMPLES */ {"Skip samples", 0},
  /* AUDIO_SERVICE_TYPE */ {"Audio service type", kGlobal},
  /* MASTERING_DISPLAY_METADATA */ {"Mastering display metadata", kGlobal | kColor},
  /* GOP_TIMECODE */ {"GOP timecode", 0},
  /* SPHERICAL */ {"Spherical Mapping", kGlobal | kSize},
  /* CONTENT_LIGHT_LEVEL */ {"Content light level metadata", kGlobal | kColor},
  /* ICC_PROFILE */ {"ICC profile", kGlobal | kColor},
  /* S12M_TIMECODE */ {"SMPTE 12-1 timecode", 0},
  /* DYNAMIC_HDR_PLUS */ {"HDR Dynamic Metadata SMPTE2094-40 (HDR10+)", kColor},
  /* REGIONS_OF_INTEREST */ {"Regions Of Interest", kSize},
  /* VIDEO_ENC_PARAMS */ {"Video encoding parameters", 0},
  /* SEI_UNREGISTERED */ {"H.26[45] User Data Unregistered SEI message", kMulti},
  /* FILM_GRAIN_PARAMS */ {"Film grain parameters", 0},
  /* DETECTION_BBOXES */ {"Bounding boxes for object detection and classification", kSize},
  /* DOVI_RPU_BUFFER */ {"Dolby Vision RPU Data", kColor},
  /* DOVI_METADATA */ {"Dolby Vision Metadata", kColor},
  /* DYNAMIC_HDR_VIVID */ {"HDR Dynamic Metadata CUVA 005.1 2021 (Vivid)", kColor},
};
// Catches a library whose enum has grown or shrunk up to this last type. It checks the count
// alone, so rows in the wrong order would go unnoticed.
static_assert(sizeof kFrameSideData / sizeof kFrameSideData[0] == AV_FRAME_DATA_DYNAMIC_HDR_VIVID + 1,
              "one descriptor per side-data type of the library");

// Drops the entry's buffer reference and metadata before the entry itself, then leaves nil in the
// caller's slot. The data pointer needs no free, as it points into the buffer.
void FreeEntry(AVFrameSideData** entry)
{
  av_buffer_unref(&(*entry)->buf);
  av_dict_free(&(*entry)->metadata);
  av_freep(entry);
}

// A type without a descriptor counts as one that may occur once, so unknown types are not
// duplicated.
bool MayOccurOnce(enum AVFrameSideDataType type)
{
  const AVSideDataDescriptor* desc = av_frame_side_data_desc(type);
  return !desc || !(desc->props & AV_SIDE_DATA_PROP_MULTI);
}

// Appends an entry that takes over buf; nil (buf still the caller's) on
// failure.
AVFrameSideData* AppendEntry(AVFrameSideData*** sd, int* nb_sd, enum AVFrameSideDataType type, AVBufferRef* buf,
                             uint8_t* data, size_t size)
{
  // Keeps the count plus one below from overflowing int.
  if (*nb_sd >= INT_MAX) return nullptr;
  auto* array = static_cast<AVFrameSideData**>(av_realloc_array(*sd, *nb_sd + 1, sizeof(**sd)));
  if (!array) return nullptr;
  *sd = array;
  // The grown array is stored before this allocation, because the old block may be gone by then.
  // If the allocation fails, the array merely has an unused slot and the count still matches its
  // contents.
  auto* entry = static_cast<AVFrameSideData*>(av_mallocz(sizeof(AVFrameSideData)));
  if (!entry) return nullptr;
  entry->type = type;
  entry->buf = buf;
  entry->data = data;
  entry->size = size;
  // The count rises last, once the entry is complete, so loops over the array never meet a
  // half-filled slot.
  array[(*nb_sd)++] = entry;
  return entry;
}

// Matches by pointer and not by type, so other entries of the same type survive. The last entry
// fills the gap, which changes the order: removing A from A, B, C leaves C, B.
void RemoveEntry(AVFrameSideData*** sd, int* nb_sd, const AVFrameSideData* target)
{
  for (int i = 0; i < *nb_sd; ++i) {
    if ((*sd)[i] != target) continue;
    FreeEntry(&(*sd)[i]);
    (*sd)[i] = (*sd)[*nb_sd - 1];
    --*nb_sd;
    return;
  }
}

// A new entry of size bytes, as the library's av_frame_side_data_new.
AVFrameSideData* NewEntry(AVFrameSideData*** sd, int* nb_sd, enum AVFrameSideDataType type, size_t size,
                          unsigned flags)
{
  // This happens before the allocation, so entries removed here stay removed even if a later step
  // fails.
  if (flags & AV_FRAME_SIDE_DATA_FLAG_UNIQUE) av_frame_side_data_remove(sd, nb_sd, type);
  // Allocated before the existing entry is touched, so running out of memory cannot leave that
  // entry without a buffer.
  AVBufferRef* buf = av_buffer_alloc(size);
  if (!buf) return nullptr;
  if (MayOccurOnce(type)) {
    if (auto* existing = const_cast<AVFrameSideData*>(av_frame_side_data_get_c(*sd, *nb_sd, type))) {
      // Without the replace flag a second entry of such a type is refused, and the buffer just
      // made is dropped again.
      if (!(flags & AV_FRAME_SIDE_DATA_FLAG_REPLACE)) {
        av_buffer_unref(&buf);
        return nullptr;
      }
      av_dict_free(&existing->metadata);
      av_buffer_unref(&existing->buf);
      // The entry is refilled in place, so pointers to it remain valid, while pointers to its
      // former data may not.
      existing->buf = buf;
      existing->data = buf->data;
      existing->size = buf->size;
      return existing;
    }
  }
  AVFrameSideData* entry = AppendEntry(sd, nb_sd, type, buf, buf->data, buf->size);
  // AppendEntry takes over buf on success alone, so here it has to be released.
  if (!entry) av_buffer_unref(&buf);
  return entry;
}

} // namespace

const AVSideDataDescriptor* av_frame_side_data_desc(enum AVFrameSideDataType type)
{
  // As unsigned, a negative type becomes a huge index, so one comparison rejects both ends of the
  // range.
  const unsigned index = static_cast<unsigned>(type);
  return index < sizeof kFrameSideData / sizeof kFrameSideData[0] ? &kFrameSideData[index] : nullptr;
}

int av_frame_side_data_clone(AVFrameSideData*** sd, int* nb_sd, const AVFrameSideData* src, unsigned flags)
{
  // A count above zero with a nil array is inconsistent and refused; a nil array with count 0 is a
  // valid empty start.
  if (!sd || !src || !nb_sd || (*nb_sd && !*sd)) return AVERROR(EINVAL);
  if (flags & AV_FRAME_SIDE_DATA_FLAG_UNIQUE) av_frame_side_data_remove(sd, nb_sd, src->type);

  if (MayOccurOnce(src->type)) {
    if (auto* dst = const_cast<AVFrameSideData*>(av_frame_side_data_get_c(*sd, *nb_sd, src->type))) {
      if (!(flags & AV_FRAME_SIDE_DATA_FLAG_REPLACE)) return AVERROR(EEXIST);
      // The metadata is copied into a local first, so that dst keeps its old dictionary if this or
      // the buffer step fails.
      AVDictionary* dict = nullptr;
      int ret = av_dict_copy(&dict, src->metadata, 0);
      if (ret < 0) return ret;
      // Takes the new reference before giving up the old one, so a failure leaves dst as it was.
      // From here on nothing can fail.
      ret = av_buffer_replace(&dst->buf, src->buf);
      if (ret < 0) {
        av_dict_free(&dict);
        return ret;
      }
      av_dict_free(&dst->metadata);
      dst->metadata = dict;
      // The pointer comes from src and not from the start of the buffer, since an entry may cover
      // just part of it. It stays valid because dst now holds a reference to the same buffer.
      dst->data = src->data;
      dst->size = src->size;
      return 0;
    }
  }

  // A reference and not a copy: both entries share the same bytes, so writing through one shows in
  // the other.
  AVBufferRef* buf = av_buffer_ref(src->buf);
  if (!buf) return AVERROR(ENOMEM);
  AVFrameSideData* dst = AppendEntry(sd, nb_sd, src->type, buf, src->data, src->size);
  if (!dst) {
    av_buffer_unref(&buf);
    return AVERROR(ENOMEM);
  }
  const int ret = av_dict_copy(&dst->metadata, src->metadata, 0);
  if (ret < 0) {
    // The entry is already in the array and owns buf, so taking it out again releases the buffer
    // reference and any metadata copied so far. A separate unref would release it twice.
    RemoveEntry(sd, nb_sd, dst);
    return ret;
  }
  return 0;
}

const AVFrameSideData* av_frame_side_data_get_c(const AVFrameSideData* const* sd, const int nb_sd,
                                                enum AVFrameSideDataType type)
{
  // With a count of 0 the array is not read, so it may be nil.
  for (int i = 0; i < nb_sd; ++i) {
    if (sd[i]->type == type) return sd[i];
  }
  return nullptr;
}

void av_frame_side_data_remove(AVFrameSideData*** sd, int* nb_sd, enum AVFrameSideDataType type)
{
  // Walks backwards so that the entry moved into a gap has already been checked. Removing X from
  // X, Y, X frees index 2, passes Y, then frees index 0 and moves Y there, leaving a count of 1.
  for (int i = *nb_sd - 1; i >= 0; --i) {
    if ((*sd)[i]->type != type) continue;
    FreeEntry(&(*sd)[i]);
    (*sd)[i] = (*sd)[*nb_sd - 1];
    --*nb_sd;
  }
}

void av_frame_side_data_free(AVFrameSideData*** sd, int* nb_sd)
{
  for (int i = 0; i < *nb_sd; ++i) FreeEntry(&(*sd)[i]);
  // Also sets the caller's array pointer to nil, so with the count at 0 the pair can be filled
  // again from empty.
  av_freep(sd);
  *nb_sd = 0;
}

// ---- Packet side-data arrays ----

const AVPacketSideData* av_packet_side_data_get(const AVPacketSideData* sd, int nb_sd,
                                                enum AVPacketSideDataType type)
{
  // The result points into the array itself, so a later add that reallocates can invalidate it.
  for (int i = 0; i < nb_sd; ++i) {
    if (sd[i].type == type) return &sd[i];
  }
  return nullptr;
}

AVPacketSideData* av_packet_side_data_add(AVPacketSideData** psd, int* pnb_sd, enum AVPacketSideDataType type,
                                          void* data, size_t size, int flags)
{
  AVPacketSideData* sd = *psd;
  for (int i = 0; i < *pnb_sd; ++i) {
    if (sd[i].type != type) continue;
    // The array owns the old data and must free it before the pointer is overwritten. The count
    // stays the same, so replacing needs no allocation and cannot fail.
    av_free(sd[i].data);
    sd[i].data = static_cast<uint8_t*>(data);
    sd[i].size = size;
    return &sd[i];
  }
  if (*pnb_sd >= INT_MAX) return nullptr;
  // The result goes into the local sd first: on failure *psd still points to the old array, which
  // remains valid.
  sd = static_cast<AVPacketSideData*>(av_realloc_array(sd, *pnb_sd + 1, sizeof(*sd)));
  if (!sd) return nullptr;
  *psd = sd;
  AVPacketSideData& entry = sd[(*pnb_sd)++];
  entry.type = type;
  entry.data = static_cast<uint8_t*>(data);
  entry.size = size;
  return &entry;
}

AVPacketSideData* av_packet_side_data_new(AVPacketSideData** psd, int* pnb_sd, enum AVPacketSideDataType type,
                                          size_t size, int flags)
{
  // Guards the sum below: a size near SIZE_MAX would wrap round and allocate a tiny block.
  if (size > SIZE_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return nullptr;
  auto* data = static_cast<uint8_t*>(av_malloc(size + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!data) return nullptr;
  // Just the padding is cleared, as bitstream readers may read past the end. The size bytes before
  // it are uninitialised until the caller fills them, and the padding is not counted in the
  // entry's size.
  std::memset(data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  AVPacketSideData* sd = av_packet_side_data_add(psd, pnb_sd, type, data, size, flags);
  // On success the array owns data; on failure it is still ours to free.
  if (!sd) av_free(data);
  return sd;
}

namespace {

// The stream-global kinds that have a frame counterpart in this version.
constexpr struct {
  // Each pair is read both ways: from packet to frame type when filling a frame's array, and from
  // frame to packet type when filling a stream.
  AVPacketSideDataType Packet;
  AVFrameSideDataType Frame;
} kGlobalSideData[] = {
  {AV_PKT_DATA_REPLAYGAIN, AV_FRAME_DATA_REPLAYGAIN},
  {AV_PKT_DATA_DISPLAYMATRIX, AV_FRAME_DATA_DISPLAYMATRIX},
  {AV_PKT_DATA_SPHERICAL, AV_FRAME_DATA_SPHERICAL},
  {AV_PKT_DATA_STEREO3D, AV_FRAME_DATA_STEREO3D},
  {AV_PKT_DATA_AUDIO_SERVICE_TYPE, AV_FRAME_DATA_AUDIO_SERVICE_TYPE},
  {AV_PKT_DATA_MASTERING_DISPLAY_METADATA, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA},
  {AV_PKT_DATA_CONTENT_LIGHT_LEVEL, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL},
  {AV_PKT_DATA_ICC_PROFILE, AV_FRAME_DATA_ICC_PROFILE},
};

} // namespace

int av_packet_side_data_to_frame(AVFrameSideData*** psd, int* pnb_sd, const AVPacketSideData* src,
                                 unsigned int flags)
{
  for (const auto& m : kGlobalSideData) {
    if (m.Packet != src->type) continue;
    AVFrameSideData* entry = NewEntry(psd, pnb_sd, m.Frame, src->size, flags);
    if (!entry) return AVERROR(ENOMEM);
    // An empty entry may have a nil data pointer, which memcpy must not be given even for a length
    // of 0.
    if (src->size) std::memcpy(entry->data, src->data, src->size);
    return 0;
  }
  return 0;
}

int stream_side_data_from_frame(AVStream* st, const AVFrameSideData* const* sd, int nb_sd)
{
  for (const auto& m : kGlobalSideData) {
    const AVFrameSideData* src = av_frame_side_data_get_c(sd, nb_sd, m.Frame);
    // What the stream already has wins, so calling this again adds nothing and does not overwrite
    // container values.
    if (!src || av_stream_get_side_data(st, m.Packet, nullptr)) continue;
    uint8_t* dst = av_stream_new_side_data(st, m.Packet, src->size);
    // Kinds added in earlier rounds stay in the stream when a later one fails.
    if (!dst) return AVERROR(ENOMEM);
    if (src->size) std::memcpy(dst, src->data, src->size);
  }
  return 0;
}

// ---- Codecs ----

namespace {

template <typename T, typename IsEnd>
int CodecList(const T* list, IsEnd isEnd, const void** out_configs, int* out_num_configs)
{
  *out_configs = list;
  // The codec's lists have no stored length, so the terminator is searched for: two formats
  // followed by AV_PIX_FMT_NONE give 2. A nil list gives 0, and a caller that does not want the
  // length may pass nil.
  if (out_num_configs) {
    int n = 0;
    while (list && !isEnd(list[n])) ++n;
    *out_num_configs = n;
  }
  return 0;
}

} // namespace

int avcodec_get_supported_config(const AVCodecContext* avctx, const AVCodec* codec, enum AVCodecConfig config,
                                 unsigned flags, const void** out_configs, int* out_num_configs)
{
  // An explicit codec takes precedence; the context is consulted just when none is given.
  if (!codec && avctx) codec = avctx->codec;
  if (!codec || !out_configs || flags) return AVERROR(EINVAL);
  const bool video = codec->type == AVMEDIA_TYPE_VIDEO;
  const bool audio = codec->type == AVMEDIA_TYPE_AUDIO;
  // Each list ends in its own kind of terminator, so every case supplies a matching test. The
  // caller must cast the untyped result back to the element type of the config it asked for.
  switch (config) {
    case AV_CODEC_CONFIG_PIX_FORMAT:
      if (!video) return AVERROR(EINVAL);
      return CodecList(codec->pix_fmts, [](AVPixelFormat f) { return f == AV_PIX_FMT_NONE; }, out_configs,
                       out_num_configs);
    case AV_CODEC_CONFIG_FRAME_RATE:
      if (!video) return AVERROR(EINVAL);
      return CodecList(codec->supported_framerates, [](AVRational r) { return r.num == 0 && r.den == 0; },
                       out_configs, out_num_configs);
    case AV_CODEC_CONFIG_SAMPLE_RATE:
      if (!audio) return AVERROR(EINVAL);
      return CodecList(codec->supported_samplerates, [](int r) { return r == 0; }, out_configs, out_num_configs);
    case AV_CODEC_CONFIG_SAMPLE_FORMAT:
      if (!audio) return AVERROR(EINVAL);
      return CodecList(codec->sample_fmts, [](AVSampleFormat f) { return f == AV_SAMPLE_FMT_NONE; }, out_configs,
                       out_num_configs);
    case AV_CODEC_CONFIG_CHANNEL_LAYOUT:
      if (!audio) return AVERROR(EINVAL);
      // A layout with no channels marks the end, so no full comparison of layouts is needed.
      return CodecList(codec->ch_layouts, [](const AVChannelLayout& l) { return l.nb_channels == 0; }, out_configs,
                       out_num_configs);
    case AV_CODEC_CONFIG_COLOR_RANGE:
    case AV_CODEC_CONFIG_COLOR_SPACE:
      if (!video) return AVERROR(EINVAL);
      *out_configs = nullptr;
      if (out_num_configs) *out_num_configs = 0;
      return 0;
  }
  // Reached by config values outside the enum, since the cases above all return.
  return AVERROR(EINVAL);
}

int avcodec_receive_frame_flags(AVCodecContext* avctx, AVFrame* frame, unsigned flags)
{
  if (flags) return AVERROR(ENOSYS);
  return avcodec_receive_frame(avctx, frame);
}

// ---- Buffer sink ----

enum AVColorSpace av_buffersink_get_colorspace(const AVFilterContext* ctx)
{
  return AVCOL_SPC_UNSPECIFIED;
}

enum AVColorRange av_buffersink_get_color_range(const AVFilterContext* ctx)
{
  return AVCOL_RANGE_UNSPECIFIED;
}

// The count is written without a check, so nb_side_data must not be nil.
const AVFrameSideData* const* av_buffersink_get_side_data(const AVFilterContext* ctx, int* nb_side_data)
{
  *nb_side_data = 0;
  return nullptr;
}

// ---- Small helpers ----

AVMasteringDisplayMetadata* av_mastering_display_metadata_alloc_size(size_t* size)
{
  AVMasteringDisplayMetadata* metadata = av_mastering_display_metadata_alloc();
  // The size is written on success alone, so a caller must test the returned pointer before
  // relying on it.
  if (metadata && size) *size = sizeof(*metadata);
  return metadata;
}

const char* av_stereo3d_view_name(unsigned int view)
{
  switch (view) {
    case AV_STEREO3D_VIEW_PACKED: return "packed";
    case AV_STEREO3D_VIEW_LEFT: return "left";
    case AV_STEREO3D_VIEW_RIGHT: return "right";
    default: return "unknown";
  }
}

char* av_ts_make_time_string2(char* buf, int64_t ts, AVRational tb)
{
  // Tested before the conversion, as this marker would otherwise be printed as a huge negative
  // time.
  if (ts == AV_NOPTS_VALUE) {
    std::snprintf(buf, AV_TS_MAX_STRING_SIZE, "NOPTS");
    return buf;
  }
  // Six significant decimals for values below 1, six decimals otherwise;
  // then trailing zeros and a bare decimal point go.
  const double val = av_q2d(tb) * static_cast<double>(ts);
  // The decimal exponent of the value: 1.5 gives 0 and 0.00123 gives -3. Zero has no logarithm, so
  // it gets an infinite value that the next line turns into the default precision.
  const double mag = val == 0 ? -INFINITY : std::floor(std::log10(std::fabs(val)));
  // For ts 1 at 1/90000 the exponent is -5, so the precision is 10 and the text 0.0000111111. With
  // the fixed 6 it would be just 0.000011.
  const int precision = (std::isfinite(mag) && mag < 0) ? static_cast<int>(-mag) + 5 : 6;
  int last = std::snprintf(buf, AV_TS_MAX_STRING_SIZE, "%.*f", precision, val);
  // snprintf returns the length the full text would need, so it is capped to what fits in buf
  // before becoming the index of the last character. For 1.500000 that index is 7.
  last = (last < AV_TS_MAX_STRING_SIZE - 1 ? last : AV_TS_MAX_STRING_SIZE - 1) - 1;
  while (last > 0 && buf[last] == '0') --last;
  // The point has stopped the loop above, so 100.000000 becomes 100 and not 1, and 0.000000
  // becomes 0.
  if (last > 0 && buf[last] == '.') --last;   // "inf" and "nan" stay whole
  buf[last + 1] = '\0';
  return buf;
}

} // namespace Mediora
