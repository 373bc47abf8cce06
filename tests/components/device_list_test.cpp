// Device listing: which V4L2 nodes and ALSA hints are capture devices, and the lines each type lists.
#include "Mediora/Platform/DeviceList.h"
#include "Mediora/Components/QxDXUtils.h"

#include "Watchdog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace Mediora;

namespace {

// One row pairs the two capability words a driver reports, Capabilities for the whole card and
// DeviceCaps for the opened node, with the expected verdict.
struct TV4L2Case {
  uint32_t Capabilities, DeviceCaps;
  bool Capture;
};

TEST(DeviceDecisions, V4L2NodeCapturesByItsOwnCapabilities)
{
  // V4L2_CAP_DEVICE_CAPS in the first word says that the second word is filled in, and then the
  // second word decides. In the third row the card has VIDEO_CAPTURE but the node has only
  // META_CAPTURE, so the verdict is false. The first row lacks that bit and has 0 in DeviceCaps,
  // so the verdict has to come from Capabilities.
  const TV4L2Case cases[] = {
      {V4L2_CAP_VIDEO_CAPTURE, 0, true},  // an old driver without per-node capabilities
      {V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE, V4L2_CAP_VIDEO_CAPTURE, true},
      // The metadata node of a camera shares the card's capabilities.
      {V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE, V4L2_CAP_META_CAPTURE, false},
      {V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_CAPTURE_MPLANE, V4L2_CAP_VIDEO_CAPTURE_MPLANE, true},
      {V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_OUTPUT, V4L2_CAP_VIDEO_OUTPUT, false},
      {V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_M2M, V4L2_CAP_VIDEO_M2M, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsV4L2CaptureNode(c.Capabilities, c.DeviceCaps), c.Capture)
        << std::hex << c.Capabilities << " / " << c.DeviceCaps;
}

TEST(DeviceDecisions, ALSAHintsOfCaptureDirection)
{
  EXPECT_TRUE(IsALSACaptureHint("default", nullptr));  // both directions
  EXPECT_TRUE(IsALSACaptureHint("hw:CARD=PCH,DEV=0", "Input"));
  EXPECT_FALSE(IsALSACaptureHint("hw:CARD=PCH,DEV=3", "Output"));
  // The direction is null here as it is for "default", so only the name can rule this hint out.
  EXPECT_FALSE(IsALSACaptureHint("null", nullptr));
  EXPECT_FALSE(IsALSACaptureHint(nullptr, "Input"));
  EXPECT_FALSE(IsALSACaptureHint("", nullptr));
}

TEST(DeviceDecisions, ALSAFriendlyNameIsTheDescriptionsFirstLine)
{
  EXPECT_EQ(ALSAFriendlyName("hw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog\nDirect hardware device"),
            "HDA Intel PCH, ALC892 Analog");
  EXPECT_EQ(ALSAFriendlyName("sysdefault:CARD=PCH", "HDA Intel PCH"), "HDA Intel PCH");
  EXPECT_EQ(ALSAFriendlyName("default", nullptr), "default");
  // An empty description falls back to the hint's name just as a null one does.
  EXPECT_EQ(ALSAFriendlyName("default", ""), "default");
}

// The card name the driver of a node reports, asked here directly.
std::string CardName(const std::string& path)
{
  // Querying capabilities needs no write access, and O_NONBLOCK keeps the open from waiting on the
  // device.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "<cannot open>";
  v4l2_capability cap{};
  // The result is kept so that the descriptor is closed before either return.
  const int r = ioctl(fd, VIDIOC_QUERYCAP, &cap);
  close(fd);
  if (r < 0) return "<no capabilities>";
  const char* card = reinterpret_cast<const char*>(cap.card);
  // The card field is a fixed-size array, so strnlen stops at its end even if no terminator is
  // found.
  return std::string(card, strnlen(card, sizeof cap.card));
}

TEST(DeviceListing, VideoDevicesCarryTheirCardNames)
{
  TestSupport::TWatchdog watchdog(std::chrono::seconds(30), "video device listing");
  TStringList friendly, display;
  // The same devices are listed twice, by friendly name and then by node path, and entry i of one
  // list is matched with entry i of the other. This needs the set of devices to stay the same
  // between the two calls.
  const bool found = EnumDirectShowInputDevices(friendly, dtVideo, false, false);
  EXPECT_EQ(EnumDirectShowInputDevices(display, dtVideo, false, true), found);
  // A fatal check, because the loop below uses one index for both lists.
  ASSERT_EQ(friendly.Count(), display.Count());
  EXPECT_EQ(found, friendly.Count() > 0);
  for (int i = 0; i < display.Count(); ++i) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(display.Strings(i).rfind("/dev/video", 0), 0u) << display.Strings(i);
    EXPECT_EQ(friendly.Strings(i), CardName(display.Strings(i)));
  }
}

TEST(DeviceListing, EachTypeAppendsItsPrefixedLinesOrReportsNone)
{
  TestSupport::TWatchdog watchdog(std::chrono::seconds(30), "device listing");
  for (auto [type, prefix] : {std::pair{dtVideo, "video="}, std::pair{dtAudio, "audio="}}) {
    for (bool displayName : {false, true}) {
      TStringList list;
      // A line already present shows that the listing appends rather than clears. It also shifts
      // the counts: a list of 1 means no device was found, and found devices start at index 1.
      list.Add("kept");
      const bool found = EnumDirectShowInputDevices(list, type, true, displayName);
      EXPECT_EQ(found, list.Count() > 1) << prefix << " display " << displayName;
      EXPECT_EQ(list.Strings(0), "kept");
      for (int i = 1; i < list.Count(); ++i) {
        EXPECT_EQ(list.Strings(i).rfind(prefix, 0), 0u) << list.Strings(i);
        // "video=" has 6 characters, so a line needs at least 7 to carry a name.
        EXPECT_GT(list.Strings(i).size(), std::strlen(prefix)) << "a device without a name";
      }
    }
  }
}

TEST(DeviceListing, BothTypesListVideoFirstThenAudio)
{
  TestSupport::TWatchdog watchdog(std::chrono::seconds(30), "device listing");
  for (bool displayName : {false, true}) {
    TStringList video, audio, both;
    const bool hasVideo = EnumDirectShowInputDevices(video, dtVideo, true, displayName);
    const bool hasAudio = EnumDirectShowInputDevices(audio, dtAudio, true, displayName);
    // This overload takes no type and no prefix flag; its result must be true when either
    // single-type listing found something.
    EXPECT_EQ(EnumDirectShowInputDevices(both, displayName), hasVideo || hasAudio);
    TStringList expected;
    expected.AddStrings(video);
    expected.AddStrings(audio);
    // Comparing the joined text checks order, count and prefixes at once, and also holds when both
    // lists are empty.
    EXPECT_EQ(both.Text(), expected.Text());
  }
}

} // namespace
