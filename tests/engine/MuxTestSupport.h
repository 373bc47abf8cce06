// Shared by the suites of the output side: the inputs they read (made by the
// system's ffmpeg tool), command lines for a task, the reference tool's run
// of the same command, and what ffprobe reports about a file.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Mediora/Engine/FFmpeg.h"
#include "Mediora/Engine/FFmpegMux.h"
#include "EngineTestSupport.h"
#include "MediaFixtures.h"
#include "ProbeFixtures.h"

namespace Mediora::MuxTest {
using namespace Mediora::Bound;

using TArgs = std::vector<std::string>;

// 1 s of 1280x720 video marked default and mono audio.
inline std::string Input720()
{
  return MediaFixtures::Make("mux-720-mono.mkv",
                             {"-f", "lavfi", "-i", "testsrc=s=1280x720:d=1:r=5", "-f", "lavfi", "-i",
                              "sine=d=1:sample_rate=44100", "-ac", "1", "-c:v", "mpeg4", "-c:a", "aac",
                              "-disposition:v", "default", "-metadata", "title=Seven Twenty", "-metadata:s:v",
                              "comment=from the input"});
}

// 1 s of 1920x1080 video and stereo audio, neither marked default.
inline std::string Input1080()
{
  return MediaFixtures::Make("mux-1080-stereo.mkv",
                             {"-f", "lavfi", "-i", "testsrc=s=1920x1080:d=1:r=5", "-f", "lavfi", "-i",
                              "sine=d=1:sample_rate=44100", "-ac", "2", "-c:v", "mpeg4", "-c:a", "aac",
                              "-disposition:v", "0", "-disposition:a", "0"});
}

// MP3 audio with a cover picture.
inline std::string InputCover()
{
  return MediaFixtures::Make("mux-cover.mp3", {"-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi", "-i",
                                               "color=s=64x64:d=1", "-map", "0", "-map", "1", "-c:v", "mjpeg",
                                               "-frames:v", "1", "-disposition:v", "attached_pic"});
}

// Video, two audio streams without a default, a subtitle stream and three
// chapters.
inline std::string InputRich()
{
  const std::string meta = MediaFixtures::MediaDir() + "/mux-chapters.txt";
  if (FILE* f = std::fopen(meta.c_str(), "w")) {
    std::fputs(";FFMETADATA1\ntitle=Rich\n", f);
    for (int i = 0; i < 3; i++)
      std::fprintf(f, "[CHAPTER]\nTIMEBASE=1/1000\nSTART=%d\nEND=%d\ntitle=Chapter %d\n", i * 600, i * 600 + 600,
                   i + 1);
    std::fclose(f);
  }
  const std::string srt = MediaFixtures::MediaDir() + "/mux-sub.srt";
  if (FILE* f = std::fopen(srt.c_str(), "w")) {
    std::fputs("1\n00:00:00,200 --> 00:00:00,800\nHello\n\n2\n00:00:01,000 --> 00:00:01,500\nWorld\n", f);
    std::fclose(f);
  }
  return MediaFixtures::Make(
      "mux-rich.mkv",
      {"-f", "lavfi", "-i", "testsrc=s=320x240:d=1.8:r=10", "-f", "lavfi", "-i", "sine=d=1.8:f=440", "-f", "lavfi",
       "-i", "sine=d=1.8:f=880", "-i", srt, "-f", "ffmetadata", "-i", meta, "-map", "0", "-map", "1", "-map", "2",
       "-map", "3", "-map_metadata", "4", "-map_chapters", "4", "-c:v", "mpeg4", "-c:a", "aac", "-c:s", "srt",
       "-disposition:a:0", "0", "-disposition:a:1", "0"});
}

// A command line that the task's parser splits back into args.
inline std::string Join(const TArgs& args)
{
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) line += ' ';
    line += '"' + a + '"';
  }
  return line;
}

inline TArgs Concat(TArgs a, const TArgs& b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs the reference tool on args (-y and quiet logging added); its exit
// status, its text in *output.
inline int RunReference(const TArgs& args, std::string* output = nullptr)
{
  TArgs argv{"ffmpeg", "-y", "-hide_banner", "-nostdin", "-loglevel", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  return MediaFixtures::Run(argv, output);
}

// ffprobe's lines for entries of a file.
using MediaFixtures::ProbeLines;

// The stream layout as ffprobe's "codec_type,width,height" or
// "codec_type,channels" lines would give it for the parameters.
inline std::string LayoutLine(const AVCodecParameters* par)
{
  const char* type = av_get_media_type_string(par->codec_type);
  std::string line = type ? type : "unknown";
  if (par->codec_type == AVMEDIA_TYPE_VIDEO)
    line += "," + std::to_string(par->width) + "," + std::to_string(par->height);
  else if (par->codec_type == AVMEDIA_TYPE_AUDIO)
    line += "," + std::to_string(par->ch_layout.nb_channels);
  return line;
}

inline TOutputFile* OutputFile(TBaseFFmpeg* task, int i) { return PPtrIdx(task->Foutput_files, i); }
inline TOutputStream* OutputStream(TBaseFFmpeg* task, int file, int i)
{
  return PPtrIdx(OutputFile(task, file)->streams, i);
}
inline AVFormatContext* OutputContext(TBaseFFmpeg* task, int i) { return mux_from_of(OutputFile(task, i))->fc; }

// A file in the suite's own folder (made once per test process).
inline std::string TmpFile(const char* suite, const std::string& name)
{
  static const std::string dir = MediaFixtures::TempDir(suite);
  return dir + "/" + name;
}

// The library lines a task logged while a test looked.
struct TLogged {
  std::vector<EngineTest::TLogCapture::TLine> Lines;

  bool Logged(const std::string& text) const
  {
    for (const auto& l : Lines)
      if (l.Text == text) return true;
    return false;
  }
  std::string DumpLines() const
  {
    std::string s;
    for (const auto& l : Lines) s += "[" + l.ClassName + "] " + l.Text;
    return s;
  }
};

// A task whose command line has been parsed.
struct TParsed : TLogged {
  std::unique_ptr<TCustomFFmpeg> Task = std::make_unique<TCustomFFmpeg>();
  int Result = 0;
  std::string Dump() const { return DumpLines(); }
};

inline TParsed Parse(const TArgs& args, void (*prepare)(TCustomFFmpeg&) = nullptr)
{
  TParsed p;
  if (prepare) prepare(*p.Task);
  EngineTest::TLogCapture capture(AV_LOG_VERBOSE);
  p.Result = p.Task->ParseOptions(Join(args));
  p.Lines = capture.Lines();
  return p;
}

} // namespace Mediora::MuxTest
