// Input opening: the checks of the start, stop and rate options with their
// texts, the library's text for an input that cannot be opened, the task's
// input duration, and attachments written under names that the file itself
// may not choose a folder with.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "DemuxTestSupport.h"
#include "LibraryLog.h"
#include "MediaFixtures.h"
#include "Mediora/Platform/Classes.h"
#include "Mediora/Runtime/QxUtils.h"

namespace Mediora {
namespace {

using namespace DemuxTest;
using TestSupport::TLibraryLog;

// Registered while the program's globals are initialised, so the environment is in place before
// the first test runs. googletest takes ownership of the object; the pointer exists to give the
// call a place at namespace scope and must not be deleted.
const auto* const GLibraries =
    ::testing::AddGlobalTestEnvironment(new TestSupport::TEncoderLibrariesEnvironment);

// Searches each received line for the text as a substring, so a prefix the library puts before it
// does no harm. Lines are not joined: a text that the library logs in two pieces would not be
// found.
bool Logged(TLibraryLog& log, const std::string& text)
{
  for (const auto& line : log.Lines())
    if (line.second.find(text) != std::string::npos) return true;
  return false;
}

// ---- Option checks --------------------------------------------------------------------

struct TOptionCase {
  const char* Name;
  TArgs Options;
  // 0 for an option that is merely warned about or ignored, a negative AVERROR code where the
  // opening is given up.
  int Result;             // of parsing
  const char* Text;       // a line the libraries' log must have received
  int RateEmu;            // the task's rate emulation flag afterwards
};

// Lets googletest print a failing case by its name instead of dumping the bytes of the structure.
std::ostream& operator<<(std::ostream& os, const TOptionCase& c) { return os << c.Name; }

class InputOptions : public ::testing::TestWithParam<TOptionCase> {};

TEST_P(InputOptions, AreCheckedWithTheirTexts)
{
  const TOptionCase& c = GetParam();
  TArgs args = c.Options;
  // Input options belong to the next input on the command line, so "-i" has to come after them.
  args.insert(args.end(), {"-i", MediaFixtures::TestAV()});
  // Declared before the task, so it receives the lines of the parsing and is destroyed after the
  // task.
  TLibraryLog log;
  TInputTask t;
  // EXPECT instead of ASSERT: with a wrong result the log text and the flag are still compared,
  // which shows how far the parsing came.
  EXPECT_EQ(t.Parse(args), c.Result);
  EXPECT_TRUE(Logged(log, c.Text)) << c.Text;
  EXPECT_EQ(t.Task->Frate_emu_on_the_fly.load(), c.RateEmu);
}

// The cases mix refusals (EINVAL) with warnings after which the input still opens (0). With "-ss 1
// -to 1" the length would be 1 - 1 = 0 s, so equal values are refused as well as smaller ones. A
// catch-up rate of 1.5 is below the read rate of 2 and fails. In "re_and_readrate" the explicit
// rate wins, so the flag stays 0 in spite of "-re". Case names become parts of test names and must
// be unique, made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputOptions,
    ::testing::Values(
        TOptionCase{
            "to_equal_to_ss", {"-ss", "1", "-to", "1"}, AVERROR(EINVAL), "-to value smaller than -ss; aborting.\n", 0},
        TOptionCase{"t_and_to", {"-t", "1", "-to", "0.5"}, 0, "-t and -to cannot be used together; using -t.\n", 0},
        TOptionCase{
            "ss_and_sseof", {"-ss", "0.5", "-sseof", "-1"}, 0, "Cannot use -ss and -sseof both, using -ss\n", 0},
        TOptionCase{"sseof_positive", {"-sseof", "1"}, AVERROR(EINVAL), "-sseof value must be negative; aborting\n", 0},
        TOptionCase{"sseof_too_far", {"-sseof", "-5"}, 0, "-sseof value seeks to before start of file; ignored\n", 0},
        TOptionCase{"readrate_negative",
                    {"-readrate", "-1"},
                    AVERROR(EINVAL),
                    "Option -readrate is -1.000; it must be non-negative.\n",
                    0},
        TOptionCase{
            "re_and_readrate", {"-re", "-readrate", "2"}, 0, "Both -readrate and -re set. Using -readrate 2.000.\n", 0},
        TOptionCase{"catchup_too_low",
                    {"-readrate", "2", "-readrate_catchup", "1.5"},
                    AVERROR(EINVAL),
                    "Option -readrate_catchup is 1.500; it must be at least equal to 2.000.\n",
                    0},
        TOptionCase{"burst_without_rate",
                    {"-readrate_initial_burst", "2"},
                    0,
                    "Option -readrate_initial_burst ignored since neither -readrate nor -re were given\n",
                    0},
        TOptionCase{
            "unknown_format", {"-f", "no_such_format"}, AVERROR(EINVAL), "Unknown input format: 'no_such_format'\n", 0},
        TOptionCase{"unknown_hwaccel",
                    {"-hwaccel", "no_such_accel"},
                    AVERROR(EINVAL),
                    "Unrecognized hwaccel: no_such_accel.\n",
                    0},
        TOptionCase{"bad_channel_layout",
                    {"-channel_layout:a", "5.1"},
                    AVERROR(EINVAL),
                    "Specified channel layout '5.1' has 6 channels, but input has 1 channels.\n",
                    0}),
    [](const ::testing::TestParamInfo<TOptionCase>& info) { return std::string(info.param.Name); });

// The counterpart of the "re_and_readrate" case: "-re" alone does set the flag.
TEST(InputOpening, ReadAtNativeRateMarksTheTask)
{
  TInputTask t;
  ASSERT_EQ(t.Parse({"-re", "-i", MediaFixtures::TestAV()}), 0);
  EXPECT_EQ(t.Task->Frate_emu_on_the_fly.load(), 1);
}

TEST(InputOpening, AMissingInputGivesItsNameAndTheLibrarysText)
{
  TLibraryLog log;
  TInputTask t;
  // The folder is the one the fixtures use and the name is one that does not exist there, so the
  // error concerns the file itself.
  const std::string missing = MediaFixtures::MediaDir() + "/no-such-input.mp4";
  EXPECT_EQ(t.Parse({"-i", missing}), AVERROR(ENOENT));
  EXPECT_TRUE(Logged(log, missing + ": No such file or directory\n"));
  // The record of the failed input stays for the task's clean-up.
  EXPECT_EQ(t.Task->Fnb_input_files, 1);
}

TEST(InputOpening, TheTaskKeepsTheLongestInputFromItsStart)
{
  const std::string video = MediaFixtures::TestVideo();  // 2 s
  const std::string ts = MediaFixtures::Make(
      "demux-long.ts",
      {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=3", "-c:v", "mpeg2video", "-f", "mpegts"});
  TInputTask t;
  // Each "-ss" applies to the input that follows it: 0.5 s is cut from the first, 1 s from the
  // second.
  ASSERT_EQ(t.Parse({"-ss", "0.5", "-i", video, "-ss", "1", "-i", ts}), 0);
  // Context durations are in microseconds, so the starts are taken off as 500000 and 1000000.
  // Roughly, the inputs leave 2 - 0.5 = 1.5 s and 3 - 1 = 2 s, and the second wins although more
  // is cut from it. The durations are read from the contexts because a container's measured length
  // need not be the nominal one.
  const int64_t a = t.File(0)->ctx->duration - 500000, b = t.File(1)->ctx->duration - 1000000;
  EXPECT_EQ(t.Task->FInputDuration, std::max(a, b));
}

TEST(InputOpening, TheApplicationSeesTheContextBeforeProbing)
{
  for (bool probe : {true, false}) {
    SCOPED_TRACE(probe);
    TInputTask t;
    int calls = 0;
    // Set before parsing, since the event fires from inside Parse. The lambda refers to locals of
    // this loop round, which live as long as the task's use of them here.
    t.Task->SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent([&](TObject* Sender, AVFormatContext* ctx) {
      calls++;
      EXPECT_EQ(Sender, t.Task.get());
      // Asking for File(0) within the event also checks that the input is already in the task's
      // list when the application is called.
      EXPECT_EQ(ctx, t.File(0)->ctx);
    }));
    TArgs args{"-i", MediaFixtures::TestAV()};
    // Put at the front so that it stands before "-i" and counts as an option of this input.
    if (!probe) args.insert(args.begin(), "-nofind_stream_info");
    ASSERT_EQ(t.Parse(args), 0);
    EXPECT_EQ(calls, probe ? 1 : 0);
  }
}

// A pack format that borrows a library format's name.
extern "C" int pack_read_packet(AVFormatContext*, AVPacket*) { return AVERROR_EOF; }

TEST(InputOpening, ThePacksOwnFormatComesFirst)
{
  // Static because the registration gets the address, and that address must stay valid after this
  // test has returned.
  static const AVInputFormat fmt = MakeTestInputFormat("mpegts", pack_read_packet);
  RegisterInputFormat(&fmt);
  TInputTask t;
  // Opening succeeds although no such file exists, which the library's own "mpegts" could not do.
  // Probing is turned off because the read function delivers nothing but the end of the file.
  ASSERT_EQ(t.Parse({"-nofind_stream_info", "-f", "mpegts", "-i", "no-such-file"}), 0);
  // Both formats carry the same name, so the address is what tells them apart.
  EXPECT_EQ(t.File(0)->ctx->iformat, &fmt);
  // The first member of a format context is its class pointer, hence the cast to read the class
  // name.
  EXPECT_STREQ((*reinterpret_cast<const AVClass**>(t.File(0)->ctx))->class_name, "CustomFormatContext");
}

// The file name stays the input's name; the bytes come from the stream
// object the option names.
TEST(InputOpening, AStreamObjectServesTheInput)
{
  // Declared before the task so that it outlives the input that reads from it.
  TMemoryStream ms;
  ms.LoadFromFile(MediaFixtures::TestAV());
  // The option takes the object's address written as a decimal number.
  const std::string number = std::to_string(reinterpret_cast<uintptr_t>(&ms));
  TInputTask t;
  ASSERT_EQ(t.Parse({"-memory", number, "-i", "never-opened.mp4"}), 0);
  EXPECT_STREQ(t.File(0)->ctx->url, "never-opened.mp4");
  // Finding both streams shows that the bytes came from the memory object, since the given name
  // has no content to offer.
  EXPECT_EQ(t.File(0)->nb_streams, 2);
  EXPECT_NE(t.File(0)->memory_handle, nullptr);

  TInputTask unknown;
  // A number that belongs to no stream object must end in an error code, not in an attempt to read
  // from that address.
  EXPECT_EQ(unknown.Parse({"-memory", "12345", "-i", "never-opened.mp4"}), AVERROR(EINVAL));
}

// ---- Attachments ------------------------------------------------------------------------

struct TNameCase {
  const char* Name;
  // Whether a folder part may stand before the file name.
  bool AllowSubdirs;
  bool Safe;
};

TEST(AttachmentNames, OnlyPlainNamesAreSafe)
{
  // "sub/x.ttf" is the pair that turns on the flag. The flag does not admit a step upwards, an
  // absolute path or a name that ends in a slash. Device names are refused in either case, with or
  // without an extension, and behind a folder too ("sub/NUL.x"). They count as whole names only:
  // "CONX.txt" and "COM10" pass.
  const TNameCase cases[] = {
      {"font.ttf", false, true},     {"Font_1-b.otf", false, true}, {"a.b.c", false, true},
      {"", false, false},            {".hidden", false, false},     {"../up.ttf", false, false},
      {"sub/x.ttf", false, false},   {"sub/x.ttf", true, true},     {"sub/../x", true, false},
      {"/abs.ttf", true, false},     {"sub/", true, false},         {"a b.ttf", false, false},
      {"CON.txt", false, false},     {"con", false, false},         {"COM7.log", false, false},
      {"lpt3", false, false},        {"sub/NUL.x", true, false},    {"CONX.txt", false, true},
      {"COM10", false, true},        {"name:stream", false, false},
  };
  for (const TNameCase& c : cases)
    EXPECT_EQ(attachment_name_is_safe(c.Name, c.AllowSubdirs), c.Safe) << c.Name << " " << c.AllowSubdirs;
}

// A Matroska file with one attachment whose file name tag is `tag`.
std::string InputWithAttachment(const std::string& tag, const std::string& name)
{
  // The payload's text is what the tests expect to read back from the dumped file. The muxer wants
  // a MIME type for an attachment, so one is given beside the name tag.
  const std::string payload = WriteFixture("attachment-payload.bin", "attachment bytes");
  return MediaFixtures::Make(name, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=0.4", "-c:v", "mpeg4",
                                    "-attach", payload, "-metadata:s:t", "mimetype=application/octet-stream",
                                    "-metadata:s:t", "filename=" + tag});
}

// Runs the task's input opening in an empty folder of its own, so that a
// name from the file lands (or not) in plain sight.
class Attachments : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The current folder belongs to the whole process, so it is saved before the change and put
    // back in TearDown, which also runs after a failed assertion.
    FOld = std::filesystem::current_path();
    // Named after the running test, so the tests do not share a folder. The path has to be
    // absolute, because it is still used after the process has moved into it.
    FDir = MediaFixtures::TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::current_path(FDir);
  }
  void TearDown() override { std::filesystem::current_path(FOld); }
  std::filesystem::path FOld;
  std::string FDir;
};

TEST_F(Attachments, TheFilesOwnNameIsUsedWhenSafe)
{
  const std::string input = InputWithAttachment("font-1.ttf", "attach-safe.mkv");
  TLibraryLog log;
  TInputTask t;
  ASSERT_EQ(t.Parse({"-dump_attachment:t", "", "-i", input}), 0);
  // The tag is a bare name, so it resolves against the current folder, which is FDir.
  EXPECT_EQ(ReadFile(FDir + "/font-1.ttf"), "attachment bytes");
}

TEST_F(Attachments, ANameFromTheFileNeverChoosesAFolder)
{
  // A step upwards, a device name and a subfolder. The last would pass the name check with
  // subfolders allowed, so this case also fixes that input opening does not allow them.
  const struct {
    const char* Tag;
    const char* File;
  } cases[] = {{"../escaped.ttf", "attach-parent.mkv"}, {"CON.ttf", "attach-device.mkv"},
               {"sub/inner.ttf", "attach-sub.mkv"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Tag);
    const std::string input = InputWithAttachment(c.Tag, c.File);
    TLibraryLog log;
    TInputTask t;
    // One refused name fails the opening of the whole input.
    EXPECT_EQ(t.Parse({"-dump_attachment:t", "", "-i", input}), AVERROR(EINVAL));
    EXPECT_TRUE(Logged(log, std::string("Filename ") + c.Tag + " is unsafe\n"));
  }
  // "../escaped.ttf" would land beside the folder, where the emptiness check below cannot see it.
  EXPECT_FALSE(std::filesystem::exists(FDir + "/../escaped.ttf"));
  EXPECT_TRUE(std::filesystem::is_empty(FDir));
}

TEST_F(Attachments, ANameGivenByTheUserIsTaken)
{
  // The tag is one the test above sees refused; here it must not matter, because the option names
  // the target itself, folder included.
  const std::string input = InputWithAttachment("../escaped.ttf", "attach-parent.mkv");
  std::filesystem::create_directory(FDir + "/out");
  TInputTask t;
  ASSERT_EQ(t.Parse({"-dump_attachment:t:0", "out/chosen.bin", "-i", input}), 0);
  EXPECT_EQ(ReadFile(FDir + "/out/chosen.bin"), "attachment bytes");
}

} // namespace
} // namespace Mediora
