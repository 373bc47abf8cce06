// A first decoding program on the pack: opens a file with the decoder
// component, prints its streams and decodes every picture of its first
// video stream.
//
//   first-decoder <media file>
//
// The decoder works on the calling thread and raises no event here, so
// the program needs no loop of its own.
#include <cstdio>
#include <string>

#include <Mediora/Components/QxDecode.h>
#include <Mediora/Runtime/QxBaseComponent.h>

using namespace Mediora;

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <media file>\n", argv[0]);
    return 2;
  }

  // 1. The control word, and the libraries from the system's search.
  TQxBaseComponent::DisableFPUExceptions();
  TQxDecoder decoder(nullptr);
  if (!decoder.LoadAVLib("")) {
    std::fprintf(stderr, "%s\n", decoder.LastErrMsg().c_str());
    return 1;
  }

  // 2. The input and what it holds.
  if (!decoder.LoadFile(argv[1])) {
    std::fprintf(stderr, "%s\n", decoder.LastErrMsg().c_str());
    return 1;
  }
  std::printf("%s: %s, %d streams\n", argv[1], decoder.FormatName().c_str(), decoder.StreamCount());
  for (int i = 0; i < decoder.StreamCount(); ++i)
    std::printf("  stream %d: %s\n", i,
                decoder.IsVideoStream(i)   ? "video"
                : decoder.IsAudioStream(i) ? "audio"
                                           : "other");
  if (decoder.FirstVideoStreamIndex() < 0) {
    std::fprintf(stderr, "no video stream\n");
    return 1;
  }
  const TVideoStreamInfo video = decoder.FirstVideoStreamInfo();
  std::printf("first video stream: %s %dx%d\n", video.CodecName.c_str(), video.Width, video.Height);

  // 3. Every picture, in order, until the end of the input.
  int pictures = 0;
  while (decoder.Decode()) {
    const TFrameInfo& frame = decoder.FrameInfo();
    if (pictures == 0) std::printf("first picture at %lld us\n", static_cast<long long>(frame.PTS));
    ++pictures;
  }
  if (!decoder.Eof()) {
    std::fprintf(stderr, "%s\n", decoder.LastErrMsg().c_str());
    return 1;
  }
  std::printf("%d pictures\n", pictures);
  decoder.CloseFile();
  return 0;
}
