// Hardware devices of a task: parsing of device specifications and its
// messages, naming, lookups, filters' choice, and the independence of two
// tasks' device lists. Devices are created with the software Vulkan device
// where the machine offers one; the other cases need no device at all.
//
// Making a Vulkan device takes up to a second, so only the tests of the
// branches that create one make their own. The others give their tasks the
// suite's one device under a name, as an earlier "init_hw_device" would
// have, and derive further devices from it (a device derived to its own
// type shares the source's context and costs nothing).
#include <dlfcn.h>
#include <link.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Engine/FFmpegHW.h"
#include "LibraryLog.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Platform/UnitRuntime.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

const auto* const GLibraries =
    ::testing::AddGlobalTestEnvironment(new TestSupport::TEncoderLibrariesEnvironment);

// A task's state alone, without the control surface.
class TTask : public TBaseFFmpeg {
public:
  ~TTask() override { hw_device_free_all(this); }
  int GetVideoHookBitsPixel() override { return 32; }
  void SetVideoHookBitsPixel(int) override {}
};

using TestSupport::TLibraryLog;

class HWDevice : public ::testing::Test {
protected:
  static void TearDownTestSuite() { av_buffer_unref(&FVulkan); }

  // Made on first use, so the tests that need no device never wait for one.
  static bool VulkanAvailable()
  {
    if (!FProbed) {
      FProbed = true;
      if (av_hwdevice_ctx_create(&FVulkan, AV_HWDEVICE_TYPE_VULKAN, nullptr, nullptr, 0) < 0)
        FVulkan = nullptr;
      else
        PinVulkanLibraries();
    }
    return FVulkan != nullptr;
  }

  // The Vulkan loader and its drivers unload when the last device goes,
  // and what a driver keeps for good would then be told as a leak of an
  // unknown module: kept mapped, it carries its library's name, which
  // tests/lsan.supp names.
  static void PinVulkanLibraries()
  {
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* list) {
          const std::string name = info->dlpi_name ? info->dlpi_name : "";
          if (name.find("libvulkan") != std::string::npos)
            static_cast<std::vector<std::string>*>(list)->push_back(name);
          return 0;
        },
        &names);
    for (const std::string& name : names) dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  }

  // Enters the suite's device into the task's list under `name`.
  static PHWDevice Adopt(TTask& task, const char* name)
  {
    PHWDevice dev = hw_device_append(&task);
    if (!dev) return nullptr;
    dev->name = av_strdup(name);
    dev->type_ = AV_HWDEVICE_TYPE_VULKAN;
    dev->device_ref = av_buffer_ref(FVulkan);
    return dev;
  }

  static inline bool FProbed = false;
  static inline AVBufferRef* FVulkan = nullptr;
};

#define REQUIRE_VULKAN() \
  if (!VulkanAvailable()) GTEST_SKIP() << "no Vulkan device on this machine"

std::string Invalid(const std::string& spec, const std::string& reason)
{
  return "Invalid device specification \"" + spec + "\": " + reason + "\n";
}

// ---- Specifications that create nothing ----------------------------------------------

TEST_F(HWDevice, InvalidSpecificationsAreRefused)
{
  const struct {
    const char* Spec;
    const char* Reason;
  } cases[] = {
      {"", "unknown device type"},
      {"nosuchtype", "unknown device type"},
      {"nosuchtype:0", "unknown device type"},
      {"VULKAN", "unknown device type"},
      {"vulkan@nosuch", "invalid source device name"},
      {"vulkan=v@nosuch", "invalid source device name"},
      {"vulkan:0,novalue", "failed to parse options"},
      {"vulkan=v:0,a=1,novalue", "failed to parse options"},
      {"vulkan,=1", "failed to parse options"},
  };
  TTask task;
  for (const auto& c : cases) {
    TLibraryLog log;
    PHWDevice dev = reinterpret_cast<PHWDevice>(1);
    EXPECT_EQ(hw_device_init_from_string(&task, c.Spec, &dev), AVERROR(EINVAL)) << c.Spec;
    EXPECT_EQ(dev, reinterpret_cast<PHWDevice>(1)) << "no device handed out";
    EXPECT_EQ(log.ContextFreeTexts(), std::vector<std::string>{Invalid(c.Spec, c.Reason)});
  }
  EXPECT_EQ(task.Fnb_hw_devices, 0);
}

TEST_F(HWDevice, FailedCreationGivesTheLibraryError)
{
  TTask task;
  for (const char* spec : {"vaapi:/nonexistent/render", "vaapi=gpu:/nonexistent/render,x=1"}) {
    TLibraryLog log;
    int ret = hw_device_init_from_string(&task, spec, nullptr);
    EXPECT_LT(ret, 0) << spec;
    EXPECT_EQ(log.ContextFreeTexts(), std::vector<std::string>{Format("Device creation failed: %d.\n", {ret})});
  }
  {
    TLibraryLog log;
    int ret = hw_device_init_from_type(&task, AV_HWDEVICE_TYPE_VAAPI, "/nonexistent/render", nullptr);
    EXPECT_LT(ret, 0);
    EXPECT_EQ(log.ContextFreeTexts(), std::vector<std::string>{Format("Device creation failed: %d.\n", {ret})});
  }
  EXPECT_EQ(task.Fnb_hw_devices, 0);
  // A failed device does not use up its default name.
  char* name = hw_device_make_name(&task, AV_HWDEVICE_TYPE_VAAPI);
  EXPECT_STREQ(name, "vaapi0");
  av_free(name);
}

// ---- Creating devices ----------------------------------------------------------------

TEST_F(HWDevice, DefaultNamesCountUpAndTypeLookupNeedsOneDevice)
{
  REQUIRE_VULKAN();
  TTask task;
  PHWDevice first = nullptr, second = nullptr;
  ASSERT_EQ(hw_device_init_from_string(&task, "vulkan", &first), 0);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->name, "vulkan0");
  EXPECT_EQ(first->type_, AV_HWDEVICE_TYPE_VULKAN);
  EXPECT_NE(first->device_ref, nullptr);
  EXPECT_EQ(hw_device_get_by_type(&task, AV_HWDEVICE_TYPE_VULKAN), first);

  ASSERT_EQ(hw_device_init_from_type(&task, AV_HWDEVICE_TYPE_VULKAN, nullptr, &second), 0);
  EXPECT_STREQ(second->name, "vulkan1");
  EXPECT_EQ(hw_device_get_by_type(&task, AV_HWDEVICE_TYPE_VULKAN), nullptr) << "two of the type";
  EXPECT_EQ(hw_device_get_by_type(&task, AV_HWDEVICE_TYPE_CUDA), nullptr);
  EXPECT_EQ(hw_device_get_by_name(&task, "vulkan1"), second);
  EXPECT_EQ(hw_device_get_by_name(&task, "vulkan"), nullptr) << "whole names only";

  hw_device_free_all(&task);
  EXPECT_EQ(task.Fnb_hw_devices, 0);
  EXPECT_EQ(task.Fhw_devices, nullptr);
  EXPECT_EQ(hw_device_get_by_name(&task, "vulkan0"), nullptr);
}

TEST_F(HWDevice, NamedDevicesOptionsAndDerivation)
{
  REQUIRE_VULKAN();
  TTask task;
  PHWDevice gpu = nullptr, derived = nullptr, with_opts = nullptr;
  ASSERT_EQ(hw_device_init_from_string(&task, "vulkan=gpu:0", &gpu), 0);
  EXPECT_STREQ(gpu->name, "gpu");
  {
    TLibraryLog log;
    EXPECT_EQ(hw_device_init_from_string(&task, "vulkan=gpu", nullptr), AVERROR(EINVAL));
    EXPECT_EQ(log.ContextFreeTexts(), std::vector<std::string>{Invalid("vulkan=gpu", "named device already exists")});
  }
  // A name ends at the options as well, so they are not lost in it.
  ASSERT_EQ(hw_device_init_from_string(&task, "vulkan=opt,debug=0", &with_opts), 0);
  EXPECT_STREQ(with_opts->name, "opt");

  ASSERT_EQ(hw_device_init_from_string(&task, "vulkan=twin@gpu", &derived), 0);
  EXPECT_STREQ(derived->name, "twin");
  // Deriving a device of the source's own type shares the source's context.
  EXPECT_EQ(derived->device_ref->data, gpu->device_ref->data);
  EXPECT_EQ(task.Fnb_hw_devices, 3);
}

TEST_F(HWDevice, FiltersTakeTheChosenOrTheLastDevice)
{
  TTask task;
  EXPECT_EQ(hw_device_for_filter(&task, nullptr), nullptr);
  REQUIRE_VULKAN();
  PHWDevice a = Adopt(task, "a"), b = nullptr;
  ASSERT_NE(a, nullptr);
  {
    TLibraryLog log;
    EXPECT_EQ(hw_device_for_filter(&task, nullptr), a->device_ref);
    EXPECT_TRUE(log.ContextFreeTexts().empty()) << "one device needs no warning";
  }
  ASSERT_EQ(hw_device_init_from_string(&task, "vulkan=b@a", &b), 0);
  TLibraryLog log;
  EXPECT_EQ(hw_device_for_filter(&task, a), a->device_ref);
  EXPECT_TRUE(log.ContextFreeTexts().empty());
  EXPECT_EQ(hw_device_for_filter(&task, nullptr), b->device_ref);
  EXPECT_EQ(log.ContextFreeTexts(),
            std::vector<std::string>{
                "There are 2 hardware devices. device b of type vulkan is picked for filters by "
                "default. Set hardware device explicitly with the filter_hw_device option if device "
                "b is not usable for filters.\n"});
}

// ---- Two tasks side by side ------------------------------------------------------------

TEST_F(HWDevice, TasksKeepTheirOwnDevices)
{
  REQUIRE_VULKAN();
  TTask a, b;
  PHWDevice in_a = Adopt(a, "gpu"), in_b = nullptr;
  ASSERT_NE(in_a, nullptr);
  ASSERT_NE(Adopt(b, "src"), nullptr);
  // The same name and the same default name are free in another task.
  ASSERT_EQ(hw_device_init_from_string(&b, "vulkan=gpu@src", &in_b), 0);
  PHWDevice b0 = nullptr;
  ASSERT_EQ(hw_device_init_from_string(&b, "vulkan@src", &b0), 0);
  EXPECT_STREQ(b0->name, "vulkan0");
  EXPECT_EQ(hw_device_get_by_type(&a, AV_HWDEVICE_TYPE_VULKAN), in_a);

  // One task's cleanup leaves the other's devices alive and usable.
  hw_device_free_all(&a);
  EXPECT_EQ(hw_device_get_by_name(&a, "gpu"), nullptr);
  EXPECT_EQ(hw_device_get_by_name(&b, "gpu"), in_b);
  PHWDevice derived = nullptr;
  ASSERT_EQ(hw_device_init_from_string(&b, "vulkan=twin@gpu", &derived), 0);
  EXPECT_EQ(derived->device_ref->data, in_b->device_ref->data);
}

// Tasks that set up and clean up at the same time: each sees exactly its own
// devices at every step (the sanitizer catches a device freed under another
// task).
TEST_F(HWDevice, ConcurrentTasksSetUpAndCleanUp)
{
  REQUIRE_VULKAN();
  constexpr int kTasks = 4, kRounds = 50;
  std::atomic<int> failures{0};
  auto body = [&] {
    TTask task;
    for (int round = 0; round < kRounds; round++) {
      PHWDevice first = nullptr, derived = nullptr;
      if (!Adopt(task, "src") || hw_device_init_from_string(&task, "vulkan@src", &first) < 0 ||
          hw_device_init_from_string(&task, "vulkan=twin@vulkan0", &derived) < 0 ||
          std::string(first->name) != "vulkan0" ||
          hw_device_get_by_name(&task, "twin") != derived ||
          derived->device_ref->data != first->device_ref->data || task.Fnb_hw_devices != 3)
        failures++;
      hw_device_free_all(&task);
      if (task.Fnb_hw_devices != 0) failures++;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kTasks; i++) threads.emplace_back(body);
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// A decoder that opens on its own thread may add a device while the task's
// other stages look devices up: lookups never meet the array half-grown or
// already moved.
TEST_F(HWDevice, LookupsWhileAStageAddsADevice)
{
  REQUIRE_VULKAN();
  constexpr int kReaders = 3, kAdded = 300;
  TTask task;
  PHWDevice src = Adopt(task, "src");
  ASSERT_NE(src, nullptr);
  std::atomic<bool> adding{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; i++)
    readers.emplace_back([&] {
      while (adding) {
        if (hw_device_get_by_name(&task, "src") != src) failures++;
        if (hw_device_get_by_name(&task, "nosuch") != nullptr) failures++;
        hw_device_get_by_type(&task, AV_HWDEVICE_TYPE_VULKAN);
      }
    });
  for (int i = 0; i < kAdded; i++)
    if (hw_device_init_from_string(&task, "vulkan@src", nullptr) < 0) failures++;
  adding = false;
  for (auto& th : readers) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(task.Fnb_hw_devices, kAdded + 1);
  EXPECT_NE(hw_device_get_by_name(&task, Format("vulkan%d", {kAdded - 1}).c_str()), nullptr);
}

} // namespace
} // namespace Mediora
