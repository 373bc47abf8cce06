// The library loader: sets loaded and unloaded, missing or broken libraries, SDL binding, versions, name overrides.
#include "Mediora/Runtime/QxLoad.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVDeviceStubs.h"
#include "Mediora/Runtime/Binding/AVFilterStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "MediaFixtures.h"
#include "Mediora/Runtime/Binding/QxCRTStubs.h"
#include "Mediora/Runtime/Binding/SDL2Stubs.h"
#include "Mediora/Runtime/Binding/SoundTouchStubs.h"
#include "Mediora/Runtime/Binding/SwResampleStubs.h"
#include "Mediora/Runtime/Binding/SwScaleStubs.h"
#include "Mediora/Platform/UnitRuntime.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

namespace fs = std::filesystem;

// The entry points of a library whose variables are set (Bound) or nil.
std::vector<std::string> EntryPoints(TLibrary Lib, bool Bound)
{
  // Each list macro below expands the given COLLECT macro once per entry point, so a name added to
  // a list is checked here without a change to this function.
  std::vector<std::string> names;
// Keeps a name when its state matches the question: with Bound true the variables that are set,
// with Bound false those that are nil. The # turns the variable's own name into the text that a
// failed check prints.
#define COLLECT(name) \
  if ((name != nullptr) == Bound) names.push_back(#name);
// The C library's variables carry the prefix my_, so the name has to be pasted together. The
// symbol and signature arguments are not needed here.
#define COLLECT_CRT(var, sym, sig) \
  if ((my_##var != nullptr) == Bound) names.push_back("my_" #var);
#define COLLECT_TYPED(name, result, params) COLLECT(name)
  // There is no default branch: a library without a case gives an empty list, and a check that
  // expects no names would then pass without looking at anything.
  switch (Lib) {
    case avUtil: AVUTIL_ENTRY_POINTS(COLLECT) break;
    case swScale: SWSCALE_ENTRY_POINTS(COLLECT) break;
    case swResample: SWRESAMPLE_ENTRY_POINTS(COLLECT) break;
    case avCodec: AVCODEC_ENTRY_POINTS(COLLECT) break;
    case avFormat: AVFORMAT_ENTRY_POINTS(COLLECT) break;
    case avFilter: AVFILTER_ENTRY_POINTS(COLLECT) break;
    case avDevice: AVDEVICE_ENTRY_POINTS(COLLECT) break;
    case myUtil: MYUTIL_ENTRY_POINTS(COLLECT_CRT) break;
    // This list takes two macros. Passing COLLECT for both puts the names of both kinds in one
    // result, so an entry point that is allowed to stay nil is still reported as unbound.
    case SDL2: SDL2_ENTRY_POINTS(COLLECT, COLLECT) break;
    case libSoundTouch: SOUNDTOUCH_ENTRY_POINTS(COLLECT_TYPED) break;
  }
#undef COLLECT_TYPED
#undef COLLECT_CRT
#undef COLLECT
  return names;
}

// A space follows every name, the last one too: one name gives "name " and an empty list gives "".
// Comparing with "" therefore checks that nothing was found and shows the culprits when something
// was.
std::string Joined(const std::vector<std::string>& names)
{
  std::string s;
  for (const auto& n : names) s += n + " ";
  return s;
}

// The file behind a bound entry point, with symbolic links resolved.
std::string FileOf(const void* address)
{
  Dl_info info{};
  // A nil entry point, or an address that belongs to no loaded file, gives an empty string instead
  // of a path.
  if (!address || !dladdr(address, &info) || !info.dli_fname) return std::string();
  return fs::canonical(info.dli_fname).string();
}

// The folder where the system's search finds a library.
std::string SystemFolderOf(const char* soname)
{
  // Opening the library makes the dynamic linker do its own search. If it is loaded already, this
  // only adds a reference, which the dlclose below gives back.
  void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) return std::string();
  link_map* map = nullptr;
  std::string folder;
  // The link map belongs to the open handle, so the folder is copied out before dlclose. The path
  // may still go through symbolic links, which is why callers pass it to fs::canonical before
  // comparing.
  if (dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map) folder = fs::path(map->l_name).parent_path().string();
  dlclose(h);
  return folder;
}

// Runs f and gives the message of the Exception it throws. Other exception types pass through and
// fail the test, and the text for a normal return matches none of the messages expected here.
std::string ExceptionText(const std::function<void()>& f)
{
  try {
    f();
  } catch (const Exception& e) {
    return e.Message;
  }
  return "(no exception)";
}

// QxLoader is shared by the whole process, so what one test loads, or sets as path or name, would
// reach the next. TearDown puts this back, also after an ASSERT has ended a test early.
class LoaderTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // A failed ASSERT in SetUp keeps the test body from running, so the tests may use QxLoader
    // without checking it.
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_NE(QxLoader, nullptr);
  }
  void TearDown() override
  {
    QxLoader->Unload(CAllLibraries);
    QxLoader->SetLibraryPath("");
    // An empty name removes the override and brings back the default file name.
    for (TLibrary lib : CAllLibraries) QxLoader->SetLibraryName(lib, "");
  }
};

TEST_F(LoaderTest, DecoderSetLoadsFromTheSystemFolderAndUnloadClearsEveryEntryPoint)
{
  const std::string system = SystemFolderOf("libavutil.so.57");
  ASSERT_FALSE(system.empty());
  // The first round names the system's folder outright, the second leaves the path empty. Both
  // must end with the same files.
  for (const std::string& path : {system, std::string()}) {
    SCOPED_TRACE("LibraryPath '" + path + "'");
    QxLoader->SetLibraryPath(path);
    ASSERT_TRUE(QxLoader->Load(CDecoderLibraries)) << QxLoader->LastErrMsg();
    EXPECT_TRUE(QxLoader->Loaded(CDecoderLibraries));
    EXPECT_NO_THROW(QxLoader->CheckLibAV(CDecoderLibraries));
    for (TLibrary lib : CDecoderLibraries) {
      EXPECT_TRUE(QxLoader->Loaded(lib)) << LibraryItem(lib).Name;
      EXPECT_EQ(Joined(EntryPoints(lib, false)), "") << "unbound in " << LibraryItem(lib).Name;
    }
    // avcodec_version is a variable holding the bound function's address, so the file behind that
    // address shows which copy was really loaded.
    EXPECT_EQ(fs::path(FileOf(reinterpret_cast<void*>(avcodec_version))).parent_path(),
              fs::canonical(system));

    QxLoader->Unload(CDecoderLibraries);
    for (TLibrary lib : CDecoderLibraries) {
      EXPECT_FALSE(QxLoader->Loaded(lib)) << LibraryItem(lib).Name;
      EXPECT_EQ(Joined(EntryPoints(lib, true)), "") << "still bound in " << LibraryItem(lib).Name;
    }
    // With the whole set unloaded, avutil is the one reported.
    EXPECT_EQ(ExceptionText([] { QxLoader->CheckLibAV(CDecoderLibraries); }), "Library avutil not loaded.");
  }
}

// Each case unloads some libraries from a full set, checks the message and loads the set again, so
// that the next case starts complete. The second case lists avFilter before swScale yet expects
// swscale: the order of checking decides, not the order of writing.
TEST_F(LoaderTest, CheckLibAVNamesTheFirstMissingLibrary)
{
  ASSERT_TRUE(QxLoader->Load(CDecoderLibraries)) << QxLoader->LastErrMsg();
  const struct {
    TLibraries Missing;
    const char* Message;
  } cases[] = {
    {{avFormat}, "Library avformat not loaded."},
    {{avFilter, swScale}, "Library swscale not loaded."},
    {{myUtil}, "Library c not loaded."},
  };
  for (const auto& c : cases) {
    QxLoader->Unload(c.Missing);
    EXPECT_FALSE(QxLoader->Loaded(CDecoderLibraries));
    EXPECT_EQ(ExceptionText([] { QxLoader->CheckLibAV(CDecoderLibraries); }), c.Message);
    ASSERT_TRUE(QxLoader->Load(CDecoderLibraries)) << QxLoader->LastErrMsg();
  }
  // A library outside the set does not matter.
  EXPECT_NO_THROW(QxLoader->CheckLibAV(CDecoderLibraries));
  // The player set also needs SDL2, which this test has not loaded.
  EXPECT_EQ(ExceptionText([] { QxLoader->CheckLibAV(CPlayerLibraries); }), "Library SDL2-2.0 not loaded.");
}

TEST_F(LoaderTest, AFileThatIsNoLibraryFailsTheWholeSetAndItsAbsenceFallsBackToTheSystem)
{
  const std::string dir = MediaFixtures::TempDir("loader-not-a-library");
  const std::string fake = dir + "/libswresample.so.4";
  // The file has the exact name the loader seeks, so it is found in the folder and then rejected
  // for its content. That is a different case from a file that is absent.
  std::ofstream(fake) << "not a library\n";
  char cwd[4096];
  // The working directory and PATH belong to the whole process. They are noted here to show that a
  // load from a folder, even a failing one, leaves them as they were.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string pathBefore = std::getenv("PATH") ? std::getenv("PATH") : "";

  // Loaded before by another component: the failing set unloads it too.
  ASSERT_TRUE(QxLoader->Load(avCodec)) << QxLoader->LastErrMsg();
  QxLoader->SetLibraryPath(dir);
  EXPECT_FALSE(QxLoader->Load(CDecoderLibraries));
  const std::string prefix = Format("Load library %s error(#%d): ", {fake, ENOEXEC});
  EXPECT_EQ(QxLoader->LastErrMsg().substr(0, prefix.size()), prefix) << QxLoader->LastErrMsg();
  // The prefix already contains the path, so the search starts behind it; otherwise it would match
  // the prefix itself.
  EXPECT_NE(QxLoader->LastErrMsg().find(fake, prefix.size()), std::string::npos) << "the loader's own text";
  for (TLibrary lib : CDecoderLibraries) {
    EXPECT_FALSE(QxLoader->Loaded(lib)) << LibraryItem(lib).Name;
    EXPECT_EQ(Joined(EntryPoints(lib, true)), "") << LibraryItem(lib).Name;
  }
  char cwdAfter[4096];
  ASSERT_NE(getcwd(cwdAfter, sizeof cwdAfter), nullptr);
  EXPECT_STREQ(cwdAfter, cwd);
  EXPECT_EQ(std::getenv("PATH") ? std::getenv("PATH") : "", pathBefore);

  // The library path still points to the folder, which is now empty, so this load succeeds only by
  // going on to the system's copy.
  fs::remove(fake);
  ASSERT_TRUE(QxLoader->Load(CDecoderLibraries)) << QxLoader->LastErrMsg();
  EXPECT_EQ(fs::path(FileOf(reinterpret_cast<void*>(swr_alloc))).parent_path(),
            fs::canonical(SystemFolderOf("libswresample.so.4")));
}

// Without a library path the message shows the bare name; with one it shows the folder joined to
// the name. Both cases expect ENOENT, where a file of the wrong format gives ENOEXEC.
TEST_F(LoaderTest, AMissingLibraryIsReportedWithTheNameItWasSoughtBy)
{
  const std::string dir = MediaFixtures::TempDir("loader-missing");
  const struct {
    std::string LibraryPath;
    std::string Shown;
  } cases[] = {
    {"", "libmediora-nosuch.so.4"},
    {dir, dir + "/libmediora-nosuch.so.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Shown);
    QxLoader->SetLibraryPath(c.LibraryPath);
    QxLoader->SetLibraryName(swResample, "libmediora-nosuch.so.4");
    EXPECT_FALSE(QxLoader->Load(CDecoderLibraries));
    const std::string prefix = Format("Load library %s error(#%d): ", {c.Shown, ENOENT});
    EXPECT_EQ(QxLoader->LastErrMsg().substr(0, prefix.size()), prefix) << QxLoader->LastErrMsg();
    // One missing library fails the whole set, so avutil may not stay loaded either, although its
    // own file can be found.
    EXPECT_FALSE(QxLoader->Loaded(avUtil));
  }
}

TEST_F(LoaderTest, ALibraryLackingARequiredNameFailsToBindAndIsLeftUnloaded)
{
  const std::string lib = std::string(MEDIORA_TEST_BINARY_DIR) + "/testlibs/libbinding_partial_soundtouch.so";
  ASSERT_TRUE(fs::exists(lib)) << "build the target binding_partial_soundtouch";
  QxLoader->SetLibraryPath("/nonexistent");   // a name with a folder ignores it
  QxLoader->SetLibraryName(libSoundTouch, lib);
  EXPECT_FALSE(QxLoader->Load(libSoundTouch));
  // The message names the entry point and the file as "name@file", so a file that opens but does
  // not fit can be told from one that cannot be opened.
  const std::string prefix = Format("Load function %s@%s error: ", {"soundtouch_getVersionString2", lib});
  EXPECT_EQ(QxLoader->LastErrMsg().substr(0, prefix.size()), prefix) << QxLoader->LastErrMsg();
  EXPECT_NE(QxLoader->LastErrMsg().find("undefined symbol", prefix.size()), std::string::npos);
  EXPECT_FALSE(QxLoader->Loaded(libSoundTouch));
  EXPECT_EQ(Joined(EntryPoints(libSoundTouch, true)), "") << "the names bound before the failure are cleared";
  // The version is read from the library when it is bound, so after a failed bind it has to be
  // zero and not a leftover.
  EXPECT_EQ(SoundTouchVersion, 0);

  QxLoader->SetLibraryName(libSoundTouch, "");
  ASSERT_TRUE(QxLoader->Load(libSoundTouch)) << QxLoader->LastErrMsg();
  EXPECT_EQ(Joined(EntryPoints(libSoundTouch, false)), "");
  EXPECT_EQ(SoundTouchVersion, static_cast<int>(soundtouch_getVersionId()));
  EXPECT_GE(SoundTouchVersion, 20000);
}

// Libraries are loaded with lazy binding: a call that no library can
// satisfy stays unbound until it runs (the media libraries' codecs bring
// many such calls into libraries they need), while the names the pack
// binds are still looked up, and a missing one reported, at load.
TEST_F(LoaderTest, LibrariesBindTheirCallsLazilyAndThePacksNamesAtLoad)
{
  const std::string lib = std::string(MEDIORA_TEST_BINARY_DIR) + "/testlibs/libloader_unbound_call.so";
  ASSERT_TRUE(fs::exists(lib)) << "build the target loader_unbound_call";
  // The first round passes no folder and a full path as the name, the second the folder and the
  // bare file name.
  for (const std::string& folder : {std::string(), fs::path(lib).parent_path().string()}) {
    SCOPED_TRACE(folder.empty() ? "by path" : "from its folder");
    int code = 0;
    std::string text;
    const uintptr_t handle =
        MyLoadLibrary(folder, folder.empty() ? lib : fs::path(lib).filename().string(), code, text);
    ASSERT_NE(handle, 0u) << code << " " << text;
    void* answer = nullptr;
    FixupStub(lib, handle, "loader_test_answer", answer);
    ASSERT_NE(answer, nullptr);
    // Calling the function shows that the library is usable even though another of its calls
    // cannot be satisfied.
    EXPECT_EQ(reinterpret_cast<int (*)()>(answer)(), 42);
    void* missing = nullptr;
    // Lazy binding does not delay this lookup: a name the library does not export throws at once.
    EXPECT_THROW(FixupStub(lib, handle, "loader_test_not_exported", missing), Exception);
    MyFreeLibrary(handle);
  }
}

TEST_F(LoaderTest, ABindThatFailsBeforeTheNetworkSetUpLeavesTheNetworkAlone)
{
  const std::string lib = std::string(MEDIORA_TEST_BINARY_DIR) + "/testlibs/libbinding_partial_avformat.so";
  ASSERT_TRUE(fs::exists(lib)) << "build the target binding_partial_avformat";
  // The real libraries first, so that their names come before the
  // stand-in's in the process's lookups.
  ASSERT_TRUE(QxLoader->Load(CFFmpegLibraries)) << QxLoader->LastErrMsg();
  QxLoader->SetLibraryName(avFormat, lib);
  EXPECT_FALSE(QxLoader->Load(avFormat));
  const std::string prefix = Format("Load function %s@%s error: ", {"avformat_network_init", lib});
  EXPECT_EQ(QxLoader->LastErrMsg().substr(0, prefix.size()), prefix) << QxLoader->LastErrMsg();
  EXPECT_EQ(Joined(EntryPoints(avFormat, true)), "");

  int code = 0;
  const uintptr_t handle = MyLoadLibrary("", lib, code);
  ASSERT_NE(handle, 0u) << code;
  void* calls = nullptr;
  // LoadVariable gives the address of the library's counter, not its value, hence the cast and the
  // dereference below.
  LoadVariable(lib, handle, "binding_network_deinit_calls", calls);
  EXPECT_EQ(*static_cast<int*>(calls), 0) << "shut down without having been set up";
  MyFreeLibrary(handle);
}

// SDL's own hooks are swapped for counters while these tests bind SDL2.
class SDLBindingTest : public LoaderTest {
protected:
  void SetUp() override
  {
    // The base comes first: if it fails, the hooks are still saved and replaced below, so TearDown
    // has valid ones to put back.
    LoaderTest::SetUp();
    FRefresh = SDLLoaderRefreshHook;
    FQuitAll = SDLLoaderQuitAllHook;
    GRefreshes.clear();
    // Notes the state of SDL_Init at the moment of the call, so the tests can check the order of
    // steps and not just the number of calls.
    SDLLoaderRefreshHook = [] { GRefreshes.push_back(SDL_Init != nullptr); };
    SDLLoaderQuitAllHook = [] { GQuitAllWhileBound.push_back(SDL_Quit != nullptr); };
    GQuitAllWhileBound.clear();
  }
  void TearDown() override
  {
    // The base unloads SDL2, which calls both hooks, so it has to run while the counters are still
    // in place. Restoring first would send that unload to SDL's real hooks.
    LoaderTest::TearDown();
    SDLLoaderRefreshHook = FRefresh;
    SDLLoaderQuitAllHook = FQuitAll;
  }
  // Whether SDL was bound at each call.
  static inline std::vector<bool> GRefreshes;
  // Static because the hooks are plain function pointers: a lambda that fits one can capture
  // nothing and so cannot reach members of the fixture object.
  static inline std::vector<bool> GQuitAllWhileBound;

private:
  void (*FRefresh)() = nullptr;
  void (*FQuitAll)() = nullptr;
};

TEST_F(SDLBindingTest, TheOptionalEntryPointStaysNilWhenTheLibraryLacksIt)
{
  const std::string lib = std::string(MEDIORA_TEST_BINARY_DIR) + "/testlibs/libbinding_sdl_without_yuv_mode.so";
  ASSERT_TRUE(fs::exists(lib)) << "build the target binding_sdl_without_yuv_mode";
  QxLoader->SetLibraryName(SDL2, lib);
  ASSERT_TRUE(QxLoader->Load(SDL2)) << QxLoader->LastErrMsg();
  EXPECT_EQ(SDL_SetYUVConversionMode, nullptr);
  // The trailing space comes from Joined. The exact match also shows that no other entry point was
  // left unbound.
  EXPECT_EQ(Joined(EntryPoints(SDL2, false)), "SDL_SetYUVConversionMode ");
  QxLoader->Unload(SDL2);

  QxLoader->SetLibraryName(SDL2, "");
  ASSERT_TRUE(QxLoader->Load(SDL2)) << QxLoader->LastErrMsg();
  EXPECT_EQ(Joined(EntryPoints(SDL2, false)), "") << "this machine's SDL has them all";
}

TEST_F(SDLBindingTest, TheSDLLoaderIsRefreshedAfterBindingAndShutDownBeforeClearing)
{
  ASSERT_TRUE(QxLoader->Load(SDL2)) << QxLoader->LastErrMsg();
  EXPECT_EQ(GRefreshes, std::vector<bool>{true});
  EXPECT_TRUE(GQuitAllWhileBound.empty());
  QxLoader->Unload(SDL2);
  // Shutting down needs SDL's functions, so the hook must run before they are cleared: SDL_Quit
  // was still set.
  EXPECT_EQ(GQuitAllWhileBound, std::vector<bool>{true});
  // The second refresh comes after the clearing and sees SDL_Init as nil, hence true for the load
  // and false for the unload.
  EXPECT_EQ(GRefreshes, (std::vector<bool>{true, false}));
}

TEST_F(LoaderTest, VersionsComeFromTheHeadersAndTheLoadedFiles)
{
  const struct {
    TLibrary Lib;
    // Points to the variable and not to the function: the table is filled before the load, when
    // the variables are still nil, and is read through again afterwards.
    unsigned (*const* Version)();
  } ffmpeg[] = {
    {avUtil, &avutil_version},     {swScale, &swscale_version},   {swResample, &swresample_version},
    {avCodec, &avcodec_version},   {avFormat, &avformat_version}, {avFilter, &avfilter_version},
    {avDevice, &avdevice_version},
  };
  for (const auto& c : ffmpeg) {
    EXPECT_EQ(QxLoader->GetLibFileVer(c.Lib), 0);
    EXPECT_EQ(QxLoader->GetLibFileVerStr(c.Lib), "0.0.0");
    EXPECT_EQ(QxLoader->GetLibLicense(c.Lib), "");
  }
  // These three have no build version to report, so they answer -1 and "N/A", where an FFmpeg
  // library that is not loaded answers 0 and "0.0.0" for its file.
  for (TLibrary lib : {myUtil, SDL2, libSoundTouch}) {
    EXPECT_EQ(QxLoader->GetLibBuildVer(lib), -1);
    EXPECT_EQ(QxLoader->GetLibBuildVerStr(lib), "N/A");
    EXPECT_EQ(QxLoader->GetLibFileVerStr(lib), "N/A");
  }
  EXPECT_TRUE(QxLoader->CheckLibConfigurations());

  ASSERT_TRUE(QxLoader->Load(CAllLibraries)) << QxLoader->LastErrMsg();
  for (const auto& c : ffmpeg) {
    const std::string name = LibraryItem(c.Lib).Name;
    SCOPED_TRACE(name);
    // libavutil.so.57 -> libavutil.so.57.28.100
    const std::string file = fs::path(FileOf(reinterpret_cast<void*>(*c.Version))).filename().string();
    const std::string stem = "lib" + name + ".so.";
    ASSERT_EQ(file.substr(0, stem.size()), stem);
    // Cutting the stem "libavutil.so." from libavutil.so.57.28.100 leaves 57.28.100, which must
    // equal the version the loaded library reports.
    EXPECT_EQ(QxLoader->GetLibFileVerStr(c.Lib), file.substr(stem.size()));
    // The headers of this machine belong to the libraries installed with them.
    EXPECT_EQ(QxLoader->GetLibBuildVerStr(c.Lib), QxLoader->GetLibFileVerStr(c.Lib));
    // FFmpeg packs a version as major << 16 | minor << 8 | micro: 57.28.100 is 3742820, and
    // shifting it right by 16 gives 57.
    EXPECT_EQ(QxLoader->GetLibBuildVer(c.Lib) >> 16, LibraryItem(c.Lib).Version);
    EXPECT_NE(QxLoader->GetLibLicense(c.Lib).find("GPL"), std::string::npos);
    EXPECT_NE(QxLoader->GetLibConfiguration(c.Lib), "");
  }
  EXPECT_EQ(QxLoader->GetLibFileVer(SDL2), 0);
  EXPECT_TRUE(QxLoader->CheckLibConfigurations());
}

TEST_F(LoaderTest, LoadingAgainBindsNothingAgainButInstallsTheLogCallbackEachTime)
{
  // Static so that the lambda below can count without a capture, and set to zero separately
  // because a static keeps its value when the test is repeated in one process.
  static int installs = 0;
  installs = 0;
  auto saved = LoaderHooks.InstallAVLogCallback;
  LoaderHooks.InstallAVLogCallback = [] { ++installs; };

  ASSERT_TRUE(QxLoader->Load(CPlayerLibraries)) << QxLoader->LastErrMsg();
  const auto alloc = av_frame_alloc;
  // Clearing the variable by hand makes a rebind visible: if it is still nil after the second
  // Load, nothing was bound again. The saved address is put back before anything else needs it.
  av_frame_alloc = nullptr;   // a rebind would set it again
  EXPECT_TRUE(QxLoader->Load(CPlayerLibraries));
  EXPECT_EQ(av_frame_alloc, nullptr);
  av_frame_alloc = alloc;
  EXPECT_EQ(installs, 2);

  QxLoader->SetInstallLogger(false);
  EXPECT_TRUE(QxLoader->Load(avUtil));
  // TearDown does not reset this switch, so it is turned on again here for the tests that follow.
  QxLoader->SetInstallLogger(true);
  EXPECT_EQ(installs, 2);
  LoaderHooks.InstallAVLogCallback = saved;
}

TEST_F(LoaderTest, ANameOverrideIsUsedAndSettingItUnloadsTheLibrary)
{
  ASSERT_TRUE(QxLoader->Load(avUtil));
  EXPECT_EQ(QxLoader->LibraryName(avUtil), "libavutil.so.57");
  // The resolved path of the real file differs in text from the default name but leads to the same
  // library, so the override can be loaded and told apart.
  const std::string path = fs::canonical(FileOf(reinterpret_cast<void*>(avutil_version))).string();
  QxLoader->SetLibraryName(avUtil, path);
  EXPECT_FALSE(QxLoader->Loaded(avUtil));
  // The entry points are cleared by setting the name, without an Unload, so no call can go to the
  // library of the old name.
  EXPECT_EQ(av_malloc, nullptr);
  EXPECT_EQ(QxLoader->LibraryName(avUtil), path);
  ASSERT_TRUE(QxLoader->Load(avUtil)) << QxLoader->LastErrMsg();
  EXPECT_EQ(FileOf(reinterpret_cast<void*>(av_malloc)), path);
  QxLoader->SetLibraryName(avUtil, "");
  EXPECT_EQ(QxLoader->LibraryName(avUtil), "libavutil.so.57");
}

// An empty set is a caller's mistake for all three calls: it raises an assertion and does not
// count as trivially loaded or unloaded.
TEST_F(LoaderTest, EmptySetsFailTheAssertion)
{
  EXPECT_THROW(QxLoader->Load(TLibraries{}), EAssertionFailed);
  EXPECT_THROW(QxLoader->Loaded(TLibraries{}), EAssertionFailed);
  EXPECT_THROW(QxLoader->Unload(TLibraries{}), EAssertionFailed);
}

} // namespace
} // namespace Mediora
