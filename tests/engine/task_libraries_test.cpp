// A task made with only the libraries it needs up front (CTaskLibraries)
// loads the filter and device libraries itself when a command line comes to
// need them, and not before: a stream copy loads neither, a filter graph the
// filters, a device format, a device's option or a listing the devices too.
// Which libraries are loaded is process-wide and never undone, so each case
// runs in a fresh process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "MediaFixtures.h"
#include "Mediora/Engine/FFmpeg.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Mediora/Runtime/QxLoad.h"

namespace Mediora {
namespace {

class TTaskLibrariesEnvironment : public ::testing::Environment {
public:
  void SetUp() override
  {
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_NE(QxLoader, nullptr);
    ASSERT_TRUE(QxLoader->Load(CTaskLibraries)) << QxLoader->LastErrMsg();
  }
};
const auto* const GLibraries = ::testing::AddGlobalTestEnvironment(new TTaskLibrariesEnvironment);

struct TCase {
  const char* Name;
  std::string Command;   // "IN" and "OUT" stand for the input and an output file
  bool Filters, Devices;  // loaded after the run
};

// Runs the command line as one task; the text of what went wrong, empty when
// the task finished and left the libraries as expected.
std::string RunCase(const TCase& c, const std::string& in, const std::string& out)
{
  if (QxLoader->Loaded(avFilter) || QxLoader->Loaded(avDevice)) return "loaded before the task";
  std::string cmd = c.Command;
  for (auto [token, value] : {std::pair<std::string, std::string>{"IN", in}, {"OUT", out}})
    for (size_t at; (at = cmd.find(token)) != std::string::npos;) cmd.replace(at, token.size(), "\"" + value + "\"");
  auto task = std::make_unique<TCustomFFmpeg>();
  if (task->ParseOptions(cmd) < 0) return "parse failed: " + task->LastErrMsg();
  task->StartConvert(false);
  if (!task->Finished() || task->FatalException()) return "task failed: " + task->LastErrMsg();
  task.reset();
  std::string wrong;
  if (QxLoader->Loaded(avFilter) != c.Filters) wrong += c.Filters ? "filters not loaded; " : "filters loaded; ";
  if (QxLoader->Loaded(avDevice) != c.Devices) wrong += c.Devices ? "devices not loaded; " : "devices loaded; ";
  return wrong;
}

TEST(TaskLibraries, LoadedWhenTheCommandLineNeedsThem)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string in = MediaFixtures::TestAV();
  ASSERT_FALSE(in.empty());
  const std::string out = MediaFixtures::TempDir("TaskLibraries") + "/out.mkv";
  const TCase cases[] = {
      {"stream copy", "-y -i IN -c copy OUT", false, false},
      {"decode to null", "-y -i IN -f null -", true, false},
      {"filter option", "-y -i IN -vf scale=160:120 -an -c:v ffv1 OUT", true, false},
      {"device input", "-y -f lavfi -i testsrc=d=0.2 -c:v ffv1 OUT", true, true},
      {"device option", "-y -f lavfi -graph testsrc=d=0.2[out0] -i none -c:v ffv1 OUT", true, true},
      {"listing", "-hide_banner -devices", true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The listing ends the parse with an exit code, so only the loaded
    // libraries are checked for it.
    if (std::string(c.Name) == "listing") {
      EXPECT_EXIT(
          {
            auto task = std::make_unique<TCustomFFmpeg>();
            task->ParseOptions(c.Command);
            std::exit(QxLoader->Loaded(avDevice) ? 0 : 1);
          },
          ::testing::ExitedWithCode(0), "");
      continue;
    }
    EXPECT_EXIT(
        {
          const std::string wrong = RunCase(c, in, out);
          std::fprintf(stderr, "%s\n", wrong.c_str());
          std::exit(wrong.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

} // namespace
} // namespace Mediora
