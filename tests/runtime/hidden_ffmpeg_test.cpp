// Loading the FFmpeg libraries from a folder of copies while the system's
// copies are hidden: each set-up runs in a private mount namespace in which
// the system's files are empty (/dev/null bound over them), so a library
// sought in the system's folders fails with "file too short".
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "MediaFixtures.h"

namespace {

namespace fs = std::filesystem;

// The eight files of the FFmpeg 5.1 packages, postproc among them: the pack
// loads seven, and libavfilter needs the eighth.
const std::vector<std::string> kFFmpegFiles = {
  "libavutil.so.57", "libswscale.so.6", "libswresample.so.4", "libpostproc.so.56",
  "libavcodec.so.59", "libavformat.so.59", "libavfilter.so.8", "libavdevice.so.59"};

std::string Quoted(const std::string& Text)
{
  std::string q = "'";
  for (char c : Text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The system's file of a library, as the linker cache names it.
std::string SystemFile(const std::string& Name)
{
  std::string cache;
  if (MediaFixtures::Run({"ldconfig", "-p"}, &cache) != 0) return std::string();
  std::istringstream lines(cache);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t arrow = line.find(" => ");
    if (line.find(Name + " (") == std::string::npos || arrow == std::string::npos) continue;
    std::error_code ec;
    const fs::path real = fs::canonical(line.substr(arrow + 4), ec);
    if (!ec) return real.string();
  }
  return std::string();
}

struct TSetUp {
  const char* Name;
  // Shell text run in the private namespace; FOLDER, PARENT, INFO and PROBE
  // stand for the copies' folder, its parent, mediora-info and the copy of
  // the probe (tests/runtime/probes/runpath_probe.cpp).
  const char* Command;
  bool Loads;
};

void PrintTo(const TSetUp& SetUp, std::ostream* Out) { *Out << SetUp.Name; }

class HiddenFFmpegTest : public ::testing::TestWithParam<TSetUp> {
protected:
  static void SetUpTestSuite()
  {
    Hide.clear();
    // A copy of the probe and the copies of the libraries in a folder of
    // this process: the probe's run path names hidden-ffmpeg beside it.
    const fs::path root = MediaFixtures::TempDir("hidden-ffmpeg");
    Probe = root / "runpath_probe";
    fs::copy_file(MEDIORA_RUNPATH_PROBE, Probe);
    Folder = root / "hidden-ffmpeg";
    fs::create_directories(Folder);
    for (const std::string& name : kFFmpegFiles) {
      const std::string file = SystemFile(name);
      if (file.empty()) continue;
      fs::copy_file(file, Folder / name, fs::copy_options::overwrite_existing);
      Hide += "mount --bind /dev/null " + Quoted(file) + " && ";
    }
  }

  // Runs Text with the system's copies hidden; skips when this machine
  // allows no private mount namespace.
  int RunHidden(const std::string& Text, std::string& Output)
  {
    std::string probe;
    if (MediaFixtures::Run({"unshare", "-m", "sh", "-c", Hide + "true"}, &probe) != 0)
      return -2;
    return MediaFixtures::Run({"unshare", "-m", "sh", "-c", Hide + Text}, &Output);
  }

  static std::string Substitute(std::string Text)
  {
    const std::pair<std::string, std::string> names[] = {
      {"FOLDER", Quoted(Folder.string())}, {"PARENT", Quoted(Folder.parent_path().string())},
      {"INFO", Quoted(MEDIORA_INFO)}, {"PROBE", Quoted(Probe.string())}};
    for (const auto& [key, value] : names) {
      for (size_t at = Text.find(key); at != std::string::npos; at = Text.find(key, at + value.size()))
        Text.replace(at, key.size(), value);
    }
    return Text;
  }

  static inline fs::path Folder, Probe;
  static inline std::string Hide;
};

TEST_P(HiddenFFmpegTest, LoadsFromTheFolderOnly)
{
  const TSetUp& s = GetParam();
  ASSERT_EQ(Hide.empty(), false) << "no FFmpeg library found in the linker cache";
  std::string output;
  const int rc = RunHidden("unset LD_LIBRARY_PATH; " + Substitute(s.Command), output);
  if (rc == -2) GTEST_SKIP() << "a private mount namespace is not permitted here (unshare -m, mount --bind)";
  if (s.Loads) {
    EXPECT_EQ(rc, 0) << s.Name << ":\n" << output;
  } else {
    EXPECT_NE(rc, 0) << s.Name << ": loaded with the system's copies hidden:\n" << output;
    EXPECT_NE(output.find("Load library lib"), std::string::npos) << output;
  }
}

// The run-path set-up also shows where every library came from.
TEST_F(HiddenFFmpegTest, TheProgramsRunPathGivesEveryLibraryFromItsFolder)
{
  std::string output;
  const int rc = RunHidden(Substitute("unset LD_LIBRARY_PATH; PROBE"), output);
  if (rc == -2) GTEST_SKIP() << "a private mount namespace is not permitted here (unshare -m, mount --bind)";
  ASSERT_EQ(rc, 0) << output;
  for (const std::string& name : kFFmpegFiles)
    EXPECT_NE(output.find((Folder / name).string()), std::string::npos) << name << " not from the folder:\n" << output;
}

const TSetUp kSetUps[] = {
  {"AbsoluteFolder", "INFO FOLDER", true},
  {"RelativeFolder", "cd PARENT && INFO hidden-ffmpeg", true},
  {"RelativeFolderWithDot", "cd PARENT && INFO ./hidden-ffmpeg/", true},
  {"LibraryPath", "LD_LIBRARY_PATH=FOLDER INFO", true},
  {"ProgramRunPath", "PROBE", true},
  {"FolderWithoutTheFiles", "INFO /nonexistent", false},
  {"None", "INFO", false},
};
INSTANTIATE_TEST_SUITE_P(SetUps, HiddenFFmpegTest, ::testing::ValuesIn(kSetUps),
                         [](const ::testing::TestParamInfo<TSetUp>& info) { return std::string(info.param.Name); });

} // namespace
